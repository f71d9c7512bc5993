#pragma once
// The byte socket state machine shared by every stream transport (TCP,
// TLS): a read loop that can pause and resume, an ordered send queue with a
// callback per chunk, finish with a linger, destroy and whenDone. A traits
// type supplies what differs between streams:
//
//   struct Traits {
//     using Stream = ...;  // what the state owns
//     static auto& io(Stream&);  // what reads and writes go through
//     static asio::ip::tcp::socket& lowest(Stream&);  // endpoint, no_delay, close
//     static bool cleanEnd(const boost::system::error_code&);  // peer ended its side
//     static void shutdownSend(Stream&, boost::system::error_code&);
//     static constexpr std::size_t kReadSize;  // most bytes asked for per read
//     static constexpr std::size_t kGather;    // most buffers per write
//     static constexpr bool kPostNextRead;     // next read after ready handlers
//     static constexpr bool kReadsInto;        // may read into a listener's storage
//     // Optional, only where written bytes are the bytes on the wire: the
//     // kernel's counts of bytes the peer acknowledged (cumulative, since
//     // the connection began), of bytes taken and not yet acknowledged,
//     // and of bytes sent at least once.
//     static std::optional<SendCounts> sendCounts(Stream&);
//   };
//
// Only transport sources include this; a transport keeps its own heavy
// includes (TLS) in its source file.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "talvo_relay/base/loop_asio.h"
#include "talvo_relay/wire/byte_socket.h"

namespace talvo_relay {

// What the kernel says of a connection's sent bytes.
struct SendCounts {
  std::uint64_t acked = 0;
  std::uint64_t unacked = 0;
  // Bytes that left for the peer at least once; none where unknown.
  std::optional<std::uint64_t> sent;
};

namespace detail {

// How long a dropped, finishing socket waits for the peer to end its side.
inline constexpr auto kStreamLinger = std::chrono::seconds(5);

template <class Traits>
class StreamSocketState : public std::enable_shared_from_this<StreamSocketState<Traits>> {
 public:
  using Stream = typename Traits::Stream;

  // A chunk to write: bytes of its own, or a frame header and a shared body
  // that other queues and tables keep too.
  static constexpr std::size_t kMaxHead = 14;
  struct Pending {
    Bytes bytes;
    SharedFrame body;
    std::array<std::uint8_t, kMaxHead> head;
    std::uint8_t headLength = 0;
    std::function<void(bool)> sent;

    std::size_t size() const { return body ? headLength + body->size() : bytes.size(); }
  };

  StreamSocketState(Loop& loop, Stream stream) : _loop(loop), _stream(std::move(stream)) {
    boost::system::error_code ec;
    auto& lowest = Traits::lowest(_stream);
    auto ep = lowest.remote_endpoint(ec);
    if (!ec) {
      _address = ep.address().to_string();
      _port = ep.port();
    }
    lowest.set_option(asio::ip::tcp::no_delay(true), ec);
    // A read straight into a listener's storage is made inside a handler
    // and must not block: with nothing there, the socket waits to be
    // readable and asks for the storage again.
    if constexpr (Traits::kReadsInto) lowest.non_blocking(true, ec);
  }

  void listen(ByteSocket::Listener listener) {
    if (_done) return;
    _read.listening = true;
    _onChunk = sharedCall(std::move(listener.onChunk));
    _listener = std::move(listener);
    readMore();
  }

  void pause() { _read.paused = true; }

  void resume() {
    if (!_read.paused) return;
    _read.paused = false;
    if (!_read.stash.empty() || _read.stashedEnd) {
      _loop.defer([self = this->shared_from_this()] { self->deliverStash(); });
    } else {
      readMore();
    }
  }

  void send(Bytes bytes, std::function<void(bool)> sent) { queue({std::move(bytes), {}, {}, 0, std::move(sent)}); }

  void sendShared(ByteView head, SharedFrame body, std::function<void(bool)> sent) {
    Pending p{{}, std::move(body), {}, static_cast<std::uint8_t>(std::min(head.size(), kMaxHead)), std::move(sent)};
    std::copy_n(head.begin(), p.headLength, p.head.begin());
    queue(std::move(p));
  }

