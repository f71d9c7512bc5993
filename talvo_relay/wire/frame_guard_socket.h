#pragma once
// A byte socket that runs every received byte through a FrameGuard before
// its listener sees it. A refused frame cuts the connection at once, with no
// close frame; the listener hears the end with the guard's reason.
//
// `prefix` is input that was read before the socket was handed over (bytes
// after a handshake head); it is guarded and delivered first.

#include <memory>

#include "talvo_relay/wire/byte_socket.h"
#include "talvo_relay/wire/frame_guard.h"

namespace talvo_relay {

class FrameGuardSocket final : public ByteSocket {
 public:
  // Taps for the byte accounting that sits on top: `rawIn` sees the length
  // of every received chunk before the guard, `passed` the guard's output.
  struct Taps {
    std::function<void(std::size_t)> rawIn;
    std::function<void(const FrameGuard&)> passed;
  };

  FrameGuardSocket(Loop& loop, std::unique_ptr<ByteSocket> raw, FrameGuard guard, Bytes prefix = {});
  ~FrameGuardSocket() override;

  const FrameGuard& guard() const { return _guard; }
  ByteSocket& raw() { return *_raw; }
  void setTaps(Taps taps) { _taps = std::move(taps); }

  void listen(Listener listener) override;
  void pauseReading() override;
  void resumeReading() override;
  void send(Bytes bytes, std::function<void(bool)> sent) override { _raw->send(std::move(bytes), std::move(sent)); }
  std::size_t queuedBytes() const override { return _raw->queuedBytes(); }
  void finish() override {
    _finishing = true;
    _raw->finish();
  }
  void destroy() override;
  void whenDone(Task task) override { _raw->whenDone(std::move(task)); }
  bool isDone() const override { return _raw->isDone(); }
  std::string remoteAddress() const override { return _raw->remoteAddress(); }
  int remotePort() const override { return _raw->remotePort(); }

 private:
  void take(Bytes chunk);
  void end(const std::string& error);
  void deliverPrefix();

  Loop& _loop;
  std::unique_ptr<ByteSocket> _raw;
  FrameGuard _guard;
  Bytes _prefix;
  Listener _listener;
  Taps _taps;
  bool _paused = false;
  bool _failed = false;
  bool _ended = false;
  bool _rawListening = false;
  bool _finishing = false;
  std::shared_ptr<FrameGuardSocket*> _self;
};

// The transport under every WebSocket the relay makes: both handshakes build
// it here, so the byte accounting that wraps it changes one place.
std::unique_ptr<ByteSocket> guardedTransport(Loop& loop, std::unique_ptr<ByteSocket> raw, std::int64_t limit,
                                             Bytes prefix);

}  // namespace talvo_relay
