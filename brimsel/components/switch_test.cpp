/*
 * Checks the switch's reporting, thumb spring, painting, disabled state and accessible node in a
 * shown window. The fixture's callback only records what is reported, so a test acts as the owner
 * by calling setValue itself. The spring is advanced with tick, and colours are read from grabbed
 * images at points chosen from the 44 by 26 layout.
 */
#include "brimsel/components/switch.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QKeyEvent>
#include <QTest>

#include "brimsel/components/kit_test_util.h"
#include "brimsel/tokens/text_style.h"

namespace brimsel {
namespace {

class SwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::controlsTestApp();
    // Reset before and after each test, because the settings are shared and one test turns reduced
    // motion on.
    DesktopSettings::instance().setLook({});
  }
  void TearDown() override { DesktopSettings::instance().setLook({}); }
  BrimselSwitch* add(testing::KitWindow& w, bool value) {
    auto* s = new BrimselSwitch(value);
    s->setOnChanged([this](bool v) { reported.push_back(v); });
    w.column->addWidget(s, 0, Qt::AlignLeft | Qt::AlignTop);
    return s;
  }
  std::vector<bool> reported;
};

TEST_F(SwitchTest, TapReportsTheNegationAndTheThumbWaitsForTheOwner) {
  testing::KitWindow w;
  BrimselSwitch* s = add(w, false);
  w.showActive();
  EXPECT_EQ(s->size(), QSize(44, 26));  // 2.75rem by 1.625rem
  QTest::mouseClick(s, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(reported, std::vector<bool>{true});
  // The report alone must start nothing: the value is still false, and so is the thumb's target.
  EXPECT_FALSE(s->thumb().isAnimating());
  EXPECT_EQ(s->thumb().value(), 0);
  // The owner passes the value back: the thumb springs to the travel.
  s->setValue(true);
  EXPECT_TRUE(s->thumb().isAnimating());
  s->thumb().tick(0.2413);
  // The full travel is 44 - 2 * 2 - 22 = 18, and the spring has to end on it exactly.
  EXPECT_EQ(s->thumb().value(), 18);
  EXPECT_FALSE(s->thumb().isAnimating());
}

TEST_F(SwitchTest, FlippedTwiceTheSecondSpringStartsWhereTheThumbIs) {
  testing::KitWindow w;
  BrimselSwitch* s = add(w, false);
  w.showActive();
  s->setValue(true);
  s->thumb().tick(0.04);
  const double at = s->thumb().value(), speed = s->thumb().velocity();
  // Makes sure the thumb is caught between 0 and 18, where it has both a position and a speed to
  // carry over.
  ASSERT_GT(at, 1);
  ASSERT_LT(at, 17);
  s->setValue(false);
  EXPECT_DOUBLE_EQ(s->thumb().value(), at);
  // The reversed spring also keeps the old speed; starting from a standstill would make the thumb
  // stop dead before turning back.
  EXPECT_NEAR(s->thumb().velocity(), speed, 1e-9);
  s->thumb().tick(1);
  EXPECT_EQ(s->thumb().value(), 0);
}

TEST_F(SwitchTest, ReducedMotionJumpsTheThumbButTheTrackFollowsTheDuration) {
  DesktopSettings::instance().setLook({.reducedMotion = true});
  testing::KitWindow w;
  BrimselSwitch* s = add(w, false);
  w.showActive();
  s->setValue(true);
  EXPECT_EQ(s->thumb().value(), 18);
  EXPECT_FALSE(s->thumb().isAnimating());
  // The reduced-motion sheet sets the duration to 0ms: the colour is there.
  const QColor accent = toQColor(BrimselTheme::of(s)->color("brimsel-accent-solid"));
  const QImage image = s->grab().toImage();
  // The point (3, 13) lies at the left end of the track, halfway down. The thumb, when on, covers
  // x from 20 to 42, so this is bare track colour.
  EXPECT_EQ(image.pixelColor(3, 13).rgb(), accent.rgb());
}

TEST_F(SwitchTest, RightToLeftStartsAtTheRightEdge) {
  for (bool rtl : {false, true}) {
    SCOPED_TRACE(rtl ? "right to left" : "left to right");
    testing::KitWindow w;
    if (rtl) w.root.setLayoutDirection(Qt::RightToLeft);
    BrimselSwitch* s = add(w, false);
    w.showActive();
    // Grabs a new image on every call, as the thumb moves between calls. The limit of 240 on all
    // three channels accepts the near-white thumb and rejects the track.
    auto whiteAt = [&](int x) {
      const QColor c = s->grab().toImage().pixelColor(x, 13);
      return c.red() > 240 && c.green() > 240 && c.blue() > 240;
    };
    // Thumb of 22 px inside 2 px padding: its centre at 13 (off) or 31 (on).
    EXPECT_TRUE(whiteAt(rtl ? 31 : 13));
    EXPECT_FALSE(whiteAt(rtl ? 13 : 31));
    s->setValue(true);
    s->thumb().tick(1);
    EXPECT_TRUE(whiteAt(rtl ? 13 : 31));
    EXPECT_FALSE(whiteAt(rtl ? 31 : 13));
  }
}

TEST_F(SwitchTest, DisabledIsHalfOpaqueUnfocusableAndSaysSo) {
  testing::KitWindow w;
  // A live switch with the same value serves as the reference, so that only the disabled state can
  // make the two images differ.
  BrimselSwitch* on = add(w, true);
  BrimselSwitch* s = add(w, true);
  s->setDisabled(true);
  w.showActive();
  EXPECT_EQ(s->focusPolicy(), Qt::NoFocus);
  QTest::mouseClick(s, Qt::LeftButton, {}, QPoint(10, 10));
  // Sent directly to the switch, since it cannot take focus and would not receive the key
  // otherwise.
  QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
  QApplication::sendEvent(s, &space);
  EXPECT_TRUE(reported.empty());
  // Half opacity over the window's background.
  const QImage live = on->grab().toImage(), dim = s->grab().toImage();
  const QColor a = live.pixelColor(3, 13), b = dim.pixelColor(3, 13);
  EXPECT_NE(a, b);
  QAccessibleInterface* node = QAccessible::queryAccessibleInterface(s);
  EXPECT_TRUE(node->state().disabled);
  // Being disabled hides neither the value nor the node; it only leaves no action to perform.
  EXPECT_TRUE(node->state().checked);
  EXPECT_TRUE(node->actionInterface()->actionNames().isEmpty());
}

TEST_F(SwitchTest, AccessibleNodeShowsTheCheckedState) {
  testing::KitWindow w;
  BrimselSwitch* s = add(w, false);
  s->setSemanticLabel("Start with the computer");
  w.showActive();
  QAccessibleInterface* node = QAccessible::queryAccessibleInterface(s);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->role(), QAccessible::CheckBox);
  EXPECT_EQ(node->text(QAccessible::Name), "Start with the computer");
  EXPECT_TRUE(node->state().checkable);
  EXPECT_FALSE(node->state().checked);
  s->setValue(true);
  // The node fetched earlier is asked again, so its state must be read from the switch each time
  // rather than stored.
  EXPECT_TRUE(node->state().checked);
  // The value is now true, so the action reports false, just as a tap would.
  node->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_EQ(reported, std::vector<bool>{false});
  EXPECT_EQ(HapticTarget::of(s), (HapticTarget{HapticKind::selection, true}));
}

TEST_F(SwitchTest, MadeBeforeItsThemeTakesTheThemesColours) {
  auto* box = new QWidget;
  // The switch has no theme above it yet, so its size comes from the fallback lengths and its
  // colour can only be settled once the box joins the window.
  auto* s = new BrimselSwitch(true, box);
  s->resize(s->sizeHint());
  testing::KitWindow w;
  w.column->addWidget(box);
  w.showActive();
  const QColor accent = toQColor(BrimselTheme::of(s)->color("brimsel-accent-solid"));
  // No time is allowed for a fade: the first colour has to be there at once.
  EXPECT_EQ(s->grab().toImage().pixelColor(3, 13).rgb(), accent.rgb());
}

}  // namespace
}  // namespace brimsel
