/*
 * Checks how the token sheet is loaded, the palette built from it, the look switches and the send
 * button's word. Small sheets are written inline or come from a fake reader, so each expected
 * value can be read off the CSS beside it; one test uses the stylesheets on disk instead. Where a
 * token set is needed, text is parsed into a sheet, Tokens::root makes a set from the sheet and
 * its attributes, and the function under test reads that set.
 */
#include "orvane_relay/window_model/looks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "brimsel/core/settings_styles.h"
#include "tests/util/build_paths_test_util.h"

namespace orvane_relay {
namespace {

using brimsel::SrgbColor;
using brimsel::Tokens;

// Colours pass through the kit's colour space; compare within a rounding.
::testing::AssertionResult near(const SrgbColor& a, const SrgbColor& b) {
  // The bound 1e-6 is far below one step of an 8-bit channel (1/255, about 0.0039), so two
  // different hex colours still compare as unequal.
  auto close = [](double x, double y) { return std::abs(x - y) < 1e-6; };
  if (close(a.r, b.r) && close(a.g, b.g) && close(a.b, b.b) && close(a.alpha, b.alpha))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "(" << a.r << "," << a.g << "," << a.b << "," << a.alpha << ") vs (" << b.r
                                       << "," << b.g << "," << b.b << "," << b.alpha << ")";
}

// The repository's own three stylesheets, under the asset paths.
std::string repoAsset(const std::string& path) {
  // Keyed by std::string, so a lookup compares the characters of a path and not the pointer. at()
  // throws for a path outside the three, which makes an unexpected request fail the test.
  static const std::map<std::string, std::string> files = {
      {AccentSheets::kAssets[0], "assets/styles/tokens.css"},
      {AccentSheets::kAssets[1], "assets/styles/ink.css"},
      {AccentSheets::kAssets[2], "assets/styles/app.css"},
  };
  std::ifstream in(talvo_test::sourceDir() + "/" + files.at(path));
  if (!in) throw std::runtime_error("no asset " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AccentSheets, ReadsTheThreeAssetsInOrderAndALaterFileWins) {
  std::vector<std::string> asked;
  auto sheets = AccentSheets::load([&](const std::string& path) -> std::string {
    asked.push_back(path);
    if (path == AccentSheets::kAssets[0]) return ":root { --x: 1px; --only-a: a; }";
    if (path == AccentSheets::kAssets[1]) return ":root { --x: 2px; }";
    return ":root { --x: 3px; }";
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"packages/brimsel/assets/css/tokens.css",
                                             "packages/talvo_messaging/assets/css/ink.css",
                                             "packages/talvo_messaging/assets/css/app.css"}));
  auto set = Tokens::root(sheets.sheet(), {});
  // raw() takes the name without its two dashes. All three sheets set --x, so the last one read
  // must win with 3px, while --only-a survives from the first because no later sheet sets it.
  EXPECT_EQ(set->raw("x"), "3px");
  EXPECT_EQ(set->raw("only-a"), "a");
}

TEST(AccentSheets, AFailedReadFailsTheLoad) {
  int reads = 0;
  EXPECT_THROW(AccentSheets::load([&](const std::string& path) -> std::string {
                 ++reads;
                 if (path == AccentSheets::kAssets[1]) throw std::runtime_error("missing");
                 return "";
               }),
               std::runtime_error);
  // The first read returns an empty text, the second throws, and the third must not be tried.
  EXPECT_EQ(reads, 2);
}

TEST(AccentSheets, TheRepositoryAssetsGiveAPaletteInLightAndDark) {
  auto sheets = AccentSheets::load(repoAsset);
  brimsel::installSettingsStyles(*sheets.sheet());
  auto light = Tokens::root(sheets.sheet(), {{"platform", "desktop"}, {"theme", "light"}});
  auto dark = Tokens::root(sheets.sheet(), {{"platform", "desktop"}, {"theme", "dark"}});
  auto pl = DialupColors::of(*light);
  // The child names only a hue, yet its palette must still come out dark: the theme carries over
  // from the parent set. The palette is a value, so it outlives the temporary child.
  auto pd = DialupColors::of(*dark->child({{"hue", "blue"}}));
  EXPECT_FALSE(pl.dark);
  EXPECT_TRUE(pd.dark);
  // Each field resolves to an opaque colour in both themes.
  for (const auto& f : DialupColors::kFields) {
    EXPECT_EQ((pl.*(f.member)).alpha, 1) << f.name;
    EXPECT_EQ((pd.*(f.member)).alpha, 1) << f.name;
  }
  // The shipped look is the soft one.
  EXPECT_FALSE(lookIs(*light, kChromeStyleToken, "bevel"));
  EXPECT_FALSE(pixelEmojiOn(*light));
}

// The sheet gives base inks and papers plus one bevel token, so colours without a token of their
// own must fall back: chrome and bevelLo to paper-2, bevelShadow to ink-4, the highlight pair to
// ink and paper. bevelHi is the contrast, a token that is present and used.
TEST(DialupColors, FallbacksWhenTheLookTokensAreAbsent) {
  auto sheet = std::make_shared<brimsel::TokenSheet>(brimsel::TokenSheet::parse(
      ":root { --app-ink: #000000; --app-ink-3: #333333; --app-ink-4: #444444; --app-paper: #ffffff; "
      "--app-paper-2: #eeeeee; --app-bevel-hi: #fafafa; }"));
  auto set = Tokens::root(sheet, {{"theme", "light"}});
  auto p = DialupColors::of(*set);
  const SrgbColor ink{0, 0, 0, 1}, paper{1, 1, 1, 1};
  const SrgbColor paper2{0xee / 255.0, 0xee / 255.0, 0xee / 255.0, 1};
  EXPECT_TRUE(near(p.chrome, paper2)) << "chrome";
  EXPECT_TRUE(near(p.onChrome, ink)) << "onChrome";
  EXPECT_TRUE(near(p.bevelHi, (SrgbColor{0xfa / 255.0, 0xfa / 255.0, 0xfa / 255.0, 1}))) << "bevelHi";
  EXPECT_TRUE(near(p.bevelLo, paper2)) << "bevelLo";
  EXPECT_TRUE(near(p.bevelShadow, (SrgbColor{0x44 / 255.0, 0x44 / 255.0, 0x44 / 255.0, 1}))) << "bevelShadow";
  EXPECT_TRUE(near(p.bevelDark, ink)) << "bevelDark";
  EXPECT_TRUE(near(p.ink3, (SrgbColor{0x33 / 255.0, 0x33 / 255.0, 0x33 / 255.0, 1}))) << "ink3";
  EXPECT_TRUE(near(p.tooltip, paper)) << "tooltip";
  EXPECT_TRUE(near(p.onTooltip, ink)) << "onTooltip";
  EXPECT_TRUE(near(p.highlight, ink)) << "highlight";
  EXPECT_TRUE(near(p.onHighlight, paper)) << "onHighlight";
}

TEST(Looks, SwitchesAreTrimmedAndCompareExactly) {
  struct Case {
    const char* css;
    bool bevel, emoji, icons;
  };
  // Blanks around a value do not count, but case, extra letters and quotes do: Bevel, pixels and
  // the quoted "bevel" all stay off. A missing token is off as well, as icons is in the second
  // row.
  const std::vector<Case> table = {
      {":root { --app-chrome-style: bevel; --app-emoji: pixel; --app-icons: pixel; }", true, true, true},
      {":root { --app-chrome-style:   bevel  ; --app-emoji:  pixel ; }", true, true, false},
      {":root { --app-chrome-style: Bevel; --app-emoji: pixels; --app-icons: line; }", false, false, false},
      {":root { --app-chrome-style: \"bevel\"; }", false, false, false},
      {":root { }", false, false, false},
  };
  for (const auto& c : table) {
    auto sheet = std::make_shared<brimsel::TokenSheet>(brimsel::TokenSheet::parse(c.css));
    auto set = Tokens::root(sheet, {});
    EXPECT_EQ(lookIs(*set, kChromeStyleToken, "bevel"), c.bevel) << c.css;
    EXPECT_EQ(brimsel::bevelLook(*set), c.bevel) << c.css;
    EXPECT_EQ(pixelEmojiOn(*set), c.emoji) << c.css;
    EXPECT_EQ(pixelIconsOn(*set), c.icons) << c.css;
  }
}

TEST(Looks, WordFor) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"Send", "Send"},          {"Send it now", "Send"},
      {"Sending", "Send"},                              // the four letters begin a longer word
      {"Sendoff party", "Send"},                        //
      {"Save changes", "Save"},  {"Cancel", "Cancel"},  // no blank: the whole label
      {"send later", "send"},    {"", ""},
      {" leading", ""},          {"Tab\tseparated", "Tab"},
      {"Sen d", "Sen"},
  };
  // The match on Send heeds case, so "send later" is cut at its blank instead. " leading" has its
  // blank at index 0 and gives an empty word, and a tab ends a word as a space does.
  for (const auto& [label, word] : table) EXPECT_EQ(wordFor(label), word) << label;
}

}  // namespace
}  // namespace orvane_relay
