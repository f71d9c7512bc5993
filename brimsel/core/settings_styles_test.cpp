/*
 * Checks the settings stylesheet, the hue and colour lookups, text folding, mark registration and
 * the flash fill against small in-memory sheets. appSheet builds an application sheet, the
 * stylesheet tests add the kit's rules to it, and Tokens::root and child then build the scopes
 * from which values are read. The rules have to be installed before the root is built. The
 * registry test needs no sheet, and the fill test uses one just for its final colour check.
 */
#include "brimsel/core/settings_styles.h"

#include <gtest/gtest.h>

#include <array>

namespace brimsel {
namespace {

void expectNear(const SrgbColor& a, const SrgbColor& b) {
  EXPECT_NEAR(a.r, b.r, 1e-6);
  EXPECT_NEAR(a.g, b.g, 1e-6);
  EXPECT_NEAR(a.b, b.b, 1e-6);
  EXPECT_NEAR(a.alpha, b.alpha, 1e-6);
}

SrgbColor hex(std::string_view h) { return evalColor(h).toColor(); }

// The .setk__card rule is there to be overridden by the kit's rule of equal specificity. The extra
// text is parsed second, so its rules win ties with the base ones.
std::shared_ptr<TokenSheet> appSheet(std::string_view extra = "") {
  auto sheet = std::make_shared<TokenSheet>(TokenSheet::parseAll(
      {":root { --app-ink: #202020; --app-paper-3: #e0e0e0; --brimsel-bg: #fafafa; --brimsel-text: #111111; }"
       ".setk__card { --brimsel-segment-track: #ff0000; }",
       extra}));
  return sheet;
}

TEST(SettingsStyles, InstalledOncePerSheet) {
  auto sheet = appSheet();
  const std::size_t before = sheet->rules.size();
  EXPECT_TRUE(installSettingsStyles(*sheet));
  const std::size_t after = sheet->rules.size();
  // Two .settingsScreen rules, two selectors of the shared block, 18 hues and the dark override:
  // 23 in all. A hue added to the stylesheet changes this count.
  EXPECT_EQ(after, before + 2 + 2 + 18 + 1);  // one rule per selector
  EXPECT_FALSE(installSettingsStyles(*sheet));
  EXPECT_EQ(sheet->rules.size(), after);

  // The name is remembered per sheet object, so a second sheet still takes the rules.
  auto other = appSheet();
  EXPECT_TRUE(installSettingsStyles(*other));
  EXPECT_EQ(other->rules.size(), after);
}

TEST(SettingsStyles, FollowEarlierRulesOfEqualSpecificity) {
  auto sheet = appSheet();
  installSettingsStyles(*sheet);
  auto root = Tokens::root(sheet, {{"platform", "desktop"}, {"theme", "light"}});
  auto card = root->child({}, {"setk__card"});
  EXPECT_EQ(card->raw("brimsel-segment-track"), "#e0e0e0");  // the app's earlier ".setk__card" rule loses
  auto screen = root->child({{"layout", "split"}}, {"settingsScreen"});
  EXPECT_EQ(screen->raw("sheet-ground"), "#fafafa");
  // At 16 px to the rem, 2.4 * 16 = 38.4 and 20 * 16 = 320.
  EXPECT_EQ(screen->len("settings-find-pill"), 38.4);
  EXPECT_EQ(screen->len("settings-side"), 320);
}

TEST(SettingsStyles, HuesLightAndDark) {
  const std::vector<std::array<const char*, 3>> hues = {
      {"blue", "#0a6fe0", "#4ea1ff"},     {"purple", "#9a45c9", "#c77dff"},   {"red", "#dd3a30", "#ff6b61"},
      {"graphite", "#5f6368", "#aeb2b8"}, {"coral", "#c8643f", "#f0906b"},    {"green", "#2a9d4b", "#4cd571"},
      {"yellow", "#b58400", "#ffd43b"},   {"grey", "#7c7c82", "#a1a1a8"},     {"brown", "#93724e", "#c7a57f"},
      {"mint", "#1f9e8f", "#5fe0cf"},     {"amber", "#c27c00", "#ffb84d"},    {"indigo", "#4f5bd5", "#8c95ff"},
      {"orange", "#d9600d", "#ff9a4d"},   {"cyan", "#0a86a8", "#4cc9f0"},     {"lime", "#5a8a00", "#a3d93f"},
      {"rose", "#d6336c", "#ff7aa8"},     {"magenta", "#b5279f", "#f07ae0"},  {"slate", "#4a5a70", "#8fa3bf"},
  };
  auto sheet = appSheet();
  installSettingsStyles(*sheet);
  auto light = Tokens::root(sheet, {{"theme", "light"}});
  auto dark = Tokens::root(sheet, {{"theme", "dark"}});
  for (const auto& [name, lightHex, darkHex] : hues) {
    SCOPED_TRACE(name);
    expectNear(settingsHue(*light->child({{"hue", name}})), hex(lightHex));
    expectNear(settingsHue(*dark->child({{"hue", name}})), hex(darkHex));
  }
  expectNear(settingsHue(*light), hex("#202020"));  // no hue: the ink
  // The dark rule matches any data-hue, but "nope" has no --hue-dark, so --hue gets no value and
  // the ink fallback applies.
  expectNear(settingsHue(*dark->child({{"hue", "nope"}})), hex("#202020"));
}

TEST(SettingsStyles, HueWashAndBevel) {
  auto plain = appSheet();
  installSettingsStyles(*plain);
  auto blue = Tokens::root(plain, {{"theme", "light"}})->child({{"hue", "blue"}});
  SrgbColor wash = settingsHueWash(*blue);
  // Mixing with transparent leaves the hue's channels alone and only scales alpha.
  expectNear(wash, SrgbColor{hex("#0a6fe0").r, hex("#0a6fe0").g, hex("#0a6fe0").b, 0.16});
  EXPECT_FALSE(bevelLook(*blue));

  for (const char* value : {"bevel", " bevel ", "\tbevel"}) {
    auto bevel = appSheet(std::string(":root { --app-chrome-style: ") + value + "; }");
    installSettingsStyles(*bevel);
    auto set = Tokens::root(bevel, {})->child({{"hue", "blue"}});
    EXPECT_TRUE(bevelLook(*set)) << value;
    EXPECT_EQ(settingsHueWash(*set), (SrgbColor{0, 0, 0, 0}));
  }
  // The comparison is case-sensitive and whole: neither another case nor a longer word counts.
  for (const char* value : {"Bevel", "bevels", "flat"}) {
    auto other = appSheet(std::string(":root { --app-chrome-style: ") + value + "; }");
    EXPECT_FALSE(bevelLook(*Tokens::root(other, {}))) << value;
  }
}

TEST(SettingsStyles, AppColorsFallBack) {
  auto none = Tokens::root(appSheet(), {});
  expectNear(AppColors::danger(*none), hex("#dd3a30"));
  expectNear(AppColors::sheetScrim(*none), SrgbColor{0, 0, 0, 0x66 / 255.0});
  auto set = Tokens::root(appSheet(":root { --app-danger: #ff0000; --app-sheet-scrim: rgb(0 0 0 / 50%); }"), {});
  expectNear(AppColors::danger(*set), hex("#ff0000"));
  expectNear(AppColors::sheetScrim(*set), SrgbColor{0, 0, 0, 0.5});
}

TEST(SettingsStyles, Fold) {
  EXPECT_EQ(fold("Don\u2019t \u201CStart\u201D \u2018Here\u2019"), "don't \"start\" 'here'");
  // Takes in both parities of Latin Extended-A, the jump of Ÿ back to Latin-1 and both Cyrillic
  // offsets; the Chinese characters and ß pass through unchanged.
  EXPECT_EQ(fold("ÉTÉ Ÿ ĀĹ ΣΩ ДЁ 中文 ß"), "été ÿ āĺ σω дё 中文 ß");
  // The literal is split because the hex escape would otherwise swallow the A and B as further
  // digits.
  EXPECT_EQ(fold("\xff" "AB"), "\xff" "ab");  // bytes that are not UTF-8 are kept
}

TEST(SettingsStyles, FindableMarksRegisterOnceUnderAScope) {
  // Declared outside the inner block so that both registries outlive the mark, whose destructor
  // calls back into one.
  SettingsFound pane, other;
  int lit = 0;
  int element = 0;
  {
    FindableMarkEntry mark(&element, [&] { ++lit; });
    mark.place(nullptr, "Relay");
    EXPECT_EQ(mark.registry(), nullptr);
    mark.place(&pane, std::nullopt);
    EXPECT_TRUE(pane.entries().empty());

    mark.place(&pane, "  Start \u201CAt\u201D login ");
    ASSERT_EQ(pane.entries().size(), 1u);
    EXPECT_EQ(pane.entries()[0].text, "start \"at\" login");
    // Already in this registry, so the call changes nothing, text included.
    mark.place(&pane, "Start at login");
    EXPECT_EQ(pane.entries().size(), 1u);

    mark.retext(&pane, "Port");
    ASSERT_EQ(pane.entries().size(), 1u);
    EXPECT_EQ(pane.entries()[0].text, "port");
    pane.entries()[0].lightUp();
    EXPECT_EQ(lit, 1);

    mark.place(&other, "Port");
    EXPECT_TRUE(pane.entries().empty());
    EXPECT_EQ(other.entries().size(), 1u);
  }
  EXPECT_TRUE(other.entries().empty());  // removed with the mark
}

TEST(SettingsStyles, FoundFill) {
  CssCurve easeOut = evalCurve("ease-out");
  EXPECT_EQ(foundFillPercent(0, false, easeOut), 18);
  EXPECT_EQ(foundFillPercent(0.35, false, easeOut), 18);
  EXPECT_NEAR(foundFillPercent(1, false, easeOut), 0, 1e-9);
  // 0.675 is the middle of the fade: (0.675 - 0.35) / 0.65 = 0.5.
  EXPECT_NEAR(foundFillPercent(0.675, false, easeOut), (1 - easeOut.at(0.5)) * 18, 1e-12);
  EXPECT_EQ(foundFillPercent(0.9, true, easeOut), 12);
  EXPECT_EQ(foundFillExpression(18), "color-mix(in srgb, var(--hue, var(--brimsel-text)) 18.000%, transparent)");
  EXPECT_EQ(foundFillExpression(5.66666), "color-mix(in srgb, var(--hue, var(--brimsel-text)) 5.667%, transparent)");
  auto set = Tokens::root(appSheet(), {});
  // No hue is set here, so the fill mixes --brimsel-text at 12%.
  SrgbColor fill = set->colorOf(foundFillExpression(12));
  EXPECT_NEAR(fill.alpha, 0.12, 1e-9);
}

}  // namespace
}  // namespace brimsel
