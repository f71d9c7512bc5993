#include "talvo_relay/wire/guarded_socket.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "talvo_relay/wire/fake_byte_socket_test_util.h"
#include "talvo_relay/wire/rate_meter_test_util.h"
#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/wire/web_socket.h"
#include "talvo_relay/wire/ws_protocol.h"

namespace talvo_relay {
namespace TALVO_UNIT {

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * 1024;
const std::array<std::uint8_t, 4> kKey{1, 2, 3, 4};

// A raw socket whose writes wait until the test lets them out.
struct Pipe {
  ByteSocket::Listener listener;
  std::deque<std::pair<Bytes, std::function<void(bool)>>> pending;
  Bytes written;
  int pauses = 0;
  bool paused = false;
  bool finished = false;
  bool destroyed = false;
  bool done = false;
  std::vector<Task> doneTasks;
  // Tells the bytes it is through with, as a TCP socket does, instead of
  // leaving the count to a callback per chunk.
  bool tallies = false;
  std::function<void(std::size_t)> tally;
  void through(std::size_t n) {
    if (tally) tally(n);
  }
};

class PipeSocket final : public ByteSocket {
 public:
  PipeSocket(Loop& loop, std::shared_ptr<Pipe> p) : _loop(loop), _p(std::move(p)) {}
  void listen(Listener l) override { _p->listener = std::move(l); }
  void pauseReading() override {
    if (!_p->paused) ++_p->pauses;
    _p->paused = true;
  }
  void resumeReading() override { _p->paused = false; }
  void send(Bytes b, std::function<void(bool)> sent) override {
    if (_p->done || _p->finished) {
      _p->through(b.size());
      if (sent) _loop.defer([sent] { sent(false); });
      return;
    }
    _p->pending.emplace_back(std::move(b), std::move(sent));
  }
  std::size_t queuedBytes() const override {
    std::size_t n = 0;
    for (auto& [b, s] : _p->pending) n += b.size();
    return n;
  }
  void finish() override { _p->finished = true; }
  void destroy() override {
    if (_p->done) return;
    _p->destroyed = true;
    _p->done = true;
    _p->listener = {};
    std::size_t n = 0;
    for (auto& [b, s] : _p->pending) {
      n += b.size();
      if (s) _loop.defer([s = std::move(s)] { s(false); });
    }
    _p->pending.clear();
    _p->through(n);
    for (auto& t : _p->doneTasks) _loop.defer(std::move(t));
    _p->doneTasks.clear();
  }
  void whenDone(Task t) override {
    if (_p->done) {
      _loop.defer(std::move(t));
    } else {
      _p->doneTasks.push_back(std::move(t));
    }
  }
  bool isDone() const override { return _p->done; }
  bool tallyDone(std::function<void(std::size_t)> done) override {
    if (_p->tallies) _p->tally = std::move(done);
    return _p->tallies;
  }
  std::string remoteAddress() const override { return "127.0.0.1"; }
  int remotePort() const override { return 1; }

