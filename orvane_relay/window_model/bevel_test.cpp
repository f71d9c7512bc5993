#include "orvane_relay/window_model/bevel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace orvane_relay {
namespace {

using T = BevelTone;

// Paints the rects in order into a grid, sampling pixel centres, one letter
// per tone: f fill, h hi, l lo, s shadow, d dark.
std::vector<std::string> raster(const std::vector<BevelRect>& rects, int w, int h, double scale = 1) {
  std::vector<std::string> grid(static_cast<std::size_t>(h), std::string(static_cast<std::size_t>(w), '.'));
  const char* letters = "fhlsd";
  for (const auto& r : rects)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        double px = (x + 0.5) / scale, py = (y + 0.5) / scale;
        if (px >= r.x && px < r.x + r.w && py >= r.y && py < r.y + r.h)
          grid[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = letters[static_cast<int>(r.tone)];
      }
  return grid;
}

TEST(Bevel, RaisedFrameRectsInPaintOrder) {
  auto rects = bevelRects(BevelStyle::raised, 2, 1, 10, 6);
  std::vector<BevelRect> want = {
      {0, 0, 10, 6, T::fill},      {0, 0, 9, 1, T::bevelHi},     {0, 0, 1, 5, T::bevelHi},
      {0, 5, 10, 1, T::bevelDark}, {9, 0, 1, 6, T::bevelDark},   {1, 1, 7, 1, T::bevelLo},
      {1, 1, 1, 3, T::bevelLo},    {1, 4, 8, 1, T::bevelShadow}, {8, 1, 1, 4, T::bevelShadow},
  };
  EXPECT_EQ(rects, want);
  // The bottom-right colour owns both far corners.
  EXPECT_EQ(raster(rects, 10, 6), (std::vector<std::string>{
                                      "hhhhhhhhhd",
                                      "hlllllllsd",
                                      "hlffffffsd",
                                      "hlffffffsd",
                                      "hssssssssd",
                                      "dddddddddd",
                                  }));
}

TEST(Bevel, RingsPerStyle) {
  struct Case {
    BevelStyle style;
    std::vector<std::pair<T, T>> rings;
  };
  const std::vector<Case> table = {
      {BevelStyle::raised, {{T::bevelHi, T::bevelDark}, {T::bevelLo, T::bevelShadow}}},
      {BevelStyle::pressed, {{T::bevelDark, T::bevelHi}, {T::bevelShadow, T::bevelLo}}},
      {BevelStyle::sunken, {{T::bevelShadow, T::bevelHi}, {T::bevelDark, T::bevelLo}}},
  };
  for (const auto& c : table) EXPECT_EQ(bevelRings(c.style, 2), c.rings);
}

TEST(Bevel, RingCountIsClampedToTwo) {
  struct Case {
    int asked;
    int drawn;
  };
  for (auto c : std::vector<Case>{{-3, 0}, {0, 0}, {1, 1}, {2, 2}, {5, 2}}) {
    EXPECT_EQ(clampRings(c.asked), c.drawn);
    EXPECT_EQ(bevelRings(BevelStyle::raised, c.asked).size(), static_cast<std::size_t>(c.drawn));
    EXPECT_EQ(bevelRects(BevelStyle::raised, c.asked, 1, 20, 20).size(), 1u + 4u * c.drawn) << c.asked;
    EXPECT_EQ(bevelInset(1, c.asked), c.drawn);
  }
  EXPECT_EQ(bevelRects(BevelStyle::raised, 5, 1, 20, 20), bevelRects(BevelStyle::raised, 2, 1, 20, 20));
  EXPECT_EQ(bevelRects(BevelStyle::pressed, 0, 1, 20, 20), (std::vector<BevelRect>{{0, 0, 20, 20, T::fill}}));
}

TEST(Bevel, TinyBoxesPaintTheFillAndTheRingsThatFit) {
  // 1×1: the outer ring's far edges cover it; the inner ring does not fit.
  auto one = bevelRects(BevelStyle::raised, 2, 1, 1, 1);
  EXPECT_EQ(one,
            (std::vector<BevelRect>{{0, 0, 1, 1, T::fill}, {0, 0, 1, 1, T::bevelDark}, {0, 0, 1, 1, T::bevelDark}}));
  // 1.5 wide, under twice the ring: one ring, nothing outside the box.
  auto small = bevelRects(BevelStyle::raised, 2, 1, 1.5, 3);
  for (const auto& r : small) {
    EXPECT_GE(r.x, 0);
    EXPECT_GE(r.y, 0);
    EXPECT_LE(r.x + r.w, 1.5);
    EXPECT_LE(r.y + r.h, 3);
    EXPECT_GT(r.w, 0);
    EXPECT_GT(r.h, 0);
  }
  EXPECT_EQ(raster(small, 6, 12, 4), (std::vector<std::string>{
                                         "hhdddd", "hhdddd", "hhdddd", "hhdddd",  // top edge meets the right edge
                                         "hhdddd", "hhdddd", "hhdddd", "hhdddd",  //
                                         "dddddd", "dddddd", "dddddd", "dddddd",  // bottom edge
                                     }));
  // Exactly twice the ring: the inner ring has no room.
  EXPECT_EQ(bevelRects(BevelStyle::raised, 2, 1, 2, 2).size(), 5u);
  // Nothing wide at all: only the (empty) fill.
  EXPECT_EQ(bevelRects(BevelStyle::raised, 2, 1, 0, 10).size(), 1u);
  // A ring still fits when the box is a little over twice the ring, and
  // stays inside its own box.
  auto inner = bevelRects(BevelStyle::raised, 2, 1, 2.5, 2.5);
  for (std::size_t i = 5; i < inner.size(); ++i) {
    EXPECT_GE(inner[i].x, 1);
    EXPECT_GE(inner[i].y, 1);
    EXPECT_LE(inner[i].x + inner[i].w, 1.5);
    EXPECT_LE(inner[i].y + inner[i].h, 1.5);
  }
}

TEST(Bevel, RingWidthFollowsTheDevicePixelRatio) {
  struct Case {
    std::optional<double> ratio;
    double ring;
  };
  for (auto c : std::vector<Case>{{std::nullopt, 1}, {1, 1}, {2, 1}, {2.49, 1}, {2.5, 0.8}, {3, 2.0 / 3}, {4, 0.5}}) {
    EXPECT_DOUBLE_EQ(ringOf(c.ratio), c.ring);
  }
  // At ratio 3 each ring is two device pixels.
  auto rects = bevelRects(BevelStyle::raised, 2, ringOf(3.0), 4, 4);
  auto grid = raster(rects, 12, 12, 3);
  EXPECT_EQ(grid[0], "hhhhhhhhhhdd");
  EXPECT_EQ(grid[1], "hhhhhhhhhhdd");
  EXPECT_EQ(grid[2], "hhllllllssdd");
  EXPECT_EQ(grid[4], "hhllffffssdd");
  EXPECT_EQ(grid[11], "dddddddddddd");
}

}  // namespace
}  // namespace orvane_relay
