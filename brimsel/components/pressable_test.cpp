/*
 * Drives pressables with real Qt events and checks the results: taps, long presses, the state
 * given to painter and signal, focus, haptic marks and the accessible node. A typical test builds
 * a window, fills it through add(), shows it, sends input and reads the counters that the
 * callbacks raise. The desktop look and the keyboard highlight are shared by the whole process, so
 * SetUp puts both back before each fixture test. The last two tests do without the fixture and
 * check the focus ring's geometry and its pixels.
 */
#include "brimsel/components/pressable.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>

#include "brimsel/components/focus_ring.h"
#include "brimsel/components/kit_test_util.h"

namespace brimsel {
namespace {

// A new fixture is built for each test, so the counters start at zero; a test that runs several
// cases in one body has to reset them itself.
class PressableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application must exist before a widget is made. The look and the highlight outlast a
    // test, and tests change them: a pointer press, for one, switches the keyboard flag off.
    testing::controlsTestApp();
    DesktopSettings::instance().setLook({});
    FocusHighlight::instance().setKeyboard(true);
  }
  // A pressable that counts its taps and long presses, and keeps the last
  // state its painter saw.
  BrimselPressable* add(testing::KitWindow& w, bool tap = true, bool longPress = false) {
    auto* p = new BrimselPressable;
    p->setFixedSize(80, 30);
    // A pressable without a tap handler counts as disabled, even if it has a long-press handler.
    // Passing tap = false is how the tests get a disabled one.
    if (tap) p->setOnTap([this] { ++taps; });
    if (longPress) p->setOnLongPress([this] { ++longPresses; });
    p->setPainter([this](QPainter&, const PressState& s, const QRectF&) { painted = s; });
    w.column->addWidget(p);
    return p;
  }
  // Sends the event straight to the widget, focused or not, and returns once it has been handled.
  // Building the event by hand lets a test set the auto-repeat flag.
  static void key(QWidget* w, int k, Qt::KeyboardModifiers mods = Qt::NoModifier, bool repeat = false,
                  QEvent::Type type = QEvent::KeyPress) {
    QKeyEvent e(type, k, mods, QString(), repeat);
    QApplication::sendEvent(w, &e);
  }
  int taps = 0, longPresses = 0;
  PressState painted;
};

TEST_F(PressableTest, KeysActivateOnPressWithoutModifiers) {
  struct Case {
    const char* name;
    int key;
    Qt::KeyboardModifiers mods;
    bool repeat;
    QEvent::Type type;
    int taps;
  };
  // The keypad flag that comes with keypad Enter does not block activation, while Shift, Control,
  // Alt and Meta each do. A release gives no tap, so the press alone activates.
  const Case cases[] = {
      {"Enter", Qt::Key_Return, Qt::NoModifier, false, QEvent::KeyPress, 1},
      {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, false, QEvent::KeyPress, 1},
      {"Space", Qt::Key_Space, Qt::NoModifier, false, QEvent::KeyPress, 1},
      {"Enter repeating", Qt::Key_Return, Qt::NoModifier, true, QEvent::KeyPress, 1},
      {"Space repeating", Qt::Key_Space, Qt::NoModifier, true, QEvent::KeyPress, 1},
      {"Enter released", Qt::Key_Return, Qt::NoModifier, false, QEvent::KeyRelease, 0},
      {"Shift+Enter", Qt::Key_Return, Qt::ShiftModifier, false, QEvent::KeyPress, 0},
      {"Control+Space", Qt::Key_Space, Qt::ControlModifier, false, QEvent::KeyPress, 0},
      {"Alt+Enter", Qt::Key_Return, Qt::AltModifier, false, QEvent::KeyPress, 0},
      {"Meta+Space", Qt::Key_Space, Qt::MetaModifier, false, QEvent::KeyPress, 0},
      {"A", Qt::Key_A, Qt::NoModifier, false, QEvent::KeyPress, 0},
  };
  testing::KitWindow w;
  BrimselPressable* p = add(w);
  w.showActive();
  p->setFocus(Qt::TabFocusReason);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    taps = 0;
    key(p, c.key, c.mods, c.repeat, c.type);
    EXPECT_EQ(taps, c.taps);
  }
  // Holding Enter: the press and every repeat activate.
  taps = 0;
  key(p, Qt::Key_Return);
  for (int i = 0; i < 4; ++i) key(p, Qt::Key_Return, Qt::NoModifier, true);
  // One press and four repeats make the five taps; the release adds none.
  key(p, Qt::Key_Return, Qt::NoModifier, false, QEvent::KeyRelease);
  EXPECT_EQ(taps, 5);
}