 private:
  Loop& _loop;
  std::shared_ptr<Pipe> _p;
};

// Rates in bytes per second, up and down; 0 is no limit.
struct Rates {
  std::int64_t up = 0;
  std::int64_t down = 0;
};
Rates limitsWith(std::int64_t up, std::int64_t down) { return {up, down}; }

// A guarded socket in the server role over a pipe, with its own budget and,
// when rates are given, a meter.
struct Rig {
  explicit Rig(std::int64_t most = 16 * kMiB, std::optional<Rates> rates = std::nullopt, Bytes prefix = {},
               bool tallies = false)
      : traffic(rates ? std::make_unique<talvo_test::RateMeter>(loop, rates->up, rates->down) : nullptr),
        budget(loop, most, 4 * kMiB, traffic.get()) {
    pipe->tallies = tallies;
    socket = std::make_unique<GuardedSocket>(loop, std::make_unique<PipeSocket>(loop, pipe),
                                             FrameGuard(FrameGuard::kServerLimit), budget, std::move(prefix));
    loop.run([&] {
      socket->listen({[this](ByteView b) { got.emplace_back(b.begin(), b.end()); },
                      [this](const std::string& e) { ends.push_back(e); }});
    });
  }
  // The peer's bytes, as the raw socket reads them.
  void push(ByteView b) {
    loop.run([&] {
      if (pipe->listener.onChunk) pipe->listener.onChunk(b);
    });
  }
  void pushEnd() {
    loop.run([&] {
      if (pipe->listener.onEnd) pipe->listener.onEnd("");
    });
  }
  void send(std::int64_t n, std::vector<int>* outcomes = nullptr) {
    loop.run([&] {
      socket->send(Bytes(static_cast<std::size_t>(n), 0x42), [outcomes](bool ok) {
        if (outcomes) outcomes->push_back(ok ? 1 : 0);
      });
    });
  }
  // Lets the first n pending writes out.
  void release(std::size_t n) {
    loop.run([&] {
      for (std::size_t i = 0; i < n && !pipe->pending.empty(); ++i) {
        auto [b, s] = std::move(pipe->pending.front());
        pipe->pending.pop_front();
        pipe->written.insert(pipe->written.end(), b.begin(), b.end());
        pipe->through(b.size());
        if (s) s(true);
      }
    });
  }
  Bytes received() const {
    Bytes all;
    for (auto& b : got) all.insert(all.end(), b.begin(), b.end());
    return all;
  }

