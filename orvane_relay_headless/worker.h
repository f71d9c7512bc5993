#pragma once
// One background thread that runs tasks in the order they were given. The
// settings store writes its file on one and the secret store talks to the
// Secret Service on another, so neither the UI nor the relay loop waits on a
// disk or a D-Bus round trip unless it asks for the answer.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace orvane_relay {

class Worker {
 public:
  using Task = std::function<void()>;

  Worker() : _thread([this] { run(); }) {}
  // Runs what was given so far, then ends the thread.
  ~Worker() {
    {
      std::lock_guard lock(_mutex);
      _ending = true;
    }
    _wake.notify_one();
    _thread.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void post(Task task) {
    {
      std::lock_guard lock(_mutex);
      _tasks.push_back(std::move(task));
    }
    _wake.notify_one();
  }

  // Runs f on the worker and waits for its answer; what f throws is thrown
  // here.
  template <typename F>
  auto call(F f) -> std::invoke_result_t<F> {
    if (std::this_thread::get_id() == _thread.get_id()) return f();
    std::packaged_task<std::invoke_result_t<F>()> job(std::move(f));
    auto answer = job.get_future();
    post([&job] { job(); });
    return answer.get();
  }

 private:
  void run() {
    for (;;) {
      Task task;
      {
        std::unique_lock lock(_mutex);
        _wake.wait(lock, [this] { return _ending || !_tasks.empty(); });
        if (_tasks.empty()) return;
        task = std::move(_tasks.front());
        _tasks.pop_front();
      }
      try {
        task();
      } catch (...) {
        // Tasks report their own failures; one that throws must not end the thread.
      }
    }
  }

  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<Task> _tasks;
  bool _ending = false;
  std::thread _thread;  // last: it starts once the rest is made
};

}  // namespace orvane_relay
