#pragma once
// The relay's own thread and loop. Posting is safe from any thread; the
// loop runs until `stop`, even while it has nothing to do.

#include <memory>
#include <thread>

#include "talvo_relay/base/loop.h"

namespace orvane_relay {

class RelayThread {
 public:
  RelayThread();
  // Stops and joins.
  ~RelayThread();
  RelayThread(const RelayThread&) = delete;
  RelayThread& operator=(const RelayThread&) = delete;

  talvo_relay::RealLoop& loop() { return _loop; }
  // Runs task on the relay loop, on a later turn.
  void post(std::function<void()> task);
  // Ends the loop after what is running now and waits for the thread.
  void stop();

 private:
  talvo_relay::RealLoop _loop;
  struct Guard;
  std::unique_ptr<Guard> _guard;
  std::thread _thread;
};

}  // namespace orvane_relay
