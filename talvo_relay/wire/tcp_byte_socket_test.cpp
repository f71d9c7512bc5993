// The TCP byte socket over 127.0.0.1: lent chunks, the buffer a written
// chunk leaves for the next received message, and when writes go out.
#include "talvo_relay/wire/tcp_byte_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include "talvo_relay/base/loop_asio.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using tcp = asio::ip::tcp;

void runUntil(RealLoop& loop, const std::function<bool()>& done, int ms = 10'000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < end) loop.runFor(2);
  ASSERT_TRUE(done()) << "timed out";
}

// Our socket on one end of a loopback connection, a blocking peer on the
// other.
struct Pair {
  Pair() {
    tcp::acceptor acceptor(loop.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer.connect(acceptor.local_endpoint());
    ours = makeTcpByteSocket(loop, acceptor.accept());
    ours->listen({[this](ByteView b) {
                    got.insert(got.end(), b.begin(), b.end());
                    ++chunks;
                    if (onChunk) onChunk();
                  },
                  [this](const std::string&) { ended = true; }});
  }
  // Sends `bytes` from the peer and runs the loop until they have all come.
  void feed(const Bytes& bytes) {
    const std::size_t want = got.size() + bytes.size();
    asio::async_write(peer, asio::buffer(bytes), [](const boost::system::error_code&, std::size_t) {});
    runUntil(loop, [&] { return got.size() >= want; });
  }

  RealLoop loop;
  tcp::socket peer{loop.executor()};
  std::unique_ptr<ByteSocket> ours;
  Bytes got;
  int chunks = 0;
  bool ended = false;
  std::function<void()> onChunk;
};

// Everything the peer can still read, up to the end of the connection.
Bytes readToEnd(tcp::socket& peer) {
  Bytes read;
  boost::system::error_code ec;
  Bytes buf(65'536);
  while (!ec) {
    const std::size_t n = peer.read_some(asio::buffer(buf), ec);
    read.insert(read.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return read;
}

Bytes pattern(std::size_t n, std::size_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i + seed) * 131 + (i >> 9));
  return b;
}

TEST(TcpByteSocket, ListenersThatPauseAndResumeInsideAChunkLoseNothing) {
  Pair p;
  // Every chunk pauses and resumes (a read must not start into the lent
  // buffer before the listener returns), every third also stays paused
  // for a moment.
  Timer later;
  p.onChunk = [&] {
    p.ours->pauseReading();
    if (p.chunks % 3 != 0) {
      p.ours->resumeReading();
    } else {
      later = p.loop.after(1, [&] { p.ours->resumeReading(); });
    }
  };
  const Bytes data = pattern(3 * 1024 * 1024 + 17);
  p.feed(data);
  EXPECT_EQ(p.got, data);
  EXPECT_GT(p.chunks, 3);
}

// A listener that lends storage for the first 200,000 bytes, as the
// protocol layer does for a large payload: bytes read into it come as
// chunks viewing it, never more than was lent, and what the same read took
// beyond it comes in our buffer, after it, even when the listener pauses
// inside the last lent chunk.
TEST(TcpByteSocket, LentStorageTakesBytesStraightAndWhatFollowsComesAfter) {
  Pair p;
  constexpr std::size_t kLent = 200'000;
  const Bytes data = pattern(kLent + 4321);
  Bytes store(kLent);
  Bytes rest;
  std::size_t filled = 0, inPlace = 0, most = 0;
  Timer later;
  p.ours->listen({[&](ByteView b) {
                    const std::size_t k = std::min(b.size(), kLent - filled);
                    if (b.data() == store.data() + filled) {
                      EXPECT_EQ(k, b.size()) << "a chunk past the lent storage";
                      inPlace += b.size();
                      if (filled + k == kLent) {
                        p.ours->pauseReading();
                        later = p.loop.after(1, [&] { p.ours->resumeReading(); });
                      }
                    } else {
                      std::copy_n(b.begin(), k, store.begin() + static_cast<std::ptrdiff_t>(filled));
                    }
                    filled += k;
                    rest.insert(rest.end(), b.begin() + static_cast<std::ptrdiff_t>(k), b.end());
                    p.got.insert(p.got.end(), b.begin(), b.end());
                  },
                  [&](const std::string&) { p.ended = true; },
                  [&](std::size_t ask) {
                    most = std::max(most, ask);
                    return filled < kLent ? ByteTarget(store).subspan(filled, std::min(ask, kLent - filled))
                                          : ByteTarget();
                  }});
  // Pieces of odd sizes, the last across the end of the lent storage.
  std::size_t at = 0;
  for (std::size_t n : {1, 4095, 70'001, 3, 125'000, 5221}) {
    p.feed(Bytes(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n)));
    at += n;
  }
  ASSERT_EQ(at, data.size());
  EXPECT_EQ(p.got, data);
  EXPECT_EQ(store, Bytes(data.begin(), data.begin() + kLent));
  EXPECT_EQ(rest, Bytes(data.begin() + kLent, data.end()));
  // Every read after the first (already under way at the listen) went into
  // the lent storage.
  EXPECT_EQ(inPlace, kLent - 1);
  EXPECT_LE(most, 128u * 1024);
  EXPECT_FALSE(p.ended);
}

TEST(TcpByteSocket, AWrittenBufferServesTheNextLargeMessageUntilReadsTurnSmall) {
  Pair p;
  // Nothing is kept while reads are small.
  p.feed(pattern(100));
  Bytes small = pattern(64 * 1024, 1);
  bool sent = false;
  p.ours->send(std::move(small), [&](bool ok) { sent = ok; });
  runUntil(p.loop, [&] { return sent; });
  Bytes drain(64 * 1024);
  asio::read(p.peer, asio::buffer(drain));
  EXPECT_EQ(p.ours->spareBuffer(1).capacity(), 0u);

  // Large reads: the written chunk's storage comes back, once, and only
  // for a request it can hold.
  p.feed(pattern(1024 * 1024, 2));
  Bytes big = pattern(64 * 1024, 3);
  const std::uint8_t* storage = big.data();
  sent = false;
  p.ours->send(std::move(big), [&](bool ok) { sent = ok; });
  runUntil(p.loop, [&] { return sent; });
  asio::read(p.peer, asio::buffer(drain));
  EXPECT_EQ(p.ours->spareBuffer(64 * 1024 + 1).capacity(), 0u);
  Bytes spare = p.ours->spareBuffer(64 * 1024);
  EXPECT_EQ(spare.data(), storage);
  EXPECT_TRUE(spare.empty());
  EXPECT_EQ(p.ours->spareBuffer(1).capacity(), 0u);

  // A run of small reads lets a kept buffer go.
  Bytes again = pattern(64 * 1024, 4);
  sent = false;
  p.ours->send(std::move(again), [&](bool ok) { sent = ok; });
  runUntil(p.loop, [&] { return sent; });
  asio::read(p.peer, asio::buffer(drain));
  for (int i = 0; i < 8; ++i) p.feed(pattern(10, static_cast<std::size_t>(i)));
  EXPECT_EQ(p.ours->spareBuffer(1).capacity(), 0u);
  EXPECT_FALSE(p.ended);
}

TEST(TcpByteSocket, ASmallWrittenChunkServesTheNextSmallMessage) {
  Pair p;
  p.feed(pattern(100));
  Bytes answer = pattern(1000, 5);
  const std::uint8_t* storage = answer.data();
  bool sent = false;
  p.ours->send(std::move(answer), [&](bool ok) { sent = ok; });
  runUntil(p.loop, [&] { return sent; });
  Bytes drain(1000);
  asio::read(p.peer, asio::buffer(drain));
  EXPECT_EQ(drain, pattern(1000, 5));
  // Still kept after a run of small reads: it is small itself.
  for (int i = 0; i < 8; ++i) p.feed(pattern(10, static_cast<std::size_t>(i)));
  EXPECT_EQ(p.ours->spareBuffer(1001).capacity(), 0u);
  Bytes spare = p.ours->spareBuffer(1000);
  EXPECT_EQ(spare.data(), storage);
  EXPECT_TRUE(spare.empty());
}

// The tally hears of written bytes before their chunks' callbacks.
TEST(TcpByteSocket, SendsOfOneHandlerGoOutAfterItInOrder) {
  Pair p;
  std::vector<int> done;
  Bytes all;
  std::size_t tallied = 0;
  std::size_t told = 0;
  bool early = false;
  ASSERT_TRUE(p.ours->tallyDone([&](std::size_t n) { tallied += n; }));
  p.loop.run([&] {
    for (int i = 0; i < 5; ++i) {
      Bytes b = pattern(10 + static_cast<std::size_t>(i), static_cast<std::size_t>(i));
      all.insert(all.end(), b.begin(), b.end());
      const std::size_t size = b.size();
      p.ours->send(std::move(b), [&, i, size](bool ok) {
        told += size;
        early = early || tallied < told;
        if (ok) done.push_back(i);
      });
    }
    // Nothing is written before the handler returns: then all in one go.
    EXPECT_EQ(p.ours->queuedBytes(), all.size());
    EXPECT_EQ(p.peer.available(), 0u);
  });
  runUntil(p.loop, [&] { return done.size() == 5; });
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(tallied, all.size());
  EXPECT_FALSE(early);
  Bytes got(all.size());
  asio::read(p.peer, asio::buffer(got));
  EXPECT_EQ(got, all);
}

TEST(TcpByteSocket, ASendOutsideAnyHandlerGoesOutAtOnce) {
  Pair p;
  const Bytes data = pattern(300, 9);
  p.ours->send(data);
  // The loop does not run: the bytes must already be on their way.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (p.peer.available() < data.size() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(p.peer.available(), data.size());
  Bytes got(data.size());
  asio::read(p.peer, asio::buffer(got));
  EXPECT_EQ(got, data);
}

// A socket cut in the middle of a write tells each chunk whether it went out
// whole: those the peer can still read, and only those, are written.
TEST(TcpByteSocket, ACutSocketTellsWhichChunksOfItsWriteWentOutWhole) {
  Pair p;
  p.peer.set_option(asio::socket_base::receive_buffer_size(32 * 1024));
  // One write of 8 MiB: more than a loopback connection's buffers take.
  constexpr std::size_t kChunks = 64;
  constexpr std::size_t kSize = 131'072;
  std::vector<int> told(kChunks, 0);
  std::vector<bool> whole(kChunks, false);
  p.loop.run([&] {
    for (std::size_t i = 0; i < kChunks; ++i) {
      p.ours->send(pattern(kSize, i), [&, i](bool ok) {
        ++told[i];
        whole[i] = ok;
      });
    }
  });
  // The peer reads nothing: the write stops part way, in the kernel's
  // buffers.
  for (int i = 0; i < 20; ++i) p.loop.runFor(2);
  p.loop.run([&] { p.ours->destroy(); });
  runUntil(p.loop, [&] { return std::all_of(told.begin(), told.end(), [](int n) { return n > 0; }); });
  std::size_t written = 0;
  while (written < kChunks && whole[written]) ++written;
  for (std::size_t i = 0; i < kChunks; ++i) {
    EXPECT_EQ(told[i], 1) << i;
    EXPECT_EQ(whole[i], i < written) << i;
  }
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, kChunks);
  // What the peer can still read covers every chunk told it went out.
  const Bytes read = readToEnd(p.peer);
  EXPECT_GE(read.size(), written * kSize);
}

