/*
 * Tests the spring formulas against an independent numeric integration, then the animated value
 * and the timers built on them. The spring tests are pure arithmetic. The MotionValue tests run
 * under a TestClock held by their fixture, so values move just when a test calls tick or advance.
 * The last test leaves the clock out and lets a tween run on real time through the event loop.
 */
#include "brimsel/motion/spring.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <memory>

#include "brimsel/motion/motion_value.h"

namespace brimsel {
namespace {

// m x'' + c x' + k (x - end) = 0, stepped with classic fourth-order Runge-Kutta.
struct Rk4 {
  SpringDescription s;
  double end, x, v;
  // Advances position and speed together by h from four slope samples: one at the start, two at
  // the midpoint and one at the end, with the midpoints weighted double.
  void step(double h) {
    auto acc = [&](double px, double pv) { return (-s.stiffness * (px - end) - s.damping * pv) / s.mass; };
    const double k1x = v, k1v = acc(x, v);
    const double k2x = v + h / 2 * k1v, k2v = acc(x + h / 2 * k1x, v + h / 2 * k1v);
    const double k3x = v + h / 2 * k2v, k3v = acc(x + h / 2 * k2x, v + h / 2 * k2v);
    const double k4x = v + h * k3v, k4v = acc(x + h * k3x, v + h * k3v);
    x += h / 6 * (k1x + 2 * k2x + 2 * k3x + k4x);
    v += h / 6 * (k1v + 2 * k2v + 2 * k3v + k4v);
  }
};

struct Case {
  const char* name;
  SpringDescription spring;
  double start, end, velocity;
  SpringSimulation::Kind kind;
};

TEST(Spring, ClosedFormMatchesANumericSolutionOverTheWholeRun) {
  // The critical rows need c * c to equal 4 * m * k exactly, since the constructor compares with
  // zero: 20 * 20 = 4 * 1 * 100 and 20 * 20 = 4 * 2 * 50. Changing one number alone moves a row to
  // another kind.
  const Case cases[] = {
      {"snappy, switch travel", springOf(Spring::snappy), 0, 18, 0, SpringSimulation::Kind::under},
      {"snappy, thrown back", springOf(Spring::snappy), 12, 0, 300, SpringSimulation::Kind::under},
      {"critical", {1, 100, 20}, 0, 1, 0, SpringSimulation::Kind::critical},
      {"critical, moving", {2, 50, 20}, 5, -3, -40, SpringSimulation::Kind::critical},
      {"over-damped", {1, 100, 50}, 0, 1, 0, SpringSimulation::Kind::over},
      {"over-damped, moving", {0.5, 200, 40}, 1, 0, 25, SpringSimulation::Kind::over},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tolerance tight{1e-9, 1e-3, 1e-9};
    // Snapping is off so that the raw formula is compared all the way, not a value replaced by the
    // end.
    SpringSimulation sim(c.spring, c.start, c.end, c.velocity, tight, false);
    EXPECT_EQ(sim.kind(), c.kind);
    // In Rk4 the end comes before the position, the reverse of the SpringSimulation arguments.
    Rk4 rk{c.spring, c.end, c.start, c.velocity};
    const double h = 1e-4;
    double worst = 0, worstV = 0;
    for (int i = 1; i <= 30000; ++i) {  // 3 s: every case is at rest long before
      rk.step(h);
      worst = std::max(worst, std::abs(sim.x(i * h) - rk.x));
      // The speed error is relative for fast motion: at 300 units/s the limit of 1e-4 allows about
      // 0.03, while near rest it is almost absolute.
      worstV = std::max(worstV, std::abs(sim.dx(i * h) - rk.v) / (1 + std::abs(rk.v)));
    }
    EXPECT_LT(worst, 1e-4);
    EXPECT_LT(worstV, 1e-4);
  }
}

TEST(Spring, SnapsToItsEndOnceAtRest) {
  SpringSimulation sim(springOf(Spring::snappy), 0, 18, 0, {0.5, 0.001, 2.0});
  const double t = settleTime(sim);
  // settleTime steps by 1e-4, so the step just before its answer must still count as moving.
  EXPECT_FALSE(sim.isDone(t - 1e-4));
  EXPECT_EQ(sim.x(t), 18);
  EXPECT_EQ(sim.dx(t), 0);
  EXPECT_NE(sim.x(t - 1e-4), 18);
}

// The switch thumb travels 18 px with tolerance 0.5 px and 2 px/s; the
// segment thumb goes from 0 to 1 with 0.0005 and 0.002/s: about a quarter
// and a half of a second.
TEST(Spring, SettleTimesOfTheSwitchAndTheSegmentThumb) {
  SpringSimulation thumb(springOf(Spring::snappy), 0, 18, 0, {0.5, 0.001, 2.0});
  SpringSimulation segment(springOf(Spring::snappy), 0, 1, 0, {0.0005, 0.001, 0.002});
  const double switchSettle = settleTime(thumb), segmentSettle = settleTime(segment);
  // The margin is two steps of settleTime's default grid.
  EXPECT_NEAR(switchSettle, 0.2413, 2e-4);
  EXPECT_NEAR(segmentSettle, 0.4684, 2e-4);
  // The RK4 solution is at rest by the same criterion at the same moment.
  for (auto [end, tol, settle] : {std::tuple{18.0, Tolerance{0.5, 0.001, 2.0}, switchSettle},
                                   std::tuple{1.0, Tolerance{0.0005, 0.001, 0.002}, segmentSettle}}) {
    Rk4 rk{springOf(Spring::snappy), end, 0, 0};
    double t = 0;
    // Ten times finer than settleTime's step, so the numeric run adds little error of its own.
    const double h = 1e-5;
    while (!(std::abs(rk.x - end) < tol.distance && std::abs(rk.v) < tol.velocity)) {
      rk.step(h);
      t += h;
    }
    EXPECT_NEAR(t, settle, 2e-4);
  }
}

class MotionValueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "motion-test";
    static char* argv[] = {name, nullptr};
    // The application keeps references to argc and argv, hence the statics. It is created once and
    // left alive for later tests.
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }
  // Time stands still unless a test moves it.
  TestClock clock;
};

