/*
 * Three containers describe the same guests: the map by link and channel holds the ends, and the
 * count per link and the channel set per account are derived from it. Nothing but add and remove
 * changes them, and both bulk removals go through remove, so the three stay in step. A count or
 * set that runs empty is erased at once.
 */
#include "talvo_relay/hub/guest_table.h"

#include <limits>

namespace talvo_relay {

GuestTable::EndPtr GuestTable::find(std::int64_t link, std::int64_t channel) const {
  auto it = _byChannel.find({link, channel});
  return it == _byChannel.end() ? nullptr : it->second;
}

std::size_t GuestTable::onLink(std::int64_t link) const {
  auto it = _perLink.find(link);
  return it == _perLink.end() ? 0 : it->second;
}

bool GuestTable::add(std::int64_t link, std::int64_t channel, EndPtr end) {
  if (!end || onLink(link) >= kMostPerLink) return false;
  if (!_byChannel.emplace(Channel{link, channel}, end).second) return false;
  ++_perLink[link];
  _byAccount[end->account].insert({link, channel});
  return true;
}

GuestTable::EndPtr GuestTable::remove(std::int64_t link, std::int64_t channel) {
  auto it = _byChannel.find({link, channel});
  if (it == _byChannel.end()) return nullptr;
  EndPtr end = std::move(it->second);
  _byChannel.erase(it);
  if (auto n = _perLink.find(link); n != _perLink.end() && --n->second == 0) _perLink.erase(n);
  if (auto a = _byAccount.find(end->account); a != _byAccount.end()) {
    a->second.erase({link, channel});
    if (a->second.empty()) _byAccount.erase(a);
  }
  return end;
}

std::vector<GuestTable::EndPtr> GuestTable::removeLink(std::int64_t link) {
  std::vector<Channel> channels;
  // Channels sort by link first, so the smallest channel number starts the link's run, negative
  // channels included.
  auto first = _byChannel.lower_bound({link, std::numeric_limits<std::int64_t>::min()});
  for (auto it = first; it != _byChannel.end() && it->first.first == link; ++it) channels.push_back(it->first);
  std::vector<EndPtr> out;
  out.reserve(channels.size());
  for (const auto& [l, c] : channels) out.push_back(remove(l, c));
  return out;
}

std::vector<GuestTable::EndPtr> GuestTable::removeAccount(const std::string& account) {
  auto a = _byAccount.find(account);
  if (a == _byAccount.end()) return {};
  // Copied, because remove erases from this very set and destroys it with its last channel.
  const std::vector<Channel> channels(a->second.begin(), a->second.end());
  std::vector<EndPtr> out;
  out.reserve(channels.size());
  for (const auto& [l, c] : channels) out.push_back(remove(l, c));
  return out;
}

}  // namespace talvo_relay
