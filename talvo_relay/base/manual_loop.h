#pragma once
// A loop with virtual time for tests: `advance` fires due timers in order of
// due time (then of scheduling), draining deferred tasks after each, so a
// 30-day expiry runs in microseconds. Sockets still use the real executor:
// `poll` and `runFor` turn the io_context.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "talvo_relay/base/alive.h"
#include "talvo_relay/base/loop.h"

namespace talvo_relay {

class ManualLoop final : public Loop {
 public:
  // Starts the wall clock at `startMs` since the epoch.
  explicit ManualLoop(std::int64_t startMs = 1'750'000'000'000);
  ~ManualLoop() override;

  std::int64_t nowMs() const override { return _nowUs / 1000; }
  std::int64_t nowUs() const override { return _nowUs; }
  std::int64_t steadyUs() const override { return _steadyNowUs; }
  Timer after(std::int64_t ms, Task task) override;
  Timer every(std::int64_t ms, Task task) override;

  // Moves time forward, firing every timer that falls due on the way at its
  // own time.
  void advance(std::int64_t ms);
  void advanceUs(std::int64_t us);
  // Sets the wall clock without firing timers (a clock jump); timers keep
  // their place on the steady clock.
  void setWallMs(std::int64_t ms);

  // Turns the io_context for ready socket events, without waiting.
  void poll();
  // Turns the io_context for at most `ms` real milliseconds.
  void runFor(std::int64_t ms);
  // Turns sockets, and what other threads post back, until `done` holds or
  // `ceilingMs` of real time has passed; virtual time stands still. It waits
  // on an idle context too, so a worker's answer or a peer's slow reply is
  // awaited rather than missed. True when `done` held.
  bool waitUntil(const std::function<bool()>& done, std::int64_t ceilingMs = kWaitCeilingMs);

  // Far above what any machine needs for one local exchange, even a loaded
  // 2-core one running sanitizer builds; it only ends a test that has failed.
  static constexpr std::int64_t kWaitCeilingMs = 60'000;

  std::size_t pendingTimers() const;
  // Timer callbacks run so far: the wakeups a real loop would have had.
  std::size_t fired() const { return _fired; }

  struct Entry;

 private:
  using Key = std::pair<std::int64_t, std::uint64_t>;  // due steady µs, order
  void schedule(const std::shared_ptr<Entry>& e);

  std::size_t _fired = 0;
  std::int64_t _nowUs;
  std::int64_t _steadyNowUs = 0;
  std::uint64_t _order = 0;
  std::map<Key, std::shared_ptr<Entry>> _queue;
  Alive _alive;
};

}  // namespace talvo_relay
