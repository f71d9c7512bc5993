// Presence, as far as arrivals and departures need it: who watches whom,
// modes, away and last seen.

#include "talvo_relay/hub/hub.h"

namespace talvo_relay {

bool Hub::shown(const std::string& account) const {
  if (!present(account)) return false;
  const auto* mode = _modes.find(account);
  return !mode || *mode != "invisible";
}

void Hub::tellWatchers(const std::string& account, const HubJson& object) {
  auto* set = _watchers.find(account);
  if (!set) return;
  std::vector<EndPtr> snapshot = *set;
  for (const auto& watcher : snapshot) watcher->send(object);
}

void Hub::stillHereOrGone(const std::string& account) {
  std::int64_t now = _loop.nowMs();
  if (present(account)) {
    bool all = true;
    if (const auto* list = _ends.find(account)) {
      for (const auto& e : *list) all = all && e->away;
    }
    if (all != _awaySince.contains(account)) {
      if (all) {
        _awaySince.put(account, now);
      } else {
        _awaySince.erase(account);
      }
      if (shown(account)) tellWatchers(account, HubJson{{"away", account}, {"is", all}, {"at", now}});
    }
    return;
  }
  auto mode = _modes.take(account);
  auto awayAt = _awaySince.take(account);
  std::int64_t at = awayAt.value_or(now);
  if (mode && *mode == "invisible") return;
  _lastSeen.put(account, at);
  _lastSeen.trim(kLastSeen);
  tellWatchers(account, HubJson{{"went", account}, {"at", at}});
}

}  // namespace talvo_relay