  void tallyDone(std::function<void(std::size_t)> done) { _tally = std::move(done); }

  void queue(Pending p) {
    if (_done || _finishing) {
      tally(p.size());
      if (p.sent) _loop.defer([sent = std::move(p.sent)] { sent(false); });
      return;
    }
    _write.queued += p.size();
    _write.queue.push_back(std::move(p));
    if (_write.writing || _write.flushDue) return;
    if (_loop.handling()) {
      // Everything sent while this callback runs goes out in one write, after
      // it: a burst of small frames to one socket costs one system call and
      // wakes the peer once. (Waiting for the other ready handlers too, by
      // posting, gathers more but lets a busy loop's queues and latency grow.)
      _write.flushDue = true;
      _loop.defer([self = this->shared_from_this()] {
        self->_write.flushDue = false;
        self->writeMore();
      });
    } else {
      writeMore();
    }
  }

  std::size_t queued() const { return _write.queued; }

  static constexpr bool kCountsUnsent = requires(Stream& s) { Traits::sendCounts(s); };

  // The kernel counts from the connection's start, we from this socket's
  // first write: the difference is fixed once, while no write is in flight
  // (the kernel may have taken part of one we were not yet told of).
  bool countUnsent() {
    if constexpr (kCountsUnsent) {
      if (_done) return _write.countUnsent;
      _write.countUnsent = true;
      calibrate();
      return true;
    } else {
      return false;
    }
  }

  void calibrate() {
    if constexpr (kCountsUnsent) {
      if (!_write.countUnsent || _write.ackBase || _write.writing || _done) return;
      // An acknowledgement arriving between two reads is read again.
      for (int i = 0; i < 4; ++i) {
        auto first = Traits::sendCounts(_stream);
        auto again = Traits::sendCounts(_stream);
        if (!first || !again) return;
        if (first->acked != again->acked) continue;
        const std::uint64_t taken = again->acked + again->unacked;
        if (taken >= _write.written) _write.ackBase = taken - _write.written;
        return;
      }
    }
  }

  std::uint64_t written() const { return _write.telling ? *_write.telling : _write.written; }

  std::optional<std::uint64_t> acked() { return counted(_write.ackedAtClose, &StreamSocketState::ackedNow); }
  std::optional<std::uint64_t> sent() { return counted(_write.sentAtClose, &StreamSocketState::sentOnceNow); }

  // One of the kernel's counts: read now, or as it was read at the close.
  std::optional<std::uint64_t> counted(const std::optional<std::uint64_t>& atClose,
                                       std::optional<std::uint64_t> (StreamSocketState::*now)()) {
    if constexpr (kCountsUnsent) {
      if (!_write.countUnsent) return std::nullopt;
      if (_done) return atClose;
      calibrate();
      return (this->*now)();
    } else {
      return std::nullopt;
    }
  }

  std::optional<std::uint64_t> ackedNow() {
    if constexpr (kCountsUnsent) {
      const auto counts = Traits::sendCounts(_stream);
      return counts ? inOurCount(counts->acked) : std::nullopt;
    } else {
      return std::nullopt;
    }
  }

  std::optional<std::uint64_t> sentOnceNow() {
    if constexpr (kCountsUnsent) {
      const auto counts = Traits::sendCounts(_stream);
      return counts ? inOurCount(counts->sent) : std::nullopt;
    } else {
      return std::nullopt;
    }
  }

  // A kernel count in ours; never past what we know was written.
  std::optional<std::uint64_t> inOurCount(std::optional<std::uint64_t> n) const {
    if (!_write.ackBase || !n) return std::nullopt;
    const std::uint64_t a = *n > *_write.ackBase ? *n - *_write.ackBase : 0;
    return std::min(a, _write.written + _write.inFlight);
  }

  void finish() {
    if (_done || _finishing) return;
    _finishing = true;
    writeMore();
  }

  void destroy() { close(); }

