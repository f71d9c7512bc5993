#include "talvo_relay/wire/web_socket.h"

#include <stdexcept>

#include "talvo_relay/wire/frame_guard.h"
#include "talvo_relay/wire/secure_random.h"

namespace talvo_relay {

std::shared_ptr<WebSocket> WebSocket::make(Loop& loop, WsRole role, std::unique_ptr<ByteSocket> transport) {
  std::shared_ptr<WebSocket> ws(new WebSocket(loop, role, std::move(transport)));
  std::weak_ptr<WebSocket> weak = ws;
  ws->_transport->whenDone([weak] {
    if (auto self = weak.lock()) {
      self->_closeTimer.cancel();
      self->_pingTimer.cancel();
    }
  });
  return ws;
}

WebSocket::WebSocket(Loop& loop, WsRole role, std::unique_ptr<ByteSocket> transport)
    : _loop(loop), _role(role), _transport(std::move(transport)), _reader(role) {
  // The reader lives inside this object and the transport with it.
  _reader.setBufferSource([this](std::size_t n) { return _transport->spareBuffer(n); });
}

WebSocket::~WebSocket() {
  // Once our close frame is queued, an owner that lets go (right after
  // close, or in its end callback) must not cut it off: the transport ends
  // our side and finishes on its own, bounded.
  if (_closeSent && !_transport->isDone()) {
    _transport->finish();
  } else {
    _transport->destroy();
  }
}

void WebSocket::listen(Listener listener) {
  if (_listening) return;
  _listening = true;
  _onMessage = sharedCall(std::move(listener.onMessage));
  _listener = std::move(listener);
  std::weak_ptr<WebSocket> weak = weak_from_this();
  _transport->listen(ByteSocket::Listener{
      [weak](ByteView chunk) {
        if (auto self = weak.lock()) self->onChunk(chunk);
      },
      [weak](const std::string& error) {
        if (auto self = weak.lock()) self->onTransportEnd(error);
      },
      // A large payload is read straight into the message it belongs to.
      [weak](std::size_t most) {
        auto self = weak.lock();
        return self && !self->_paused ? self->_reader.into(most) : ByteTarget();
      },
  });
}

void WebSocket::pauseReading() {
  if (_paused) return;
  _paused = true;
  _pausedSincePing = true;
  _transport->pauseReading();
}

void WebSocket::resumeReading() {
  if (!_paused) return;
  _paused = false;
  _transport->resumeReading();
  std::weak_ptr<WebSocket> weak = weak_from_this();
  _loop.defer([weak] {
    if (auto self = weak.lock()) self->deliver();
  });
}

bool WebSocket::sendText(std::string_view text) {
  if (!isOpen()) return false;
  sendFrame(WsOpcode::text, viewOf(text));
  return true;
}

bool WebSocket::sendBinary(Bytes&& bytes) {
  if (!isOpen()) return false;
  // Below this a copy into one frame costs less than a second chunk.
  constexpr std::size_t kUncopiedFrom = 16'384;
  if (_role == WsRole::client) {
    sendFrame(WsOpcode::binary, bytes);
  } else if (bytes.size() < kUncopiedFrom) {
    // The header goes in front in the message's own buffer (received
    // messages leave room for it): no new buffer, and one chunk to write.
    std::uint8_t head[kMaxPlainHeader];
    const std::size_t n = putFrameHeader(head, WsOpcode::binary, bytes.size());
    bytes.insert(bytes.begin(), head, head + n);
    _transport->send(std::move(bytes));
  } else {
    _transport->send(frameHeader(WsOpcode::binary, bytes.size()));
    _transport->send(std::move(bytes));
  }
  return true;
}

bool WebSocket::sendBinary(const SharedFrame& bytes, std::function<void(bool)> sent) {
  if (!bytes) return false;
  if (_role == WsRole::client) return sendBinary(ByteView(*bytes), std::move(sent));
  if (!isOpen()) return false;
  std::uint8_t head[kMaxPlainHeader];
  const std::size_t n = putFrameHeader(head, WsOpcode::binary, bytes->size());
  _transport->sendShared(ByteView(head, n), bytes, std::move(sent));
  return true;
}

bool WebSocket::sendBinary(ByteView bytes) {
  if (!isOpen()) return false;
  sendFrame(WsOpcode::binary, bytes);
  return true;
}

bool WebSocket::sendBinary(ByteView bytes, std::function<void(bool)> sent) {
  if (!isOpen()) return false;
  sendFrame(WsOpcode::binary, bytes, std::move(sent));
  return true;
}

bool WebSocket::ping(ByteView payload) {
  if (!isOpen() || payload.size() > 125) return false;
  sendFrame(WsOpcode::ping, payload);
  return true;
}

void WebSocket::close(std::uint16_t code, std::string_view reason, Task done) {
  if (!isValidCloseCode(code)) throw std::invalid_argument("a close code no endpoint may send");
  if (reason.size() > ws_close::kMaxReason || !isValidUtf8(viewOf(reason))) {
    throw std::invalid_argument("a close reason over 123 bytes or not UTF-8");
  }
  if (done) whenDone(std::move(done));
  if (_closeSent || _transport->isDone()) return;
  sendClose(code, reason);
  if (_closeReceived || _inputEnded) _transport->finish();
}

void WebSocket::setPingInterval(std::int64_t ms) {
  _pingTimer.cancel();
  _awaitingPong = false;
  if (ms <= 0 || _transport->isDone()) return;
  std::weak_ptr<WebSocket> weak = weak_from_this();
  _pingTimer = _loop.every(ms, [weak] {
    if (auto self = weak.lock()) self->pingTick();
  });
}

void WebSocket::destroy() {
  // Whoever listens still hears the end, once, on a later task: a socket
  // cut by its owner ends like any other.
  auto onEnd = _ended ? nullptr : std::move(_listener.onEnd);
  _ended = true;
  _listener = {};
  _onMessage = nullptr;
  _pending.clear();
  _transport->destroy();
  if (onEnd) _loop.defer(std::move(onEnd));
}

void WebSocket::onChunk(ByteView chunk) {
  if (_reader.finished()) return;
  _reader.feed(chunk, _events);
  for (auto& e : _events) _pending.push_back(std::move(e));
  _events.clear();
  deliver();
}

void WebSocket::onTransportEnd(const std::string& error) {
  if (!error.empty() && _failure.empty()) _failure = error;
  _inputEnded = true;
  // A message over the guard's limit is answered as one over ours: the peer
  // hears 1009 before the connection ends.
  if (error == guard_refusal::kTooLong && !_closeSent) sendClose(ws_close::kTooBig, ws_close::kTooBigReason);
  // The peer has ended its side: end ours once our queue is written.
  _transport->finish();
  deliver();
}

void WebSocket::deliver() {
  if (_delivering) return;
  _delivering = true;
  auto keep = shared_from_this();
  while (!_paused && !_pending.empty() && !_ended) {
    WsEvent e = std::move(_pending.front());
    _pending.pop_front();
    switch (e.kind) {
      case WsEvent::Kind::text:
      case WsEvent::Kind::binary:
        if (auto onMessage = _onMessage) {
          (*onMessage)(WsMessage{e.kind == WsEvent::Kind::text, std::move(e.data)});
        }
        break;
      case WsEvent::Kind::ping:
        if (!_closeSent) sendFrame(WsOpcode::pong, e.data);
        break;
      case WsEvent::Kind::pong:
        _awaitingPong = false;
        break;
      case WsEvent::Kind::close:
        _closeReceived = true;
        _closeCode = e.code;
        _closeReason = std::move(e.reason);
        _inputEnded = true;
        // Answer with the peer's own code, then end our side.
        if (!_closeSent) sendClose(_closeCode, {});
        _transport->finish();
        break;
      case WsEvent::Kind::fail:
        _failure = std::move(e.reason);
        _inputEnded = true;
        if (!_closeSent) sendClose(e.code, e.code == ws_close::kTooBig ? ws_close::kTooBigReason : std::string_view());
        _transport->finish();
        break;
    }
  }
  if (!_paused && _pending.empty() && _inputEnded && !_ended) {
    _ended = true;
    auto onEnd = std::move(_listener.onEnd);
    _listener = {};
    _onMessage = nullptr;
    if (onEnd) onEnd();
  }
  _delivering = false;
}

void WebSocket::sendFrame(WsOpcode opcode, ByteView payload, std::function<void(bool)> sent) {
  if (_role == WsRole::client) {
    _transport->send(encodeFrame(opcode, payload, true, maskKey()), std::move(sent));
  } else {
    _transport->send(encodeFrame(opcode, payload), std::move(sent));
  }
}

void WebSocket::sendClose(std::optional<std::uint16_t> code, std::string_view reason) {
  _closeSent = true;
  sendFrame(WsOpcode::close, code ? ByteView(closePayload(*code, reason)) : ByteView());
  std::weak_ptr<WebSocket> weak = weak_from_this();
  _closeTimer = _loop.after(kCloseWaitMs, [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->_failure.empty()) self->_failure = "the close handshake took too long";
    self->_transport->destroy();
    self->_inputEnded = true;
    self->deliver();
  });
}

void WebSocket::pingTick() {
  if (_closeSent || _transport->isDone()) {
    _pingTimer.cancel();
    return;
  }
  if (_awaitingPong && _pausedSincePing) {
    // We held the peer's input back: its pong may be waiting unread.
    _pausedSincePing = _paused;
    return;
  }
  if (_awaitingPong) {
    _pingTimer.cancel();
    _failure = "no answer to a ping";
    sendClose(ws_close::kGoingAway, {});
    if (_inputEnded) _transport->finish();
    return;
  }
  _awaitingPong = true;
  _pausedSincePing = _paused;
  sendFrame(WsOpcode::ping, {});
}

std::array<std::uint8_t, 4> WebSocket::maskKey() {
  if (_randomUsed + 4 > _random.size()) {
    secureRandom(_random);
    _randomUsed = 0;
  }
  std::array<std::uint8_t, 4> key;
  std::copy_n(_random.begin() + static_cast<std::ptrdiff_t>(_randomUsed), 4, key.begin());
  _randomUsed += 4;
  return key;
}

}  // namespace talvo_relay