  ManualLoop loop;
  std::unique_ptr<talvo_test::RateMeter> traffic;
  WireBudget budget;
  std::shared_ptr<Pipe> pipe = std::make_shared<Pipe>();
  std::unique_ptr<GuardedSocket> socket;
  std::vector<Bytes> got;
  std::vector<std::string> ends;
};

Bytes frame(std::size_t n, std::uint8_t fill = 0x61) {
  return encodeFrame(WsOpcode::binary, Bytes(n, fill), true, kKey);
}

// Counted per chunk, or by a raw socket that tallies what it is through with.
TEST(GuardedSocket, ReadingPausesAboveOneMiBQueuedAndResumesBelow256KiB) {
  for (bool tallies : {false, true}) {
    SCOPED_TRACE(tallies ? "raw tallies" : "counted per chunk");
    Rig r(16 * kMiB, std::nullopt, {}, tallies);
    for (int i = 0; i < 16; ++i) r.send(64 * kKiB);
    EXPECT_EQ(r.socket->hold()->queuedBytes(), kMiB);
    EXPECT_FALSE(r.pipe->paused) << "exactly 1 MiB is not above it";
    r.send(1);
    EXPECT_TRUE(r.pipe->paused);
    EXPECT_TRUE(r.socket->readPaused());

    r.release(12);  // 4 × 64 KiB + 1 left: not below 256 KiB
    EXPECT_EQ(r.socket->hold()->queuedBytes(), 4 * 64 * kKiB + 1);
    EXPECT_TRUE(r.pipe->paused);
    // The owner pauses too: the backlog clearing does not resume reading.
    r.loop.run([&] { r.socket->pauseReading(); });
    r.release(1);
    EXPECT_FALSE(r.socket->readPaused());
    EXPECT_TRUE(r.pipe->paused);
    r.loop.run([&] { r.socket->resumeReading(); });
    EXPECT_FALSE(r.pipe->paused);
    EXPECT_EQ(r.pipe->pauses, 1);
    r.release(4);
    EXPECT_EQ(r.pipe->written.size(), static_cast<std::size_t>(kMiB + 1));
    EXPECT_EQ(r.budget.total(), 0);

    // A cut frees what was queued.
    r.send(kMiB);
    r.send(10);
    EXPECT_TRUE(r.pipe->paused);
    r.loop.run([&] { r.socket->destroy(); });
    EXPECT_EQ(r.budget.total(), 0);
  }
}

TEST(GuardedSocket, ThrottledChunksComeInOrderAfterTheWaitAndTheEndAfterThem) {
  Rig r(16 * kMiB, limitsWith(0, 100'000));
  const Bytes a = frame(992);  // 1000 bytes on the wire: 10 ms at 100,000 B/s
  const Bytes b = frame(10);
  r.push(a);
  EXPECT_TRUE(r.got.empty());
  EXPECT_TRUE(r.socket->throttled());
  EXPECT_TRUE(r.pipe->paused);
  // The limit goes: the next chunk has no wait of its own, yet queues behind.
  r.traffic->downRate = 0;
  r.push(b);
  r.pushEnd();
  EXPECT_TRUE(r.got.empty());
  EXPECT_TRUE(r.ends.empty());
  r.loop.advance(9);
  EXPECT_TRUE(r.got.empty());
  r.loop.advance(1);
  ASSERT_EQ(r.got.size(), 2U);
  EXPECT_EQ(r.got[0], a);
  EXPECT_EQ(r.got[1], b);
  EXPECT_EQ(r.ends, std::vector<std::string>{""});
  EXPECT_FALSE(r.socket->throttled());
  // The meter counts what the socket read, before the guard.
  EXPECT_EQ(r.traffic->down, static_cast<std::int64_t>(a.size() + b.size()));
}

// The raw socket may read a data frame's payload straight into the
// listener's storage only where those bytes would be handed on at once and
// as they are: inside a payload the guard has checked, up to its end, with
// nothing waiting ahead of them. They are metered and counted all the same.
TEST(GuardedSocket, StorageIsLentOnlyForPayloadThatWouldPassStraightOn) {
  Rig r(16 * kMiB, limitsWith(0, 0));
  Bytes store(1 << 20);
  std::vector<std::size_t> asked;
  std::vector<const std::uint8_t*> chunks;
  r.loop.run([&] {
    r.socket->listen({[&](ByteView b) {
                        chunks.push_back(b.data());
                        r.got.emplace_back(b.begin(), b.end());
                      },
                      [&](const std::string& e) { r.ends.push_back(e); },
                      [&](std::size_t most) {
                        asked.push_back(most);
                        return ByteTarget(store).first(most);
                      }});
  });
  auto lend = [&](std::size_t most) {
    ByteTarget t;
    r.loop.run([&] { t = r.pipe->listener.into(most); });
    return t;
  };
  ASSERT_TRUE(r.pipe->listener.into);
  r.push(frame(10));  // the first message, held to 16 KiB
  EXPECT_TRUE(lend(1000).empty()) << "between frames";

  const Bytes big = encodeFrame(WsOpcode::binary, Bytes(50'000, 7), false, kKey);  // 8 bytes of header
  r.push(ByteView(big).first(108));
  EXPECT_EQ(lend(1 << 20).size(), 49'900u) << "up to the end of the frame";
  EXPECT_EQ(lend(4096).size(), 4096u);
  EXPECT_EQ(asked, (std::vector<std::size_t>{49'900, 4096}));
  // A read into the lent storage is handed on from there.
  ByteTarget t = lend(1 << 20);
  std::copy_n(big.begin() + 108, 20'000, t.begin());
  r.loop.run([&] { r.pipe->listener.onChunk(ByteView(t.data(), 20'000)); });
  EXPECT_EQ(chunks.back(), t.data());
  EXPECT_EQ(r.traffic->down, static_cast<std::int64_t>(frame(10).size() + 108 + 20'000));
  EXPECT_EQ(r.budget.total(), 100 + 20'000) << "a message's partial bytes count in the hold";

  // Not while the listener has paused, nor while chunks wait for the meter.
  r.loop.run([&] { r.socket->pauseReading(); });
  EXPECT_TRUE(lend(1 << 20).empty());
  r.loop.run([&] { r.socket->resumeReading(); });
  r.traffic->downRate = 100'000;
  r.push(ByteView(big).subspan(20'108, 1000));  // 10 ms
  EXPECT_TRUE(r.socket->throttled());
  EXPECT_TRUE(lend(1 << 20).empty());
  r.loop.advance(10);
  r.traffic->downRate = 0;
  EXPECT_EQ(lend(1 << 20).size(), 50'000u - 21'100);

  // Nor inside a ping between the pieces of the message.
  r.push(ByteView(big).subspan(21'108));
  const Bytes ping = encodeFrame(WsOpcode::ping, Bytes(20, 1), true, kKey);
  r.push(ByteView(ping).first(8));
  EXPECT_TRUE(lend(1 << 20).empty());
  r.push(ByteView(ping).subspan(8));
  r.push(encodeFrame(WsOpcode::continuation, Bytes(3, 7), true, kKey));
  EXPECT_EQ(r.received().size(), frame(10).size() + big.size() + 3 + 6 + ping.size());
  EXPECT_TRUE(r.ends.empty());
}

TEST(GuardedSocket, ALaterLongerWaitMovesTheDeadlineAndBacklogKeepsReadingPaused) {
  Rig r(16 * kMiB, limitsWith(0, 100'000));
  r.push(frame(992));  // 1000 bytes: 10 ms
  r.loop.advance(5);
  r.push(frame(1992));  // 2000 more: the debt ends 25 ms from now
  r.loop.advance(10);
  EXPECT_TRUE(r.got.empty()) << "the first timer gave way to the later deadline";
  // Meanwhile our answers pile up: the timer delivers but reading stays off.
  for (int i = 0; i < 17; ++i) r.send(64 * kKiB);
  r.loop.advance(15);
  EXPECT_EQ(r.got.size(), 2U);
  EXPECT_FALSE(r.socket->throttled());
  EXPECT_TRUE(r.pipe->paused);
  r.release(17);
  EXPECT_FALSE(r.pipe->paused);
}

TEST(GuardedSocket, OutgoingChunksWaitForTheMeterOneAtATimeAndFinishFollowsThem) {
  Rig r(16 * kMiB, limitsWith(100'000, 0));
  std::vector<int> outcomes;
  r.send(1000, &outcomes);
  r.send(500, &outcomes);
  r.loop.run([&] { r.socket->finish(); });
  EXPECT_EQ(r.socket->queuedBytes(), 1500U);
  EXPECT_TRUE(r.pipe->pending.empty());
  EXPECT_FALSE(r.pipe->finished);
  r.loop.advance(10);
  ASSERT_EQ(r.pipe->pending.size(), 1U);
  EXPECT_FALSE(r.pipe->finished);
  r.loop.advance(5);
  EXPECT_EQ(r.pipe->pending.size(), 2U);
  EXPECT_TRUE(r.pipe->finished);
  EXPECT_EQ(r.traffic->up, 1500);
  EXPECT_EQ(r.socket->hold()->queuedBytes(), 1500);
  r.release(2);
  EXPECT_EQ(outcomes, (std::vector<int>{1, 1}));
  EXPECT_EQ(r.socket->hold()->queuedBytes(), 0);
}

TEST(GuardedSocket, DroppingAFinishingSocketHandsOverWhatWaitsForTheMeter) {
  Rig r(16 * kMiB, limitsWith(100'000, 0));
  r.send(1000);
  r.send(200);
  r.loop.run([&] {
    r.socket->finish();
    r.socket.reset();
  });
  EXPECT_FALSE(r.pipe->destroyed);
  EXPECT_TRUE(r.pipe->finished);
  EXPECT_EQ(r.pipe->pending.size(), 2U);
  EXPECT_EQ(r.traffic->up, 1200);
  EXPECT_EQ(r.budget.total(), 0);

  // Without finish, dropping cuts.
  Rig cut;
  cut.send(10);
  cut.loop.run([&] { cut.socket.reset(); });
  EXPECT_TRUE(cut.pipe->destroyed);
  EXPECT_EQ(cut.budget.total(), 0);
}

TEST(GuardedSocket, TheBudgetCutsAStalledSocketInADeferredTask) {
  Rig stalled(kMiB);
  // A second socket on the same budget.
  auto pipe = std::make_shared<Pipe>();
  GuardedSocket other(stalled.loop, std::make_unique<PipeSocket>(stalled.loop, pipe),
                      FrameGuard(FrameGuard::kServerLimit), stalled.budget);
  stalled.send(kMiB - 10);
  stalled.loop.advance(2000);
  std::vector<int> outcomes;
  stalled.loop.run([&] {
    other.send(Bytes(100, 1), [&](bool ok) { outcomes.push_back(ok); });
    EXPECT_TRUE(stalled.socket->hold()->dropped());
    EXPECT_FALSE(stalled.pipe->destroyed) << "the cut waits for a deferred task";
  });
  EXPECT_TRUE(stalled.pipe->destroyed);
  EXPECT_EQ(stalled.ends, std::vector<std::string>{std::string(GuardedSocket::kCut)});
  EXPECT_FALSE(other.hold()->dropped());
  EXPECT_EQ(stalled.budget.total(), 100);
  std::vector<int> late;
  stalled.send(5, &late);
  EXPECT_EQ(late, std::vector<int>{0});
  // Chunks that still arrive are ignored.
  stalled.push(frame(3));
  EXPECT_TRUE(stalled.got.empty());
}

TEST(GuardedSocket, AHalfReceivedMessageThatStallsForTwentySecondsIsCut) {
  Rig r;
  r.push(frame(10));  // the first message is held to 16 KiB; this one is done
  const Bytes big = frame(100'000);
  r.push(Bytes(big.begin(), big.begin() + 20'000));
  EXPECT_EQ(r.socket->hold()->inBytes(), 20'000 - 14);
  r.loop.advance(15'000);
  r.push(Bytes(big.begin() + 20'000, big.begin() + 30'000));  // under 16 KiB of progress
  r.loop.advance(4'999);
  EXPECT_TRUE(r.ends.empty());
  r.loop.advance(1);
  EXPECT_EQ(r.ends, std::vector<std::string>{std::string(GuardedSocket::kCut)});
  EXPECT_TRUE(r.pipe->destroyed);
  EXPECT_EQ(r.budget.total(), 0);
}

TEST(GuardedSocket, ARefusedFrameCutsAndFreesTheHold) {
  Rig r;
  r.send(100);
  Bytes compressed = frame(5);
  compressed[0] |= 0x40;
  Bytes input = frame(3);
  input.insert(input.end(), compressed.begin(), compressed.end());
  r.push(input);
  EXPECT_TRUE(r.got.empty()) << "nothing of the refused chunk is handed on";
  EXPECT_EQ(r.ends, std::vector<std::string>{std::string(guard_refusal::kBits)});
  EXPECT_TRUE(r.pipe->destroyed);
  EXPECT_TRUE(r.socket->hold()->dropped());
  EXPECT_EQ(r.budget.total(), 0);
}

TEST(GuardedSocket, ThePrefixIsTheFirstInputAndTheRawEndClosesTheHold) {
  const Bytes first = frame(4, 0x31);
  const Bytes later = frame(6, 0x32);
  Rig r(16 * kMiB, std::nullopt, first);
  EXPECT_EQ(r.got.size(), 1U) << "delivered after listen returned, before later input";
  r.push(later);
  Bytes both = first;
  both.insert(both.end(), later.begin(), later.end());
  EXPECT_EQ(r.received(), both);

  r.send(50);
  EXPECT_EQ(r.budget.total(), 50);
  // The raw socket ends its life on its own: the hold goes with it.
  r.loop.run([&] { PipeSocket(r.loop, r.pipe).destroy(); });
  EXPECT_TRUE(r.socket->hold()->dropped());
  EXPECT_EQ(r.budget.total(), 0);
}

TEST(GuardedSocket, AWebSocketFindsTheHoldOfItsGuardedSocket) {
  ManualLoop loop;
  auto fake = [&] { return std::make_unique<test_sockets::FakeSocket>(loop, std::make_shared<test_sockets::Wire>()); };
  WireBudget budget(loop);
  auto guarded = guardedTransport(loop, fake(), FrameGuard::kServerLimit, {}, budget);
  auto hold = guarded->hold();
  EXPECT_EQ(&guarded->budget(), &budget);
  auto ws = WebSocket::make(loop, WsRole::server, std::move(guarded));
  EXPECT_EQ(wireHoldOf(*ws), hold);
  auto plain = WebSocket::make(loop, WsRole::server, fake());
  EXPECT_EQ(wireHoldOf(*plain), nullptr);
}

}  // namespace
}  // namespace talvo_relay
