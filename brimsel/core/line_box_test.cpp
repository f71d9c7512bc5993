/*
 * Checks the line box rounding at several pixel ratios, then the pitch search, layout and pointer
 * mapping of ExactLinesGeometry. Most geometry cases use pitch 17.6, for which the engine's whole
 * pitch is tried as 18, 17, then 19.
 */
#include "brimsel/core/line_box.h"

#include <gtest/gtest.h>

namespace brimsel {
namespace {

TEST(NormalLineBox, SnapsToDevicePixelsKeepingTheDescent) {
  // In the 1.5 row the descent 3.75 rounds up to 4, so no pixel moves: ascent 13.5 rounds to 14
  // and the height is 18 / 1.5 = 12.
  struct Case {
    FaceRatios face;
    double size, ratio, ascent, height;
  } cases[] = {
      {{0.9, 0.22}, 10, 2, 8.5, 11},       // D = 4.4 rounds down: D = 5, A = 17
      {{0.9, 0.22}, 10, 1, 9, 11},         // ratio 1 keeps the rounding
      {{0.9, 0.25}, 10, 1.5, 14 / 1.5, 12},
      {{0.9, 0.22}, 10, 0, 9, 11},         // ratio 0 counts as 1
      {{0.9, 0.22}, 10, -2, 9, 11},
  };
  for (const auto& c : cases) {
    LineBox box = normalLineBox(c.face, c.size, c.ratio);
    EXPECT_NEAR(box.ascent, c.ascent, 1e-9) << c.ratio;
    EXPECT_NEAR(box.height, c.height, 1e-9) << c.ratio;
  }
}

TEST(ExactLinesGeometry, ThreeLinesAtAFractionalPitch) {
  ExactLinesGeometry g(17.6, std::nullopt);
  EXPECT_EQ(g.engineLine(54), 18);
  g.layout(54, 13);
  EXPECT_EQ(g.lines(), 3);
  EXPECT_NEAR(g.height(), 52.8, 1e-9);
  EXPECT_EQ(g.shift(), 0);
  EXPECT_NEAR(g.lineOffset(1), -0.4, 1e-9);
  EXPECT_NEAR(g.lineOffset(2), -0.8, 1e-9);
  EXPECT_NEAR(g.hitY(40), 40.8, 1e-9);  // floor(40 / 17.6) = line 2
  EXPECT_NEAR(g.hitY(-5), -5, 1e-9);    // clamped to line 0
  EXPECT_NEAR(g.scaled(54), 52.8, 1e-9);
}

TEST(ExactLinesGeometry, AnOddHeightIsLeftAlone) {
  ExactLinesGeometry g(17.6, std::nullopt);
  // Three lines would need 54, 51 or 57, each more than 0.01 away.
  g.layout(53, 13);  // fits none of 18, 17, 19
  EXPECT_EQ(g.lines(), 0);
  EXPECT_EQ(g.height(), 53);
  EXPECT_EQ(g.hitY(40), 40);
  EXPECT_EQ(g.scaled(53), 53);
}

TEST(ExactLinesGeometry, EngineCandidatesInOrder) {
  ExactLinesGeometry g(17.6, std::nullopt);
  EXPECT_EQ(g.engineLine(34), 17);  // 2 x 17; 18 does not fit
  EXPECT_EQ(g.engineLine(57), 19);
  EXPECT_EQ(g.engineLine(0), 18);   // nothing fits: nearest(lineHeight)
}

TEST(ExactLinesGeometry, SingleLineOnlyShifts) {
  ExactLinesGeometry g(17.6, 13.5);
  g.layout(18, 13.8);
  EXPECT_EQ(g.lines(), 1);
  EXPECT_NEAR(g.shift(), -0.3, 1e-9);
  EXPECT_NEAR(g.height(), 17.6, 1e-9);
  ExactLinesGeometry noChildBaseline(17.6, 13.5);
  noChildBaseline.layout(18, std::nullopt);
  EXPECT_EQ(noChildBaseline.shift(), 0);
}

}  // namespace
}  // namespace brimsel
