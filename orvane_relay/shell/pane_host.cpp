#include "orvane_relay/shell/pane_host.h"

#include <stdexcept>

namespace orvane_relay {

// ---- PaneHost

void PaneHost::runIn(std::function<void(std::exception_ptr)> done) {
  done(std::make_exception_ptr(std::runtime_error("This host can't move the relay")));
}

void PaneHost::setReach(int, const std::string&, std::function<void(std::exception_ptr)> done) {
  done(std::make_exception_ptr(std::runtime_error("This host can't change where it is reached")));
}

std::shared_ptr<void> PaneHost::watch(std::function<void()> heard) {
  const bool first = _watchers.empty();
  auto alive = _watchAlive.watch();
  // A listener may end the pane, this object or another watch: once this
  // is gone, the watches left hear nothing more.
  auto handle = std::make_shared<common::Listeners<>::Handle>(_watchers.add([alive, heard = std::move(heard)] {
    if (!alive.gone() && heard) heard();
  }));
  if (first) follow(true);
  return std::shared_ptr<void>(nullptr, [this, alive, handle](void*) {
    if (alive.gone()) return;
    handle->reset();
    if (_watchers.empty()) follow(false);
  });
}

void PaneHost::changed() {
  auto alive = _watchAlive.watch();
  if (_changed) _changed();
  if (!alive.gone()) _watchers.tell();
}

}  // namespace orvane_relay