  // The owner let go after finish: write what is queued, read and drop
  // input until the peer ends its side, and close at the latest after
  // kStreamLinger. Only pending operations keep the state alive now; the
  // done tasks still run at the close (a close's own callback, a door's
  // count of its sockets).
  void linger() {
    if (_done) return;
    _listener = {};
    _onChunk = nullptr;
    _read.stash.clear();
    _read.stashedEnd.reset();
    _read.paused = false;
    _read.listening = true;
    if (_read.ended && _write.shut) {
      close();
      return;
    }
    readMore();
    _lingerTimer = std::make_unique<asio::steady_timer>(_loop.executor(), kStreamLinger);
    _lingerTimer->async_wait(
        asio::bind_executor(_loop.executor(), [self = this->shared_from_this()](const boost::system::error_code& ec) {
          if (!ec) self->close();
        }));
  }

  bool finishing() const { return _finishing; }

  void whenDone(Task task) {
    if (_done) {
      _loop.defer(std::move(task));
    } else {
      _doneTasks.push_back(std::move(task));
    }
  }

  bool done() const { return _done; }

  Bytes spare(std::size_t atLeast) {
    if (_read.spare.capacity() < atLeast) return {};
    Bytes b = std::move(_read.spare);
    _read.spare = Bytes{};
    b.clear();
    return b;
  }

  const std::string& address() const { return _address; }
  int port() const { return _port; }

 private:
  // `now`: called from a handler of its own (not from inside a listener),
  // where bytes read at once may be handed over at once.
  void readMore(bool now = false) {
    if (_done || _read.reading || _read.paused || _read.ended || !_read.listening) return;
    _read.reading = true;
    ensureBuffer();
    if constexpr (Traits::kReadsInto) {
      if (now && _listener.into && readInto()) return;
    }
    // After a read into lent storage the next frame's head comes: a short
    // read takes it, and the frame's payload then goes straight into place
    // too rather than into our buffer and a copy.
    const std::size_t ask =
        std::exchange(_read.lentLast, false) ? std::min(_read.bufferSize, kSmallRead) : _read.bufferSize;
    Traits::io(_stream).async_read_some(
        asio::buffer(_read.buffer.get(), ask),
        asio::bind_executor(_loop.executor(),
                            [self = this->shared_from_this(), ask](const boost::system::error_code& ec, std::size_t n) {
                              self->_read.drained = n < ask;
                              self->onRead(ec, n);
                            }));
  }

  void ensureBuffer() {
    if (_read.bufferSize != _read.size) {
      // Left unfilled: the kernel writes what is read, and clearing a large
      // buffer costs a pass over it and faults in every page at once.
      _read.buffer = std::make_unique_for_overwrite<std::uint8_t[]>(_read.size);
      _read.bufferSize = _read.size;
    }
  }

  // Reads what is there straight into the storage the listener lends, and
  // what follows it into our buffer, in one call. False when it lends none.
  // With nothing there yet it waits until there is and asks again: the
  // storage is not held across the wait (its owner may go, or want the
  // bytes elsewhere by then), and a pending read could only hold it.
  bool readInto() {
    const ByteTarget into = _listener.into(Traits::kReadSize);
    if (into.empty()) return false;
    const std::size_t most = std::min(into.size(), Traits::kReadSize);
    const std::array<asio::mutable_buffer, 2> buffers{asio::buffer(into.data(), most),
                                                      asio::buffer(_read.buffer.get(), _read.bufferSize)};
    boost::system::error_code ec = asio::error::would_block;
    std::size_t n = 0;
    // A read that took less than it could left nothing behind: rather than
    // try one that would find nothing, wait for the socket to be readable.
    if (!_read.drained) n = Traits::io(_stream).read_some(buffers, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      Traits::lowest(_stream).async_wait(
          asio::socket_base::wait_read,
          asio::bind_executor(_loop.executor(), [self = this->shared_from_this()](const boost::system::error_code&) {
            self->_read.reading = false;
            self->_read.drained = false;
            if (self->_done) {
              self->releaseBuffers();
            } else {
              self->readMore(true);
            }
          }));
      return true;
    }
    _read.drained = n < most + _read.bufferSize;
    onRead(ec, n, into.data(), most);
    return true;
  }

