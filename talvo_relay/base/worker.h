#pragma once
// One background thread for blocking work (flushes to disk, compaction,
// settings saves, Secret Service calls), so neither the relay loop nor the
// UI waits for a disk or a D-Bus round trip unless it asks for the answer.
// Each relay owner queues its jobs through a WorkerJobs: results come back to
// the owner's loop through a poster, and an owner that goes waits for its
// own jobs first, so no job outlives what it points at. A relay's stores
// share one worker, made beside its FileIo by whoever runs the relay and
// handed down by reference; it outlives them, so it stops after them.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "talvo_relay/base/alive.h"

namespace talvo_relay {

class Worker {
 public:
  Worker() = default;
  // Runs what is queued, then stops the thread.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `job` on the worker thread (started at first use), after every job
  // queued before it. A job that throws is ended there; the thread goes on.
  // After stop() the job is refused: false, and it never runs.
  bool post(std::function<void()> job);

  // Runs `f` on the worker and waits for its answer; what `f` throws is
  // thrown here. Called on the worker itself, `f` runs at once. Throws
  // Stopped after stop().
  template <typename F>
  auto call(F f) -> std::invoke_result_t<F> {
    if (onWorker()) return f();
    std::packaged_task<std::invoke_result_t<F>()> job(std::move(f));
    auto answer = job.get_future();
    if (!post([&job] { job(); })) throw Stopped();
    return answer.get();
  }

  // Runs what is queued, then ends the thread; later jobs are refused. Not
  // from one of its own jobs.
  void stop();

  class Stopped : public std::runtime_error {
   public:
    Stopped() : std::runtime_error("the worker has stopped") {}
  };

 private:
  void runJobs();
  bool onWorker() const;

  mutable std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<std::function<void()>> _jobs;
  bool _stopping = false;
  std::thread _thread;
};

// One owner's jobs on a worker.
class WorkerJobs {
 public:
  // Hands a task to the owner's loop (e.g. Loop::post); called from the
  // worker thread, so it must be thread-safe.
  using Poster = std::function<void(std::function<void()>)>;

  WorkerJobs(Worker& worker, Poster toLoop);
  // Waits for this owner's jobs that are queued or running; their results
  // are dropped.
  ~WorkerJobs();
  WorkerJobs(const WorkerJobs&) = delete;
  WorkerJobs& operator=(const WorkerJobs&) = delete;

  // Runs `job` on the worker, then `done` on the loop, unless this is gone by
  // then. Call from the loop.
  void run(std::function<void()> job, std::function<void()> done = nullptr);
  // Blocks until every job queued here so far has run (not their `done`).
  void wait();
  // Jobs queued or running.
  int pending() const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    int pending = 0;
  };

  Worker& _worker;
  Poster _toLoop;
  std::shared_ptr<State> _state = std::make_shared<State>();
  // Loop side only: `done` runs while this lives.
  Alive _alive;
};

}  // namespace talvo_relay
