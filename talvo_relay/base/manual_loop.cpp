/*
 * Keeps timers in a map ordered by due steady time, then by a running number, and steps a virtual
 * clock from one due entry to the next. Each Timer handed out shares its entry with the queue, and
 * cancelling takes the entry out. The steady clock decides what is due; the wall clock moves by
 * the same steps but can be set apart from it.
 */
#include "talvo_relay/base/manual_loop.h"

#include <chrono>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace talvo_relay {

struct ManualLoop::Entry final : loop_detail::TimerState {
  ManualLoop* loop = nullptr;
  // A handle can outlive the loop; the watch keeps cancel from touching a loop that is gone.
  Alive::Watch alive;
  Task task;
  std::int64_t periodUs = 0;
  Key key{};
  bool cancelled = false;
  bool done = false;

  void cancel() override {
    if (cancelled) return;
    cancelled = true;
    if (!alive.gone() && !done) loop->_queue.erase(key);
  }
  bool active() const override { return !cancelled && !done; }
};

ManualLoop::ManualLoop(std::int64_t startMs) : _nowUs(startMs * 1000) {}

ManualLoop::~ManualLoop() {
  // Comes before the clear: a destroyed task may hold a Timer whose cancel would otherwise erase
  // from the map being cleared.
  _alive.end();
  _queue.clear();
}

void ManualLoop::schedule(const std::shared_ptr<Entry>& e) {
  e->key = {_steadyNowUs + e->periodUs, _order++};
  _queue.emplace(e->key, e);
}

Timer ManualLoop::after(std::int64_t ms, Task task) {
  auto e = std::make_shared<Entry>();
  e->loop = this;
  e->alive = _alive.watch();
  e->task = std::move(task);
  e->periodUs = (ms < 0 ? 0 : ms) * 1000;
  schedule(e);
  // The field carried the delay into schedule; zero now marks a one-shot for advanceUs.
  e->periodUs = 0;
  return Timer(e);
}

Timer ManualLoop::every(std::int64_t ms, Task task) {
  auto e = std::make_shared<Entry>();
  e->loop = this;
  e->alive = _alive.watch();
  e->task = std::move(task);
  // At least 1 ms, as a zero period would read as a one-shot.
  e->periodUs = (ms < 1 ? 1 : ms) * 1000;
  schedule(e);
  return Timer(e);
}

void ManualLoop::advance(std::int64_t ms) { advanceUs(ms * 1000); }

void ManualLoop::advanceUs(std::int64_t us) {
  const std::int64_t target = _steadyNowUs + (us < 0 ? 0 : us);
  // Deferred work left by code run outside a handler goes first.
  core().drain();
  while (!_queue.empty() && _queue.begin()->first.first <= target) {
    auto it = _queue.begin();
    std::shared_ptr<Entry> e = it->second;
    _queue.erase(it);
    _nowUs += e->key.first - _steadyNowUs;
    _steadyNowUs = e->key.first;
    if (e->periodUs > 0) {
      // Queued again before the callback runs, so the callback can cancel it, and counted from the
      // due time, so a 40 ms period gives 40, 80, 120.
      e->key = {_steadyNowUs + e->periodUs, _order++};
      _queue.emplace(e->key, e);
    } else {
      e->done = true;
    }
    Task keep = e->task;
    ++_fired;
    run(keep);
  }
  _nowUs += target - _steadyNowUs;
  _steadyNowUs = target;
}

void ManualLoop::setWallMs(std::int64_t ms) { _nowUs = ms * 1000; }

void ManualLoop::poll() {
  // An io_context that ran out of work stays stopped until restarted.
  context().restart();
  context().poll();
}

void ManualLoop::runFor(std::int64_t ms) {
  context().restart();
  context().run_for(std::chrono::milliseconds(ms));
}

bool ManualLoop::waitUntil(const std::function<bool()>& done, std::int64_t ceilingMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ceilingMs);
  // The guard keeps run_one_for waiting on an idle context instead of
  // returning at once; the short slice lets a condition that another thread
  // makes true (a file written by a worker) be seen soon.
  auto guard = boost::asio::make_work_guard(context());
  context().restart();
  while (!done()) {
    if (Clock::now() >= deadline) return done();
    context().run_one_for(std::chrono::milliseconds(5));
    core().drain();
  }
  return true;
}

std::size_t ManualLoop::pendingTimers() const { return _queue.size(); }

}  // namespace talvo_relay
