#pragma once
// The hub's guest ends (members of another relay reached over a relay link)
// by link and channel. Counted per link and listed per account, so neither
// the per-link bound nor a lost link nor a retired account needs a scan of
// every guest.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "talvo_relay/hub/hub_end.h"

namespace talvo_relay {

class GuestTable {
 public:
  // Guest channels one relay link may open.
  static constexpr std::size_t kMostPerLink = 20'000;

  using EndPtr = std::shared_ptr<HubEnd>;
  using Channel = std::pair<std::int64_t, std::int64_t>;  // link, channel

  EndPtr find(std::int64_t link, std::int64_t channel) const;
  std::size_t onLink(std::int64_t link) const;
  std::size_t size() const { return _byChannel.size(); }
  // False (and nothing stored) when the link already has its bound of
  // channels or the channel is taken.
  bool add(std::int64_t link, std::int64_t channel, EndPtr end);
  // The end that was there, if any.
  EndPtr remove(std::int64_t link, std::int64_t channel);
  // Every end of the link, in channel order, removed.
  std::vector<EndPtr> removeLink(std::int64_t link);
  // Every end of the account, removed.
  std::vector<EndPtr> removeAccount(const std::string& account);

 private:
  std::map<Channel, EndPtr> _byChannel;
  std::unordered_map<std::int64_t, std::size_t> _perLink;
  std::unordered_map<std::string, std::set<Channel>> _byAccount;
};

}  // namespace talvo_relay
