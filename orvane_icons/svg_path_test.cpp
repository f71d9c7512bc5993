#include "orvane_icons/svg_path.h"

#include <gtest/gtest.h>

#include <cmath>

#include "orvane_icons/path_cache.h"

namespace orvane_icons {
namespace {

using K = PathElement::Kind;

std::string errorOf(std::string_view text) {
  try {
    pathElements(text);
  } catch (const SvgPathFormatError& e) {
    return e.what();
  }
  return "no error";
}

TEST(SvgPath, SameSquareInBothSpellings) {
  const std::vector<PathElement> square{
      {K::Move, {10, 10}}, {K::Line, {15, 10}}, {K::Line, {15, 15}}, {K::Line, {10, 15}}, {K::Close, {}}};
  EXPECT_EQ(pathElements("M10 10h5v5h-5z"), square);
  EXPECT_EQ(pathElements("M10,10 H15 V15 H10 Z"), square);
}

TEST(SvgPath, MoveThenImplicitLines) {
  EXPECT_EQ(pathElements("M0 0 10 10 20 0"),
            (std::vector<PathElement>{{K::Move, {0, 0}}, {K::Line, {10, 10}}, {K::Line, {20, 0}}}));
  // A relative move makes its followers relative lines.
  EXPECT_EQ(pathElements("m5 5 1 1"), (std::vector<PathElement>{{K::Move, {5, 5}}, {K::Line, {6, 6}}}));
}

TEST(SvgPath, NumberForms) {
  struct Case {
    const char* text;
    std::vector<double> xs;
  } cases[] = {
      {"M1.5.5", {1.5, 0.5}},  {"M10-5", {10, -5}},     {"M1e2 2E-1", {100, 0.2}},
      {"M+3,-.5", {3, -0.5}},  {"M 1\t\n\r2", {1, 2}},
  };
  for (const auto& c : cases) {
    auto e = pathElements(c.text);
    ASSERT_EQ(e.size(), 1u) << c.text;
    EXPECT_EQ(e[0].values, c.xs) << c.text;
  }
  // An "e" without digits after it is not part of the number, and never a command.
  EXPECT_EQ(errorOf("M1 1e"), "no number at 4 in \"M1 1e\"");
}

TEST(SvgPath, Errors) {
  EXPECT_EQ(errorOf("X10"), "unknown command X in \"X10\"");
  EXPECT_EQ(errorOf("10 10"), "no command in \"10 10\"");
  EXPECT_EQ(errorOf("M10"), "no number at 3 in \"M10\"");
  EXPECT_EQ(errorOf("M1 2 L"), "no number at 6 in \"M1 2 L\"");
  EXPECT_EQ(errorOf("M0 0A4 4 0 1"), "no number at 12 in \"M0 0A4 4 0 1\"");
  EXPECT_EQ(errorOf("M0 0L1 1Z 2 2"), "no command in \"M0 0L1 1Z 2 2\"");
  EXPECT_EQ(errorOf("M0 0-"), "no number at 4 in \"M0 0-\"");
  EXPECT_EQ(errorOf("M."), "no number at 1 in \"M.\"");
}

TEST(SvgPath, RelativeAndSmoothCurves) {
  auto e = pathElements("M10 10c0 10 10 10 10 0s10-10 10 0");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[1].values, (std::vector<double>{10, 20, 20, 20, 20, 10}));
  // Reflection of (20, 20) about (20, 10) is (20, 0).
  EXPECT_EQ(e[2].values, (std::vector<double>{20, 0, 30, 0, 30, 10}));
  // S after a line reflects nothing: its first control point is the current point.
  e = pathElements("M0 0L10 0S20 10 30 0");
  EXPECT_EQ(e[2].values, (std::vector<double>{10, 0, 20, 10, 30, 0}));
  e = pathElements("M0 0Q10 10 20 0T40 0");
  EXPECT_EQ(e[1].values, (std::vector<double>{10, 10, 20, 0}));
  EXPECT_EQ(e[2].values, (std::vector<double>{30, -10, 40, 0}));
  e = pathElements("M0 0Q10 10 20 0L30 0T40 0");
  EXPECT_EQ(e[3].values, (std::vector<double>{30, 0, 40, 0}));
}

TEST(SvgPath, CloseReturnsToSubpathStart) {
  auto e = pathElements("M10 10l5 0zl0 5");
  EXPECT_EQ(e.back().values, (std::vector<double>{10, 15}));
}

TEST(SvgPath, ZeroRadiusArcIsALine) {
  EXPECT_EQ(pathElements("M0,0 A0,5,0,0,1,10,10"), (std::vector<PathElement>{{K::Move, {0, 0}}, {K::Line, {10, 10}}}));
}

TEST(SvgPath, ArcFlagsWithoutSeparators) {
  EXPECT_EQ(pathElements("M0 0a4,4,0,1 1 8 8"), pathElements("M0 0a4 4 0 11 8 8"));
  EXPECT_NE(pathElements("M0 0a4 4 0 11 8 8"), pathElements("M0 0a4 4 0 10 8 8"));
}

// Every point of the cubic pieces lies on the ellipse, and the end is exact.
TEST(SvgPath, ArcPointsLieOnTheCircle) {
  struct Case {
    const char* text;
    double cx, cy, r;
  } cases[] = {
      {"M0 0A10 10 0 0 1 20 0", 10, 0, 10},    // half circle over the top (y down: sweep goes through y < 0)
      {"M0 0A10 10 0 1 0 10 10", 0, 10, 10},   // three quarters
      {"M0 0A10 10 0 0 0 10 10", 10, 0, 10},   // one quarter, the other centre
      {"M0 0A1 1 0 0 1 20 0", 10, 0, 10},      // radii too small: scaled up to reach
  };
  for (const auto& c : cases) {
    auto e = pathElements(c.text);
    ASSERT_GE(e.size(), 2u) << c.text;
    for (std::size_t i = 1; i < e.size(); ++i) {
      ASSERT_EQ(e[i].kind, K::Cubic);
      double x = e[i].values[4], y = e[i].values[5];
      EXPECT_NEAR(std::hypot(x - c.cx, y - c.cy), c.r, 1e-9) << c.text;
    }
  }
  auto e = pathElements("M0 0A10 10 0 0 1 20 0");
  EXPECT_EQ(e.size(), 3u);  // a half turn is two quarter-turn cubics
  EXPECT_NEAR(e[1].values[5], -10, 1e-9);  // the sweep passes over the top
  auto back = pathElements("M0 0A10 10 0 0 0 20 0");
  EXPECT_NEAR(back[1].values[5], 10, 1e-9);
}

TEST(PathCache, DropsTheOldestBatchPastItsBound) {
  PathCache<int> cache;
  int made = 0;
  auto make = [&](std::string_view) { return ++made; };
  for (int i = 0; i < 4096; ++i) cache.get("p" + std::to_string(i), make);
  EXPECT_EQ(cache.size(), 4096u);
  EXPECT_EQ(cache.get("p5", make), 6);  // a hit parses nothing
  EXPECT_EQ(made, 4096);
  cache.get("p4096", make);  // the 4097th distinct text
  EXPECT_EQ(cache.size(), 4096u - 1024u + 1u);
  EXPECT_FALSE(cache.contains("p0"));
  EXPECT_FALSE(cache.contains("p1023"));
  EXPECT_TRUE(cache.contains("p1024"));
  EXPECT_TRUE(cache.contains("p4096"));
}

TEST(PathCache, FailedParseStoresNothing) {
  PathCache<std::vector<PathElement>> cache;
  auto make = [](std::string_view t) { return pathElements(t); };
  EXPECT_THROW(cache.get("X", make), SvgPathFormatError);
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace orvane_icons