TEST_F(MotionValueTest, RetargetingMidFlightKeepsPositionAndVelocity) {
  MotionValue x(0);
  x.springTo(18, Spring::snappy, {0.5, 0.001, 2.0});
  // Stepping by hand puts the value at a known point, 30 ms in, without going through the timer.
  x.tick(0.03);
  const double at = x.value(), speed = x.velocity();
  ASSERT_GT(at, 0);
  ASSERT_LT(at, 18);
  ASSERT_GT(speed, 100);  // well under way
  x.springTo(0, Spring::snappy, {0.5, 0.001, 2.0});
  EXPECT_DOUBLE_EQ(x.value(), at);
  // The new spring starts with the old one's speed, still heading away from its new target of 0.
  EXPECT_NEAR(x.velocity(), speed, 1e-9);
  // It keeps going right for a moment before it turns.
  x.tick(0.005);
  EXPECT_GT(x.value(), at);
  // Five seconds is far past settling, so the value snaps to exactly 0 and the run ends.
  x.tick(5);
  EXPECT_EQ(x.value(), 0);
  EXPECT_FALSE(x.isAnimating());
}

TEST_F(MotionValueTest, TweenEasesFromTheCurrentValueAndEndsExactly) {
  MotionValue s(1);
  int finished = 0;
  QObject::connect(&s, &MotionValue::finished, [&] { ++finished; });
  const CssCurve easeOut{false, 0.2, 0, 0, 1};
  s.animateTo(0.96, std::chrono::milliseconds(160), easeOut);
  s.tick(0.08);
  // 0.08 s of 0.16 s is half-way, and the trip from 1 to 0.96 spans -0.04.
  EXPECT_NEAR(s.value(), 1 - 0.04 * easeOut.at(0.5), 1e-12);
  const double mid = s.value();
  // Retargeting replaces the first tween without emitting finished, which is why the count below
  // is 1 and not 2.
  s.animateTo(1, std::chrono::milliseconds(160), easeOut);  // released half-way
  EXPECT_EQ(s.value(), mid);
  s.tick(0.16);
  EXPECT_EQ(s.value(), 1);
  EXPECT_EQ(finished, 1);
  s.animateTo(0.5, std::chrono::microseconds(0), easeOut);  // zero duration jumps
  EXPECT_EQ(s.value(), 0.5);
}

