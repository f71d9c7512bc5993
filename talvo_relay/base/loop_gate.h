#pragma once
// A way onto a loop from other threads that its owner can shut: tasks
// posted reach the loop until close(), and are dropped after. The owner
// holds it in a shared_ptr, hands copies to the threads, and closes it when
// it goes, since the loop may go right after.

#include <mutex>
#include <utility>

#include "talvo_relay/base/loop.h"

namespace talvo_relay {

class LoopGate {
 public:
  explicit LoopGate(Loop& loop) : _loop(&loop) {}
  LoopGate(const LoopGate&) = delete;
  LoopGate& operator=(const LoopGate&) = delete;

  // Any thread. False, and the task dropped, once closed.
  bool post(Task task) {
    std::lock_guard lock(_mutex);
    if (_loop == nullptr) return false;
    _loop->post(std::move(task));
    return true;
  }
  // Any thread; after it returns no task reaches the loop.
  void close() {
    std::lock_guard lock(_mutex);
    _loop = nullptr;
  }

 private:
  std::mutex _mutex;
  Loop* _loop;
};

}  // namespace talvo_relay
