#pragma once
// The relay's one door to time and scheduling.
//
// Everything on the relay runs on one io_context and one thread. `defer` is
// the "after the current callback, before the next event" queue: every
// completion that goes through `executor()` drains it when the outermost
// handler returns, so a socket completion that is already ready cannot run
// between a handler and the tasks it deferred. `post` is for "on a later turn".
//
// This header needs no Asio: code that only keeps a `Loop&`, a `Timer` or a
// `Task` includes it alone. Sockets and everything that names the executor
// include talvo_relay/base/loop_asio.h.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace talvo_relay {

using Task = std::function<void()>;

namespace loop_detail {

// The part of a loop that executors point at: the deferred queue and the
// depth of nested handlers.
class Core {
 public:
  void defer(Task task) { _deferred.push_back(std::move(task)); }

  // Runs one top-level (or nested) handler, catching what it throws, and
  // drains the deferred queue when the outermost handler is done.
  template <typename F>
  void invoke(F& f) noexcept {
    ++_depth;
    try {
      f();
    } catch (...) {
      reportEscaped();
    }
    --_depth;
    if (_depth == 0) drain();
  }

  void drain() noexcept;
  bool idle() const { return _deferred.empty(); }
  // Whether a handler is running: deferred work then runs when it is done.
  bool inHandler() const { return _depth > 0; }
  std::uint64_t failures() const { return _failures; }
  const std::string& lastFailure() const { return _lastFailure; }

 private:
  void reportEscaped() noexcept;

  std::deque<Task> _deferred;
  int _depth = 0;
  std::uint64_t _failures = 0;
  std::string _lastFailure;
};

struct TimerState;

}  // namespace loop_detail

// A scheduled timer. Dropping the handle cancels it; a cancelled timer never
// fires again.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<loop_detail::TimerState> state) : _state(std::move(state)) {}
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept {
    if (this != &other) {
      cancel();
      _state = std::move(other._state);
    }
    return *this;
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel(); }

  void cancel();
  // Scheduled and not cancelled (a one-shot timer that fired is not active).
  bool active() const;

 private:
  std::shared_ptr<loop_detail::TimerState> _state;
};

namespace loop_detail {
struct TimerState {
  virtual ~TimerState() = default;
  virtual void cancel() = 0;
  virtual bool active() const = 0;
};
}  // namespace loop_detail

inline void Timer::cancel() {
  if (_state) {
    _state->cancel();
    _state.reset();
  }
}

inline bool Timer::active() const { return _state && _state->active(); }

class Loop {
 public:
  virtual ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Wall time since the Unix epoch.
  virtual std::int64_t nowMs() const = 0;
  virtual std::int64_t nowUs() const = 0;
  // A steady clock for stalls and rates; only differences mean anything.
  virtual std::int64_t steadyUs() const = 0;

  // Runs task once after `ms` milliseconds (0 or less: on a later turn).
  virtual Timer after(std::int64_t ms, Task task) = 0;
  // Runs task every `ms` milliseconds (at least 1), first after one period.
  virtual Timer every(std::int64_t ms, Task task) = 0;

  // After the current callback, before any later timer or socket event.
  void defer(Task task) { _core.defer(std::move(task)); }
  // Whether a callback of this loop is running now, so that a deferred task
  // runs when it is done rather than waiting for the next event.
  bool handling() const { return _core.inHandler(); }
  // On a later turn of the loop.
  void post(Task task);
  // Handlers that threw so far, and what the last one threw: a program
  // whose loop ends before it was stopped says what failed.
  std::uint64_t failures() const { return _core.failures(); }
  const std::string& lastFailure() const { return _core.lastFailure(); }

  // Every relay socket and timer completes through this executor, a
  // `LoopExecutor` (defined with it in loop_asio.h).
  inline auto executor();
  boost::asio::io_context& context() { return *_io; }

  // Runs f as a top-level handler: exceptions are caught and deferred tasks
  // drained afterwards. For code entered from outside the executor (tests,
  // start-up).
  void run(const Task& f) {
    Task copy = f;
    _core.invoke(copy);
  }

 protected:
  Loop();
  loop_detail::Core& core() { return _core; }

 private:
  std::unique_ptr<boost::asio::io_context> _io;
  loop_detail::Core _core;
};

// The loop that the relay runs on: real clocks, Asio timers.
class RealLoop final : public Loop {
 public:
  RealLoop() = default;

  std::int64_t nowMs() const override;
  std::int64_t nowUs() const override;
  std::int64_t steadyUs() const override;
  Timer after(std::int64_t ms, Task task) override;
  Timer every(std::int64_t ms, Task task) override;

  // Runs until stopped or out of work.
  void runLoop();
  // Runs for at most `ms` real milliseconds, or until out of work.
  void runFor(std::int64_t ms);
  // Runs the handlers that are ready now, without waiting.
  void poll();
  void stop();
};

}  // namespace talvo_relay
