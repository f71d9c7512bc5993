#pragma once
// The relay's one door to time and scheduling.
//
// Everything on the relay runs on one io_context and one thread. `defer` is
// the "after the current callback, before the next event" queue: every
// completion that goes through `executor()` drains it when the outermost
// handler returns, so a socket completion that is already ready cannot run
// between a handler and the tasks it deferred. `post` is for "on a later turn".

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>

namespace talvo_relay {

namespace asio = boost::asio;

using Task = std::function<void()>;

class WireBudget;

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

 private:
  static void reportEscaped() noexcept;

  std::deque<Task> _deferred;
  int _depth = 0;
};

// An Asio executor over the io_context's that runs every function through
// Core::invoke. Properties are forwarded to the inner executor.
template <typename Inner>
class BasicExecutor {
 public:
  BasicExecutor(Inner inner, Core* core) noexcept : _inner(std::move(inner)), _core(core) {}

  template <typename Property>
  auto query(const Property& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
      -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(_inner, p);
  }

  template <typename Property>
  auto require(const Property& p) const
      -> BasicExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(_inner, p), _core};
  }

  template <typename Property>
  auto prefer(const Property& p) const
      -> BasicExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(_inner, p), _core};
  }

  template <typename F>
  void execute(F f) const {
    Core* core = _core;
    _inner.execute([core, f = std::move(f)]() mutable { core->invoke(f); });
  }

  friend bool operator==(const BasicExecutor& a, const BasicExecutor& b) noexcept {
    return a._inner == b._inner && a._core == b._core;
  }
  friend bool operator!=(const BasicExecutor& a, const BasicExecutor& b) noexcept { return !(a == b); }

  const Inner& inner() const noexcept { return _inner; }

 private:
  template <typename>
  friend class BasicExecutor;

  Inner _inner;
  Core* _core;
};

struct TimerState;

}  // namespace loop_detail

using LoopExecutor = loop_detail::BasicExecutor<asio::io_context::executor_type>;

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
  virtual ~Loop() = default;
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
  // On a later turn of the loop.
  void post(Task task);

  // Every relay socket and timer completes through this executor.
  LoopExecutor executor() { return LoopExecutor(_io.get_executor(), &_core); }
  asio::io_context& context() { return _io; }

  // Runs f as a top-level handler: exceptions are caught and deferred tasks
  // drained afterwards. For code entered from outside the executor (tests,
  // start-up).
  void run(const Task& f) {
    Task copy = f;
    _core.invoke(copy);
  }

 protected:
  Loop() = default;
  loop_detail::Core& core() { return _core; }

 private:
  friend class WireBudget;

  asio::io_context _io{1};
  loop_detail::Core _core;
  // The byte budget of sockets given none (WireBudget::shared), made on
  // first use. Last, so it goes before the io_context its timer runs on.
  std::shared_ptr<WireBudget> _sharedBudget;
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