  // `n` bytes were read: the first up to `lent` of them into the listener's
  // storage at `into`, the rest into our buffer.
  void onRead(const boost::system::error_code& ec, std::size_t n, const std::uint8_t* into = nullptr,
              std::size_t lent = 0) {
    if (_done) {
      _read.reading = false;
      releaseBuffers();
      return;
    }
    const std::size_t inLent = std::min(n, lent);
    const std::size_t inOurs = n - inLent;
    if (n > 0) {
      // Reads that fill the buffer grow it, a run of small ones shrinks it
      // back: a quiet connection keeps only a small buffer, while a single
      // small read (a frame's header sent on its own) between large ones
      // does not make a busy one give its buffer up and fault in another.
      if (n >= kSmallRead) {
        _read.smallReads = 0;
        if (inOurs == _read.bufferSize) _read.size = std::min(Traits::kReadSize, _read.size * 4);
      } else if (++_read.smallReads >= kShrinkAfter) {
        _read.size = std::min(Traits::kReadSize, kSmallRead);
        if (_read.spare.capacity() > kSmallRead) _read.spare = Bytes{};
      }
    }
    // Bytes in the lent storage go at once (no read is started before the
    // listener returns); the listener may pause, cut or drop the socket.
    if (inLent > 0) _read.lentLast = true;
    if (inLent > 0 && !handOver(ByteView(into, inLent))) return;
    if (inOurs > 0) {
      const ByteView chunk(_read.buffer.get(), inOurs);
      if (_read.paused) {
        _read.stash.emplace_back(chunk.begin(), chunk.end());
      } else if (!handOver(chunk)) {
        return;
      }
    }
    _read.reading = false;
    if (ec) {
      _read.ended = true;
      std::string error = Traits::cleanEnd(ec) ? std::string() : ec.message();
      if (_read.paused) {
        _read.stashedEnd = error;
      } else {
        endInput(error);
      }
      return;
    }
    if constexpr (Traits::kPostNextRead) {
      // The next read waits for the handlers that are ready now (the write of
      // our answer among them): by then the peer's next bytes are often there,
      // which saves a read that finds nothing and a trip through the poller.
      // Waiting for readability instead (async_wait, then a non-blocking
      // read) saves no system call: Asio's epoll reactor re-arms the socket
      // with epoll_ctl for every wait, one call in place of the empty read,
      // and reading as soon as a socket is ready makes smaller batches.
      asio::post(_loop.executor(), [self = this->shared_from_this()] { self->readMore(true); });
    } else {
      readMore();
    }
  }

  // The listener reads the chunk where it is: no read may start into it (a
  // listener that resumes or listens anew) before it returns, so _read.reading
  // stays set until then. A copy of the callback: the listener may cut the
  // socket, which drops its own. False once the socket is done.
  bool handOver(ByteView chunk) {
    auto keep = this->shared_from_this();
    auto onChunk = _onChunk;
    if (onChunk && *onChunk) (*onChunk)(chunk);
    if (!_done) return true;
    _read.reading = false;
    releaseBuffers();
    return false;
  }

  void deliverStash() {
    auto keep = this->shared_from_this();
    while (!_read.paused && !_done && !_read.stash.empty()) {
      Bytes chunk = std::move(_read.stash.front());
      _read.stash.pop_front();
      auto onChunk = _onChunk;
      if (onChunk && *onChunk) (*onChunk)(chunk);
    }
    if (_read.paused || _done) return;
    if (_read.stashedEnd) {
      std::string error = *_read.stashedEnd;
      _read.stashedEnd.reset();
      endInput(error);
      return;
    }
    readMore();
  }

  void endInput(const std::string& error) {
    auto keep = this->shared_from_this();
    auto onEnd = std::move(_listener.onEnd);
    _listener = {};
    _onChunk = nullptr;
    if (onEnd) onEnd(error);
    if (!error.empty()) {
      close();
    } else if (_write.shut) {
      close();
    }
  }

