/*
 * Checks the colour conversions against a table of reference values, then tests clipping, mixing,
 * alpha and the text form with hand-picked colours. Both table tests load the rows through
 * culoriRows(), pick their kind and count the matches. Several later tests build their colours
 * with evalColor, so they depend on its parsing too.
 */
#include "brimsel/core/oklch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "brimsel/core/css_values.h"
#include "tests/util/build_paths_test_util.h"

namespace brimsel {
namespace {

constexpr double kDeg = std::numbers::pi / 180;

struct Row {
  std::string kind;
  std::vector<std::string> cells;
  // Throws on a missing cell and also on an empty one, so a column that may be empty has to be
  // tested before calling this.
  double at(int i) const { return std::stod(cells.at(i)); }
};

std::vector<Row> culoriRows() {
  std::ifstream in(talvo_test::sourceDir() + "/brimsel/core/testdata/oklch_culori.csv");
  std::vector<Row> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    Row r;
    std::getline(ss, r.kind, ',');
    std::string cell;
    while (std::getline(ss, cell, ',')) r.cells.push_back(cell);
    // std::getline yields no final empty field after a trailing comma. Adding it keeps the cell
    // indexes valid for a row whose last column, such as the hue, is blank.
    if (line.back() == ',') r.cells.emplace_back();
    rows.push_back(std::move(r));
  }
  return rows;
}

// Against culori, an implementation no one here wrote. Hue is compared through
// (a, b) = c·(cos h, sin h), which stays well defined as chroma goes to zero.
TEST(OklchCulori, SrgbToOklch) {
  int n = 0;
  for (const Row& r : culoriRows()) {
    if (r.kind != "srgb") continue;
    ++n;
    SCOPED_TRACE(r.cells[0] + "," + r.cells[1] + "," + r.cells[2]);
    Oklch o = Oklch::fromSrgb(r.at(0), r.at(1), r.at(2));
    const double c = r.at(4);
    // A blank hue is read as 0, which does no harm where the chroma is about 0, since both
    // products below vanish.
    const double h = r.cells[5].empty() ? 0 : r.at(5);
    EXPECT_NEAR(o.l, r.at(3), 1e-6);
    EXPECT_NEAR(o.c, c, 1e-6);
    EXPECT_NEAR(o.c * std::cos(o.h * kDeg), c * std::cos(h * kDeg), 1e-6);
    EXPECT_NEAR(o.c * std::sin(o.h * kDeg), c * std::sin(h * kDeg), 1e-6);
    // Near grey a tiny rounding difference swings the angle widely, so hue is compared directly
    // above this chroma alone.
    if (c > 1e-3) {
      EXPECT_NEAR(o.h, h, 1e-3);
    }
    EXPECT_GE(o.h, 0);
    EXPECT_LT(o.h, 360);
  }
  // Without a minimum count, an unreadable table would give no rows and the test would pass
  // without checking anything.
  EXPECT_GE(n, 100);
}

TEST(OklchCulori, OklchToClippedSrgb) {
  int n = 0;
  for (const Row& r : culoriRows()) {
    if (r.kind != "oklch") continue;
    ++n;
    SCOPED_TRACE(r.cells[0] + "," + r.cells[1] + "," + r.cells[2]);
    // The expected channels are already clipped to 0..1, as toColor() does.
    SrgbColor s = Oklch{r.at(0), r.at(1), r.at(2), 1}.toColor();
    EXPECT_NEAR(s.r, r.at(3), 1e-6);
    EXPECT_NEAR(s.g, r.at(4), 1e-6);
    EXPECT_NEAR(s.b, r.at(5), 1e-6);
  }
  EXPECT_GE(n, 50);
}

TEST(Oklch, WhiteAndBlack) {
  Oklch white = Oklch::fromSrgb(1, 1, 1);
  EXPECT_NEAR(white.l, 1, 1e-7);
  EXPECT_EQ(white.c, 0);
  EXPECT_NEAR(white.h, 89.9, 0.1);  // the computed hue of a grey stays
  Oklch black = Oklch::fromSrgb(0, 0, 0);
  EXPECT_EQ(black, (Oklch{0, 0, 0, 1}));
}

TEST(Oklch, HexRoundTrip) {
  SrgbColor s = evalColor("#dd3a30").toColor();
  EXPECT_NEAR(s.r * 255, 0xdd, 1e-3);
  EXPECT_NEAR(s.g * 255, 0x3a, 1e-3);
  EXPECT_NEAR(s.b * 255, 0x30, 1e-3);
  for (int v = 0; v < 256; v += 5) {
    // Red rises while green falls and blue runs at half of red, so the sweep covers many hues; v /
    // 510 is half of v / 255.
    SrgbColor g = Oklch::fromSrgb(v / 255.0, (255 - v) / 255.0, v / 510.0).toColor();
    EXPECT_NEAR(g.r * 255, v, 1e-3);
    EXPECT_NEAR(g.g * 255, 255 - v, 1e-3);
    EXPECT_NEAR(g.b * 255, v / 2.0, 1e-3);
  }
}

TEST(Oklch, OutOfGamutClipsChannelByChannel) {
  SrgbColor s = Oklch{0.7, 0.4, 150, 1}.toColor();
  EXPECT_EQ(s.r, 0);
  EXPECT_EQ(s.b, 0);
  EXPECT_NEAR(s.g, 0.84, 0.01);
}

TEST(Oklch, NegativeChannelsUseTheLinearSegment) {
  // decode(-0.5) is -0.5 / 12.92, about -0.039, and the cube roots keep that sign, which makes the
  // lightness negative.
  Oklch o = Oklch::fromSrgb(-0.5, 0, 0);
  Oklch p = Oklch::fromSrgb(0.5, 0, 0);
  EXPECT_LT(o.l, 0);  // a sign-preserving cube root, no NaN
  EXPECT_FALSE(std::isnan(o.h));
  EXPECT_GT(p.l, 0);
}

TEST(Oklch, MixTakesTheShorterArc) {
  Oklch red = evalColor("#ff0000"), blue = evalColor("#0000ff");
  EXPECT_NEAR(red.h, 29.2, 0.1);
  EXPECT_NEAR(blue.h, 264.05, 0.1);
  Oklch m = Oklch::mix(red, blue, 0.5, 0.5);
  EXPECT_NEAR(m.h, 326.6, 0.1);
}

TEST(Oklch, MixWithTransparentAndGrey) {
  Oklch c{0.6, 0.15, 40, 1};
  // Transparent leaves l, c and h alone and halves the alpha: 1 * 0.5 + 0 * 0.5.
  Oklch m = Oklch::mix(c, kTransparent, 0.5, 0.5);
  EXPECT_DOUBLE_EQ(m.l, 0.6);
  EXPECT_DOUBLE_EQ(m.c, 0.15);
  EXPECT_DOUBLE_EQ(m.h, 40);
  EXPECT_DOUBLE_EQ(m.alpha, 0.5);

  // Chroma 1e-6 lies below the 1e-5 limit, so hue 200 is ignored whichever side the grey is on.
  Oklch grey{0.5, 1e-6, 200, 1};
  EXPECT_DOUBLE_EQ(Oklch::mix(grey, c, 0.7, 0.3).h, 40);
  EXPECT_DOUBLE_EQ(Oklch::mix(c, grey, 0.7, 0.3).h, 40);
  EXPECT_EQ(Oklch::mix(grey, grey, 0.5, 0.5).h, 0);
  EXPECT_EQ(Oklch::mix(kTransparent, kTransparent, 0.5, 0.5), kTransparent);
  // Across 0 degrees the shorter way wraps into [0, 360).
  EXPECT_NEAR(Oklch::mix(Oklch{0.5, 0.1, 350, 1}, Oklch{0.5, 0.1, 30, 1}, 0.5, 0.5).h, 10, 1e-9);
}

TEST(Oklch, AlphaIsClampedOnlyOnOutput) {
  Oklch o = kBlack.withAlpha(1.5);
  EXPECT_EQ(o.alpha, 1.5);
  EXPECT_EQ(o.toColor().alpha, 1);
  EXPECT_EQ(kBlack.withAlpha(-1).toColor().alpha, 0);
}

TEST(Oklch, TextForm) {
  EXPECT_EQ((Oklch{0.7, 0.1, 120, 1}).toString(), "oklch(0.7 0.1 120 / 1)");
  EXPECT_EQ((Oklch{1e-7, 0, 0.5, 0.25}).toString(), "oklch(1e-07 0 0.5 / 0.25)");
  Oklch red = evalColor("#ff0000");
  Oklch back = evalColor(red.toString());
  // Exact equality holds because each number is written in a form that reads back as the same
  // double, and relative colours depend on this.
  EXPECT_EQ(back, red);  // the text reads back exactly
}

}  // namespace
}  // namespace brimsel
