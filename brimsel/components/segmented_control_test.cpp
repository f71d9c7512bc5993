/*
 * Runs the segmented control in a shown window and checks its sizes, arrow keys, clicks, thumb
 * motion, accessibility nodes and track painting. The fixture's change callback records the
 * reported value and, while `follow` is true, passes it back through setSelected, so the test
 * plays the owner of a controlled widget. Tests about an owner that does not answer clear `follow`
 * first. Motion is advanced by calling tick by hand, so results do not depend on waiting. The look
 * settings are shared by the whole process and are reset around each test.
 */
#include "brimsel/components/segmented_control.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QTest>

#include "brimsel/components/kit_test_util.h"
#include "brimsel/tokens/text_style.h"

namespace brimsel {
namespace {

class SegmentedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The look is reset here and again in TearDown because one test turns reduced motion on, and
    // that would otherwise reach the tests after it. Keyboard highlighting is switched on because
    // the arrow test reads focusVisible.
    testing::controlsTestApp();
    DesktopSettings::instance().setLook({});
    FocusHighlight::instance().setKeyboard(true);
  }
  void TearDown() override { DesktopSettings::instance().setLook({}); }
  // A control whose owner follows every change unless told not to.
  BrimselSegmentedControl* add(testing::KitWindow& w, const QString& selected, int count = 3) {
    auto* c = new BrimselSegmentedControl;
    const QString names[] = {"Minute", "Hour", "Day", "Week"};
    std::vector<BrimselSegmentedOption> options;
    // Values are the lowercased labels, so "Hour" is chosen by "hour". The count must not exceed
    // 4, the length of `names`.
    for (int i = 0; i < count; ++i) options.push_back({names[i].toLower(), names[i]});
    c->setOptions(options);
    c->setSelected(selected);
    c->setSemanticLabel("Traffic over");
    // The tests expect one entry per choice even when the value is handed back here, so
    // setSelected must not itself report a change.
    c->setOnChanged([this, c](const QString& v) {
      reported.push_back(v);
      if (follow) c->setSelected(v);
    });
    w.column->addWidget(c, 0, Qt::AlignLeft | Qt::AlignTop);
    return c;
  }
  // Sends the event straight to the given widget, whether or not it has focus, and lets the caller
  // mark it as an auto-repeat or a release.
  static void key(QWidget* w, int k, bool repeat = false, QEvent::Type type = QEvent::KeyPress) {
    QKeyEvent e(type, k, Qt::NoModifier, QString(), repeat);
    QApplication::sendEvent(w, &e);
  }
  std::vector<QString> reported;
  bool follow = true;
};

TEST_F(SegmentedTest, MeasuresOfTheSmallSize) {
  testing::KitWindow w;
  BrimselSegmentedControl* c = add(w, "hour");
  w.showActive();
  // Segments 1.75rem - 0.375rem high inside hairline + 0.1875rem on each side.
  EXPECT_EQ(c->segments()[0]->height(), 22);
  const double hairline = BrimselTheme::of(c)->len("brimsel-hairline");
  // With a hairline of 1 this is 22 + 2 * 4 = 30; a fractional hairline rounds up to a whole
  // pixel.
  EXPECT_EQ(c->height(), int(std::ceil(22 + 2 * (hairline + 3))));
  const int w0 = c->segments()[0]->width();
  // Widget widths are whole pixels, so equal shares may differ by one.
  for (BrimselPressable* s : c->segments()) EXPECT_NEAR(s->width(), w0, 1);
  EXPECT_EQ(c->thumbIndex(), 1);
  EXPECT_EQ(c->position(), 1);
}