  void writeMore() {
    if (_done || _write.writing) return;
    if (_write.queue.empty()) {
      if (_finishing && !_write.shut) {
        boost::system::error_code ec;
        Traits::shutdownSend(_stream, ec);
        _write.shut = true;
        if (ec || _read.ended) close();
      }
      return;
    }
    _write.writing = true;
    // Everything queued goes in one write (up to kGather chunks): a frame's
    // header and payload, or a burst of small frames, cost one system call.
    _write.gather.clear();
    _write.gathered = 0;
    for (const auto& p : _write.queue) {
      if (_write.gather.size() + 2 > Traits::kGather) break;
      if (p.body) {
        _write.gather.push_back(asio::buffer(p.head.data(), p.headLength));
        _write.gather.push_back(asio::buffer(*p.body));
      } else {
        _write.gather.push_back(asio::buffer(p.bytes));
      }
      ++_write.gathered;
    }
    // A view of the list, not a copy: the write keeps its buffer sequence,
    // and _write.gather stays as it is until the write is called back.
    auto done = asio::bind_executor(_loop.executor(), [self = this->shared_from_this()](
                                                          const boost::system::error_code& ec,
                                                          std::size_t n) { self->onWritten(ec, n); });
    _write.inFlight = 0;
    for (const auto& b : _write.gather) _write.inFlight += b.size();
    _write.inFlight -= std::min<std::uint64_t>(_write.inFlight, _write.frontWritten);
    if (kCountsUnsent && _write.countUnsent) {
      // One write at a time, so that each chunk is told as soon as the
      // kernel has taken it, not when the whole run has gone: what was
      // written is then known when a peer that stopped reading is cut.
      std::size_t skip = _write.frontWritten;
      for (auto& b : _write.gather) {
        const std::size_t n = std::min(skip, b.size());
        b += n;
        skip -= n;
      }
      Traits::io(_stream).async_write_some(std::span<const asio::const_buffer>(_write.gather), std::move(done));
    } else {
      asio::async_write(Traits::io(_stream), std::span<const asio::const_buffer>(_write.gather), std::move(done));
    }
  }

  void onWritten(const boost::system::error_code& ec, std::size_t n) {
    _write.writing = false;
    _write.inFlight = 0;
    if (_done || ec) {
      // What a failed or cut write took still counts as written: those
      // chunks are told so, the rest that they never will be.
      settleGather(n);
      if (_done) {
        settleRest();
        return;
      }
    }
    if (ec) {
      auto keep = this->shared_from_this();
      if (_listener.onEnd && !_read.ended) {
        _read.ended = true;
        auto onEnd = std::move(_listener.onEnd);
        _listener = {};
        _onChunk = nullptr;
        onEnd(ec.message());
      }
      close();
      return;
    }
    // Every chunk of the write leaves the queue before any callback runs: a
    // callback may queue more and start the next write.
    std::vector<std::pair<std::size_t, std::function<void(bool)>>> sent;
    sent.swap(_write.sentNow);
    std::size_t through = 0;
    std::size_t upTo = 0;
    // A write of some of the run leaves its last chunk partly written.
    std::size_t took = _write.frontWritten + n;
    // The count at the end of the first chunk's earlier part.
    const std::uint64_t from = _write.written - _write.frontWritten;
    _write.frontWritten = 0;
    _write.written += n;
    for (std::size_t i = 0; i < _write.gathered; ++i) {
      if constexpr (kCountsUnsent) {
        if (took < _write.queue.front().size()) {
          _write.frontWritten = took;
          break;
        }
        took -= _write.queue.front().size();
      }
      Pending p = std::move(_write.queue.front());
      _write.queue.pop_front();
      through += p.size();
      keepSpare(p.bytes);
      if (p.sent) {
        sent.emplace_back(through - upTo, std::move(p.sent));
        upTo = through;
      }
    }
    _write.queued -= through;
    _write.gather.clear();
    auto keep = this->shared_from_this();
    tally(through);
    // Each chunk is told with the count written up to its own end.
    _write.telling = from;
    for (auto& [size, s] : sent) {
      *_write.telling += size;
      s(true);
    }
    _write.telling.reset();
    sent.clear();
    _write.sentNow.swap(sent);
    calibrate();
    writeMore();
  }

