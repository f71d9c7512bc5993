#pragma once
// The byte socket a WebSocket runs over: a stream of received chunks and an
// ordered queue of chunks to send. TCP, TLS, the frame guard's wrapper and
// test sockets implement it. Every callback runs on the relay loop.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/base/loop.h"

namespace talvo_relay {

// Storage a listener lends a socket to read into.
using ByteTarget = std::span<std::uint8_t>;

// One frame that several queues and tables keep: never copied per holder.
using SharedFrame = std::shared_ptr<const Bytes>;

// A callback its holder calls while it may drop or replace it: a call
// keeps it alive through a count instead of a copy of its captures. One
// loop's thread only; a plain count, no virtual control block.
template <class Signature>
class SharedCall {
 public:
  SharedCall() = default;
  SharedCall(std::nullptr_t) {}
  explicit SharedCall(std::function<Signature> f) : _box(f ? new Box{std::move(f), 1} : nullptr) {}
  SharedCall(const SharedCall& o) : _box(o._box) {
    if (_box) ++_box->refs;
  }
  SharedCall(SharedCall&& o) noexcept : _box(std::exchange(o._box, nullptr)) {}
  SharedCall& operator=(SharedCall o) noexcept {
    std::swap(_box, o._box);
    return *this;
  }
  ~SharedCall() {
    if (_box && --_box->refs == 0) delete _box;
  }

  explicit operator bool() const { return _box != nullptr; }
  const std::function<Signature>& operator*() const { return _box->f; }

 private:
  struct Box {
    std::function<Signature> f;
    std::size_t refs;
  };
  Box* _box = nullptr;
};

template <class Signature>
SharedCall<Signature> sharedCall(std::function<Signature> f) {
  return SharedCall<Signature>(std::move(f));
}

class ByteSocket {
 public:
  struct Listener {
    // The next received bytes (never empty), lent for the call only: a
    // listener copies what it keeps. The socket reads into one buffer of its
    // own and hands a view of it, so large input is not copied on its way.
    std::function<void(ByteView)> onChunk;
    // The input ended, once: `error` is empty when the peer ended its side,
    // else what failed. No chunk follows.
    std::function<void(const std::string& error)> onEnd;
    // Optional: where the next bytes may go. A socket that can read straight
    // into its listener's storage asks right before it reads, with the most
    // it would take; it fills a non-empty answer (at most that long) from
    // the front and hands what it read over at once, as a chunk that views
    // that storage: a listener that finds the bytes already in place copies
    // nothing. The storage need only last until that chunk's call returns,
    // or this call when nothing could be read. Must not call the socket.
    std::function<ByteTarget(std::size_t most)> into = {};
  };

  // Dropping a socket cuts it (as `destroy`), except after `finish`: then
  // it writes what is queued, ends our side and closes on its own once the
  // peer ends its side or a few seconds have passed, telling no one.
  virtual ~ByteSocket() = default;

  // Starts reading; a later call hands the input over to a new listener
  // (a handshake reads the head, the WebSocket the rest).
  virtual void listen(Listener listener) = 0;
  // While paused no chunk and no end is delivered and the peer is not read.
  virtual void pauseReading() = 0;
  virtual void resumeReading() = 0;

  // Queues bytes to send, after everything queued before. `sent` runs once,
  // with true when the bytes have been written and false when they never
  // will be.
  virtual void send(Bytes bytes, std::function<void(bool)> sent = {}) = 0;
  // The same for `head` followed by `body`, a frame others keep too: a
  // stream writes it from where it is, without a copy.
  virtual void sendShared(ByteView head, SharedFrame body, std::function<void(bool)> sent = {}) {
    Bytes bytes;
    bytes.reserve(head.size() + (body ? body->size() : 0));
    bytes.insert(bytes.end(), head.begin(), head.end());
    if (body) bytes.insert(bytes.end(), body->begin(), body->end());
    send(std::move(bytes), std::move(sent));
  }
  // From now on `done` hears the size of each run of chunks the socket is
  // through with (written, or never to be), before their `sent` callbacks:
  // an owner that counts what is queued needs no callback per chunk. False
  // when the socket cannot tell this.
  virtual bool tallyDone(std::function<void(std::size_t)> done) {
    (void)done;
    return false;
  }
  // Bytes given to `send` and not yet written.
  virtual std::size_t queuedBytes() const = 0;

  // What the peer never got. Once asked (true when the socket can tell),
  // a close that leaves written bytes the peer has not acknowledged ends
  // the connection abortively, so that they cannot arrive after the close.
  virtual bool countUnsent() { return false; }
  // Bytes written so far; inside a chunk's `sent` callback, up to that
  // chunk's end.
  virtual std::uint64_t writtenBytes() const { return 0; }
  // How many of the bytes written the peer has acknowledged (the kernel's
  // cumulative count, which a reset does not clear): now while open, at the
  // close once closed. None when the socket cannot tell.
  virtual std::optional<std::uint64_t> ackedBytes() const { return std::nullopt; }
  // How many of the bytes written left for the peer at least once, in the
  // same count: past the acknowledged, the peer may or may not have them.
  virtual std::optional<std::uint64_t> sentBytes() const { return std::nullopt; }
  // Ends our side once everything queued has been written.
  virtual void finish() = 0;
  // Cuts the connection now: queued bytes are dropped, the listener hears
  // nothing more. Idempotent.
  virtual void destroy() = 0;
  // Runs `task` once the connection is closed both ways, failed or was cut
  // (as a deferred task; at once if that has already happened).
  virtual void whenDone(Task task) = 0;
  virtual bool isDone() const = 0;

  // Storage for received input with room for at least `atLeast` bytes, when
  // the socket kept some from a chunk it has written (else an empty
  // vector): a connection that answers large messages with large messages
  // reuses one buffer instead of faulting in a fresh one each time.
  virtual Bytes spareBuffer(std::size_t atLeast) {
    (void)atLeast;
    return {};
  }

  virtual std::string remoteAddress() const = 0;
  virtual int remotePort() const = 0;
};

}  // namespace talvo_relay
