#include "talvo_relay/wire/frame_guard_socket.h"

namespace talvo_relay {

FrameGuardSocket::FrameGuardSocket(Loop& loop, std::unique_ptr<ByteSocket> raw, FrameGuard guard, Bytes prefix)
    : _loop(loop),
      _raw(std::move(raw)),
      _guard(std::move(guard)),
      _prefix(std::move(prefix)),
      _self(std::make_shared<FrameGuardSocket*>(this)) {}

FrameGuardSocket::~FrameGuardSocket() {
  *_self = nullptr;
  // A finishing raw socket is left to finish (its destructor sees to it).
  if (!_finishing) _raw->destroy();
}

void FrameGuardSocket::listen(Listener listener) {
  _listener = std::move(listener);
  // The prefix goes first, before anything the raw socket reads later.
  std::weak_ptr<FrameGuardSocket*> weak = _self;
  if (!_prefix.empty()) {
    _loop.defer([weak] {
      if (auto s = weak.lock(); s && *s) (*s)->deliverPrefix();
    });
    return;
  }
  deliverPrefix();
}

void FrameGuardSocket::deliverPrefix() {
  if (_failed || _ended) return;
  if (!_prefix.empty()) {
    if (_paused) return;  // resumeReading comes back here
    Bytes first = std::move(_prefix);
    _prefix.clear();
    take(std::move(first));
    if (_failed || _ended) return;
  }
  if (_rawListening) return;
  _rawListening = true;
  std::weak_ptr<FrameGuardSocket*> weak = _self;
  _raw->listen(Listener{
      [weak](Bytes chunk) {
        if (auto s = weak.lock(); s && *s) (*s)->take(std::move(chunk));
      },
      [weak](const std::string& error) {
        if (auto s = weak.lock(); s && *s) (*s)->end(error);
      },
  });
  // A dial leaves the raw socket paused after the answer head.
  if (_paused) {
    _raw->pauseReading();
  } else {
    _raw->resumeReading();
  }
}

void FrameGuardSocket::pauseReading() {
  _paused = true;
  _raw->pauseReading();
}

void FrameGuardSocket::resumeReading() {
  if (!_paused) return;
  _paused = false;
  if (!_prefix.empty() || !_rawListening) {
    std::weak_ptr<FrameGuardSocket*> weak = _self;
    _loop.defer([weak] {
      if (auto s = weak.lock(); s && *s) (*s)->deliverPrefix();
    });
    return;
  }
  _raw->resumeReading();
}

void FrameGuardSocket::destroy() {
  _failed = true;
  _listener = {};
  _raw->destroy();
}

void FrameGuardSocket::take(Bytes chunk) {
  if (_failed) return;
  if (_taps.rawIn) _taps.rawIn(chunk.size());
  std::optional<Bytes> passed = _guard.pass(chunk);
  if (!passed) {
    _failed = true;
    _raw->destroy();
    end(*_guard.reason());
    return;
  }
  if (_taps.passed) _taps.passed(_guard);
  if (!passed->empty() && _listener.onChunk) {
    auto onChunk = _listener.onChunk;
    onChunk(std::move(*passed));
  }
}

void FrameGuardSocket::end(const std::string& error) {
  if (_ended) return;
  _ended = true;
  auto onEnd = std::move(_listener.onEnd);
  _listener = {};
  if (onEnd) onEnd(error);
}

std::unique_ptr<ByteSocket> guardedTransport(Loop& loop, std::unique_ptr<ByteSocket> raw, std::int64_t limit,
                                             Bytes prefix) {
  return std::make_unique<FrameGuardSocket>(loop, std::move(raw), FrameGuard(limit), std::move(prefix));
}

}  // namespace talvo_relay
