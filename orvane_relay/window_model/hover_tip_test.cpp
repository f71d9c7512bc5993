#include "orvane_relay/window_model/hover_tip.h"

#include <gtest/gtest.h>

namespace orvane_relay {
namespace {

TEST(HoverTip, AbsentAt400ShownAt500) {
  HoverTipTimer tip;
  tip.enter(1000);
  EXPECT_FALSE(tip.advance(1400));
  EXPECT_FALSE(tip.advance(1449));
  EXPECT_TRUE(tip.advance(1450));
  EXPECT_TRUE(tip.advance(1500));
}

TEST(HoverTip, TimingTable) {
  // Events at times; whether the tip shows at the end.
  struct Step {
    char op;  // e enter, l leave, p press, g child gone, a advance, o advance off screen, n advance with no overlay
    std::int64_t at;
  };
  struct Case {
    std::vector<Step> steps;
    bool showing;
    const char* what;
  };
  const std::vector<Case> table = {
      {{{'e', 0}, {'a', 400}}, false, "not yet at 400 ms"},
      {{{'e', 0}, {'a', 500}}, true, "shown at 500 ms"},
      {{{'e', 0}, {'l', 300}, {'a', 500}}, false, "left before 450 ms: never shown"},
      {{{'e', 0}, {'p', 300}, {'a', 500}}, false, "pressed before 450 ms"},
      {{{'e', 0}, {'a', 500}, {'p', 600}}, false, "a press hides a shown tip"},
      {{{'e', 0}, {'a', 500}, {'l', 600}}, false, "leaving hides it"},
      {{{'e', 0}, {'e', 300}, {'a', 500}}, false, "a second entry starts the wait again"},
      {{{'e', 0}, {'e', 300}, {'a', 750}}, true, "and shows 450 ms after it"},
      {{{'e', 0}, {'o', 500}}, false, "element gone from the screen when the wait ends"},
      {{{'e', 0}, {'n', 500}, {'a', 2000}}, false, "no overlay when the wait ends: the wait is over"},
      {{{'e', 0}, {'a', 500}, {'g', 600}}, false, "the element went away"},
  };
  for (const auto& c : table) {
    HoverTipTimer tip;
    for (const auto& s : c.steps) switch (s.op) {
        case 'e':
          tip.enter(s.at);
          break;
        case 'l':
          tip.leave();
          break;
        case 'p':
          tip.press();
          break;
        case 'g':
          tip.childGone();
          break;
        case 'a':
          tip.advance(s.at);
          break;
        case 'o':
          tip.advance(s.at, false, true);
          break;
        case 'n':
          tip.advance(s.at, true, false);
          break;
      }
    EXPECT_EQ(tip.showing(), c.showing) << c.what;
  }
}

TEST(HoverTip, PlacementNeverFlipsSide) {
  const TipRect child{100, 200, 40, 20};
  // Above, centred: bottom centre meets the child's top centre, 12 higher.
  EXPECT_EQ(tipPlace(child, 60, 18, false, false, 12, 8), (TipRect{90, 170, 60, 18}));
  // Above, at the end edge.
  EXPECT_EQ(tipPlace(child, 60, 18, false, true, 12, 8), (TipRect{80, 170, 60, 18}));
  // Below: top meets the child's bottom, 8 lower.
  EXPECT_EQ(tipPlace(child, 60, 18, true, false, 12, 8), (TipRect{90, 228, 60, 18}));
  EXPECT_EQ(tipPlace(child, 60, 18, true, true, 12, 8), (TipRect{80, 228, 60, 18}));
  // At the top of the window there is no room above: it stays above.
  const TipRect top{0, 0, 40, 20};
  auto tip = tipPlace(top, 60, 18, false, false, 12, 8);
  EXPECT_EQ(tip.y, -30);
  EXPECT_EQ(tip.x, -10);
  // And at the bottom it stays below.
  const TipRect bottom{0, 700, 40, 20};
  EXPECT_EQ(tipPlace(bottom, 60, 18, true, false, 12, 8).y, 728);
}

TEST(HoverTip, GapsComeFromTheTokenSet) {
  auto sheet = std::make_shared<brimsel::TokenSheet>(
      brimsel::TokenSheet::parse(":root { --brimsel-space-2: 8px; --brimsel-space-3: 12px; }"));
  auto set = brimsel::Tokens::root(sheet, {});
  const TipRect child{100, 200, 40, 20};
  EXPECT_EQ(tipPlace(*set, child, 60, 18, false, false), (TipRect{90, 170, 60, 18}));
  EXPECT_EQ(tipPlace(*set, child, 60, 18, true, false), (TipRect{90, 228, 60, 18}));
}

}  // namespace
}  // namespace orvane_relay
