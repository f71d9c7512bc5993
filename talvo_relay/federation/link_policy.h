#pragma once
// Which relays this one may link to and stand by, which hub URLs are its
// own, and how a link's sender is counted: from the settings and what the
// handshake learnt (own URLs, the keys hubs showed, URLs that spoke as a
// relay). One per federation's links; everything runs on the relay loop.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "talvo_relay/base/durations.h"
#include "talvo_relay/federation/fed_config.h"
#include "talvo_relay/federation/fed_dial.h"
#include "talvo_relay/federation/recent_map.h"

namespace talvo_relay {

struct HomeAddress;
class Loop;
struct RelayLink;

class LinkPolicy {
 public:
  // What the handshake learnt is kept an hour; URLs that answered as a
  // relay are known for 30 days.
  static constexpr std::int64_t kRelayHubsMs = 30 * 86'400'000LL;

  // `selfId`: this relay's id; `shapeCheck`, when not empty, stands in for
  // the guard's check of a URL's shape.
  LinkPolicy(const FedConfig& config, Loop& loop, std::string selfId, const ShapeCheck& shapeCheck)
      : _config(config), _loop(loop), _selfId(std::move(selfId)), _shapeCheck(shapeCheck) {}

  // May this relay link to a relay (by id) or hub (by URL)? `toLearn`: a
  // hub whose relay is not known yet, which an allowed relay id may be.
  bool mayLink(const std::optional<std::string>& relay, const std::optional<std::string>& url, bool toLearn) const;
  // A hub a member's packet or question may go to: linkable to learn, and
  // of a shape the dialler takes.
  bool mayDial(const std::string& url) const;
  bool mayStand(const std::string& relay) const;
  // The key a link's sender is metered under.
  std::string whoOf(const RelayLink& link) const;
  // Dialled to one of the kept hubs.
  bool kept(const RelayLink& link) const;
  bool isSelfUrl(const std::string& url) const;
  bool isSelf(const HomeAddress& address) const;

  // What the handshake learns: a URL that reached this relay itself, the
  // key a hub showed, a URL that answered as a relay.
  void selfAt(const std::string& url, std::int64_t now) { _selfUrls.put(url, now); }
  void believe(const std::string& url, std::int64_t now, std::string key) { _believed.put(url, {now, std::move(key)}); }
  void relayAt(const std::string& url, std::int64_t now) { _relayHubs.put(url, now); }
  bool knownRelay(const std::string& url) const { return _relayHubs.find(url) != nullptr; }
  void purge(std::int64_t now);

 private:
  std::optional<std::string> shapeProblem(const std::string& url) const;
  bool listed(const std::set<std::string>& list, const std::optional<std::string>& relay,
              const std::optional<std::string>& url) const;

  const FedConfig& _config;
  Loop& _loop;
  const std::string _selfId;
  const ShapeCheck& _shapeCheck;
  RecentMap<std::int64_t> _selfUrls{256};
  RecentMap<std::pair<std::int64_t, std::string>> _believed{1024};
  RecentMap<std::int64_t> _relayHubs{4096};
};

}  // namespace talvo_relay
