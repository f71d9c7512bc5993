#include "orvane_relay/shell/pane_host.h"

#include <stdexcept>

namespace orvane_relay {

// ---- PaneHost

void PaneHost::runIn(std::function<void(std::exception_ptr)> done) {
  done(std::make_exception_ptr(std::runtime_error("This host can't move the relay")));
}

std::shared_ptr<void> PaneHost::watch(std::function<void()> heard) {
  const std::uint64_t id = _nextWatcher++;
  _watchers[id] = std::move(heard);
  if (_watchers.size() == 1) follow(true);
  auto alive = _watchAlive.watch();
  return std::shared_ptr<void>(nullptr, [this, alive, id](void*) {
    if (alive.gone()) return;
    _watchers.erase(id);
    if (_watchers.empty()) follow(false);
  });
}

void PaneHost::changed() {
  auto alive = _watchAlive.watch();
  if (_changed) _changed();
  // A listener may end the pane, this object or another watch.
  std::vector<std::uint64_t> ids;
  for (const auto& [id, _] : _watchers) ids.push_back(id);
  for (std::uint64_t id : ids) {
    if (alive.gone()) return;
    auto it = _watchers.find(id);
    if (it == _watchers.end()) continue;
    auto heard = it->second;
    if (heard) heard();
  }
}

}  // namespace orvane_relay
