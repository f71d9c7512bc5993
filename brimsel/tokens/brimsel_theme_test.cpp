/*
 * Checks how a theme and the scopes nested in it build token sets from one small sheet, and how
 * they replace those sets when the size, the attributes or the desktop look changes. The fixture
 * forces a plain desktop look before each test, because that look belongs to the whole process and
 * would otherwise carry over from the test before. Listener counts the change events that get down
 * to a widget, and Swatch shows what a styled widget last read. Set pointers are compared as well
 * as values, since the same pointer means the same caches.
 */
#include "brimsel/tokens/brimsel_theme.h"

#include <gtest/gtest.h>

#include <QApplication>

#include "brimsel/tokens/desktop_look.h"
#include "brimsel/tokens/qt_test_app.h"

namespace brimsel {
namespace {

// Parsed once and shared, so the themes here hold the same sheet pointer and a new set must come
// from some other input.
std::shared_ptr<const TokenSheet> sheet() {
  static auto s = std::make_shared<const TokenSheet>(TokenSheet::parse(R"(
    :root { --bg: white; --gap: 4px; --w: 100vw; --top: env(safe-area-inset-top); }
    [data-theme='dark'] { --bg: black; }
    .setk__card { --gap: 8px; }
    [data-hue='blue'] { --hue: blue; }
    @media (prefers-reduced-motion: reduce) { :root { --motion: none; } }
  )"));
  return s;
}

// Counts the tokens-changed events a widget receives.
class Listener : public QWidget {
 public:
  using QWidget::QWidget;
  int changes = 0;

 protected:
  bool event(QEvent* e) override {
    if (e->type() == TokensChangedEvent::type()) ++changes;
    return QWidget::event(e);
  }
};

// Keeps the background its last look read.
class Swatch : public Styled<QWidget> {
 public:
  using Styled::Styled;
  std::optional<std::string> bg;

 protected:
  void applyLook() override {
    auto t = tokensAt(this);
    bg = t ? t->raw("bg") : std::nullopt;
  }
};

class ThemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::qtTestApp();
    // Forces light with full motion, so neither the portal nor the palette of the machine running
    // the tests has a say.
    DesktopSettings::instance().setLook({});
  }
};

TEST_F(ThemeTest, ResizeBuildsANewSetAndEqualRebuildsKeepIt) {
  BrimselTheme theme(sheet(), {{"platform", "desktop"}, {"theme", "light"}});
  theme.resize(640, 720);
  theme.show();  // a hidden widget gets its resize events only when shown
  auto first = theme.tokens();
  EXPECT_EQ(first->lenOf("var(--w)"), 640);
  EXPECT_EQ(first->raw("bg"), "white");
  EXPECT_EQ(first->resolve("env(safe-area-inset-top)"), "0px");
  theme.rebuild();
  EXPECT_EQ(theme.tokens(), first);  // same object, caches kept
  EXPECT_EQ(first->lensCached(), 1u);

  // The theme is already shown, so the resize event arrives within this call and 100vw is 800 on
  // the next read.
  theme.resize(800, 720);
  auto second = theme.tokens();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->lenOf("var(--w)"), 800);
  EXPECT_EQ(second->cssContext().viewportHeight, 720);
}

TEST_F(ThemeTest, ThemeAttributeOrDesktopBrightness) {
  BrimselTheme given(sheet(), {{"platform", "desktop"}, {"theme", "dark"}});
  EXPECT_EQ(given.tokens()->raw("bg"), "black");

  BrimselTheme follows(sheet(), {{"platform", "desktop"}});
  EXPECT_EQ(follows.tokens()->attrs().at("theme"), "light");
  // Holding the old set keeps its address from being reused, so a different pointer afterwards
  // really means a new set.
  auto before = follows.tokens();
  // No event loop runs before the checks, so the theme must have rebuilt by the time this call
  // returns.
  DesktopSettings::instance().setLook({.dark = true, .reducedMotion = true});
  EXPECT_NE(follows.tokens(), before);
  EXPECT_EQ(follows.tokens()->attrs().at("theme"), "dark");
  EXPECT_EQ(follows.tokens()->raw("bg"), "black");
  EXPECT_TRUE(follows.tokens()->reducedMotion());
  EXPECT_EQ(follows.tokens()->raw("motion"), "none");
  // The given attribute wins over the desktop.
  EXPECT_EQ(given.tokens()->raw("bg"), "black");
  BrimselTheme light(sheet(), {{"theme", "light"}});
  EXPECT_EQ(light.tokens()->raw("bg"), "white");
}

