#include "talvo_relay/hub/hub_socket.h"

#include <gtest/gtest.h>

#include <map>

#include <sys/socket.h>

#include "talvo_relay/federation/federation.h"
#include "talvo_relay/federation/home_book.h"
#include "talvo_relay/hub/hub_test_util.h"
#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/wire/web_socket.h"
#include "talvo_relay/wire/wire_budget.h"

namespace talvo_relay {
namespace TALVO_UNIT {

constexpr std::size_t kFrame = 60 * 1024;

// A frame whose bytes say which one it is.
SharedBytes frameNumbered(std::size_t i, std::size_t size = kFrame) {
  Bytes b(size);
  for (std::size_t k = 0; k < size; ++k) b[k] = static_cast<std::uint8_t>((i * 7 + k) & 0xff);
  b[0] = static_cast<std::uint8_t>(i >> 8);
  b[1] = static_cast<std::uint8_t>(i & 0xff);
  return std::make_shared<const Bytes>(std::move(b));
}

// The hub's side of a member's connection over loopback TCP, with small
// kernel buffers so that a member who stops reading fills them quickly, and
// the member's own WebSocket.
struct Member {
  ManualLoop loop;
  WireBudget budget{loop, 16'777'216, 4'194'304};
  std::shared_ptr<ServedHubSocket> hub;
  std::shared_ptr<WebSocket> member;
  int memberFd = -1;
  std::vector<WsMessage> heard;
  bool ended = false;

  Member() {
    auto pair = talvo_test::loopbackPair(loop, budget);
    hub = ServedHubSocket::make(pair.served);
    member = std::move(pair.member);
    memberFd = pair.memberFd;
    member->listen(WebSocket::Listener{[this](WsMessage m) { heard.push_back(std::move(m)); }, [] {}});
  }

  void turn(int times = 1) {
    for (int i = 0; i < times; ++i) loop.runFor(5);
  }
  template <typename F>
  bool turnUntil(F ready) {
    return loop.waitUntil(ready);
  }
};

TEST(ServedHubSocket, HandsOverToASlowReaderInOrderAndTextOvertakes) {
  Member m;
  ASSERT_TRUE(m.hub->hold());
  m.member->pauseReading();
  // 12 MiB: a hand-over counts in the pool, and this one fits.
  constexpr std::size_t kHeld = 200;
  ServedHubSocket::Frames held;
  for (std::size_t i = 0; i < kHeld; ++i) held.push_back(frameNumbered(i));
  std::size_t gone = 0;
  bool notGiven = false;
  std::int64_t mostQueued = 0;
  m.loop.run([&] {
    m.hub->handOver(
        held, [&](std::size_t) { notGiven = true; },
        [&] {
          ++gone;
          mostQueued = std::max(mostQueued, m.hub->hold()->queuedBytes());
        });
  });
  m.turn(40);
  // The member reads nothing: the hand-over waits for room, part way.
  const std::size_t before = kHeld - m.hub->waitingFrames();
  ASSERT_GT(before, 0u);
  ASSERT_LT(before, kHeld);
  EXPECT_GT(m.hub->hold()->handingBytes(), 0);

  m.loop.run([&] {
    m.hub->addText("overtakes");
    m.hub->addBinary(frameNumbered(1000));
    m.hub->addBinary(frameNumbered(1001));
  });
  EXPECT_EQ(m.hub->hold()->behindBytes(), static_cast<std::int64_t>(2 * kFrame));

  // A healthy socket that is merely slow outlasts the 10 s and 20 s rules.
  for (int s = 0; s < 15; ++s) {
    m.loop.advance(1000);
    m.turn();
  }
  EXPECT_TRUE(m.hub->isOpen());
  EXPECT_FALSE(m.hub->hold()->dropped());

  m.loop.run([&] { m.member->resumeReading(); });
  ASSERT_TRUE(m.turnUntil([&] { return m.heard.size() >= kHeld + 3; })) << m.heard.size();
  EXPECT_EQ(m.heard.size(), kHeld + 3);
  EXPECT_EQ(gone, kHeld);
  EXPECT_FALSE(notGiven);
  // Hand-over pauses with 256 KiB queued.
  EXPECT_LE(mostQueued, WireHold::kRoomBelow + static_cast<std::int64_t>(kFrame) + 16);

  // Held frames whole and in order; the text before the held frames that
  // had not gone out yet; the live binary frames after all of them.
  std::size_t textAt = 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < m.heard.size(); ++i) {
    const auto& msg = m.heard[i];
    if (msg.text) {
      EXPECT_EQ(textOf(msg.data), "overtakes");
      textAt = i;
      continue;
    }
    const std::size_t expected = next < kHeld ? next : 1000 + (next - kHeld);
    ASSERT_EQ(msg.data, *frameNumbered(expected)) << "frame " << i;
    ++next;
  }
  EXPECT_GE(textAt, before);
  EXPECT_LT(textAt, kHeld);

