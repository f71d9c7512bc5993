/*
 * Checks the look records state by state, mostly through tables whose rows give the flags and the
 * expected result. Colours are compared through near, because they are fractions of 255 that may
 * reach the record by different arithmetic; flags, opacity and scale are compared exactly. The
 * token sheet gives every colour a different value, so a rule that picks the wrong token fails
 * instead of matching by chance.
 */
#include "orvane_relay/window_model/look_rules.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvane_relay {
namespace {

using brimsel::SrgbColor;

// Splits 0xRRGGBB into channels from 0 to 1 with full alpha; 0x4F5BD5 gives red 79 / 255.
SrgbColor hex(unsigned v) { return {((v >> 16) & 255) / 255.0, ((v >> 8) & 255) / 255.0, (v & 255) / 255.0, 1}; }

::testing::AssertionResult near(const SrgbColor& a, const SrgbColor& b) {
  // One step of an 8-bit channel is about 0.0039, far above this tolerance, so neighbouring
  // colours such as 010101 and 020202 still count as different.
  auto close = [](double x, double y) { return std::abs(x - y) < 1e-6; };
  if (close(a.r, b.r) && close(a.g, b.g) && close(a.b, b.b) && close(a.alpha, b.alpha))
    return ::testing::AssertionSuccess();
  // Prints both colours, since the bare boolean of EXPECT_TRUE would not show which channel is
  // off.
  return ::testing::AssertionFailure() << "(" << a.r << "," << a.g << "," << a.b << "," << a.alpha << ") vs (" << b.r
                                       << "," << b.g << "," << b.b << "," << b.alpha << ")";
}

// The dark flag changes only the theme attribute. The sheet has a single root block, so both
// themes resolve to the same colours, and a difference between them in a test comes from the rules
// themselves.
std::shared_ptr<const brimsel::Tokens> tokens(bool dark = false) {
  auto sheet = std::make_shared<brimsel::TokenSheet>(brimsel::TokenSheet::parse(R"(
    :root {
      --brimsel-space-6: 24px; --brimsel-space-8: 32px;
      --app-ink: #101010; --app-ink-3: #303030; --app-ink-4: #404040;
      --app-paper: #f0f0f0; --app-paper-2: #e0e0e0; --app-paper-3: #d0d0d0;
      --app-accent: #4f5bd5; --app-on-accent: #fffffe; --app-danger: #dd0000;
      --app-highlight: #000080; --app-on-highlight: #ffff00; --app-on-chrome: #010101;
      --app-tooltip: #ffffe0; --app-on-tooltip: #020202; --app-bevel-hi: #fefefe;
    }
  )"));
  return brimsel::Tokens::root(sheet, rootAttributes(dark));
}

TEST(LookRules, RootAttributesAndInsets) {
  EXPECT_EQ(rootAttributes(false), (brimsel::Attributes{{"platform", "desktop"}, {"theme", "light"}}));
  EXPECT_EQ(rootAttributes(true), (brimsel::Attributes{{"platform", "desktop"}, {"theme", "dark"}}));
  EXPECT_EQ(pageInsets(*tokens()), (PageInsets{24, 24, 24, 32}));
  EXPECT_TRUE(near(kAppColor, hex(0x4F5BD5)));
}

TEST(LookRules, IconTapKinds) {
  struct Case {
    bool bevel, send, retro;
    IconTapKind kind;
  };
  // The second row shows that send and retro icons count for nothing outside the bevel look; the
  // fourth shows send winning over retro inside it.
  for (auto c : std::vector<Case>{{false, false, false, IconTapKind::round},
                                  {false, true, true, IconTapKind::round},
                                  {true, true, false, IconTapKind::dialupSend},
                                  {true, true, true, IconTapKind::dialupSend},
                                  {true, false, true, IconTapKind::retro},
                                  {true, false, false, IconTapKind::dialupTool}})
    EXPECT_EQ(iconTapKind(c.bevel, c.send, c.retro), c.kind);
}

TEST(LookRules, IconTapLooks) {
  auto set = tokens();
  struct Case {
    bool send, disabled, pressed;
    std::optional<SrgbColor> color;
    SrgbColor fill, icon;
    double opacity, scale;
    const char* what;
  };
  const SrgbColor red = hex(0xff0000);
  // The third row keeps the caller's red while pressed: its own colour replaces the pressed ink,
  // yet the fill and the scale still follow the press.
  const std::vector<Case> table = {
      {false, false, false, std::nullopt, kClear, hex(0x101010), 1, 1, "plain"},
      {false, false, true, std::nullopt, hex(0xd0d0d0), hex(0x303030), 1, 0.92, "pressed"},
      {false, false, true, red, hex(0xd0d0d0), red, 1, 0.92, "pressed with its own colour"},
      {false, true, false, std::nullopt, kClear, hex(0x101010), 0.4, 1, "disabled: 40 % on no fill"},
      {true, false, false, std::nullopt, hex(0x4f5bd5), hex(0xfffffe), 1, 1, "send"},
      {true, true, false, std::nullopt, hex(0xd0d0d0), hex(0x303030), 1, 1, "disabled send keeps full opacity"},
  };
  for (const auto& c : table) {
    auto look = iconTapLook(*set, c.send, c.disabled, c.pressed, c.color);
    EXPECT_TRUE(near(look.fill, c.fill)) << c.what;
    EXPECT_TRUE(near(look.icon, c.icon)) << c.what;
    EXPECT_EQ(look.opacity, c.opacity) << c.what;
    EXPECT_EQ(look.scale, c.scale) << c.what;
  }
}

TEST(LookRules, RetroButtonAndDialupTool) {
  const auto light = DialupColors::of(*tokens(false));
  const auto dark = DialupColors::of(*tokens(true));
  struct Case {
    bool disabled, pressed, selected, dark;
    bool down;
    bool etched;
    bool inkIsInk4;
  };
  // The fourth row is a press on a disabled button, which stays up; the fifth is selected and
  // disabled, so it is down and etched at once. The last repeats the disabled state in the dark
  // theme, where the ink still fades to ink 4 but the etch is gone.
  const std::vector<Case> table = {
      {false, false, false, false, false, false, false}, {false, true, false, false, true, false, false},
      {false, false, true, false, true, false, false},   {true, true, false, false, false, true, true},
      {true, false, true, false, true, true, true},      {true, false, false, true, false, false, true},
  };
  for (const auto& c : table) {
    const auto& p = c.dark ? dark : light;
    auto look = retroButtonLook(p, c.disabled, c.pressed, c.selected);
    EXPECT_EQ(look.down, c.down);
    EXPECT_EQ(look.style, c.down ? BevelStyle::pressed : BevelStyle::raised);
    EXPECT_EQ(look.etch.has_value(), c.etched);
    // The dark and enabled rows have no etch, so the optional is read only after this check.
    if (look.etch) {
      EXPECT_TRUE(near(*look.etch, hex(0xfefefe)));
    }
    EXPECT_TRUE(near(look.ink, c.inkIsInk4 ? hex(0x404040) : hex(0x010101)));
  }
  auto set = tokens();
  EXPECT_EQ(dialupToolLook(*set, false, true, std::nullopt).down, true);
  // As with the retro button, a press on a disabled tool does not move it.
  EXPECT_EQ(dialupToolLook(*set, true, true, std::nullopt).down, false);
  EXPECT_EQ(dialupToolLook(*set, true, false, std::nullopt).opacity, 0.4);
  EXPECT_TRUE(near(dialupToolLook(*set, false, false, std::nullopt).ink, hex(0x101010)));
  // A given colour replaces the token ink.
  EXPECT_TRUE(near(dialupToolLook(*set, false, false, hex(0x00ff00)).ink, hex(0x00ff00)));
}

TEST(LookRules, SheetEntriesAndTips) {
  auto set = tokens();
  struct Case {
    bool bevel, pressed, danger;
    SrgbColor fill, icon, detail;
  };
  // Rows come in two groups, normal then bevel. The plain bevel row expects 010101, the on-chrome
  // colour, where the normal look has 101010. In the last row the highlight text colour takes the
  // place of danger.
  const std::vector<Case> table = {
      {false, false, false, kClear, hex(0x101010), hex(0x303030)},
      {false, true, false, hex(0xd0d0d0), hex(0x101010), hex(0x303030)},
      {false, false, true, kClear, hex(0xdd0000), hex(0x303030)},
      {true, false, false, kClear, hex(0x010101), hex(0x303030)},
      {true, false, true, kClear, hex(0xdd0000), hex(0x303030)},
      {true, true, true, hex(0x000080), hex(0xffff00), hex(0xffff00)},
  };
  for (const auto& c : table) {
    auto look = sheetEntryLook(*set, c.bevel, c.pressed, c.danger);
    EXPECT_TRUE(near(look.fill, c.fill));
    EXPECT_TRUE(near(look.icon, c.icon));
    EXPECT_TRUE(near(look.detail, c.detail));
  }
  auto normal = tipLook(*set, false);
  EXPECT_TRUE(near(normal.fill, hex(0x101010)));
  EXPECT_TRUE(near(normal.text, hex(0xf0f0f0)));
  // The border exists only in the bevel look, where it repeats the text colour.
  EXPECT_FALSE(normal.border);
  auto bevel = tipLook(*set, true);
  EXPECT_TRUE(near(bevel.fill, hex(0xffffe0)));
  EXPECT_TRUE(near(bevel.text, hex(0x020202)));
  // Stops the test here when the border is missing, because the next line dereferences it.
  ASSERT_TRUE(bevel.border);
  EXPECT_TRUE(near(*bevel.border, hex(0x020202)));
}

}  // namespace
}  // namespace orvane_relay
