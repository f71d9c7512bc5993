#pragma once
// The relay's own thread and loop. Posting is safe from any thread; the
// loop runs until `stop`, even while it has nothing to do.

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace talvo_relay {
class Loop;
class RealLoop;
}  // namespace talvo_relay

namespace orvane_relay {

class RelayThread {
 public:
  // Hears, on the relay thread, what ended the loop when a failure escaped
  // it: the relay serves no more, and the program must not go on as if it did.
  using Ended = std::function<void(const std::string& what)>;

  explicit RelayThread(Ended ended = {});
  // Stops and joins.
  ~RelayThread();
  RelayThread(const RelayThread&) = delete;
  RelayThread& operator=(const RelayThread&) = delete;

  // Held apart, so that what only starts the thread needs no loop header.
  talvo_relay::Loop& loop();
  // Runs task on the relay loop, on a later turn.
  void post(std::function<void()> task);
  // Ends the loop after what is running now and waits for the thread.
  void stop();

 private:
  void run();

  std::unique_ptr<talvo_relay::RealLoop> _loop;
  Ended _ended;
  struct Guard;
  std::unique_ptr<Guard> _guard;
  std::thread _thread;
};

}  // namespace orvane_relay
