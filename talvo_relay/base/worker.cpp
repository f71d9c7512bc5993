/*
 * Runs queued jobs one at a time on a thread started by the first post. WorkerJobs wraps each job
 * so that its result is posted to the owner's loop before the owner's count of pending jobs drops.
 */
#include "talvo_relay/base/worker.h"

#include <exception>

#include "talvo_relay/base/log.h"

namespace talvo_relay {

namespace {

// A job that throws is logged and dropped: the thread goes on to the next.
void runLogged(const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    logf("relay: background work failed: %s", e.what());
  } catch (...) {
    logLine("relay: background work failed");
  }
}

}  // namespace

Worker::~Worker() { stop(); }

void Worker::stop() {
  std::thread thread;
  {
    std::lock_guard lock(_mutex);
    _stopping = true;
    // Moved out so the join happens without the mutex, which the thread needs to finish its queue;
    // a later stop finds nothing to join.
    thread = std::move(_thread);
  }
  _wake.notify_all();
  if (thread.joinable()) thread.join();
}

bool Worker::post(std::function<void()> job) {
  {
    std::lock_guard lock(_mutex);
    if (_stopping) return false;
    _jobs.push_back(std::move(job));
    // Started under the lock, so two first posts cannot start two threads.
    if (!_thread.joinable()) _thread = std::thread([this] { runJobs(); });
  }
  _wake.notify_one();
  return true;
}

bool Worker::onWorker() const {
  std::lock_guard lock(_mutex);
  return _thread.get_id() == std::this_thread::get_id();
}

void Worker::runJobs() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(_mutex);
      _wake.wait(lock, [this] { return _stopping || !_jobs.empty(); });
      // An empty queue here means stopping, so jobs already queued run before the thread ends.
      if (_jobs.empty()) return;
      job = std::move(_jobs.front());
      _jobs.pop_front();
    }
    runLogged(job);
  }
}

WorkerJobs::WorkerJobs(Worker& worker, Poster toLoop) : _worker(worker), _toLoop(std::move(toLoop)) {}

WorkerJobs::~WorkerJobs() {
  // Ended before waiting, so results already on the loop's queue are dropped too.
  _alive.end();
  wait();
}

void WorkerJobs::run(std::function<void()> job, std::function<void()> done) {
  {
    std::lock_guard lock(_state->mutex);
    ++_state->pending;
  }
  // The job shares the state because its final notify can come after the owner has seen zero and
  // gone.
  _worker.post([state = _state, toLoop = _toLoop, alive = _alive.watch(), job = std::move(job),
                done = std::move(done)]() mutable {
    runLogged(job);
    // What the job holds goes now, while its owner still lives; the result
    // is posted before the count drops, for the same reason.
    job = nullptr;
    if (done) {
      toLoop([alive, done = std::move(done)] {
        if (!alive.gone()) done();
      });
    }
    {
      std::lock_guard lock(state->mutex);
      --state->pending;
    }
    state->idle.notify_all();
  });
}

void WorkerJobs::wait() {
  std::unique_lock lock(_state->mutex);
  _state->idle.wait(lock, [this] { return _state->pending == 0; });
}

int WorkerJobs::pending() const {
  std::lock_guard lock(_state->mutex);
  return _state->pending;
}

}  // namespace talvo_relay
