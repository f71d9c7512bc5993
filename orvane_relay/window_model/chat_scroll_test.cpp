/*
 * Pins the arithmetic behind scrolling a chat: whether to jump or run, where a run stands as its
 * controller value goes from 0 to 1, how it absorbs content that changes size midway, and which
 * spots are remembered. Runs are driven by hand: tick takes the controller value and the current
 * far extent, so no clock or widget is needed. The newest end lies at the minimum extent and the
 * oldest at the maximum.
 */
#include "orvane_relay/window_model/chat_scroll.h"

#include <gtest/gtest.h>

namespace orvane_relay {
namespace {

TEST(ChatScroll, PlanTable) {
  struct Case {
    double target, pixels;
    std::optional<ScrollExtents> extents;
    AnimatePlan plan;
  };
  const ScrollExtents ext{0, 1000};
  // Both ends have a half-pixel margin that includes its limit: with a maximum of 1000, 999.5
  // still counts as the oldest end while 999.4 is a place in between.
  const std::vector<Case> table = {
      {100, 100, ext, {true, RunTo::newest}},          // already there
      {100.0005, 100, ext, {true, RunTo::newest}},     // within the tolerance
      {1000, 0, ext, {false, RunTo::oldest}},          // the far end
      {999.5, 0, ext, {false, RunTo::oldest}},         //
      {999.4, 0, ext, {false, RunTo::place}},          //
      {400, 0, ext, {false, RunTo::place}},            //
      {0.5, 300, ext, {false, RunTo::newest}},         // not past min + 0.5
      {0, 300, ext, {false, RunTo::newest}},           //
      {400, 0, std::nullopt, {false, RunTo::newest}},  // extents unknown
  };
  for (const auto& c : table) {
    auto p = planAnimate(c.target, c.pixels, 0.001, c.extents);
    EXPECT_EQ(p.jump, c.plan.jump) << c.target;
    // The kind in the two jump rows is filler, so it is compared only for a real run.
    if (!p.jump) {
      EXPECT_EQ(p.kind, c.plan.kind) << c.target;
    }
  }
}

TEST(ChatScroll, RunPositionsAndCorrection) {
  ChatRun run(RunTo::place, 0, 100);
  EXPECT_DOUBLE_EQ(run.tick(0, 5000), 0);
  EXPECT_DOUBLE_EQ(run.tick(0.5, 5000), 50);
  EXPECT_DOUBLE_EQ(run.velocityAt(2, 5000), 200);
  // 20 px of content appear above while at 50: the run starts again from
  // 70 with what is left of the controller, and its target moves too.
  run.correct(20, 50);
  EXPECT_DOUBLE_EQ(run.start(), 70);
  EXPECT_DOUBLE_EQ(run.u(), 0.5);
  EXPECT_DOUBLE_EQ(run.target(), 120);
  EXPECT_DOUBLE_EQ(run.positionAt(0.5, 5000), 70);
  // Half of the remaining controller range is used, (0.75 - 0.5) / 0.5, so half of the 50 px left
  // is added to 70.
  EXPECT_DOUBLE_EQ(run.positionAt(0.75, 5000), 95);
  EXPECT_DOUBLE_EQ(run.tick(1, 5000), 120);
  EXPECT_DOUBLE_EQ(run.velocityAt(1, 5000), 100);
}

TEST(ChatScroll, RunsToTheOldestEndFollowTheMovingEnd) {
  ChatRun run(RunTo::oldest, 0, 1000);
  EXPECT_DOUBLE_EQ(run.tick(0.5, 1000), 500);
  run.correct(0, 500);  // the newest end is not what changed: target stays
  EXPECT_DOUBLE_EQ(run.target(), 1000);
  EXPECT_DOUBLE_EQ(run.positionAt(1, 1400), 1400);
  // From 500 at u = 0.5, half of the way to an end now at 1400 gives 500 + 450.
  EXPECT_DOUBLE_EQ(run.positionAt(0.75, 1400), 950);
  // A newest run keeps its target on correction.
  ChatRun newest(RunTo::newest, 500, 0);
  newest.tick(0.5, 1000);
  newest.correct(30, 250);
  EXPECT_DOUBLE_EQ(newest.target(), 0);
  EXPECT_DOUBLE_EQ(newest.start(), 280);
}

TEST(ChatScroll, RunAtTheVeryEndAnswersTheGoal) {
  ChatRun run(RunTo::place, 0, 100);
  run.tick(1, 0);
  run.correct(10, 100);  // u = 1: nothing left to spread over
  EXPECT_DOUBLE_EQ(run.positionAt(1, 0), 110);
  EXPECT_DOUBLE_EQ(run.velocityAt(3, 0), 0);
}

TEST(ChatScroll, CorrectionsInOneFrameAreSummedOnce) {
  CorrectionSum sum;
  EXPECT_TRUE(sum.add(10));
  EXPECT_FALSE(sum.add(-4));
  EXPECT_FALSE(sum.add(2));
  EXPECT_TRUE(sum.scheduled());
  EXPECT_DOUBLE_EQ(sum.take(), 8);
  EXPECT_FALSE(sum.scheduled());
  // take empties the sum and the scheduled flag together, which is why the next add answers true
  // again.
  EXPECT_DOUBLE_EQ(sum.take(), 0);
  EXPECT_TRUE(sum.add(5));
}

TEST(ChatScroll, MemoryRemembersSpotsWithinItsBound) {
  auto& memory = ScrollMemory::instance();
  memory.clear();
  EXPECT_EQ(ScrollMemory::of("chat-a"), nullptr);
  EXPECT_DOUBLE_EQ(ScrollMemory::initialOffset("chat-a"), 0);
  ScrollSpot spot;
  spot.fit = "newest";
  spot.held = 12;
  spot.offset = 340.5;
  ScrollMemory::keep("chat-a", spot);
  ASSERT_NE(ScrollMemory::of("chat-a"), nullptr);
  EXPECT_EQ(*ScrollMemory::of("chat-a"), spot);
  EXPECT_DOUBLE_EQ(ScrollMemory::initialOffset("chat-a"), 340.5);
  // With chat-a these keys exceed the bound by one, and the spot kept first makes room.
  for (std::size_t i = 0; i < ScrollMemory::kMost; ++i) ScrollMemory::keep("c" + std::to_string(i), {});
  EXPECT_EQ(memory.size(), ScrollMemory::kMost);
  EXPECT_EQ(ScrollMemory::of("chat-a"), nullptr);
  memory.clear();
}

}  // namespace
}  // namespace orvane_relay
