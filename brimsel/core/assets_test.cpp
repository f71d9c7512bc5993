// The stylesheet assets the application loads: every token the code reads
// evaluates in both themes, with reduced motion on and off, and body text
// keeps a readable contrast against its ground.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "brimsel/core/settings_styles.h"
#include "brimsel/core/tokens.h"
#include "tests/util/build_paths_test_util.h"

namespace brimsel {
namespace {

// A file that can't be opened comes back as an empty string rather than an error, so callers have
// to check for emptiness themselves.
std::string asset(const std::string& name) {
  std::ifstream in(talvo_test::sourceDir() + "/assets/styles/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds the sheet while it is still mutable: the three assets are parsed together in this order,
// then the settings rules are installed, and only then is it handed out as const. The emptiness
// checks use EXPECT because gtest's ASSERT macros can't be used in a function that returns a
// value.
std::shared_ptr<const TokenSheet> appSheet() {
  const std::string tokens = asset("tokens.css"), ink = asset("ink.css"), app = asset("app.css");
  EXPECT_FALSE(tokens.empty());
  EXPECT_FALSE(ink.empty());
  EXPECT_FALSE(app.empty());
  auto sheet = std::make_shared<TokenSheet>(TokenSheet::parseAll({tokens, ink, app}));
  installSettingsStyles(*sheet);
  return sheet;
}

// Picks which evaluator and which check a token gets in the test below. length also serves plain
// numbers such as font weights, since both are read through len(). families and look are free
// text, so they are only checked for being non-empty.
enum class Kind { length, tracking, color, shadow, duration, curve, families, look };

// Names are listed without the leading "--" that var() uses. A token added here must be defined in
// the root scope of both themes, because the test looks it up there.
std::vector<std::pair<std::string, Kind>> assetTokens() {
  std::vector<std::pair<std::string, Kind>> out;
  auto add = [&](const std::string& name, Kind kind) { out.emplace_back(name, kind); };
  for (const char* n : {"1", "2", "3", "4", "5", "6", "8", "10", "16"}) add(std::string("brimsel-space-") + n, Kind::length);
  for (const char* n : {"sm", "md", "lg", "xl", "full"}) add(std::string("brimsel-radius-") + n, Kind::length);
  for (const char* n : {"brimsel-radius-scale", "brimsel-hairline", "brimsel-control-height-sm",
                        "brimsel-control-height-md", "brimsel-control-height-lg", "brimsel-control-radius",
                        "brimsel-blur-sm", "brimsel-glass-saturate"}) {
    add(n, Kind::length);
  }
  add("brimsel-font-sans", Kind::families);
  add("brimsel-font-mono", Kind::families);
  for (const char* n : {"regular", "medium", "semibold", "bold"}) add(std::string("brimsel-font-weight-") + n, Kind::length);
  for (const char* n : {"xs", "sm", "md", "xl", "2xl"}) add(std::string("brimsel-font-size-") + n, Kind::length);
  for (const char* n : {"xs", "sm", "md"}) {
    add(std::string("brimsel-leading-") + n, Kind::length);
    // Kept apart from the lengths because letter spacing may be negative, while the length check
    // demands zero or more.
    add(std::string("brimsel-tracking-") + n, Kind::tracking);
  }
  add("brimsel-text-shadow", Kind::shadow);
  for (const char* n : {"brimsel-bg", "brimsel-text", "brimsel-text-subtle", "brimsel-text-muted", "brimsel-hover",
                        "brimsel-gray-9", "brimsel-accent-contrast"}) {
    add(n, Kind::color);
  }
  // Four tones times five parts give twenty colours, from brimsel-accent-text to
  // brimsel-danger-solid.
  for (const char* tone : {"accent", "success", "warning", "danger"}) {
    for (const char* part : {"-text", "-border", "-soft", "-contrast", "-solid"}) {
      add(std::string("brimsel-") + tone + part, Kind::color);
    }
  }
  for (const char* n : {"brimsel-border", "brimsel-border-strong", "brimsel-border-subtle", "brimsel-focus-ring",
                        "brimsel-selection", "brimsel-surface", "brimsel-surface-sunken", "brimsel-surface-raised",
                        "brimsel-active", "brimsel-segment-track", "brimsel-segment-thumb", "brimsel-glass-border",
                        "brimsel-glass-highlight"}) {
    add(n, Kind::color);
  }
  add("brimsel-shadow-2", Kind::shadow);
  add("brimsel-shadow-3", Kind::shadow);
  add("brimsel-duration-fast", Kind::duration);
  add("brimsel-ease-out", Kind::curve);
  for (const char* n : {"app-ink", "app-ink-2", "app-ink-3", "app-ink-4", "app-paper", "app-paper-2", "app-paper-3",
                        "app-accent", "app-on-accent", "app-online", "app-warn", "app-rule", "app-danger",
                        "app-sheet-scrim"}) {
    add(n, Kind::color);
  }
  // These hold words or other text that no numeric or colour evaluator reads, so they go in as
  // look.
  for (const char* n : {"app-icons", "app-chrome-style", "app-chrome-sprites", "app-emoji", "app-bubble-rim"}) {
    add(n, Kind::look);
  }
  add("app-tracking-caps", Kind::tracking);
  add("app-tracking-title", Kind::tracking);
  add("app-line", Kind::length);
  for (const char* n : {"app-bevel-dark", "app-bevel-hi", "app-bevel-lo", "app-bevel-shadow", "app-chrome",
                        "app-desktop", "app-highlight", "app-line-mine", "app-line-theirs", "app-name-mine",
                        "app-name-theirs", "app-on-chrome", "app-on-highlight", "app-on-tooltip", "app-titlebar",
                        "app-titlebar-close", "app-titlebar-end", "app-titlebar-inactive", "app-titlebar-inactive-ink",
                        "app-titlebar-ink", "app-tooltip"}) {
    add(n, Kind::color);
  }
  return out;
}

// The first family of a font token, without quotes.
std::string firstFamily(const Tokens& t, const std::string& name) {
  // The token must exist, since the optional is dereferenced unchecked. The big test below asserts
  // that before it calls this.
  std::string first = splitTop(*t.raw(name), ',').at(0);
  // Each end is stripped on its own, and emptiness is tested again afterwards because a text of
  // one lone quote is empty after the first step.
  if (!first.empty() && (first.front() == '\'' || first.front() == '"')) first.erase(0, 1);
  if (!first.empty() && (first.back() == '\'' || first.back() == '"')) first.pop_back();
  return first;
}

// Makes a root scope for one theme with a fixed desktop viewport and no safe-area insets. The
// pixel ratio of 2 matters: the hairline test expects 0.5, which is one device pixel only at that
// ratio.
std::shared_ptr<const Tokens> rootOf(const std::shared_ptr<const TokenSheet>& sheet, const char* theme, bool reduced) {
  CssContext ctx;
  ctx.viewportWidth = 640;
  ctx.viewportHeight = 720;
  ctx.devicePixelRatio = ctx.linePixelRatio = 2;
  return Tokens::root(sheet, {{"platform", "desktop"}, {"theme", theme}}, ctx, safeAreaEnv(0, 0, 0, 0), reduced);
}

// Runs each listed token through four roots, two themes times motion on and off, all built from
// one parsed sheet. The nested traces put theme, motion and token name into any failure message.
TEST(Assets, EveryTokenEvaluatesInBothThemesWithAndWithoutReducedMotion) {
  auto sheet = appSheet();
  for (const char* theme : {"light", "dark"}) {
    for (bool reduced : {false, true}) {
      SCOPED_TRACE(std::string(theme) + (reduced ? " reduced" : ""));
      auto root = rootOf(sheet, theme, reduced);
      for (const auto& [name, kind] : assetTokens()) {
        SCOPED_TRACE(name);
        // A missing token ends the whole test here, which protects the later dereferences of
        // raw().
        ASSERT_TRUE(root->raw(name).has_value());
        // An evaluator reports a bad value by throwing. Catching it per token turns it into one
        // failure and lets the rest of the list run.
        try {
          switch (kind) {
            case Kind::length:
              EXPECT_TRUE(std::isfinite(root->len(name)));
              EXPECT_GE(root->len(name), 0);
              break;
            case Kind::tracking:
              EXPECT_TRUE(std::isfinite(root->len(name, 20)));
              break;
            case Kind::color: {
              SrgbColor c = root->color(name);
              // A colour that evaluates but is fully transparent, such as the keyword transparent,
              // fails here.
              EXPECT_GT(c.alpha, 0);
              break;
            }
            case Kind::shadow:
              // There is no expectation on the result: the value passes if both readings, the CSS
              // layers and the converted shadow, finish without throwing.
              root->cssShadows(name);
              root->shadow(name);
              break;
            case Kind::duration:
              // Checks both directions at once: with reduced motion the duration must be exactly
              // zero, and without it anything but zero.
              EXPECT_EQ(root->duration(name) == std::chrono::microseconds(0), reduced);
              break;
            case Kind::curve:
              root->curve(name);
              break;
            case Kind::families:
            case Kind::look:
              EXPECT_FALSE(root->raw(name)->empty());
              break;
          }
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      }
      EXPECT_EQ(firstFamily(*root, "brimsel-font-sans"), "Inter Variable");
      EXPECT_EQ(firstFamily(*root, "brimsel-font-mono"), "JetBrains Mono Variable");
      EXPECT_FALSE(bevelLook(*root));

      // "hue" and "hue-dark" come from the settings stylesheet, under a hue scope.
      auto hue = root->child({{"hue", "green"}});
      EXPECT_NO_THROW(hue->color("hue"));
      EXPECT_NO_THROW(hue->color("hue-dark"));
      EXPECT_NO_THROW(settingsHueWash(*hue));
      // A child scope with the class setk__card must see the segment track recoloured to the third
      // paper colour, compared with the value from the root.
      auto card = root->child({}, {"setk__card"});
      EXPECT_EQ(card->color("brimsel-segment-track"), root->color("app-paper-3"));
      // Raised surfaces: the kit's inset highlight plus shadow-2.
      EXPECT_EQ(evalShadows(root->resolve("inset 0 var(--brimsel-hairline) 0 var(--brimsel-glass-highlight), "
                                          "var(--brimsel-shadow-2)"),
                            root->cssContext())
                    .size(),
                3u);
    }
  }
}

TEST(Assets, HairlinesAreWholeDevicePixels) {
  auto root = rootOf(appSheet(), "light", false);
  EXPECT_EQ(root->len("brimsel-hairline"), 0.5);  // one device pixel at ratio 2
  // This line is two device pixels at ratio 2. Exact comparison works because 0.5 and 1 have exact
  // binary forms.
  EXPECT_EQ(root->len("app-line"), 1);
}

double luminance(const SrgbColor& c) {
  // Undoes the sRGB transfer curve, which is linear near black and a power curve above. Channels
  // are expected in 0 to 1, not 0 to 255.
  auto lin = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  // The weights add up to 1, so white gives 1 and black gives 0.
  return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
}

// Contrast ratio as WCAG 2 defines it, of an opaque foreground on its ground.
double contrast(const SrgbColor& fg, const SrgbColor& bg) {
  // Alpha is not looked at. The added 0.05 keeps the divisor above zero: white on black is 1.05 /
  // 0.05 = 21.
  double a = luminance(fg) + 0.05, b = luminance(bg) + 0.05;
  // The lighter colour goes on top whichever argument it is, so the ratio is at least 1.
  return a > b ? a / b : b / a;
}

// Checks text and ground pairs in both themes. Reduced motion is left off, as this test looks only
// at colours.
TEST(Assets, TextContrast) {
  auto sheet = appSheet();
  struct Pair {
    const char* text;
    const char* ground;
    double least;
  };
  // 4.5 is the WCAG AA minimum for normal-size text. Each row carries its own limit, so one pair
  // can be given another without touching the loop.
  const std::vector<Pair> pairs = {
      {"brimsel-text", "brimsel-bg", 4.5},
      {"brimsel-text", "brimsel-surface", 4.5},
      {"brimsel-text", "brimsel-surface-raised", 4.5},
      {"brimsel-text", "brimsel-surface-sunken", 4.5},
      {"brimsel-text-subtle", "brimsel-bg", 4.5},
      {"brimsel-text-muted", "brimsel-surface", 4.5},
      {"brimsel-accent-contrast", "brimsel-accent-solid", 4.5},
      {"brimsel-accent-text", "brimsel-bg", 4.5},
      {"brimsel-danger-text", "brimsel-bg", 4.5},
      {"brimsel-success-text", "brimsel-bg", 4.5},
      {"brimsel-warning-text", "brimsel-bg", 4.5},
      {"brimsel-warning-contrast", "brimsel-warning-solid", 4.5},
      {"brimsel-success-contrast", "brimsel-success-solid", 4.5},
      {"brimsel-danger-contrast", "brimsel-danger-solid", 4.5},
      {"app-ink", "app-paper", 4.5},
      {"app-ink", "app-paper-2", 4.5},
      {"app-ink", "app-paper-3", 4.5},
      {"app-ink-2", "app-paper", 4.5},
      {"app-ink-2", "app-paper-2", 4.5},
      {"app-ink-3", "app-paper-2", 4.5},
      {"app-on-accent", "app-accent", 4.5},
  };
  for (const char* theme : {"light", "dark"}) {
    auto root = rootOf(sheet, theme, false);
    for (const auto& p : pairs) {
      const double ratio = contrast(root->color(p.text), root->color(p.ground));
      EXPECT_GE(ratio, p.least) << theme << ": " << p.text << " on " << p.ground;
      // Printed for passing pairs too, so the log shows how much room each one has before it drops
      // under its limit.
      std::printf("%-6s %-26s on %-24s %5.2f\n", theme, p.text, p.ground, ratio);
    }
  }
}

}  // namespace
}  // namespace brimsel