TEST_F(ThemeTest, ScopesBuildChildSetsAndFollowTheirParent) {
  BrimselTheme theme(sheet(), {{"theme", "light"}});
  auto* scope = new BrimselScope({"setk__card"}, {});
  auto* inner = new BrimselScope({}, {{"hue", "blue"}});
  auto* leaf = new Listener;
  // The tree is joined from the leaf upwards, and the theme on the stack ends up owning it through
  // Qt's parent links.
  inner->setChild(leaf);
  scope->setChild(inner);
  theme.setChild(scope);
  theme.show();

  EXPECT_EQ(BrimselTheme::of(leaf), inner->tokens());
  // The leaf sees both scopes at once: the gap comes down from the outer scope's class and the hue
  // from the inner scope's attribute.
  EXPECT_EQ(BrimselTheme::of(leaf)->raw("gap"), "8px");
  EXPECT_EQ(BrimselTheme::of(leaf)->raw("hue"), "blue");
  EXPECT_EQ(BrimselTheme::of(scope)->raw("gap"), "8px");
  EXPECT_EQ(theme.tokens()->raw("gap"), "4px");
  EXPECT_EQ(inner->tokens()->parent(), scope->tokens().get());

  auto kept = inner->tokens();
  EXPECT_EQ(inner->tokens(), kept);  // nothing changed: same set

  const int before = leaf->changes;
  theme.resize(300, 200);
  // Only growth is checked for a resize, while the setAttrs() call further down must tell the leaf
  // exactly once.
  EXPECT_GT(leaf->changes, before);
  EXPECT_NE(inner->tokens(), kept);
  EXPECT_EQ(inner->tokens()->parent(), scope->tokens().get());
  EXPECT_EQ(scope->tokens()->parent(), theme.tokens().get());
  EXPECT_EQ(BrimselTheme::of(leaf)->lenOf("var(--w)"), 300);

  const int beforeAttrs = leaf->changes;
  // No rule of the sheet matches red, so the new set has no --hue at all instead of keeping blue.
  inner->setAttrs({{"hue", "red"}});
  EXPECT_EQ(leaf->changes, beforeAttrs + 1);
  EXPECT_EQ(BrimselTheme::of(leaf)->raw("hue"), std::nullopt);
}

TEST_F(ThemeTest, AStyledWidgetPlacedWithItsContainerTakesTheSetWhenShownAndFollowsIt) {
  BrimselTheme theme(sheet(), {{"theme", "light"}});
  auto* page = new QWidget;
  theme.setChild(page);
  theme.show();
  // Made and polished away from any theme; only its container hears of the
  // new parent.
  auto* box = new QWidget;
  auto* swatch = new Swatch(box);
  swatch->ensurePolished();
  EXPECT_EQ(swatch->bg, std::nullopt);
  // setParent() hides the box and sends the parent change to it alone, so the swatch still holds
  // its empty look until show() sends it a Show event and it finds a set it has not read.
  box->setParent(page);
  box->show();
  EXPECT_EQ(swatch->bg, "white");
  theme.setRootAttrs({{"theme", "dark"}});
  EXPECT_EQ(swatch->bg, "black");
}

TEST_F(ThemeTest, NoThemeAbove) {
  QWidget lone;
  EXPECT_EQ(BrimselTheme::maybeOf(&lone), nullptr);
  EXPECT_THROW(BrimselTheme::of(&lone), std::logic_error);
  // A scope only derives from a set above it, so its own class gives it nothing here.
  BrimselScope orphan({"setk__card"});
  EXPECT_EQ(orphan.tokens(), nullptr);
}

TEST_F(ThemeTest, PixelRatioReachesTheContext) {
  BrimselTheme theme(sheet(), {{"theme", "light"}});
  // Compared with the widget's own ratio and not with 1, so the test holds under any scale factor.
  EXPECT_EQ(theme.tokens()->cssContext().devicePixelRatio, theme.devicePixelRatioF());
  EXPECT_EQ(theme.tokens()->cssContext().linePixelRatio, theme.devicePixelRatioF());
}

}  // namespace
}  // namespace brimsel