  // The counts balance: nothing stays behind to trip the 10 s rule later.
  ASSERT_TRUE(m.turnUntil([&] { return m.hub->hold()->queuedBytes() == 0; }));
  EXPECT_EQ(m.hub->hold()->behindBytes(), 0);
  EXPECT_EQ(m.hub->waitingFrames(), 0u);
  for (int s = 0; s < 25; ++s) {
    m.loop.advance(1000);
    m.turn();
  }
  EXPECT_TRUE(m.hub->isOpen());
}

TEST(ServedHubSocket, BinaryFramesGoStraightOutWhenNothingIsQueued) {
  Member m;
  m.loop.run([&] {
    m.hub->addBinary(frameNumbered(1, 10));
    m.hub->addText("two");
  });
  ASSERT_TRUE(m.turnUntil([&] { return m.heard.size() == 2; }));
  EXPECT_FALSE(m.heard[0].text);
  EXPECT_EQ(textOf(m.heard[1].data), "two");
  EXPECT_EQ(m.hub->hold()->behindBytes(), 0);
}

TEST(ServedHubSocket, CloseMidHandOverReportsWhatNeverWentOut) {
  Member m;
  ServedHubSocket::Frames held;
  for (std::size_t i = 0; i < 50; ++i) held.push_back(frameNumbered(i));
  std::size_t gone = 0;
  std::vector<std::size_t> notGiven;
  m.loop.run([&] {
    m.hub->handOver(
        held, [&](std::size_t n) { notGiven.push_back(n); },
        [&] {
          if (++gone == 4) m.hub->close(1000, "bye");
        });
  });
  // Frames already passed to the socket are still written before the close
  // frame; the rest are reported once, together.
  ASSERT_TRUE(m.turnUntil([&] { return !notGiven.empty(); }));
  m.turn(20);
  EXPECT_EQ(notGiven.size(), 1u);
  EXPECT_GE(gone, 4u);
  EXPECT_EQ(gone + notGiven[0], 50u);
  EXPECT_FALSE(m.hub->isOpen());
  EXPECT_EQ(m.hub->hold()->handingBytes(), 0);

  // After close: nothing goes, everything is reported at once.
  std::vector<std::size_t> later;
  m.hub->handOver(
      held, [&](std::size_t n) { later.push_back(n); }, [] { ADD_FAILURE(); });
  EXPECT_EQ(later, std::vector<std::size_t>{50});
  m.hub->addText("nothing");
  m.turn(20);
}

TEST(ServedHubSocket, ACutConnectionGivesBackHeldAndSettlesLiveFrames) {
  Member m;
  m.member->pauseReading();
  ServedHubSocket::Frames held;
  for (std::size_t i = 0; i < 50; ++i) held.push_back(frameNumbered(i));
  std::size_t gone = 0;
  std::size_t notGiven = 0;
  m.loop.run([&] {
    m.hub->handOver(
        held, [&](std::size_t n) { notGiven += n; }, [&] { ++gone; });
    m.hub->addBinary(frameNumbered(500));
  });
  m.turn(20);
  ASSERT_LT(gone, 50u);
  EXPECT_GT(m.hub->hold()->behindBytes(), 0);
  m.member->destroy();
  ASSERT_TRUE(m.turnUntil([&] { return gone + notGiven == 50; }));
  EXPECT_EQ(m.hub->waitingFrames(), 0u);
  EXPECT_FALSE(m.hub->isOpen());
}

// A member that reads nothing is cut once it has written nothing for the
// stall bound; every frame it was given and never wrote is reported once,
// whether it waited in the socket or behind a hand-over.
TEST(ServedHubSocket, AStalledReaderIsCutAndWhatItNeverWroteIsReported) {
  Member m;
  m.member->pauseReading();
  std::map<std::size_t, int> reported;
  std::map<std::size_t, int> told;
  std::size_t notGiven = 0;
  // Each frame is told once how it fared; those never written are reported.
  auto tell = [&](std::size_t i) {
    return [&, i](bool written) {
      ++told[i];
      if (!written) ++reported[i];
    };
  };
  m.loop.run([&] {
    for (std::size_t i = 0; i < 10; ++i) m.hub->addBinary(frameNumbered(i), tell(i));
    ServedHubSocket::Frames held;
    for (std::size_t i = 0; i < 5; ++i) held.push_back(frameNumbered(100 + i));
    m.hub->handOver(held, [&](std::size_t n) { notGiven += n; }, [] {});
    for (std::size_t i = 10; i < 15; ++i) m.hub->addBinary(frameNumbered(i), tell(i));
  });
  m.turn(20);
  EXPECT_TRUE(reported.empty());
  for (std::int64_t ms = 0; ms <= WireBudget::kNoProgressUs / 1000; ms += 1000) {
    m.loop.advance(1000);
    m.turn();
  }
  ASSERT_TRUE(m.turnUntil([&] { return !m.hub->isOpen() && notGiven == 5; }));
  m.turn(20);
  // The kernel's buffers took a frame or two that count as written.
  EXPECT_GE(reported.size(), 12u);
  for (const auto& [i, times] : reported) EXPECT_EQ(times, 1) << i;
  EXPECT_EQ(told.size(), 15u);
  for (const auto& [i, times] : told) EXPECT_EQ(times, 1) << i;
  for (std::size_t i = 10; i < 15; ++i) EXPECT_EQ(reported.count(i), 1u) << i;
}

// Two members on one loop and one budget: frames that A's member sends are
// given to B as the hub gives direct packets; each one's outcome is told.
struct Pair {
  ManualLoop loop;
  WireBudget budget{loop, 16'777'216, 4'194'304};
  std::shared_ptr<ServedHubSocket> hubA, hubB;
  std::shared_ptr<WebSocket> memberA, memberB;
  std::size_t fromA = 0;
  std::size_t writtenB = 0;
  std::size_t notWrittenB = 0;
  std::vector<WsMessage> heardB;