// Chunks of our own and shared frames (a header, then a body others keep)
// interleave; a socket cut with more queued than one write gathers tells
// every chunk once, in the order they were sent, and the peer reads them
// whole as sent.
TEST(TcpByteSocket, ACutSocketTellsEveryChunkInSendingOrder) {
  Pair p;
  p.peer.set_option(asio::socket_base::receive_buffer_size(32 * 1024));
  constexpr std::size_t kChunks = 300;
  constexpr std::size_t kSize = 16'384;
  std::vector<std::size_t> order;
  std::vector<bool> whole(kChunks, false);
  Bytes all;
  // Written or not, every chunk is tallied, before its callback.
  std::size_t tallied = 0;
  bool early = false;
  ASSERT_TRUE(p.ours->tallyDone([&](std::size_t n) { tallied += n; }));
  p.loop.run([&] {
    for (std::size_t i = 0; i < kChunks; ++i) {
      auto told = [&, i](bool ok) {
        order.push_back(i);
        whole[i] = ok;
        early = early || tallied < (i + 1) * kSize;
      };
      if (i % 2 == 0) {
        Bytes b = pattern(kSize, i);
        all.insert(all.end(), b.begin(), b.end());
        p.ours->send(std::move(b), told);
      } else {
        const std::uint8_t head[] = {0x82, 0x7e, static_cast<std::uint8_t>(i)};
        auto body = std::make_shared<const Bytes>(pattern(kSize - sizeof head, i));
        all.insert(all.end(), std::begin(head), std::end(head));
        all.insert(all.end(), body->begin(), body->end());
        p.ours->sendShared(ByteView(head, sizeof head), body, told);
      }
    }
    EXPECT_EQ(p.ours->queuedBytes(), all.size());
  });
  for (int i = 0; i < 20; ++i) p.loop.runFor(2);
  p.loop.run([&] { p.ours->destroy(); });
  runUntil(p.loop, [&] { return order.size() == kChunks; });
  for (std::size_t i = 0; i < kChunks; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(tallied, all.size());
  EXPECT_FALSE(early);
  std::size_t written = 0;
  while (written < kChunks && whole[written]) ++written;
  for (std::size_t i = written; i < kChunks; ++i) EXPECT_FALSE(whole[i]) << i;
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, kChunks);
  const Bytes read = readToEnd(p.peer);
  ASSERT_GE(read.size(), written * kSize);
  EXPECT_TRUE(std::equal(read.begin(), read.end(), all.begin()));
}

}  // namespace
}  // namespace talvo_relay