TEST_F(SegmentedTest, ArrowKeysWrapAndFollowTheTextDirection) {
  struct Case {
    const char* name;
    bool rtl;
    int from;
    int key;
    int to;
  };
  // Left and Right swap meaning in a right-to-left layout, while Up and Down do not. Left on index
  // 2 of 3 steps forward there and wraps to 0; Up on index 1 goes back to 0 in that same layout.
  const Case cases[] = {
      {"Right on the last, left to right", false, 2, Qt::Key_Right, 0},
      {"Left on the first, left to right", false, 0, Qt::Key_Left, 2},
      {"Left on the last, right to left", true, 2, Qt::Key_Left, 0},
      {"Right on the first, right to left", true, 0, Qt::Key_Right, 2},
      {"Down on the middle", false, 1, Qt::Key_Down, 2},
      {"Up on the middle, right to left", true, 1, Qt::Key_Up, 0},
  };
  const QString values[] = {"minute", "hour", "day"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record belongs to the fixture and outlives each case's window, so the previous case's
    // value has to go.
    reported.clear();
    testing::KitWindow w;
    if (c.rtl) w.root.setLayoutDirection(Qt::RightToLeft);
    BrimselSegmentedControl* s = add(w, values[c.from]);
    w.showActive();
    s->segments()[c.from]->setFocus(Qt::TabFocusReason);
    key(s->segments()[c.from], c.key);
    EXPECT_EQ(reported, std::vector<QString>{values[c.to]});
    EXPECT_TRUE(s->segments()[c.to]->hasFocus());
    EXPECT_TRUE(s->segments()[c.to]->state().focusVisible);
    EXPECT_EQ(s->thumbIndex(), c.to);
  }
}

TEST_F(SegmentedTest, HoldingArrowDownStepsOnEveryRepeatAndReleaseDoesNothing) {
  testing::KitWindow w;
  BrimselSegmentedControl* c = add(w, "minute", 4);
  w.showActive();
  c->segments()[0]->setFocus(Qt::TabFocusReason);
  key(c->segments()[0], Qt::Key_Down);
  // Each press is addressed to the segment that the one before should have focused, so the steps
  // run 0, 1, 2, 3.
  key(c->segments()[1], Qt::Key_Down, true);
  key(c->segments()[2], Qt::Key_Down, true);
  // Were the release to act as well, the list would gain a fourth entry.
  key(c->segments()[3], Qt::Key_Down, false, QEvent::KeyRelease);
  EXPECT_EQ(reported, (std::vector<QString>{"hour", "day", "week"}));
  EXPECT_TRUE(c->segments()[3]->hasFocus());
}

TEST_F(SegmentedTest, OneOptionConsumesArrowsAndChangesNothing) {
  testing::KitWindow w;
  BrimselSegmentedControl* c = add(w, "minute", 1);
  w.showActive();
  // Built here rather than through key() so that the accepted flag can be read afterwards. An
  // ignored key event travels on to the parent widgets, where an arrow might move something else.
  QKeyEvent e(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
  QApplication::sendEvent(c->segments()[0], &e);
  EXPECT_TRUE(e.isAccepted());
  EXPECT_TRUE(reported.empty());
}

TEST_F(SegmentedTest, SelectionMatchingNothingHasNoThumbAndTabsToTheFirst) {
  testing::KitWindow w;
  auto* edit = new QLineEdit;
  w.column->addWidget(edit);
  follow = false;
  // No option has the value "year", so thumbIndex gives -1 and no radio item is checked.
  BrimselSegmentedControl* c = add(w, "year");
  w.showActive();
  EXPECT_EQ(c->thumbIndex(), -1);
  for (BrimselPressable* s : c->segments()) {
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(s)->state().checked);
  }
  edit->setFocus();
  QTest::keyClick(edit, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), c->segments()[0]);
  // With nothing selected, the step counts from the focused segment: index 0 moves to index 1,
  // "hour".
  key(c->segments()[0], Qt::Key_Right);
  EXPECT_EQ(reported, std::vector<QString>{"hour"});
  // The owner kept "year": still no thumb.
  EXPECT_EQ(c->thumbIndex(), -1);
  // Tab leaves the control: the other segments are out of the Tab order.
  c->segments()[0]->setFocus(Qt::TabFocusReason);
  QTest::keyClick(c->segments()[0], Qt::Key_Tab);
  EXPECT_FALSE(c->segments()[1]->hasFocus());
  EXPECT_FALSE(c->segments()[2]->hasFocus());
}