  void settleGather(std::size_t n) {
    // The count at the first chunk's start: each chunk written whole is
    // told with the count at its own end, as on a write that went well.
    std::uint64_t end = _write.written - _write.frontWritten;
    _write.written += n;
    n += std::exchange(_write.frontWritten, 0);
    std::size_t through = 0;
    for (std::size_t i = 0; i < _write.gathered && !_write.queue.empty(); ++i) {
      Pending p = std::move(_write.queue.front());
      _write.queue.pop_front();
      const std::size_t size = p.size();
      const bool whole = n >= size;
      n = whole ? n - size : 0;
      through += size;
      end += size;
      _write.queued -= std::min(_write.queued, size);
      if (p.sent) {
        _loop.defer([self = this->shared_from_this(), sent = std::move(p.sent), whole, end] {
          if (whole) self->_write.telling = end;
          sent(whole);
          self->_write.telling.reset();
        });
      }
    }
    _write.gather.clear();
    tally(through);
  }

  // Chunks that will never be written are told so, in order.
  void settleRest() {
    std::size_t through = 0;
    for (auto& p : _write.queue) {
      through += p.size();
      if (p.sent) _loop.defer([sent = std::move(p.sent)] { sent(false); });
    }
    _write.queue.clear();
    tally(through);
  }

  void tally(std::size_t n) {
    if (_tally && n > 0) _tally(n);
  }

  // The largest written chunk (up to a read's size; while reads are small,
  // up to a small read's) is kept for the next received message: a
  // connection that answers messages with messages reuses one buffer.
  void keepSpare(Bytes& bytes) {
    const std::size_t c = bytes.capacity();
    const std::size_t most = _read.size > kSmallRead ? Traits::kReadSize : kSmallRead;
    if (c <= most && c > _read.spare.capacity()) _read.spare = std::move(bytes);
  }

  // A closed socket may outlive its connection (its owner lets go later):
  // it keeps no buffer. The read buffer stays until a read in flight has
  // been called back.
  void releaseBuffers() {
    _read.spare = Bytes{};
    if (!_read.reading) {
      _read.buffer.reset();
      _read.bufferSize = 0;
    }
  }

  void close() {
    if (_done) return;
    calibrate();
    _done = true;
    releaseBuffers();
    boost::system::error_code ec;
    if constexpr (kCountsUnsent) {
      if (_write.countUnsent) {
        // Bytes the peer never acknowledged are dropped with a reset rather
        // than left to the kernel: their sender holds them again. The
        // count is read before the close, which would lose it.
        const auto counts = Traits::sendCounts(_stream);
        if (counts) {
          _write.ackedAtClose = inOurCount(counts->acked);
          _write.sentAtClose = inOurCount(counts->sent);
        }
        if (!counts || counts->unacked > 0) {
          Traits::lowest(_stream).set_option(asio::socket_base::linger(true, 0), ec);
        }
      }
    }
    Traits::lowest(_stream).close(ec);
    _listener = {};
    _onChunk = nullptr;
    _read.stash.clear();
    // With a write in flight, the whole queue is told when it is called
    // back: those it wrote first, then the rest, in the order they were sent.
    if (!_write.writing) settleRest();
    _write.queued = 0;
    for (auto& t : _doneTasks) _loop.defer(std::move(t));
    _doneTasks.clear();
    if (_lingerTimer) _lingerTimer->cancel();
  }


  static constexpr std::size_t kSmallRead = 4096;
  // Small reads in a row that shrink the buffer.
  static constexpr int kShrinkAfter = 4;

  // The read side: the loop that reads, pauses and hands chunks over.
  struct ReadSide {
    bool listening = false;
    bool paused = false;
    bool reading = false;
    bool ended = false;
    int smallReads = 0;
    // The last read went into lent storage.
    bool lentLast = false;
    // The last read took less than it could: the socket had no more.
    bool drained = false;
    std::unique_ptr<std::uint8_t[]> buffer;
    std::size_t bufferSize = 0;
    Bytes spare;
    std::size_t size = std::min(Traits::kReadSize, kSmallRead);
    std::deque<Bytes> stash;
    std::optional<std::string> stashedEnd;
  };

