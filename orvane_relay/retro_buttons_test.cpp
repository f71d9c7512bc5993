// The icon button and the bevel look's buttons as widgets, offscreen: their
// frames, shifts, opacities and rings by pixel, presses and keys, and what
// they tell assistive technologies.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QTest>
#include <chrono>
#include <cmath>

#include "brimsel/components/focus_ring.h"
#include "brimsel/components/switch.h"
#include "brimsel/motion/motion_clock.h"
#include "brimsel/motion/motion_value.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/fonts.h"
#include "brimsel/tokens/text_style.h"
#include "orvane_relay/artefacts_test_util.h"
#include "orvane_relay/bevel_widget.h"
#include "orvane_relay/ink_button.h"
#include "orvane_relay/limit_boxes.h"
#include "orvane_relay/looks_test_util.h"
#include "orvane_relay/pixel_emoji_widget.h"
#include "orvane_relay/relay_looks.h"
#include "orvane_relay/retro_buttons.h"

namespace orvane_relay {
namespace retro_test {

using brimsel::toQColor;
using std::chrono::milliseconds;

// A widget under the application's look (bevel or not), on the test's clock.
struct Place {
  brimsel::TestClock clock;
  brimsel::BrimselTheme theme;
  Place(QWidget* child, bool bevel = false, bool dark = false, QSize size = {200, 96})
      : theme(bevel ? looks_test::bevelSheet() : loadRelayLooks(),
              {{"platform", "desktop"}, {"theme", dark ? "dark" : "light"}}) {
    auto* holder = new QWidget;
    auto* l = new QHBoxLayout(holder);
    l->addWidget(child, 0, Qt::AlignCenter);
    theme.setChild(holder);
    theme.resize(size);
    theme.show();
    settle();
  }
  void settle() {
    for (int i = 0; i < 4; ++i) QApplication::processEvents();
  }
  std::shared_ptr<const brimsel::Tokens> tokens() const { return brimsel::BrimselTheme::of(&theme); }
  DialupColors palette() const { return DialupColors::of(*tokens()); }
  QColor color(const char* name) const { return toQColor(tokens()->color(name)); }
};

// The widget drawn over a plain ground.
QImage shot(QWidget* w, QColor ground) {
  QImage image(w->size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(ground);
  w->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

bool near(QColor a, QColor b, int tol = 10) {
  return std::abs(a.red() - b.red()) <= tol && std::abs(a.green() - b.green()) <= tol &&
         std::abs(a.blue() - b.blue()) <= tol;
}

QColor toneColor(const DialupColors& p, BevelTone tone) { return bevelToneColor(p, tone, toQColor(p.chrome)); }

// The centre of the pixels that differ from `ground` inside `area`.
QPointF inkCentre(const QImage& image, const QRect& area, QColor ground) {
  double sum = 0, sx = 0, sy = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      const double w = std::abs(c.red() - ground.red()) + std::abs(c.green() - ground.green()) +
                       std::abs(c.blue() - ground.blue());
      sum += w, sx += w * x, sy += w * y;
    }
  }
  return sum > 0 ? QPointF(sx / sum, sy / sum) : QPointF(-1, -1);
}

int distance(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

// `faded` is `full` drawn at `opacity` over the same ground: what it draws
// stands that much less from the ground (summed over the picture, as the
// icon's tone and main layers fade one by one).
void expectFaded(const QImage& full, const QImage& faded, QColor ground, double opacity) {
  double sumFull = 0, sumFaded = 0;
  int most = 0;
  for (int y = 0; y < full.height(); ++y) {
    for (int x = 0; x < full.width(); ++x) {
      const int d = distance(full.pixelColor(x, y), ground);
      sumFull += d;
      sumFaded += distance(faded.pixelColor(x, y), ground);
      most = std::max(most, d);
    }
  }
  ASSERT_GT(most, 60);
  EXPECT_NEAR(sumFaded / sumFull, opacity, 0.03);
}

void showFocusByKeyboard(QWidget* w) {
  brimsel::FocusHighlight::instance().setKeyboard(true);
  w->setFocus(Qt::TabFocusReason);
  QApplication::processEvents();
}

class RetroButtonsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { brimsel::loadBrimselFonts(); }
  void TearDown() override { brimsel::FocusHighlight::instance().setKeyboard(false); }
};

// Raised at rest; pressed (and shifted) while down or selected; a disabled
// label is etched in the light palette and takes no press.
TEST_F(RetroButtonsTest, RetroButtonFramesByState) {
  struct Case {
    const char* name;
    bool enabled, press, selected, dark;
    BevelStyle style;
    bool etched;
  };
  const Case cases[] = {
      {"idle", true, false, false, false, BevelStyle::raised, false},
      {"pressed", true, true, false, false, BevelStyle::pressed, false},
      {"selected", true, false, true, false, BevelStyle::pressed, false},
      {"disabled", false, false, false, false, BevelStyle::raised, true},
      {"disabled, pressed", false, true, false, false, BevelStyle::raised, true},
      {"disabled, dark", false, false, false, true, BevelStyle::raised, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int taps = 0;
    RetroButtonConfig config{.label = "Save", .height = 40, .minWidth = 72, .padding = QMarginsF(12, 0, 12, 0),
                             .selected = c.selected};
    if (c.enabled) config.onTap = [&] { ++taps; };
    auto* b = new RetroButton(config);
    Place place(b, true, c.dark);
    const DialupColors pal = place.palette();
    const QRect box = b->frameBox().toRect();
    EXPECT_EQ(box.height(), 40);
    EXPECT_GE(box.width(), 72);
    EXPECT_GE(b->height(), 48);  // the touch area
    if (c.press) QTest::mousePress(b, Qt::LeftButton, {}, b->rect().center());
    EXPECT_EQ(b->look().style, c.style);
    const QImage image = shot(b, toQColor(pal.chrome));
    const auto rings = bevelRings(c.style, 2);
    EXPECT_TRUE(near(image.pixelColor(box.topLeft()), toneColor(pal, rings[0].first)));
    EXPECT_TRUE(near(image.pixelColor(box.left() + 1, box.top() + 1), toneColor(pal, rings[1].first)));
    EXPECT_TRUE(near(image.pixelColor(box.bottomRight()), toneColor(pal, rings[0].second)));
    if (!c.dark) {
      // The etch is the only bevelHi inside the rings.
      int hi = 0;
      const QRect content = box.adjusted(3, 3, -3, -3);
      for (int y = content.top(); y <= content.bottom(); ++y) {
        for (int x = content.left(); x <= content.right(); ++x) hi += near(image.pixelColor(x, y), toQColor(pal.bevelHi), 6);
      }
      EXPECT_EQ(hi > 4, c.etched) << hi;
    }
    if (c.press) QTest::mouseRelease(b, Qt::LeftButton, {}, b->rect().center());
    EXPECT_EQ(taps, c.enabled && c.press ? 1 : 0);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(b);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(QAccessible::Name), QString("Save"));
    EXPECT_EQ(bool(a->state().checked), c.selected);
    EXPECT_EQ(bool(a->state().disabled), !c.enabled);
  }
}

// WCAG's contrast ratio of two opaque colours.
double contrast(QColor a, QColor b) {
  auto lum = [](QColor c) {
    auto ch = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
  };
  const double x = lum(a), y = lum(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The ink buttons (Next, Back, Edit) show the kit's ring outside their box
// while focus is visible, at 3:1 or better against the page and the card,
// in light and dark; it is drawn, not only set.
TEST_F(RetroButtonsTest, InkButtonsShowAFullFocusRing) {
  for (const bool dark : {false, true}) {
    for (const bool primary : {true, false}) {
      SCOPED_TRACE(std::string(dark ? "dark " : "light ") + (primary ? "primary" : "secondary"));
      auto* b = new InkButton("Next", nullptr, primary);
      b->setEnabledTap([] {});
      Place place(b, false, dark, {240, 120});
      showFocusByKeyboard(b);
      place.settle();
      brimsel::BrimselFocusRing* ring = b->focusRing();
      ASSERT_TRUE(ring->visible());
      EXPECT_EQ(ring->width(), 2);
      // Outside the box all round: offset 2, then the ring's own width.
      const QRectF around = ring->geometry().rect;
      EXPECT_LT(around.left(), 0);
      EXPECT_LT(around.top(), 0);
      EXPECT_GT(around.right(), b->width());
      EXPECT_GT(around.bottom(), b->height());
      const QColor c = ring->resolvedColor();
      for (const char* ground : {"app-paper", "app-paper-2"}) {
        EXPECT_GE(contrast(c, place.color(ground)), 3.0) << ground;
      }
      // Drawn on every side, mid-edge, not only at the corners.
      const QImage window = place.theme.grab().toImage();
      QDir().mkpath(artefacts("buttons"));
      window.save(artefacts("buttons") +
                  QStringLiteral("/ink-focus-%1-%2.png").arg(primary ? "primary" : "secondary", dark ? "dark" : "light"));
      const QPoint o = b->mapTo(&place.theme, QPoint(0, 0));
      const QPoint sides[] = {{o.x() + b->width() / 2, o.y() - 3},
                              {o.x() + b->width() / 2, o.y() + b->height() + 2},
                              {o.x() - 3, o.y() + b->height() / 2},
                              {o.x() + b->width() + 2, o.y() + b->height() / 2}};
      for (const QPoint& at : sides) {
        const double dpr = window.devicePixelRatio();
        EXPECT_LT(distance(window.pixelColor(int(at.x() * dpr), int(at.y() * dpr)), c), 60)
            << at.x() << "," << at.y();
      }
      b->clearFocus();
      place.settle();
      EXPECT_FALSE(ring->visible());
    }
  }
}

// Down, the label moves by one pixel right and down; the focus ring is
// square, one pixel out, in the chrome's ink; Space presses it.
TEST_F(RetroButtonsTest, RetroButtonShiftsItsContentAndTakesKeys) {
  int taps = 0;
  auto* b = new RetroButton({.onTap = [&] { ++taps; }, .label = "Add",
                             .icon = orvane_icons::PhosphorIcons::byName("plus"), .height = 40, .minWidth = 40,
                             .padding = QMarginsF(8, 0, 8, 0)});
  Place place(b, true);
  const DialupColors pal = place.palette();
  const QRect content = b->frameBox().toRect().adjusted(3, 3, -3, -3);
  const QImage upShot = shot(b, toQColor(pal.chrome));
  const QPointF up = inkCentre(upShot, content, toQColor(pal.chrome));
  QTest::mousePress(b, Qt::LeftButton, {}, b->rect().center());
  const QImage downShot = shot(b, toQColor(pal.chrome));
  const QPointF down = inkCentre(downShot, content, toQColor(pal.chrome));
  QTest::mouseRelease(b, Qt::LeftButton, {}, b->rect().center());
  EXPECT_NEAR(down.x() - up.x(), 1, 0.25);
  EXPECT_NEAR(down.y() - up.y(), 1, 0.25);
  EXPECT_EQ(taps, 1);

  showFocusByKeyboard(b);
  brimsel::BrimselFocusRing* ring = b->focusRing();
  EXPECT_TRUE(ring->visible());
  EXPECT_EQ(ring->width(), 1);
  EXPECT_EQ(ring->geometry().rect, b->frameBox().adjusted(-1.5, -1.5, 1.5, 1.5));
  EXPECT_EQ(ring->resolvedColor(), toQColor(pal.onChrome));
  QTest::keyClick(b, Qt::Key_Space);
  EXPECT_EQ(taps, 2);
}

// With the pixel emoji look on, a label holding emoji shows them as pixel
// emoji inside the frame, shifted with the rest while down; plain labels and
// the look switched off keep the painted label.
TEST_F(RetroButtonsTest, RetroButtonLabelsThroughPixelEmoji) {
  for (bool pixel : {false, true}) {
    SCOPED_TRACE(pixel ? "pixel emoji" : "system emoji");
    auto sheet = std::make_shared<brimsel::TokenSheet>(*looks_test::bevelSheet());
    if (pixel) sheet->appendOnce("pixel emoji", ":root { --app-emoji: pixel; }");
    auto* emoji = new RetroButton({.onTap = [] {}, .label = QString::fromUtf8("Wave \xF0\x9F\x91\x8B"), .height = 40,
                                   .minWidth = 72, .padding = QMarginsF(12, 0, 12, 0)});
    auto* plain = new RetroButton({.onTap = [] {}, .label = "Wave", .height = 40, .minWidth = 72});
    auto* both = new QWidget;
    auto* l = new QHBoxLayout(both);
    l->addWidget(emoji);
    l->addWidget(plain);
    Place place(both);
    place.theme.setSheet(sheet);
    place.settle();
    EXPECT_EQ(plain->emojiLabel(), nullptr);
    if (!pixel) {
      EXPECT_EQ(emoji->emojiLabel(), nullptr);
      continue;
    }
    QWidget* label = emoji->emojiLabel();
    ASSERT_NE(label, nullptr);
    int pictures = 0;
    for (QWidget* w : label->findChildren<QWidget*>()) pictures += dynamic_cast<PixelEmoji*>(w) != nullptr;
    EXPECT_EQ(pictures, 1);
    const QRect at = label->geometry();
    EXPECT_TRUE(emoji->frameBox().contains(QRectF(at)));
    QTest::mousePress(emoji, Qt::LeftButton, {}, emoji->rect().center());
    EXPECT_EQ(label->geometry(), at.translated(1, 1));
    QTest::mouseRelease(emoji, Qt::LeftButton, {}, emoji->rect().center());
  }
}

// The send button: a default button (a dark outer frame, a gap, then the
// raised frame), its word shown and its whole label announced.
TEST_F(RetroButtonsTest, SendButtonIsTheDefaultButton) {
  int taps = 0;
  auto* b = new DialupSendButton([&] { ++taps; }, QString::fromStdString(wordFor("Send to the circle")),
                                 "Send to the circle");
  Place place(b, true);
  const DialupColors pal = place.palette();
  const QColor ground(255, 0, 255);
  const QImage image = shot(b, ground);
  const QRect box = b->frameBox().toRect();
  EXPECT_GE(box.width(), 72);
  EXPECT_EQ(box.height(), 40);
  EXPECT_EQ(b->config().label, QString("Send"));
  EXPECT_TRUE(b->config().bold);
  EXPECT_TRUE(near(image.pixelColor(box.topLeft()), toQColor(pal.bevelDark)));
  EXPECT_TRUE(near(image.pixelColor(box.bottomRight()), toQColor(pal.bevelDark)));
  EXPECT_TRUE(near(image.pixelColor(box.left() + 1, box.top() + 1), ground));
  EXPECT_TRUE(near(image.pixelColor(box.left() + 2, box.top() + 2), toQColor(pal.bevelHi)));
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(b);
  EXPECT_EQ(a->text(QAccessible::Name), QString("Send to the circle"));
  EXPECT_EQ(a->role(), QAccessible::Button);
  QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
  EXPECT_EQ(taps, 1);
}

// The dial-up tool: no frame at rest, a pressed frame and a shifted icon
// while down, the icon at 40 % opacity when disabled.
TEST_F(RetroButtonsTest, DialupToolPressedFrameAndDisabledOpacity) {
  int taps = 0;
  auto* on = new DialupTool({.icon = orvane_icons::PhosphorIcons::byName("minus"), .label = "A day earlier",
                             .onTap = [&] { ++taps; }, .iconSize = 20});
  auto* off = new DialupTool({.icon = orvane_icons::PhosphorIcons::byName("minus"), .label = "A day later",
                              .iconSize = 20});
  auto* both = new QWidget;
  auto* l = new QHBoxLayout(both);
  l->addWidget(on);
  l->addWidget(off);
  Place place(both, true);
  const DialupColors pal = place.palette();
  const QColor ground = toQColor(pal.chrome), ink = place.color("app-ink");
  EXPECT_EQ(on->size(), QSize(44, 44));
  const QImage rest = shot(on, ground);
  EXPECT_TRUE(near(rest.pixelColor(0, 0), ground));
  QTest::mousePress(on, Qt::LeftButton, {}, QPoint(22, 22));
  const QImage down = shot(on, ground);
  const auto rings = bevelRings(BevelStyle::pressed, 2);
  EXPECT_TRUE(near(down.pixelColor(0, 0), toneColor(pal, rings[0].first)));
  EXPECT_TRUE(near(down.pixelColor(43, 43), toneColor(pal, rings[0].second)));
  const QRect inside(3, 3, 38, 38);
  const QPointF a = inkCentre(rest, inside, ground), b = inkCentre(down, inside, ground);
  EXPECT_NEAR(b.x() - a.x(), 1, 0.25);
  EXPECT_NEAR(b.y() - a.y(), 1, 0.25);
  QTest::mouseRelease(on, Qt::LeftButton, {}, QPoint(22, 22));
  EXPECT_EQ(taps, 1);
  // Disabled: the bar of the minus at 40 %, and a press does nothing.
  QTest::mouseClick(off, Qt::LeftButton, {}, QPoint(22, 22));
  expectFaded(rest, shot(off, ground), ground, 0.4);
  EXPECT_EQ(taps, 1);

  showFocusByKeyboard(on);
  EXPECT_TRUE(on->focusRing()->visible());
  EXPECT_EQ(on->focusRing()->geometry().rect, QRectF(on->rect()).adjusted(-0.5, -0.5, 0.5, 0.5));
  EXPECT_EQ(on->focusRing()->resolvedColor(), ink);
  QAccessibleInterface* acc = QAccessible::queryAccessibleInterface(off);
  EXPECT_EQ(acc->text(QAccessible::Name), QString("A day later"));
  EXPECT_EQ(acc->role(), QAccessible::Button);
  EXPECT_TRUE(acc->state().disabled);
}

// The round icon button: a paper-3 circle while pressed that shrinks to 0.92
// over 120 ms; disabled, its icon at 40 % on no fill, while a disabled send
// button keeps full opacity on paper-3.
TEST_F(RetroButtonsTest, IconTapPressFillScaleAndDisabledLooks) {
  int taps = 0;
  auto* tap = new IconTap({.icon = orvane_icons::PhosphorIcons::byName("minus"), .label = "A day earlier",
                           .onTap = [&] { ++taps; }, .iconSize = 20, .key = "earlier"});
  auto* off = new IconTap({.icon = orvane_icons::PhosphorIcons::byName("minus"), .label = "A day later",
                           .iconSize = 20, .key = "later"});
  auto* send = new IconTap({.icon = orvane_icons::PhosphorIcons::byName("send"), .label = "Send",
                            .iconSize = 20, .send = true, .key = "send"});
  auto* row = new QWidget;
  auto* l = new QHBoxLayout(row);
  for (auto* w : {tap, off, send}) l->addWidget(w);
  Place place(row, false);
  // A ground far from every token colour.
  const QColor ground(255, 0, 255), paper3 = place.color("app-paper-3");
  brimsel::BrimselPressable* b = tap->pressable();
  ASSERT_EQ(tap->kind(), IconTapKind::round);
  EXPECT_EQ(b->objectName(), QString("earlier"));
  EXPECT_EQ(b->size(), QSize(44, 44));
  const QImage rest = shot(b, ground);
  EXPECT_TRUE(near(rest.pixelColor(22, 2), ground));

  QTest::mousePress(b, Qt::LeftButton, {}, QPoint(22, 22));
  // At once the circle fills; it has not shrunk yet.
  EXPECT_TRUE(near(shot(b, ground).pixelColor(22, 0), paper3));
  place.clock.advance(milliseconds(kIconTapScaleMs) + brimsel::MotionValue::kFrame);
  const QImage small = shot(b, ground);
  EXPECT_TRUE(near(small.pixelColor(22, 0), ground));  // 44 × 0.92 leaves 1.76 px free
  EXPECT_TRUE(near(small.pixelColor(22, 4), paper3));
  QTest::mouseRelease(b, Qt::LeftButton, {}, QPoint(22, 22));
  place.clock.advance(milliseconds(kIconTapScaleMs) + brimsel::MotionValue::kFrame);
  EXPECT_EQ(taps, 1);
  EXPECT_TRUE(near(shot(b, ground).pixelColor(22, 4), ground));

  QTest::mouseClick(off->pressable(), Qt::LeftButton, {}, QPoint(22, 22));
  expectFaded(rest, shot(off->pressable(), ground), ground, 0.4);
  const QImage sent = shot(send->pressable(), ground);
  EXPECT_TRUE(near(sent.pixelColor(22, 4), paper3));
  EXPECT_TRUE(near(sent.pixelColor(6, 22), paper3));

  showFocusByKeyboard(b);
  auto* ring = b->findChild<brimsel::BrimselFocusRing*>();
  ASSERT_NE(ring, nullptr);
  EXPECT_TRUE(ring->visible());
  EXPECT_EQ(ring->width(), 2);
  EXPECT_EQ(ring->geometry().rect, QRectF(-3, -3, 50, 50));
  QTest::keyClick(b, Qt::Key_Space);
  EXPECT_EQ(taps, 2);
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(b);
  EXPECT_EQ(a->text(QAccessible::Name), QString("A day earlier"));
  EXPECT_EQ(a->role(), QAccessible::Button);
}

// In the bevel look an icon button turns into the send button, a retro
// button below a RetroIcons marker, or a dial-up tool; a look switched at
// run time rebuilds it under the same name.
TEST_F(RetroButtonsTest, IconTapTurnsIntoTheBevelLooksButtons) {
  struct Case {
    const char* name;
    bool bevel, send, retroIcons;
    IconTapKind kind;
  };
  const Case cases[] = {
      {"normal", false, false, false, IconTapKind::round},
      {"normal send", false, true, false, IconTapKind::round},
      {"bevel", true, false, false, IconTapKind::dialupTool},
      {"bevel send", true, true, false, IconTapKind::dialupSend},
      {"bevel under RetroIcons", true, false, true, IconTapKind::retro},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* tap = new IconTap({.icon = orvane_icons::PhosphorIcons::byName("plus"), .label = "Send it now",
                             .onTap = [] {}, .send = c.send, .key = "tap"});
    Place place(c.retroIcons ? new RetroIcons(tap) : static_cast<QWidget*>(tap), c.bevel);
    EXPECT_EQ(tap->kind(), c.kind);
    brimsel::BrimselPressable* b = tap->pressable();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->objectName(), QString("tap"));
    EXPECT_EQ(b->semanticLabel(), QString("Send it now"));
    switch (c.kind) {
      case IconTapKind::dialupSend:
        ASSERT_NE(dynamic_cast<DialupSendButton*>(b), nullptr);
        EXPECT_EQ(static_cast<DialupSendButton*>(b)->config().label, QString("Send"));
        break;
      case IconTapKind::retro:
        ASSERT_NE(dynamic_cast<RetroButton*>(b), nullptr);
        EXPECT_EQ(b->frameGeometry().height(), 48);
        EXPECT_EQ(static_cast<RetroButton*>(b)->frameBox().height(), 40);
        break;
      case IconTapKind::dialupTool:
        ASSERT_NE(dynamic_cast<DialupTool*>(b), nullptr);
        EXPECT_EQ(b->size(), QSize(44, 44));
        break;
      case IconTapKind::round:
        break;
    }
  }
  auto* tap = new IconTap({.icon = orvane_icons::PhosphorIcons::byName("plus"), .label = "A day later",
                           .onTap = [] {}, .key = "later"});
  Place place(tap);
  ASSERT_EQ(tap->kind(), IconTapKind::round);
  place.theme.setSheet(looks_test::bevelSheet());
  place.settle();
  EXPECT_EQ(tap->kind(), IconTapKind::dialupTool);
  EXPECT_EQ(place.theme.findChildren<brimsel::BrimselPressable*>(QStringLiteral("later")).size(), 1);
  EXPECT_NE(dynamic_cast<DialupTool*>(tap->pressable()), nullptr);
}

// The traffic editor's day buttons are icon buttons: round in the normal
// look, dial-up tools in the bevel look, in their place in the Tab order.
TEST_F(RetroButtonsTest, TrafficDayButtonsAreIconTaps) {
  for (bool bevel : {false, true}) {
    SCOPED_TRACE(bevel ? "bevel" : "normal");
    talvo_messaging::HostLimits limits;
    limits.month = 100'000'000'000;
    limits.resetDay = 2;
    QWidget* box = makeTrafficBox(limits, [](const talvo_messaging::HostLimits&) {});
    Place place(box, bevel, false, {640, 900});
    auto* earlier = box->findChild<brimsel::BrimselPressable*>(QStringLiteral("host-reset-earlier"));
    auto* later = box->findChild<brimsel::BrimselPressable*>(QStringLiteral("host-reset-later"));
    ASSERT_NE(earlier, nullptr);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(dynamic_cast<DialupTool*>(earlier) != nullptr, bevel);
    EXPECT_EQ(earlier->size(), QSize(44, 44));
    EXPECT_FALSE(earlier->disabled());
    EXPECT_EQ(later->semanticLabel(), QString("A day later"));
    // Tab reaches them in their visual place: after the monthly total,
    // before the Wi-Fi switch.
    std::vector<QWidget*> order;
    for (QWidget* w = box->nextInFocusChain(); w != box; w = w->nextInFocusChain()) {
      if (w->focusPolicy() & Qt::TabFocus) order.push_back(w);
    }
    auto at = [&](QWidget* w) { return std::find(order.begin(), order.end(), w) - order.begin(); };
    auto* wifi = box->findChild<brimsel::BrimselSwitch*>();
    ASSERT_NE(wifi, nullptr);
    EXPECT_EQ(at(later), at(earlier) + 1);
    EXPECT_LT(at(later), at(wifi));
  }
}

}  // namespace retro_test
}  // namespace orvane_relay