TEST_F(SegmentedTest, ClicksChooseOnceAndTheThumbWaitsForTheOwner) {
  testing::KitWindow w;
  follow = false;
  BrimselSegmentedControl* c = add(w, "minute");
  w.showActive();
  QTest::mouseClick(c->segments()[0], Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_TRUE(reported.empty());  // already selected
  QTest::mouseClick(c->segments()[2], Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(reported, std::vector<QString>{"day"});
  EXPECT_FALSE(c->segments()[2]->hasFocus());  // a click takes no focus
  // The click reported "day", but the callback only recorded it, so the thumb still marks the
  // owner's value.
  EXPECT_EQ(c->thumbIndex(), 0);
  c->setSelected("day");
  EXPECT_EQ(c->thumbIndex(), 2);
  EXPECT_TRUE(c->move().isAnimating());
  c->move().tick(0.4684);
  // An exact comparison: the spring must end on the target itself, not merely close to it.
  EXPECT_EQ(c->position(), 2);
  EXPECT_FALSE(c->move().isAnimating());
}

TEST_F(SegmentedTest, ANewSelectionInFlightTurnsFromWhereTheThumbIs) {
  testing::KitWindow w;
  BrimselSegmentedControl* c = add(w, "minute");
  w.showActive();
  c->setSelected("day");
  c->move().tick(0.05);
  const double at = c->position();
  // The thumb is on its way from 0 to 2. These bounds make sure it is caught in between, since the
  // checks below would prove little at either end.
  ASSERT_GT(at, 0.2);
  ASSERT_LT(at, 1.8);
  c->setSelected("hour");
  // Choosing a new target must leave the drawn position alone; only the following ticks move it,
  // ending at 1.
  EXPECT_DOUBLE_EQ(c->position(), at);
  c->move().tick(0.01);
  EXPECT_NE(c->position(), at);
  c->move().tick(1);
  EXPECT_EQ(c->position(), 1);
}

TEST_F(SegmentedTest, ReducedMotionJumps) {
  DesktopSettings::instance().setLook({.reducedMotion = true});
  testing::KitWindow w;
  BrimselSegmentedControl* c = add(w, "minute");
  w.showActive();
  c->setSelected("day");
  // Read without any tick, so the thumb has to be at its new place as soon as setSelected returns.
  EXPECT_FALSE(c->move().isAnimating());
  EXPECT_EQ(c->position(), 2);
}

TEST_F(SegmentedTest, AccessibleGroupOfRadioItems) {
  testing::KitWindow w;
  BrimselSegmentedControl* c = add(w, "hour");
  w.showActive();
  QAccessibleInterface* group = QAccessible::queryAccessibleInterface(c);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->role(), QAccessible::Grouping);
  EXPECT_EQ(group->text(QAccessible::Name), "Traffic over");
  ASSERT_EQ(group->childCount(), 3);
  QStringList checked;
  for (int i = 0; i < group->childCount(); ++i) {
    QAccessibleInterface* item = group->child(i);
    EXPECT_EQ(item->role(), QAccessible::RadioButton);
    if (item->state().checked) checked << item->text(QAccessible::Name);
  }
  // Collecting every checked name shows both that "Hour" is checked and that nothing else is.
  EXPECT_EQ(checked, QStringList{"Hour"});
  // The accessible press takes the same route as a user's choice: it is reported, the callback
  // hands "day" back, and the checked state moves from item 1 to item 2.
  group->child(2)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(reported, std::vector<QString>{"day"});
  EXPECT_TRUE(group->child(2)->state().checked);
  EXPECT_FALSE(group->child(1)->state().checked);
}

TEST_F(SegmentedTest, FewerOptionsDropTheirSegments) {
  testing::KitWindow w;
  BrimselSegmentedControl* c = add(w, "day", 4);
  w.showActive();
  // The focused segment is one of those about to be removed, so the control has to cope with
  // losing it.
  c->segments()[3]->setFocus(Qt::TabFocusReason);
  c->setOptions({{"minute", "Minute"}, {"hour", "Hour"}});
  EXPECT_EQ(c->segments().size(), 2u);
  // Looks in the widget tree as well as in the control's own list: a segment merely waiting for
  // deleteLater would still be found here.
  EXPECT_EQ(c->findChildren<BrimselPressable*>().size(), 2);
  // The selection is still "day", which is no longer an option, so the thumb goes and the Tab stop
  // falls back to the first segment.
  EXPECT_EQ(c->thumbIndex(), -1);
  EXPECT_EQ(c->segments()[0]->focusPolicy(), Qt::TabFocus);
  EXPECT_EQ(c->segments()[1]->focusPolicy(), Qt::NoFocus);
}

// Red on the left half, blue on the right.
class Stripes : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(QRect(0, 0, width() / 2, height()), Qt::red);
    // The right half takes the remainder, so an odd width leaves no gap: 301 splits into 150 and
    // 151.
    p.fillRect(QRect(width() / 2, 0, width() - width() / 2, height()), Qt::blue);
  }
};