  Pair() {
    auto a = talvo_test::loopbackPair(loop, budget);
    auto b = talvo_test::loopbackPair(loop, budget);
    hubA = ServedHubSocket::make(a.served);
    hubB = ServedHubSocket::make(b.served);
    memberA = std::move(a.member);
    memberB = std::move(b.member);
    memberA->listen(WebSocket::Listener{[](WsMessage) {}, [] {}});
    memberB->listen(WebSocket::Listener{[this](WsMessage m) { heardB.push_back(std::move(m)); }, [] {}});
    // The first message of a connection is held to 16 KiB: a hello first.
    memberA->sendText("hello");
    hubA->listen(HubSocket::Listener{[this](WsMessage m) {
                                       if (m.text) return;
                                       ++fromA;
                                       hubB->addBinary(std::make_shared<const Bytes>(std::move(m.data)),
                                                       [this](bool written) { ++(written ? writtenB : notWrittenB); });
                                     },
                                     [] {}});
  }

  void seconds(int n) {
    for (int s = 0; s < n; ++s) {
      loop.advance(1000);
      loop.runFor(5);
    }
  }
  template <typename F>
  bool turnUntil(F ready) {
    return loop.waitUntil(ready);
  }
};

// B reads nothing while A floods it far past B's hard bound: A is read to
// the end at once, B is cut without waiting for any stall rule, and every
// frame given to B is told once, written or not (so it can be held again).
TEST(ServedHubSocket, ASenderIsReadOnWhileItsRecipientReadsNothing) {
  Pair p;
  p.memberB->pauseReading();
  p.loop.run([&] {
    for (std::size_t i = 0; i < 200; ++i) p.memberA->sendBinary(*frameNumbered(i));
  });
  ASSERT_TRUE(p.turnUntil([&] { return p.fromA == 200; })) << p.fromA;
  ASSERT_TRUE(p.turnUntil([&] { return !p.hubB->isOpen(); }));
  ASSERT_TRUE(p.turnUntil([&] { return p.writtenB + p.notWrittenB == 200; }))
      << p.writtenB << " " << p.notWrittenB;
  EXPECT_GT(p.notWrittenB, 100u);
  EXPECT_TRUE(p.hubA->isOpen());
  EXPECT_LE(p.budget.total(), p.budget.eachOut());
}

// Below the hard bound, B is cut once it has been over its soft bound
// without progress for the stall time; A, whose pings run meanwhile, reads
// on throughout and stays.
TEST(ServedHubSocket, ARecipientOverItsSoftBoundIsCutAfterTheStallTime) {
  Pair p;
  p.hubA->webSocket().setPingInterval(15'000);
  p.memberB->pauseReading();
  constexpr std::size_t kSent = 40;  // 2.4 MiB: over the soft bound, under the hard one
  p.loop.run([&] {
    for (std::size_t i = 0; i < kSent; ++i) p.memberA->sendBinary(*frameNumbered(i));
  });
  ASSERT_TRUE(p.turnUntil([&] { return p.fromA == kSent; })) << p.fromA;
  EXPECT_TRUE(p.hubB->isOpen());
  EXPECT_GT(p.hubB->hold()->queuedBytes() + p.hubB->hold()->behindBytes(), WireHold::kSlowAbove);
  p.seconds(1);
  EXPECT_TRUE(p.hubB->isOpen());
  p.seconds(static_cast<int>(WireBudget::kStallUs / 1'000'000) + 1);
  EXPECT_FALSE(p.hubB->isOpen());
  ASSERT_TRUE(p.turnUntil([&] { return p.writtenB + p.notWrittenB == kSent; }));
  // A stays through twice the longest ping wait.
  p.seconds(40);
  EXPECT_TRUE(p.hubA->isOpen()) << p.hubA->webSocket().failure();
  EXPECT_TRUE(p.memberA->isOpen());
}

std::size_t numberOf(ByteView frame) { return (std::size_t{frame[0]} << 8) | frame[1]; }

// The letter's number is the frame's own.
ServedHubSocket::Mail mailOf(const SharedBytes& frame) {
  return {numberOf(*frame), static_cast<std::uint32_t>(frame->size())};
}

// Letters the peer never acknowledged are told once, in the order given,
// whatever ends the connection; the reader keeps what reached its kernel.
struct RecordCase {
  const char* name;
  // How the connection ends: the hub cuts a stalled reader, or the reader
  // resets the connection after taking what its kernel has.
  bool readerResets;
};

class MailRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(MailRecord, WhatThePeerNeverAcknowledgedIsToldOnceInOrder) {
  Member m;
  std::vector<std::size_t> recalled;
  std::size_t delivered = 0;
  std::size_t recalls = 0;
  m.hub->onMail(
      [&](std::vector<std::uint64_t> back, std::uint64_t) {
        ++recalls;
        for (auto u : back) recalled.push_back(static_cast<std::size_t>(u));
      },
      [&](std::uint64_t letter) { EXPECT_EQ(letter, delivered++); });
  m.member->pauseReading();
  constexpr std::size_t kHeld = 20;
  constexpr std::size_t kLive = 60;
  constexpr std::size_t kSize = 20'000;
  m.loop.run([&] {
    for (std::size_t i = 0; i < kHeld + kLive; ++i) {
      auto f = frameNumbered(i, kSize);
      m.hub->giveMail(f, mailOf(f));
    }
  });
  m.turn(40);
  ASSERT_GT(m.hub->mailInFlight(), 0u);
  if (GetParam().readerResets) {
    // The reader resets the connection: what its kernel took is its own
    // to lose, the rest comes back.
    const linger abort{1, 0};
    ASSERT_EQ(::setsockopt(m.memberFd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    m.loop.run([&] { m.member->destroy(); });
  } else {
    // Stalled past the soft bound: the hub cuts it.
    for (int s = 0; s < 30 && m.hub->isOpen(); ++s) {
      m.loop.advance(1000);
      m.turn();
    }
  }
  ASSERT_TRUE(m.turnUntil([&] { return m.hub->settled(); }));
  EXPECT_EQ(recalls, 1u);
  EXPECT_FALSE(recalled.empty());
  if (!GetParam().readerResets) {
    // What reached the reader's kernel before the reset is still read.
    m.loop.run([&] { m.member->resumeReading(); });
    m.turn(40);
  }
  std::vector<std::size_t> got;
  for (const auto& msg : m.heard) {
    if (!msg.text && msg.data.size() == kSize) got.push_back(numberOf(msg.data));
  }
  if (GetParam().readerResets) {
    // What the reader's kernel acknowledged, unread, stands in for it.
    for (std::size_t i = 0; i < delivered; ++i) got.push_back(i);
  }
  // Each frame reached the reader or came back, never both, never neither;
  // the reader's came first, in order, and the rest follow them.
  std::vector<std::size_t> all = got;
  all.insert(all.end(), recalled.begin(), recalled.end());
  ASSERT_EQ(all.size(), kHeld + kLive);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i);
  EXPECT_EQ(delivered + recalled.size(), kHeld + kLive);
  EXPECT_EQ(m.hub->mayArriveTwice(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ends, MailRecord,
                         ::testing::Values(RecordCase{"HubCutsAStalledReader", false},
                                           RecordCase{"ReaderResets", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GuestSocket, ClosesOnceAndIsNeverOpenWithoutItsLink) {
  ManualLoop loop;
  Worker worker;
  HomeBook homes(loop, std::nullopt, talvo_relay::realFileIo(), worker);
  Federation fed(loop, talvo_relay::realFileIo(), FedConfig{}, std::nullopt, homes, {});
  int gone = 0;
  auto guest = std::make_shared<GuestSocket>(loop, fed, 3, 9, [&] { ++gone; });
  EXPECT_FALSE(guest->isOpen());  // no link 3
  bool ended = false;
  loop.run([&] { guest->listen(HubSocket::Listener{[](WsMessage) { ADD_FAILURE(); }, [&] { ended = true; }}); });
  EXPECT_TRUE(ended);
  guest->addText("back over the link");
  bool done = false;
  guest->close(1000, "", [&] { done = true; });
  guest->close(1000);
  EXPECT_TRUE(done);
  EXPECT_EQ(gone, 1);
}

}  // namespace
}  // namespace talvo_relay