TEST_F(MotionValueTest, TheTestClockRunsFramesAsTheyFallDue) {
  MotionValue s(0);
  std::vector<double> seen;
  int finished = 0;
  QObject::connect(&s, &MotionValue::changed, [&](double v) { seen.push_back(v); });
  QObject::connect(&s, &MotionValue::finished, [&] { ++finished; });
  const CssCurve linear{true};
  s.animateTo(1, std::chrono::milliseconds(160), linear);
  // The starting value is reported at once, before any time passes.
  EXPECT_EQ(seen, std::vector<double>{0});
  EXPECT_EQ(clock.waiting(), 1u);
  clock.advance(std::chrono::milliseconds(15));  // short of the first frame
  EXPECT_EQ(seen.size(), 1u);
  // 15 + 65 = 80 ms. Five frames plus the starting notice make six values, and 80 of 160 ms on a
  // linear curve is 0.5.
  clock.advance(std::chrono::milliseconds(65));  // frames at 16, 32, 48, 64 and 80 ms
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_DOUBLE_EQ(s.value(), 0.5);
  EXPECT_DOUBLE_EQ(s.elapsed(), 0.08);
  // The run ends on the frame at 160 ms and stops its own timer while the clock is still
  // advancing.
  clock.advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(s.value(), 1);
  EXPECT_EQ(finished, 1);
  // Done, it asks for no more frames.
  EXPECT_EQ(clock.waiting(), 0u);
  EXPECT_FALSE(s.isAnimating());
}

TEST_F(MotionValueTest, TimersOnTheTestClockFireInOrderAndMayStopEachOther) {
  std::vector<std::string> order;
  MotionTimer frames, once, other;
  // Held by pointer so that a slot can destroy it in the middle of advance().
  auto victim = std::make_unique<MotionTimer>();
  frames.setInterval(std::chrono::milliseconds(10));
  once.setSingleShot(true);
  QObject::connect(&frames, &MotionTimer::timeout, [&] { order.push_back("frame"); });
  QObject::connect(&once, &MotionTimer::timeout, [&] {
    order.push_back("once");
    victim.reset();  // gone while the clock runs
    other.stop();
  });
  QObject::connect(victim.get(), &MotionTimer::timeout, [&] { order.push_back("victim"); });
  QObject::connect(&other, &MotionTimer::timeout, [&] { order.push_back("other"); });
  frames.start();
  once.start(std::chrono::milliseconds(25));
  victim->start(std::chrono::milliseconds(30));
  other.start(std::chrono::milliseconds(40));
  clock.advance(std::chrono::milliseconds(60));
  // Frames fire at 10 and 20, then the single shot at 25 removes the timers due at 30 and 40.
  // Frames go on at 30, 40, 50 and 60, as a timer due exactly at the end still fires.
  EXPECT_EQ(order, (std::vector<std::string>{"frame", "frame", "once", "frame", "frame", "frame", "frame"}));
  EXPECT_FALSE(once.isActive());
  EXPECT_TRUE(frames.isActive());
  EXPECT_EQ(clock.now(), std::chrono::milliseconds(60));
  // A repeating timer keeps waiting on the clock until it is stopped.
  frames.stop();
  EXPECT_EQ(clock.waiting(), 0u);
}

// Stands outside the fixture because a TestClock member would freeze time.
TEST(MotionClockTest, WithoutATestClockValuesRunOnRealTime) {
  static int argc = 1;
  static char name[] = "motion-test";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  MotionValue s(0);
  s.animateTo(1, std::chrono::milliseconds(50), CssCurve{true});
  EXPECT_TRUE(s.isAnimating());
  // Waiting runs the event loop that the real timer needs. The ten seconds are only a ceiling for
  // a slow machine, as the wait ends once the 50 ms run does.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !s.isAnimating(); }, 10'000));
  EXPECT_EQ(s.value(), 1);
}

}  // namespace
}  // namespace brimsel