TEST_F(SegmentedTest, ATranslucentTrackBlursWhatIsBehindAnOpaqueOneDoesNot) {
  // The added rule makes the track 30% opaque, but only inside the glass-test class, so one sheet
  // serves both runs and the scope's class decides between them.
  auto sheet = std::make_shared<const TokenSheet>(TokenSheet::parseAll(
      {testing::readStyle("tokens.css"), testing::readStyle("ink.css"), testing::readStyle("app.css"),
       ".glass-test { --brimsel-segment-track: oklch(0.9 0 0 / 0.3); }"}));
  for (bool glass : {false, true}) {
    SCOPED_TRACE(glass ? "translucent" : "opaque");
    BrimselTheme root(sheet, {{"platform", "desktop"}, {"theme", "light"}});
    root.resize(300, 100);
    auto* scope = new BrimselScope(glass ? Classes{"glass-test"} : Classes{});
    auto* stripes = new Stripes;
    scope->setChild(stripes);
    root.setChild(scope);
    auto* c = new BrimselSegmentedControl(stripes);
    c->setOptions({{"minute", "Minute"}, {"hour", "Hour"}, {"day", "Day"}});
    c->setSelected("day");
    // Centred on x = 150, half of the root's 300, so that the control straddles the edge between
    // red and blue.
    c->setGeometry(150 - c->sizeHint().width() / 2, 30, c->sizeHint().width(), c->sizeHint().height());
    c->show();
    root.show();
    QApplication::processEvents();
    const QImage image = root.grab().toImage();
    // A point of the track left of the red-blue edge, off the thumb and labels.
    const QPoint probe = c->mapTo(&root, QPoint(c->width() / 2 - 4, c->height() - 3));
    const QColor seen = image.pixelColor(probe);
    const QColor track = toQColor(BrimselTheme::of(c)->color("brimsel-segment-track"));
    // The track colour has no chroma and the stripes hold no green, so red or blue in excess of
    // green must come from behind the track. Blue at a point on the red side can only arrive
    // through the blur.
    if (glass) {
      EXPECT_GT(seen.red(), seen.green() + 20);   // red shows through,
      EXPECT_GT(seen.blue(), seen.green() + 10);  // and the blur brings blue across the edge
    } else {
      EXPECT_EQ(seen.rgb(), track.rgb());
    }
  }
}

}  // namespace
}  // namespace brimsel
