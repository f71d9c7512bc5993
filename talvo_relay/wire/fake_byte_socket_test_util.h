#pragma once
// A byte socket for tests: what is sent piles up in `Wire::sent`, and the
// test feeds input through `Wire::listener`.

#include <memory>
#include <vector>

#include "talvo_relay/wire/byte_socket.h"

namespace talvo_relay::test_sockets {

// What a test sees of a fake byte socket.
struct Wire {
  Bytes sent;
  bool finished = false;
  bool destroyed = false;
  bool paused = false;
  bool done = false;
  ByteSocket::Listener listener;
  std::vector<Task> doneTasks;
};

class FakeSocket final : public ByteSocket {
 public:
  FakeSocket(Loop& loop, std::shared_ptr<Wire> w) : _loop(loop), _w(std::move(w)) {}
  void listen(Listener l) override { _w->listener = std::move(l); }
  void pauseReading() override { _w->paused = true; }
  void resumeReading() override { _w->paused = false; }
  void send(Bytes b, std::function<void(bool)> sent) override {
    if (_w->done) return;
    _w->sent.insert(_w->sent.end(), b.begin(), b.end());
    if (sent) _loop.defer([sent] { sent(true); });
  }
  std::size_t queuedBytes() const override { return 0; }
  void finish() override { _w->finished = true; }
  void destroy() override {
    _w->destroyed = true;
    _w->listener = {};
    markDone();
  }
  void whenDone(Task t) override {
    if (_w->done) {
      _loop.defer(std::move(t));
    } else {
      _w->doneTasks.push_back(std::move(t));
    }
  }
  bool isDone() const override { return _w->done; }
  std::string remoteAddress() const override { return "127.0.0.1"; }
  int remotePort() const override { return 1; }
  void markDone() {
    if (_w->done) return;
    _w->done = true;
    for (auto& t : _w->doneTasks) _loop.defer(std::move(t));
    _w->doneTasks.clear();
  }

 private:
  Loop& _loop;
  std::shared_ptr<Wire> _w;
};

}  // namespace talvo_relay::test_sockets