  // The write side: the ordered queue, the write in flight and its counts.
  struct WriteSide {
    bool writing = false;
    // A write of the queue is deferred to the end of the running callback.
    bool flushDue = false;
    bool shut = false;
    std::deque<Pending> queue;
    // The buffers of the write in flight: those of the first `gathered`
    // chunks of the queue.
    std::vector<asio::const_buffer> gather;
    std::size_t gathered = 0;
    std::vector<std::pair<std::size_t, std::function<void(bool)>>> sentNow;
    // Bytes the kernel has taken; while chunks are told they were written,
    // the count up to the one being told. Of the queue's first chunk, the
    // bytes written so far.
    std::uint64_t written = 0;
    std::optional<std::uint64_t> telling;
    std::size_t frontWritten = 0;
    bool countUnsent = false;
    // The kernel's count of bytes taken before our first written byte;
    // none until known.
    std::optional<std::uint64_t> ackBase;
    std::optional<std::uint64_t> ackedAtClose;
    std::optional<std::uint64_t> sentAtClose;
    // Bytes of the write in flight (not yet in `written`).
    std::uint64_t inFlight = 0;
    std::size_t queued = 0;
  };

  Loop& _loop;
  Stream _stream;
  std::string _address;
  int _port = 0;
  ByteSocket::Listener _listener;
  // The listener's chunk callback, called through a count so a listener
  // that drops or replaces itself mid-call costs no copy of its captures.
  SharedCall<void(ByteView)> _onChunk;
  bool _finishing = false;
  bool _done = false;
  ReadSide _read;
  WriteSide _write;
  std::function<void(std::size_t)> _tally;
  std::vector<Task> _doneTasks;
  std::unique_ptr<asio::steady_timer> _lingerTimer;
};

template <class Traits>
class StreamByteSocket final : public ByteSocket {
 public:
  StreamByteSocket(Loop& loop, typename Traits::Stream stream)
      : _state(std::make_shared<StreamSocketState<Traits>>(loop, std::move(stream))) {}
  ~StreamByteSocket() override {
    if (_state->finishing()) {
      _state->linger();
    } else {
      _state->destroy();
    }
  }

  void listen(Listener listener) override { _state->listen(std::move(listener)); }
  void pauseReading() override { _state->pause(); }
  void resumeReading() override { _state->resume(); }
  void send(Bytes bytes, std::function<void(bool)> sent) override { _state->send(std::move(bytes), std::move(sent)); }
  void sendShared(ByteView head, SharedFrame body, std::function<void(bool)> sent) override {
    _state->sendShared(head, std::move(body), std::move(sent));
  }
  bool tallyDone(std::function<void(std::size_t)> done) override {
    _state->tallyDone(std::move(done));
    return true;
  }
  std::size_t queuedBytes() const override { return _state->queued(); }
  bool countUnsent() override { return _state->countUnsent(); }
  std::uint64_t writtenBytes() const override { return _state->written(); }
  std::optional<std::uint64_t> ackedBytes() const override { return _state->acked(); }
  std::optional<std::uint64_t> sentBytes() const override { return _state->sent(); }
  void finish() override { _state->finish(); }
  void destroy() override { _state->destroy(); }
  void whenDone(Task task) override { _state->whenDone(std::move(task)); }
  bool isDone() const override { return _state->done(); }
  Bytes spareBuffer(std::size_t atLeast) override { return _state->spare(atLeast); }
  std::string remoteAddress() const override { return _state->address(); }
  int remotePort() const override { return _state->port(); }

 private:
  std::shared_ptr<StreamSocketState<Traits>> _state;
};

}  // namespace detail

template <class Traits>
std::unique_ptr<ByteSocket> makeStreamByteSocket(Loop& loop, typename Traits::Stream stream) {
  return std::make_unique<detail::StreamByteSocket<Traits>>(loop, std::move(stream));
}

}  // namespace talvo_relay