TEST_F(PressableTest, DisabledReportsNothingAndIgnoresEverything) {
  testing::KitWindow w;
  BrimselPressable* p = add(w, false, true);
  w.showActive();
  EXPECT_EQ(p->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(p->cursor().shape(), Qt::ArrowCursor);
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(p, &enter);
  QTest::mousePress(p, Qt::LeftButton, {}, QPoint(5, 5));
  p->setFocus();
  // repaint() paints at once, so the painter has stored the current state before the next line
  // reads it; update() would only queue the paint.
  p->repaint();
  // The button is still down and the pointer inside, yet only the disabled flag is set.
  EXPECT_EQ(painted, (PressState{false, false, false, true}));
  QTest::mouseRelease(p, Qt::LeftButton, {}, QPoint(5, 5));
  QTest::mouseClick(p, Qt::RightButton, {}, QPoint(5, 5));
  key(p, Qt::Key_Return);
  p->longPress();  // a long press without a tap does nothing
  EXPECT_EQ(taps, 0);
  EXPECT_EQ(longPresses, 0);
  EXPECT_FALSE(p->haptic().enabled);
}

TEST_F(PressableTest, StateFollowsPointerAndFocus) {
  testing::KitWindow w;
  auto* edit = new QLineEdit;
  w.column->addWidget(edit);
  BrimselPressable* p = add(w);
  std::vector<PressState> seen;
  QObject::connect(p, &BrimselPressable::stateChanged, [&](const PressState& s) { seen.push_back(s); });
  w.showActive();
  // Focus starts on the line edit, so the check after the click can tell whether the press moved
  // it.
  edit->setFocus();
  EXPECT_EQ(p->cursor().shape(), Qt::PointingHandCursor);
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(p, &enter);
  QTest::mousePress(p, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(p->state(), (PressState{true, true, false, false}));
  QTest::mouseRelease(p, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(taps, 1);
  // A click never takes focus.
  EXPECT_FALSE(p->hasFocus());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(p, &leave);
  EXPECT_EQ(p->state(), PressState{});
  // A press dragged off the pressable and released there is no tap.
  QTest::mousePress(p, Qt::LeftButton, {}, QPoint(5, 5));
  // x = 200 is outside the 80 pixel wide pressable, so the count stays at the 1 left by the first
  // click.
  QTest::mouseMove(p, QPoint(200, 5));
  QTest::mouseRelease(p, Qt::LeftButton, {}, QPoint(200, 5));
  EXPECT_EQ(taps, 1);
  // Focus by Tab shows the highlight; after a pointer press it hides.
  EXPECT_FALSE(FocusHighlight::instance().keyboard());
  QTest::keyClick(edit, Qt::Key_Tab);
  ASSERT_TRUE(p->hasFocus());
  EXPECT_TRUE(p->state().focusVisible);
  // Focus stays where it is while the flag flips, which shows that focusVisible needs both focus
  // and the keyboard flag.
  FocusHighlight::instance().setKeyboard(false);
  EXPECT_FALSE(p->state().focusVisible);
  FocusHighlight::instance().setKeyboard(true);
  EXPECT_TRUE(p->state().focusVisible);
  p->clearFocus();
  EXPECT_FALSE(p->state().focusVisible);
  // This is a lower bound; the exact number of signals is left open.
  EXPECT_GE(seen.size(), 6u);
}

TEST_F(PressableTest, TabSkipsDisabledAndUnfocusablePressables) {
  testing::KitWindow w;
  auto* edit = new QLineEdit;
  w.column->addWidget(edit);
  BrimselPressable* first = add(w);
  add(w, false);                    // disabled
  BrimselPressable* toolbar = add(w);
  toolbar->setFocusable(false);     // text toolbar items
  BrimselPressable* last = add(w);
  w.showActive();
  edit->setFocus();
  QTest::keyClick(edit, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), first);
  QTest::keyClick(first, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), last);
  // Going backwards passes over the same two pressables, the unfocusable one and the disabled one.
  QTest::keyClick(last, Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(QApplication::focusWidget(), first);
  // Clicking the toolbar item works without focus landing on it.
  QTest::mouseClick(toolbar, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(taps, 1);
  EXPECT_EQ(QApplication::focusWidget(), first);
  // A pressable that becomes disabled while focused lets focus go.
  first->setOnTap({});
  EXPECT_FALSE(first->hasFocus());
}

TEST_F(PressableTest, LongPressAndSecondaryClick) {
  struct Case {
    const char* name;
    bool tap, longPress;
    Qt::MouseButton button;
    int holdMs;
    int taps, longPresses;
  };
  // A hold that fires the long press uses up the tap, but without a long-press handler the same
  // hold still ends in a tap. A right click stands for a long press and never falls back to a tap.
  const Case cases[] = {
      {"short click", true, true, Qt::LeftButton, 0, 1, 0},
      {"held past the delay", true, true, Qt::LeftButton, BrimselPressable::kLongPressMs + 150, 0, 1},
      {"held, no long-press action", true, false, Qt::LeftButton, BrimselPressable::kLongPressMs + 150, 1, 0},
      {"right click", true, true, Qt::RightButton, 0, 0, 1},
      {"right click, no long-press action", true, false, Qt::RightButton, 0, 0, 0},
      {"right click, disabled", false, true, Qt::RightButton, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    taps = longPresses = 0;
    testing::KitWindow w;
    BrimselPressable* p = add(w, c.tap, c.longPress);
    w.showActive();
    QTest::mousePress(p, c.button, {}, QPoint(5, 5));
    // Moves the test clock instead of sleeping. The hold must be advanced between press and
    // release, as the delay counts only while the button is down.
    testing::testClock().advance(std::chrono::milliseconds(c.holdMs));
    QTest::mouseRelease(p, c.button, {}, QPoint(5, 5));
    EXPECT_EQ(taps, c.taps);
    EXPECT_EQ(longPresses, c.longPresses);
    EXPECT_FALSE(p->state().pressed);
  }
}

TEST_F(PressableTest, PressScaleShrinksUnlessMotionIsReduced) {
  for (bool reduced : {false, true}) {
    SCOPED_TRACE(reduced ? "reduced motion" : "motion");
    // Set before the window is built, so the pressable starts out under this look.
    DesktopSettings::instance().setLook({.reducedMotion = reduced});
    testing::KitWindow w;
    BrimselPressable* p = add(w);
    p->setPressScale(PressScale::chip);
    w.showActive();
    QTest::mousePress(p, Qt::LeftButton, {}, QPoint(5, 5));
    // Let the tween run its course by hand.
    for (auto* motion : p->findChildren<MotionValue*>()) motion->tick(1);
    QApplication::processEvents();
    EXPECT_DOUBLE_EQ(p->contentScale(), reduced ? 1.0 : 0.96);
    QTest::mouseRelease(p, Qt::LeftButton, {}, QPoint(5, 5));
  }
  // The loop ends with reduced motion on. The plain FocusRing tests have no SetUp to reset it, so
  // it is undone here.
  DesktopSettings::instance().setLook({});
}

TEST_F(PressableTest, HapticMarkTravelsOnTheRegion) {
  testing::KitWindow w;
  BrimselPressable* p = add(w);
  p->setHaptic(HapticKind::selection);
  // The mark is read back from the widget itself. Its second field follows the tap handler:
  // clearing the handler turns it off but keeps the kind.
  EXPECT_EQ(HapticTarget::of(p), (HapticTarget{HapticKind::selection, true}));
  p->setOnTap({});
  EXPECT_EQ(HapticTarget::of(p), (HapticTarget{HapticKind::selection, false}));
}

TEST_F(PressableTest, AccessibleNodeCarriesLabelStateAndActions) {
  testing::KitWindow w;
  BrimselPressable* p = add(w, true, true);
  p->setSemanticLabel("Pause");
  BrimselPressable* off = add(w, false);
  w.showActive();
  // The same node is used to the end of the test, so later changes to the pressable must show
  // through it without a new query.
  QAccessibleInterface* node = QAccessible::queryAccessibleInterface(p);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->role(), QAccessible::Button);
  EXPECT_EQ(node->text(QAccessible::Name), "Pause");
  EXPECT_FALSE(node->state().disabled);
  QAccessibleActionInterface* actions = node->actionInterface();
  ASSERT_NE(actions, nullptr);
  EXPECT_EQ(actions->actionNames(),
            (QStringList{QAccessibleActionInterface::pressAction(), QAccessibleActionInterface::showMenuAction()}));
  // Actions run the same handlers as pointer input, hence one tap and one long press.
  actions->doAction(QAccessibleActionInterface::pressAction());
  actions->doAction(QAccessibleActionInterface::showMenuAction());
  EXPECT_EQ(taps, 1);
  EXPECT_EQ(longPresses, 1);

  QAccessibleInterface* offNode = QAccessible::queryAccessibleInterface(off);
  EXPECT_TRUE(offNode->state().disabled);
  EXPECT_TRUE(offNode->actionInterface()->actionNames().isEmpty());

  p->setButton(false);
  p->setToggled(true);
  EXPECT_EQ(node->role(), QAccessible::CheckBox);
  EXPECT_TRUE(node->state().checked);
  p->setSemanticsByCaller(true);
  // Once the caller owns the semantics, its node replaces both the role and the "Pause" label set
  // earlier.
  p->setCallerNode({QAccessible::RadioButton, "Hour", true});
  EXPECT_EQ(node->role(), QAccessible::RadioButton);
  EXPECT_EQ(node->text(QAccessible::Name), "Hour");
}

// The ring's centre line lies offset + width / 2 outside the box, and the radius grows by the same
// amount. With no radius given, half the height is used: the pill gets 20 / 2 + 2 + 1 = 13.
TEST(FocusRing, GeometryOfAPillAndARoundedBox) {
  const RingGeometry pill = ringGeometry(QRectF(0, 0, 40, 20), std::nullopt, 2, 2);
  EXPECT_EQ(pill.rect, QRectF(QPointF(-3, -3), QPointF(43, 23)));
  EXPECT_DOUBLE_EQ(pill.radius, 13);
  const RingGeometry rounded = ringGeometry(QRectF(0, 0, 100, 22), 6, 3, 2);
  EXPECT_EQ(rounded.rect, QRectF(QPointF(-4, -4), QPointF(104, 26)));
  EXPECT_DOUBLE_EQ(rounded.radius, 10);
  // A negative offset draws inwards: -3 + 1 = -2 shrinks the box by 2 on each side and takes the
  // radius from 4 to 2.
  const RingGeometry inside = ringGeometry(QRectF(0, 0, 40, 20), 4, -3, 2);
  EXPECT_EQ(inside.rect, QRectF(QPointF(2, 2), QPointF(38, 18)));
  EXPECT_DOUBLE_EQ(inside.radius, 2);
}

TEST(FocusRing, DrawnOutsideTheChildWithoutTouchingIt) {
  testing::controlsTestApp();
  testing::KitWindow w;
  auto* edit = new QLineEdit("kept text");
  edit->setFixedSize(120, 24);
  w.column->addWidget(edit, 0, Qt::AlignLeft | Qt::AlignTop);
  w.showActive();
  edit->setSelection(2, 3);
  // The ring is a child of the line edit but lives on the stack, so it must be declared after the
  // window to be destroyed before its parent.
  BrimselFocusRing ring(edit);
  ring.setOffset(2);
  ring.setWidth(2);
  ring.setColor(QColor(255, 0, 0));
  const QPoint at = edit->mapTo(&w.root, QPoint(0, 0));
  auto probe = [&] {
    const QImage image = w.root.grab().toImage();
    return image.pixelColor(at + QPoint(-3, 12));  // on the ring's centre line, outside the child
  };
  EXPECT_NE(probe(), QColor(255, 0, 0));
  ring.setVisible(true);
  EXPECT_EQ(probe(), QColor(255, 0, 0));
  ring.setVisible(false);
  EXPECT_NE(probe(), QColor(255, 0, 0));
  EXPECT_EQ(edit->text(), "kept text");
  // Three characters from index 2 of "kept text" are "pt ", so the selection made before the ring
  // existed is still there.
  EXPECT_EQ(edit->selectedText(), "pt ");
  // The layer never takes the mouse.
  auto* layer = w.root.findChild<FocusRingLayer*>();
  ASSERT_NE(layer, nullptr);
  EXPECT_TRUE(layer->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(layer->focusPolicy(), Qt::NoFocus);
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(layer)->state().invisible);
}

}  // namespace
}  // namespace brimsel
