/*
 * Implements the loop on Asio: draining deferred tasks, containing exceptions, and timers on the
 * steady clock. Timer waits and posted tasks complete through the loop's executor, which wraps
 * each in Core::invoke(), so deferred work runs before the next event and a throwing handler
 * doesn't end the run.
 */
#include "talvo_relay/base/loop_asio.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "talvo_relay/base/log.h"

namespace talvo_relay {

namespace loop_detail {

void Core::drain() noexcept {
  // Deferred tasks run as handlers of their own depth, so a task that defers
  // more work sees it run before the next event too.
  while (!_deferred.empty()) {
    // Taken off the queue before it runs, because the task may defer more and change the queue.
    Task task = std::move(_deferred.front());
    _deferred.pop_front();
    // With the depth above zero, a nested invoke() doesn't start a second drain inside this one.
    ++_depth;
    try {
      task();
    } catch (...) {
      reportEscaped();
    }
    --_depth;
  }
}

// Call only from within a catch block: the bare throw below rethrows the exception being handled.
void Core::reportEscaped() noexcept {
  ++_failures;
  try {
    throw;
  } catch (const std::exception& e) {
    logf("relay: a handler failed: %s", e.what());
    // Copying the message may itself throw, which would end the program in a noexcept function.
    try {
      _lastFailure = e.what();
    } catch (...) {
      _lastFailure.clear();
    }
  } catch (...) {
    logf("relay: a handler failed");
    _lastFailure.clear();
  }
}

}  // namespace loop_detail

Loop::Loop() : _io(std::make_unique<asio::io_context>(1)) {}

Loop::~Loop() = default;

void Loop::post(Task task) { asio::post(executor(), std::move(task)); }

namespace {

// Each pending wait holds a shared pointer to its timer, so the state outlives a dropped handle
// until the wait has completed.
struct RealTimer final : loop_detail::TimerState, std::enable_shared_from_this<RealTimer> {
  RealTimer(const LoopExecutor& ex, Task t, std::int64_t periodMs)
      : timer(ex), task(std::move(t)), period(periodMs) {}

  void arm(std::chrono::steady_clock::time_point at) {
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->fired(ec); });
  }

  void fired(const boost::system::error_code& ec) {
    // A wait that had already expired when cancel() came still completes without an error; the
    // flag stops it.
    if (ec || cancelled) return;
    if (period > 0) {
      // Re-arm from the planned time, not from now, so periods do not drift;
      // after a long stall skip the missed beats instead of bursting.
      auto next = timer.expiry() + std::chrono::milliseconds(period);
      auto now = std::chrono::steady_clock::now();
      // With a period of 100 and a beat planned for 1000, running at 1030 gives 1100, but running
      // at 1350 gives 1450.
      if (next < now) next = now + std::chrono::milliseconds(period);
      // Armed before the task runs, so a task that cancels its own timer also cancels this next
      // wait.
      arm(next);
    } else {
      done = true;
    }
    // Keep the task alive even if it cancels this timer.
    Task keep = task;
    keep();
  }

  void cancel() override {
    if (cancelled) return;
    cancelled = true;
    timer.cancel();
  }
  bool active() const override { return !cancelled && !done; }

  asio::steady_timer timer;
  Task task;
  std::int64_t period;
  bool cancelled = false;
  bool done = false;
};

}  // namespace

std::int64_t RealLoop::nowMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t RealLoop::nowUs() const {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t RealLoop::steadyUs() const {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

Timer RealLoop::after(std::int64_t ms, Task task) {
  auto t = std::make_shared<RealTimer>(executor(), std::move(task), 0);
  t->arm(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms));
  return Timer(t);
}

Timer RealLoop::every(std::int64_t ms, Task task) {
  // A period of 0 marks a one-shot timer, so a repeating one needs at least 1.
  if (ms < 1) ms = 1;
  auto t = std::make_shared<RealTimer>(executor(), std::move(task), ms);
  t->arm(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
  return Timer(t);
}

void RealLoop::runLoop() {
  // A context that was stopped or ran out of work returns at once from later runs until it is
  // restarted.
  context().restart();
  context().run();
}

void RealLoop::runFor(std::int64_t ms) {
  context().restart();
  context().run_for(std::chrono::milliseconds(ms));
}

void RealLoop::poll() {
  context().restart();
  context().poll();
}

void RealLoop::stop() { context().stop(); }

}  // namespace talvo_relay
