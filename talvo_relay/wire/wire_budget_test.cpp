#include "talvo_relay/wire/wire_budget.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "talvo_relay/base/manual_loop.h"

namespace talvo_relay {
namespace TALVO_UNIT {

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * 1024;

// A budget on a manual loop whose holds count their kills.
struct Pool {
  explicit Pool(std::int64_t most = 16 * kMiB, std::int64_t eachOut = 4 * kMiB) : budget(loop, most, eachOut) {}

  std::shared_ptr<WireHold> open() {
    const int id = static_cast<int>(holds.size());
    holds.push_back(budget.open([this, id] { ++kills[id]; }));
    return holds.back();
  }
  int killed(int id) const {
    auto it = kills.find(id);
    return it == kills.end() ? 0 : it->second;
  }

  ManualLoop loop;
  WireBudget budget;
  std::vector<std::shared_ptr<WireHold>> holds;
  std::map<int, int> kills;
};

TEST(WireBudget, BigThresholdOfTheHubAndTheDefaultBudget) {
  ManualLoop loop;
  EXPECT_EQ(WireBudget(loop, 16'777'216, 4'194'304).bigThreshold(), 1'048'576);
  WireBudget defaults(loop);
  EXPECT_EQ(defaults.bigThreshold(), 2'097'152);
  EXPECT_EQ(defaults.most(), 67'108'864);
  EXPECT_EQ(defaults.eachOut(), 8'388'608);
  EXPECT_EQ(defaults.meter(), nullptr);
  EXPECT_EQ(WireBudget(loop, 1000).bigThreshold(), 1'048'576);
}

TEST(WireBudget, APoolOverItsTotalDropsOnlyStalledSockets) {
  Pool p;
  auto a = p.open();
  auto b = p.open();
  // Fresh bytes: over the pool but nobody has stalled for 2 s.
  ASSERT_TRUE(a->queued(9 * kMiB));
  EXPECT_TRUE(b->queued(8 * kMiB));
  EXPECT_EQ(p.budget.total(), 17 * kMiB);
  EXPECT_FALSE(a->dropped());
  EXPECT_FALSE(b->dropped());

  // b keeps sending; a stalls. The next growth past the total drops a only.
  p.loop.advance(1500);
  b->sent(kMiB);
  p.loop.advance(600);
  EXPECT_GE(a->stalledFor(p.loop.steadyUs()), WireBudget::kStallUs);
  EXPECT_LT(b->stalledFor(p.loop.steadyUs()), WireBudget::kStallUs);
  EXPECT_TRUE(b->queued(2 * kMiB));
  EXPECT_TRUE(a->dropped());
  EXPECT_EQ(p.killed(0), 1);
  EXPECT_FALSE(b->dropped());
  EXPECT_EQ(p.budget.total(), 9 * kMiB);
}

TEST(WireBudget, EqualStallsDropTheLargerHoldFirstAndStopOnceUnderTheTotal) {
  Pool p(10 * kMiB, 10 * kMiB);
  auto small = p.open();
  auto large = p.open();
  auto third = p.open();
  ASSERT_TRUE(small->queued(3 * kMiB));
  ASSERT_TRUE(large->queued(4 * kMiB));
  ASSERT_TRUE(third->queued(2 * kMiB));
  p.loop.advance(2000);
  // 9 + 2 = 11 MiB: dropping the larger of the equally stalled is enough.
  auto fresh = p.open();
  EXPECT_TRUE(fresh->queued(2 * kMiB));
  EXPECT_TRUE(large->dropped());
  EXPECT_FALSE(small->dropped());
  EXPECT_FALSE(third->dropped());
  EXPECT_EQ(p.budget.total(), 7 * kMiB);

  // A hold that the check drops is told so: third has stalled as long as
  // small and now holds more.
  p.loop.advance(2000);
  EXPECT_FALSE(third->queued(4 * kMiB));
  EXPECT_TRUE(third->dropped());
  EXPECT_FALSE(small->dropped());
  EXPECT_FALSE(fresh->dropped());
  EXPECT_EQ(p.budget.total(), 5 * kMiB);
}

TEST(WireBudget, AHoldBigForTwoSecondsIsACandidateEvenWhileMoving) {
  Pool p(16 * kMiB, 16 * kMiB);
  auto big = p.open();
  auto other = p.open();
  ASSERT_TRUE(big->queued(2 * kMiB));  // above the 1 MiB big threshold
  for (int i = 0; i < 4; ++i) {
    p.loop.advance(500);
    big->sent(64 * kKiB);  // moving: never stalled
    ASSERT_TRUE(big->queued(64 * kKiB));
  }
  EXPECT_EQ(big->stalledFor(p.loop.steadyUs()), 0);
  EXPECT_TRUE(other->queued(15 * kMiB));
  EXPECT_TRUE(big->dropped());
  EXPECT_FALSE(other->dropped());
}

TEST(WireBudget, SweepCutsASocketOverItsOwnLimitForTenSeconds) {
  Pool p(64 * kMiB, 1 * kMiB);
  auto over = p.open();
  auto back = p.open();
  ASSERT_TRUE(over->queued(kMiB + 1));
  ASSERT_TRUE(back->behind(kMiB + 1));
  EXPECT_TRUE(p.budget.sweeping());
  p.loop.advance(9000);
  back->behindDone(1);  // falls back to the limit before 10 s
  p.loop.advance(900);
  EXPECT_FALSE(over->dropped());
  p.loop.advance(100);  // the sweep at 10 s
  EXPECT_TRUE(over->dropped());
  EXPECT_EQ(p.killed(0), 1);
  EXPECT_FALSE(back->dropped());
  p.loop.advance(60'000);
  EXPECT_FALSE(back->dropped());
  EXPECT_EQ(p.killed(1), 0);
}

// A recipient's output bounds, against a socket without them that waits the
// same: the hard bound cuts at once, the soft one after the stall time
// without progress; moving or under the soft bound, no one is cut.
TEST(WireBudget, ARecipientIsCutAtItsHardBoundAtOnceAndAtItsSoftBoundAfterAStall) {
  struct Case {
    const char* name;
    std::int64_t queued;
    std::int64_t movedPerSecond;
    std::int64_t cutAfterMs;  // -1: never within 10 s
  };
  const Case cases[] = {
      {"over the hard bound", 4 * kMiB + 1, 0, 0},
      {"over the soft bound, stalled", WireHold::kSlowAbove + 1, 0, WireBudget::kStallUs / 1000},
      {"over the soft bound, moving", 3 * kMiB, WireBudget::kOutStep, -1},
      {"at the soft bound, stalled", WireHold::kSlowAbove, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pool p;
    auto recipient = p.open();
    auto plain = p.open();
    recipient->limitOut();
    const bool taken = recipient->queued(c.queued);
    ASSERT_TRUE(plain->queued(c.queued));
    EXPECT_EQ(taken, c.cutAfterMs != 0);
    std::int64_t cutAt = recipient->dropped() ? 0 : -1;
    for (std::int64_t ms = 1000; ms <= 10'000 && cutAt < 0; ms += 1000) {
      p.loop.advance(1000);
      if (c.movedPerSecond > 0) {
        recipient->sent(c.movedPerSecond);
        recipient->queued(c.movedPerSecond);
      }
      if (recipient->dropped()) cutAt = ms;
    }
    if (c.cutAfterMs < 0) {
      EXPECT_EQ(cutAt, -1);
    } else {
      // By the first sweep at or after the bound.
      EXPECT_GE(cutAt, c.cutAfterMs);
      EXPECT_LE(cutAt, c.cutAfterMs + WireBudget::kSweepMs);
    }
    EXPECT_EQ(p.killed(0), cutAt >= 0 ? 1 : 0);
    EXPECT_FALSE(plain->dropped());
  }
}

TEST(WireBudget, SweepCutsAHalfReceivedMessageThatStopsGrowing) {
  Pool p;
  auto growing = p.open();
  auto creeping = p.open();
  std::int64_t g = 0, c = 0;
  // growing: 16 KiB every 19 s; creeping: 4000 bytes every 5 s.
  ASSERT_TRUE(growing->incoming(g += 100));
  ASSERT_TRUE(creeping->incoming(c += 100));
  for (int s = 1; s <= 60; ++s) {
    p.loop.advance(1000);
    if (s % 19 == 0) {
      ASSERT_TRUE(growing->incoming(g += WireBudget::kInStep));
    }
    if (s % 5 == 0 && !creeping->dropped()) creeping->incoming(c += 4000);
    if (s == 19) {
      EXPECT_FALSE(creeping->dropped());
    }
    if (s == 20) {
      EXPECT_TRUE(creeping->dropped()) << "20 s after its last step";
    }
  }
  EXPECT_FALSE(growing->dropped());
  EXPECT_EQ(p.killed(1), 1);
  // A finished message (0) is no half-received one.
  ASSERT_TRUE(growing->incoming(0));
  p.loop.advance(60'000);
  EXPECT_FALSE(growing->dropped());
  EXPECT_FALSE(p.budget.sweeping());
}

// The rules the relay's own holding back must not trip, and the one that
// cuts a reader that stopped: a half-received message while we hold its
// reading back, and bytes queued that nothing writes (a trickle that moves
// 64 KiB each 20 s is progress).
TEST(WireBudget, HeldBackTimeIsNotAStallAndAReaderThatWritesNothingIsCut) {
  Pool p;
  auto held = p.open();
  auto stuck = p.open();
  auto trickle = p.open();
  ASSERT_TRUE(held->incoming(100));
  held->readingHeld(true);
  ASSERT_TRUE(stuck->queued(200 * kKiB));
  ASSERT_TRUE(trickle->queued(WireHold::kRoomBelow));
  const std::int64_t bound = WireBudget::kNoProgressUs / 1000;
  for (std::int64_t ms = 1000; ms <= 3 * bound; ms += 1000) {
    p.loop.advance(1000);
    if (ms % 20'000 == 0 && !trickle->dropped()) trickle->sent(WireBudget::kOutStep);
    if (ms == bound - 1000) {
      EXPECT_FALSE(stuck->dropped());
    }
    if (ms == bound + 1000) {
      EXPECT_TRUE(stuck->dropped()) << "no progress for the bound";
    }
    if (ms == 2 * bound) {
      // Reading goes on: the message's clock runs again from where it was.
      held->readingHeld(false);
    }
    if (ms == 2 * bound + WireBudget::kPartialUs / 1000 - 1000) {
      EXPECT_FALSE(held->dropped());
    }
  }
  EXPECT_TRUE(held->dropped()) << "20 s of its own after the hold";
  EXPECT_FALSE(trickle->dropped());
  EXPECT_EQ(p.killed(0), 1);
  EXPECT_EQ(p.killed(1), 1);
}

TEST(WireBudget, WhenRoomWaitsForTheSocketAndThenThePool) {
  Pool p(2 * kMiB, 2 * kMiB);
  auto h = p.open();
  auto filler = p.open();
  int ran = 0;
  ASSERT_TRUE(h->queued(WireHold::kRoomBelow));
  EXPECT_FALSE(h->hasRoom());
  h->whenRoom([&] { ++ran; });
  p.loop.run([] {});
  EXPECT_EQ(ran, 0);

  // The pool fills up while the socket drains: room in the socket only.
  ASSERT_TRUE(filler->queued(2 * kMiB - WireHold::kRoomBelow + 1));
  p.loop.run([&] { h->sent(1); });
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(h->hasRoom());

  // The pool gets room: the room pass runs the callback once.
  p.loop.run([&] { filler->sent(kMiB); });
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(h->hasRoom());
  p.loop.run([&] { filler->sent(kMiB); });
  EXPECT_EQ(ran, 1);

  // With room already, the callback runs after the current task, not in it.
  p.loop.run([&] {
    h->whenRoom([&] { ++ran; });
    EXPECT_EQ(ran, 1);
  });
  EXPECT_EQ(ran, 2);
}

TEST(WireBudget, AClosedHoldNoLongerCountsOrAccepts) {
  Pool p;
  auto h = p.open();
  int ran = 0;
  ASSERT_TRUE(h->queued(WireHold::kRoomBelow + 5));
  ASSERT_TRUE(h->behind(7));
  ASSERT_TRUE(h->incoming(11));
  h->whenRoom([&] { ++ran; });
  EXPECT_EQ(p.budget.total(), WireHold::kRoomBelow + 23);
  h->close();
  h->close();
  EXPECT_EQ(p.budget.total(), 0);
  EXPECT_EQ(p.budget.busyHolds(), 0U);
  EXPECT_TRUE(h->dropped());
  EXPECT_FALSE(h->hasRoom());
  EXPECT_FALSE(h->queued(1));
  EXPECT_FALSE(h->behind(1));
  EXPECT_FALSE(h->incoming(1));
  h->sent(5);
  p.loop.advance(5000);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(p.killed(0), 0);
  EXPECT_EQ(p.budget.total(), 0);
}

TEST(WireBudget, CountsNeverGoBelowZeroAndStallsFollowProgress) {
  Pool p;
  auto h = p.open();
  ASSERT_TRUE(h->queued(100 * kKiB));
  h->sent(200 * kKiB);
  h->behindDone(5);
  EXPECT_EQ(h->total(), 0);
  EXPECT_EQ(p.budget.total(), 0);

  ASSERT_TRUE(h->queued(200 * kKiB));
  p.loop.advance(1000);
  h->sent(32 * kKiB);  // not yet a step of progress
  EXPECT_EQ(h->stalledFor(p.loop.steadyUs()), 1'000'000);
  h->sent(32 * kKiB);  // 64 KiB moved: progress
  EXPECT_EQ(h->stalledFor(p.loop.steadyUs()), 0);
  p.loop.advance(300);
  EXPECT_EQ(h->stalledFor(p.loop.steadyUs()), 300'000);
  // The longer of the outgoing stall and the half-received message's.
  ASSERT_TRUE(h->incoming(10));
  p.loop.advance(1000);
  EXPECT_EQ(h->stalledFor(p.loop.steadyUs()), 1'300'000);
  ASSERT_TRUE(h->queued(0));
  h->sent(h->queuedBytes());
  EXPECT_EQ(h->stalledFor(p.loop.steadyUs()), 1'000'000);
}

TEST(WireBudget, ADestroyedBudgetLeavesItsHoldsDropped) {
  ManualLoop loop;
  std::shared_ptr<WireHold> h;
  {
    WireBudget b(loop);
    h = b.open([] {});
    ASSERT_TRUE(h->queued(10));
  }
  EXPECT_TRUE(h->dropped());
  EXPECT_FALSE(h->queued(1));
  EXPECT_FALSE(h->hasRoom());
  h->close();
}

}  // namespace
}  // namespace talvo_relay
