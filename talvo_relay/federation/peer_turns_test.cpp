// Senders' turns on a peer's link, its pace against the other relay's
// minute, and the shares of a pause.
#include "talvo_relay/federation/peer_turns.h"

#include <gtest/gtest.h>

#include "talvo_relay/federation/relay_link.h"

namespace talvo_relay {
namespace TALVO_UNIT {

std::deque<std::shared_ptr<OutPacket>> queueOf(const std::string& senders) {
  std::deque<std::shared_ptr<OutPacket>> queue;
  for (char c : senders) {
    auto out = std::make_shared<OutPacket>();
    out->from = std::string(1, c);
    queue.push_back(out);
  }
  return queue;
}

std::string fromOf(const std::vector<std::shared_ptr<OutPacket>>& picked) {
  std::string s;
  for (const auto& out : picked) s += out->from;
  return s;
}

const auto kAny = [](const OutPacket&) { return true; };

TEST(PeerTurns, SendersTakeTurnsEachOldestFirst) {
  PeerTurns turns;
  auto queue = queueOf("aaaaabcc");
  auto picked = turns.pick(queue, 8, 0, kAny);
  EXPECT_EQ(fromOf(picked), "abcacaaa");
  // Each sender's own packets keep their order.
  EXPECT_EQ(picked[0], queue[0]);
  EXPECT_EQ(picked[3], queue[1]);
  // Turns go on from the sender served last, across picks.
  PeerTurns next;
  std::string order;
  for (int i = 0; i < 6; ++i) order += fromOf(next.pick(queue, 1, 0, kAny));
  EXPECT_EQ(order, "abcabc");
  // A packet that may not go (in flight) is passed over, not its sender.
  auto busy = queueOf("aab");
  PeerTurns skip;
  auto ready = skip.pick(busy, 3, 0, [&](const OutPacket& o) { return &o != busy[0].get(); });
  EXPECT_EQ(fromOf(ready), "ab");
  EXPECT_EQ(ready[0], busy[1]);
  EXPECT_TRUE(turns.pick(queue, 0, 0, kAny).empty());
}

// Whatever the senders ask, no minute of the other side's (a window that
// begins at any moment) holds more than its meter takes; a burst of a
// quarter of it goes at once, and a link kept busy still carries most of it.
TEST(PeerTurns, ThePaceStaysWithinAnyMinuteOfTheMeter) {
  constexpr std::int64_t kPerMinute = 1200;
  PeerTurns turns;
  EXPECT_EQ(turns.room(0, kPerMinute), 300);
  EXPECT_FALSE(turns.roomAt(0, kPerMinute));
  std::vector<std::int64_t> at;
  for (std::int64_t now = 0; now < 600'000; now += 7) {
    for (std::int64_t n = turns.room(now, kPerMinute); n > 0; --n) {
      turns.sent(now, "a", kPerMinute);
      at.push_back(now);
    }
    if (turns.room(now, kPerMinute) == 0) {
      auto next = turns.roomAt(now, kPerMinute);
      ASSERT_TRUE(next);
      EXPECT_GT(*next, now);
    }
  }
  EXPECT_EQ(at[299], 0);
  std::size_t most = 0;
  for (std::size_t i = 0, j = 0; i < at.size(); ++i) {
    while (at[j] + 60'000 <= at[i]) ++j;
    most = std::max(most, i - j + 1);
  }
  EXPECT_LE(most, 1200u - 14u) << "a second to spare";
  EXPECT_GE(at.size(), 300u + 14u * 599u);
}

// After "limit" each sender pauses for its share of the pause, by what it
// sent over the last minute; one that sent nothing goes on.
TEST(PeerTurns, APauseFallsOnTheSendersByTheirUse) {
  constexpr std::int64_t kPerMinute = 1'000'000;
  PeerTurns turns;
  turns.sent(0, "old", kPerMinute);  // over a minute before the pause
  for (int i = 0; i < 100; ++i) turns.sent(30'000, "heavy", kPerMinute);
  for (int i = 0; i < 10; ++i) turns.sent(30'000, "light", kPerMinute);
  turns.pause(61'000, 15'000, "heavy", true);
  EXPECT_EQ(turns.pausedSenders(), 2u);
  const struct {
    std::string sender;
    std::int64_t until;
  } cases[] = {{"heavy", 76'000}, {"light", 62'500}, {"old", 61'000}, {"new", 61'000}};
  for (const auto& c : cases) {
    EXPECT_EQ(turns.pausedNow(c.sender, c.until - 1), c.until > 61'000) << c.sender;
    EXPECT_FALSE(turns.pausedNow(c.sender, c.until)) << c.sender;
  }
  EXPECT_EQ(turns.pauseEnds(61'000), 62'500);
  // Paused senders are passed over in their turns.
  auto queue = queueOf("hhl");
  queue[0]->from = queue[1]->from = "heavy";
  queue[2]->from = "light";
  EXPECT_TRUE(turns.pick(queue, 3, 62'000, kAny).empty());
  EXPECT_EQ(fromOf(turns.pick(queue, 3, 62'500, kAny)), "light");
  turns.sent(62'500, "light", kPerMinute);
  // Heard again while the pause lasts, only that sender pays once more, by
  // its use now (11 of the heaviest's 100).
  turns.pause(62'600, 15'000, "light", false);
  EXPECT_TRUE(turns.pausedNow("light", 64'249));
  EXPECT_FALSE(turns.pausedNow("light", 64'250));
  EXPECT_TRUE(turns.pausedNow("heavy", 75'999));
  EXPECT_FALSE(turns.pausedNow("heavy", 76'000));
}

}  // namespace TALVO_UNIT
}  // namespace talvo_relay
