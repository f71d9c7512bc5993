/*
 * Checks the swipe rules first as plain functions over tables of values, then through one
 * SwipeGesture reused for three drags, which shows that an end or a cancel leaves it ready for the
 * next start. Positions run from 1, fully shown, down to 0, fully off.
 */
#include "orvane_relay/window_model/swipe_back.h"

#include <gtest/gtest.h>

namespace orvane_relay {
namespace {

TEST(SwipeBack, FlingAndHalfWidthTable) {
  struct Case {
    double velocity;
    double value;  // how much of the page still shows
    SwipeEnd end;
    const char* what;
  };
  const std::vector<Case> table = {
      {700, 0.9, SwipeEnd::pop, "fast right at the threshold pops though barely moved"},
      {1500, 0.95, SwipeEnd::pop, "fast right"},
      {-700, 0.2, SwipeEnd::keep, "fast left keeps though dragged past half"},
      {-2000, 0.0, SwipeEnd::keep, "fast left keeps even fully off"},
      {699, 0.6, SwipeEnd::keep, "just under the speed: the half rule decides"},
      {699, 0.4, SwipeEnd::pop, "just under the speed, under half"},
      {-699, 0.4, SwipeEnd::pop, "slow left, under half"},
      {0, 0.5, SwipeEnd::keep, "slow release at exactly half keeps"},
      {0, 0.4999, SwipeEnd::pop, "a hair past half pops"},
      {0, 1.0, SwipeEnd::keep, "not moved"},
      {0, 0.0, SwipeEnd::pop, "fully off"},
  };
  for (const auto& c : table) EXPECT_EQ(swipeFinish(c.velocity, c.value), c.end) << c.what;
}

TEST(SwipeBack, OnlyFingerAndStylusDrag) {
  EXPECT_TRUE(swipeAccepts(PointerKind::touch));
  EXPECT_TRUE(swipeAccepts(PointerKind::stylus));
  EXPECT_FALSE(swipeAccepts(PointerKind::mouse));
  EXPECT_FALSE(swipeAccepts(PointerKind::trackpad));
  EXPECT_FALSE(swipeAccepts(PointerKind::unknown));
}

TEST(SwipeBack, DragMovesTheControllerWithinZeroToOne) {
  struct Case {
    double value, dx, width, next;
  };
  // A drag to the right lowers the value by its share of the width: 100 of 400 takes 1 to 0.75.
  // Results past either end are clamped, so 0.1 less 0.25 gives 0.
  const std::vector<Case> table = {
      {1, 100, 400, 0.75}, {0.75, -100, 400, 1}, {1, -50, 400, 1},   {0.1, 100, 400, 0},
      {0.5, 40, 0, 0.5},   {0.5, 40, -10, 0.5},  {1, 200, 400, 0.5},
  };
  for (const auto& c : table) EXPECT_DOUBLE_EQ(swipeDrag(c.value, c.dx, c.width), c.next);
}

TEST(SwipeBack, GestureRunsStartUpdateEnd) {
  SwipeGesture g;
  // Without a drag in progress nothing moves or finishes.
  EXPECT_FALSE(g.update(1, 100, 400));
  EXPECT_FALSE(g.end(1, 0, 300));
  EXPECT_FALSE(g.start(false));
  EXPECT_FALSE(g.dragging());

  ASSERT_TRUE(g.start(true));
  double value = 1;
  value = *g.update(value, 200, 400);  // exactly half the width
  EXPECT_DOUBLE_EQ(value, 0.5);
  // No velocity reads as 0, so the half rule decides, and exactly 0.5 keeps.
  auto f = g.end(value, std::nullopt, 300);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->end, SwipeEnd::keep);
  EXPECT_DOUBLE_EQ(f->animateMs, 150);  // half the route's time is left
  EXPECT_FALSE(g.dragging());

  ASSERT_TRUE(g.start(true));
  // This leaves 0.8, which the half rule would keep; the speed of 900 is what pops it.
  value = *g.update(1, 80, 400);
  f = g.end(value, 900, 300);
  EXPECT_EQ(f->end, SwipeEnd::pop);

  ASSERT_TRUE(g.start(true));
  // This leaves 0.25, under half, so the cancel below pops.
  value = *g.update(1, 300, 400);
  f = g.cancel(value, 300);  // a cancel finishes with no speed
  EXPECT_EQ(f->end, SwipeEnd::pop);
  // The first cancel ended the drag, so another has nothing to finish.
  EXPECT_FALSE(g.cancel(value, 300));
}

TEST(SwipeBack, EaseOutCubic) {
  EXPECT_DOUBLE_EQ(kEaseOutCubic.at(0), 0);
  EXPECT_DOUBLE_EQ(kEaseOutCubic.at(1), 1);
  // Fast at first, then settling.
  EXPECT_GT(kEaseOutCubic.at(0.25), 0.5);
  EXPECT_GT(kEaseOutCubic.at(0.5), 0.85);
  EXPECT_LT(kEaseOutCubic.at(0.5), 1);
  // The time follows the distance left: none at 1, and three quarters of 300 at 0.25.
  EXPECT_DOUBLE_EQ(keepMs(300, 1), 0);
  EXPECT_DOUBLE_EQ(keepMs(300, 0.25), 225);
}

}  // namespace
}  // namespace orvane_relay
