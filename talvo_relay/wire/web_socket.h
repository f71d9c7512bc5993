#pragma once
// A WebSocket (RFC 6455) in the server or the client role over a byte socket
// whose handshake is already done: messages, ping and pong answers, an
// optional ping interval and the close handshake. No extension and no
// subprotocol. Owned through a shared pointer; callbacks run on the loop.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvo_relay/wire/byte_socket.h"
#include "talvo_relay/base/loop.h"
#include "talvo_relay/wire/ws_protocol.h"

namespace talvo_relay {

struct WsMessage {
  bool text = false;
  Bytes data;
};

class WebSocket : public std::enable_shared_from_this<WebSocket> {
 public:
  struct Listener {
    std::function<void(WsMessage)> onMessage;
    // The input ended, once: after the peer's close frame, a protocol
    // failure or the end of the connection. `closeCode` tells which.
    std::function<void()> onEnd;
  };

  // How long the close handshake may take before the connection is cut.
  static constexpr std::int64_t kCloseWaitMs = 5000;

  static std::shared_ptr<WebSocket> make(Loop& loop, WsRole role, std::unique_ptr<ByteSocket> transport);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Starts delivering messages (one listener).
  void listen(Listener listener);
  void pauseReading();
  void resumeReading();

  // Sends one whole message as one frame; false (nothing sent) once our
  // close frame has gone or the connection is gone.
  bool sendText(std::string_view text);
  bool sendBinary(ByteView bytes);
  // The same; `sent` runs once with true when the frame has been written and
  // false when it never will be (not when this gives false).
  bool sendBinary(ByteView bytes, std::function<void(bool)> sent);
  // The same for bytes the caller gives up: a server sends a large payload
  // behind its frame header without copying it.
  bool sendBinary(Bytes&& bytes);
  // The same for a frame others keep too: a server writes it from where it
  // is, behind its header, without a copy.
  bool sendBinary(const SharedFrame& bytes, std::function<void(bool)> sent = {});
  bool ping(ByteView payload = {});

  // Starts the close handshake (only the first call sends a close frame);
  // `done` runs once the connection is closed. The owner may let go of the
  // WebSocket after this: the transport then finishes on its own. Throws std::invalid_argument
  // for a code no endpoint may send or a reason over 123 bytes or not UTF-8.
  void close(std::uint16_t code, std::string_view reason = {}, Task done = {});

  // Pings every `ms` milliseconds; a ping still unanswered at the next one
  // closes with 1001, unless reading was paused meanwhile (the pong may be
  // waiting unread): then it gets one more interval. 0 stops it.
  void setPingInterval(std::int64_t ms);

  // True until our close frame is sent or the connection ends.
  bool isOpen() const { return !_closeSent && !_ended && !_transport->isDone(); }
  WsRole role() const { return _role; }
  // The peer's close code and reason; nothing when its close frame carried
  // none or never came.
  std::optional<std::uint16_t> closeCode() const { return _closeCode; }
  const std::string& closeReason() const { return _closeReason; }
  // Why the connection failed on our side ("" when it did not).
  const std::string& failure() const { return _failure; }

  // Bytes handed to the transport and not yet written.
  std::size_t queuedBytes() const { return _transport->queuedBytes(); }
  // Runs `task` once the connection is closed (as a deferred task).
  void whenDone(Task task) { _transport->whenDone(std::move(task)); }
  bool isDone() const { return _transport->isDone(); }
  ByteSocket& transport() { return *_transport; }
  // Cuts the connection without a close frame.
  void destroy();

 private:
  WebSocket(Loop& loop, WsRole role, std::unique_ptr<ByteSocket> transport);

  void onChunk(ByteView chunk);
  void onTransportEnd(const std::string& error);
  void deliver();
  void sendFrame(WsOpcode opcode, ByteView payload, std::function<void(bool)> sent = {});
  void sendClose(std::optional<std::uint16_t> code, std::string_view reason);
  void pingTick();
  std::array<std::uint8_t, 4> maskKey();

  Loop& _loop;
  WsRole _role;
  std::unique_ptr<ByteSocket> _transport;
  WsReader _reader;
  Listener _listener;
  SharedCall<void(WsMessage)> _onMessage;
  bool _listening = false;
  bool _paused = false;
  bool _delivering = false;
  std::deque<WsEvent> _pending;
  std::vector<WsEvent> _events;  // the reader's output, reused
  bool _inputEnded = false;  // no more events will come from the reader
  bool _ended = false;       // the listener has heard the end
  bool _closeSent = false;
  bool _closeReceived = false;
  std::optional<std::uint16_t> _closeCode;
  std::string _closeReason;
  std::string _failure;
  Timer _closeTimer;
  Timer _pingTimer;
  bool _awaitingPong = false;
  // Reading was paused since the last ping went out.
  bool _pausedSincePing = false;
  std::array<std::uint8_t, 256> _random{};
  std::size_t _randomUsed = 256;
};

}  // namespace talvo_relay
