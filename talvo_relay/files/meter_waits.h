#pragma once
// Requests of the store waiting on the traffic meter. The timers are held
// here, so a wait that never ends is dropped with its holder, and a stop
// ends every wait at once.

#include <cstdint>
#include <functional>
#include <map>

#include "talvo_relay/base/loop.h"

namespace talvo_relay {

class MeterWaits {
 public:
  // Runs `then` once the timer made by `start` fires.
  void waitThen(const std::function<Timer(Task)>& start, Task then) {
    const std::uint64_t key = ++_last;
    // The loop keeps the task alive while it runs, so it may drop its timer.
    _waits[key] = start([this, key, then = std::move(then)] {
      _waits.erase(key);
      then();
    });
  }
  void clear() { _waits.clear(); }

 private:
  std::map<std::uint64_t, Timer> _waits;
  std::uint64_t _last = 0;
};

}  // namespace talvo_relay
