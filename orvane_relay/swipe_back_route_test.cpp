// The swipe-back route in a navigator, driven by a finger (QTest touch
// events) and a mouse, and the chat scroll position on a scroll area; both
// offscreen, on the kit's test clock.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include "brimsel/motion/motion_clock.h"
#include "orvane_relay/artefacts_test_util.h"
#include "orvane_relay/chat_scroll_position.h"
#include "orvane_relay/swipe_back_route.h"

namespace orvane_relay {
namespace {

using std::chrono::milliseconds;

QPointingDevice* finger() {
  static QPointingDevice* device = QTest::createTouchDevice();
  return device;
}

constexpr int kWidth = 400, kMiddle = 150;
constexpr milliseconds kDuration{300};

// A navigator 400 wide holding a first page and, pushed over it and slid
// fully in, a second one with a button.
struct Stack {
  brimsel::TestClock clock;
  QWidget top;
  Navigator* nav;
  QPushButton* button = nullptr;
  int clicks = 0;
  Stack() {
    auto* layout = new QVBoxLayout(&top);
    layout->setContentsMargins(0, 0, 0, 0);
    nav = new Navigator;
    layout->addWidget(nav);
    top.resize(kWidth, 300);
    nav->push(std::make_unique<SwipeBackRoute>([] { return page("The first page", QColor(0xdde3ea)); }));
    top.show();
    QApplication::processEvents();
    nav->push(std::make_unique<SwipeBackRoute>(
        [this] {
          QWidget* page = Stack::page("The second page", QColor(0xfdfdfd));
          button = new QPushButton("Open", page);
          button->setGeometry(0, 100, kWidth, 100);
          QObject::connect(button, &QPushButton::clicked, [this] { ++clicks; });
          return page;
        },
        SwipeBackRoute::slideFromRight, kDuration));
    clock.advance(kDuration + brimsel::MotionValue::kFrame);
  }
  // A page on its own ground with a caption, so a screenshot tells them apart.
  static QWidget* page(const QString& caption, QColor ground) {
    auto* page = new QWidget;
    page->setAutoFillBackground(true);
    QPalette palette = page->palette();
    palette.setColor(QPalette::Window, ground);
    palette.setColor(QPalette::WindowText, QColor(0x1d2330));
    page->setPalette(palette);
    auto* label = new QLabel(caption, page);
    label->move(16, 16);
    return page;
  }
  SwipeBackRoute* second() const { return nav->routes().back().get(); }
  double value() const { return nav->top()->controller().value(); }
  // Touch points in the navigator's coordinates, which stay put while the
  // page slides under the finger.
  void press(int x) { QTest::touchEvent(&top, finger()).press(0, QPoint(x, kMiddle), nav); }
  void move(int x) { QTest::touchEvent(&top, finger()).move(0, QPoint(x, kMiddle), nav); }
  void release(int x) { QTest::touchEvent(&top, finger()).release(0, QPoint(x, kMiddle), nav); }
};

TEST(SwipeBackRoute, AFingerDragsThePageAndTheReleaseKeepsOrPopsIt) {
  struct Step {
    int advanceMs;
    int x;
  };
  struct Case {
    const char* what;
    std::vector<Step> moves;  // after a press at x 100 and a move to 120 that starts the drag
    int releaseAfterMs;
    double valueAtRelease;
    bool pops;
  };
  const std::vector<Case> cases = {
      {"a fast fling to the right pops though barely dragged", {{16, 150}, {16, 170}}, 0, 1 - 50.0 / kWidth, true},
      {"a fast fling to the left keeps though dragged past half",
       {{0, 320}, {0, 340}, {100, 338}, {5, 330}},
       5,
       1 - 210.0 / kWidth,
       false},
      {"a slow release at exactly half keeps", {{0, 320}}, 200, 0.5, false},
      {"a slow release under half pops", {{0, 330}}, 200, 1 - 210.0 / kWidth, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stack s;
    ASSERT_EQ(s.nav->depth(), 2u);
    SwipeBackRoute* route = s.second();
    QPointer<QWidget> page = route->page();
    s.press(100);
    s.move(120);
    EXPECT_TRUE(route->gestureArea()->dragging());
    EXPECT_TRUE(s.nav->userGestureInProgress());
    EXPECT_DOUBLE_EQ(s.value(), 1);  // the way to the slop does not move the page
    for (const Step& step : c.moves) {
      s.clock.advance(milliseconds(step.advanceMs));
      s.move(step.x);
    }
    EXPECT_NEAR(s.value(), c.valueAtRelease, 1e-9);
    EXPECT_EQ(page->x(), int(std::lround((1 - s.value()) * kWidth)));
    s.clock.advance(milliseconds(c.releaseAfterMs));
    s.release(c.moves.back().x);
    EXPECT_FALSE(route->gestureArea()->dragging());
    // The page slides the rest of the way; the gesture ends when it stops.
    EXPECT_TRUE(s.nav->userGestureInProgress());
    s.clock.advance(kDuration + brimsel::MotionValue::kFrame);
    EXPECT_FALSE(s.nav->userGestureInProgress());
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (c.pops) {
      EXPECT_EQ(s.nav->depth(), 1u);
      EXPECT_TRUE(page.isNull());
    } else {
      EXPECT_EQ(s.nav->depth(), 2u);
      EXPECT_DOUBLE_EQ(s.value(), 1);
      EXPECT_EQ(page->x(), 0);
    }
    EXPECT_EQ(s.clicks, 0);  // the button under the finger never clicked
  }
}

TEST(SwipeBackRoute, AKeptPageSlidesBackAlongTheEaseOutCubicOverWhatIsLeft) {
  Stack s;
  s.press(100);
  s.move(120);
  s.move(220);  // 0.75 still shown
  QDir().mkpath(artefacts("window"));
  EXPECT_TRUE(s.top.grab().save(artefacts("window") + QStringLiteral("/swipe-back-mid-drag.png")));
  s.clock.advance(milliseconds(200));
  s.release(220);
  // 300 ms × (1 − 0.75) = 75 ms; a third of the way in time, the curve is ahead.
  s.clock.advance(milliseconds(25));
  const double t = s.second()->controller().elapsed() / 0.075;
  EXPECT_NEAR(s.value(), 0.75 + 0.25 * kEaseOutCubic.at(t), 1e-6);
  EXPECT_GT(s.value(), 0.75 + 0.25 * t);
  s.clock.advance(milliseconds(75));
  EXPECT_DOUBLE_EQ(s.value(), 1);
  EXPECT_FALSE(s.nav->userGestureInProgress());
}

TEST(SwipeBackRoute, AMouseNeverDragsAndTapsStillReachThePage) {
  Stack s;
  // A mouse drag across the page moves nothing.
  QTest::mousePress(s.nav, Qt::LeftButton, {}, QPoint(100, 40));
  QTest::mouseMove(s.nav, QPoint(200, 40));
  QTest::mouseMove(s.nav, QPoint(300, 40));
  QTest::mouseRelease(s.nav, Qt::LeftButton, {}, QPoint(300, 40));
  EXPECT_DOUBLE_EQ(s.value(), 1);
  EXPECT_FALSE(s.second()->gestureArea()->dragging());
  EXPECT_FALSE(s.nav->userGestureInProgress());

  // A pen drags it as a finger does.
  static const QPointingDevice pen("test pen", 9001, QInputDevice::DeviceType::Stylus,
                                   QPointingDevice::PointerType::Pen, QInputDevice::Capability::Position, 1, 1);
  auto penAt = [&](QEvent::Type type, int x, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QWidget* page = s.second()->page();
    const QPoint at = page->mapFrom(s.nav, QPoint(x, 40));
    QMouseEvent event(type, at, page->mapToGlobal(at), button, buttons, {}, &pen);
    QApplication::sendEvent(page, &event);
  };
  penAt(QEvent::MouseButtonPress, 100, Qt::LeftButton, Qt::LeftButton);
  penAt(QEvent::MouseMove, 120, Qt::NoButton, Qt::LeftButton);
  penAt(QEvent::MouseMove, 220, Qt::NoButton, Qt::LeftButton);
  EXPECT_DOUBLE_EQ(s.value(), 0.75);
  s.clock.advance(milliseconds(200));
  penAt(QEvent::MouseButtonRelease, 220, Qt::LeftButton, Qt::NoButton);
  s.clock.advance(kDuration + brimsel::MotionValue::kFrame);
  EXPECT_DOUBLE_EQ(s.value(), 1);
  EXPECT_FALSE(s.nav->userGestureInProgress());

  // A finger's tap and a mouse click reach the button under them.
  s.press(100);
  s.release(100);
  EXPECT_EQ(s.clicks, 1);
  QTest::mouseClick(s.button, Qt::LeftButton);
  EXPECT_EQ(s.clicks, 2);
  // So does a finger that moves mostly down.
  s.press(100);
  QTest::touchEvent(&s.top, finger()).move(0, QPoint(110, kMiddle + 30), s.nav);
  QTest::touchEvent(&s.top, finger()).move(0, QPoint(140, kMiddle + 30), s.nav);
  EXPECT_DOUBLE_EQ(s.value(), 1);
  EXPECT_FALSE(s.second()->gestureArea()->dragging());
  QTest::touchEvent(&s.top, finger()).release(0, QPoint(140, kMiddle + 30), s.nav);
  EXPECT_EQ(s.clicks, 3);
}

TEST(SwipeBackRoute, NoDragOnTheFirstPageOrWhileAPageSlidesIn) {
  Stack s;
  // While a third page is still sliding in, its drag does not start.
  s.nav->push(std::make_unique<SwipeBackRoute>([] { return new QWidget; }));
  s.clock.advance(milliseconds(50));
  const double sliding = s.value();
  ASSERT_LT(s.nav->top()->page()->x(), 350);
  s.press(350);
  s.move(390);
  EXPECT_FALSE(s.nav->top()->gestureArea()->dragging());
  EXPECT_FALSE(s.nav->userGestureInProgress());
  s.release(390);
  s.clock.advance(kDuration);
  EXPECT_GT(s.value(), sliding);
  EXPECT_DOUBLE_EQ(s.value(), 1);

  // Pop both; the first page then keeps still under a finger.
  EXPECT_TRUE(s.nav->pop());
  s.clock.advance(kDuration + brimsel::MotionValue::kFrame);
  EXPECT_TRUE(s.nav->pop());
  s.clock.advance(kDuration + brimsel::MotionValue::kFrame);
  EXPECT_EQ(s.nav->depth(), 1u);
  EXPECT_FALSE(s.nav->pop());
  SwipeBackRoute* first = s.nav->top();
  EXPECT_FALSE(first->popGestureAllowed());
  s.press(100);
  s.move(200);
  s.move(300);
  s.release(300);
  EXPECT_EQ(first->page()->x(), 0);
  EXPECT_EQ(s.nav->depth(), 1u);
}

TEST(SwipeBackRoute, TheGestureAreaAddsNothingToAccessibilityAndTheShellIsNarrow) {
  Stack s;
  QWidget* page = s.second()->page();
  EXPECT_FALSE(AppShell::wideOf(page));
  QAccessibleInterface* node = QAccessible::queryAccessibleInterface(page);
  ASSERT_NE(node, nullptr);
  ASSERT_NE(node->parent(), nullptr);
  EXPECT_EQ(node->parent()->object(), s.nav);
  QAccessibleInterface* button = QAccessible::queryAccessibleInterface(s.button);
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->parent()->object(), page);
}

// ---- chat scroll position

// A chat list 2000 high in a 300-high viewport.
struct ChatList {
  brimsel::TestClock clock;
  QScrollArea area;
  QWidget* content;
  ChatList() {
    content = new QWidget;
    content->setFixedSize(200, 2000);
    area.setWidget(content);
    area.resize(220, 300);
    area.show();
    QApplication::processEvents();
  }
  QScrollBar* bar() { return area.verticalScrollBar(); }
  void grow(int by) {
    content->setFixedHeight(content->height() + by);
    QApplication::processEvents();
  }
};

TEST(ChatScrollPosition, StartsAtTheRememberedSpotAndKeepsItsOwnWhenItGoes) {
  ScrollSpot spot;
  spot.fit = "newest";
  spot.held = 7;
  spot.offset = 120;
  ScrollMemory::keep("chat-a", spot);
  ChatList list;
  {
    ChatScrollPosition position(&list.area, "chat-a");
    EXPECT_DOUBLE_EQ(position.pixels(), 120);
    EXPECT_EQ(list.bar()->value(), 120);
    ChatScrollPosition fresh(&list.area, "chat-never-seen");
    EXPECT_DOUBLE_EQ(fresh.pixels(), 0);
    list.bar()->setValue(340);  // the user scrolls
    EXPECT_DOUBLE_EQ(position.pixels(), 340);
  }
  const ScrollSpot* kept = ScrollMemory::of("chat-a");
  ASSERT_NE(kept, nullptr);
  EXPECT_DOUBLE_EQ(kept->offset, 340);
  EXPECT_EQ(kept->fit, std::optional<std::string>("newest"));
  EXPECT_EQ(kept->held, std::optional<std::int64_t>(7));
}

TEST(ChatScrollPosition, ARunToAPlaceFollowsContentThatGrowsAboveAndReportsOncePerTurn) {
  ChatList list;
  ChatScrollPosition position(&list.area, "chat-run");
  int changes = 0, updates = 0, ends = 0;
  QObject::connect(&position, &ChatScrollPosition::changed, [&] { ++changes; });
  QObject::connect(&position, &ChatScrollPosition::scrollUpdate, [&] { ++updates; });
  QObject::connect(&position, &ChatScrollPosition::scrollEnd, [&] { ++ends; });
  bool done = false;
  position.animateTo(800, milliseconds(200), brimsel::CssCurve{true}, [&] { done = true; });
  ASSERT_NE(position.run(), nullptr);
  EXPECT_EQ(position.run()->kind(), RunTo::place);
  list.clock.advance(milliseconds(96));
  const double before = position.pixels();
  EXPECT_GT(before, 300);
  EXPECT_LT(before, 500);

  // Two messages land above the viewport in one turn.
  list.grow(100);
  position.correctBy(60);
  position.correctBy(40);
  EXPECT_DOUBLE_EQ(position.pixels(), before + 100);
  EXPECT_DOUBLE_EQ(position.run()->target(), 900);
  EXPECT_TRUE(position.correctionScheduled());
  QApplication::processEvents();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(ends, 0);

  list.clock.advance(milliseconds(200));
  EXPECT_TRUE(done);
  EXPECT_EQ(position.run(), nullptr);
  EXPECT_DOUBLE_EQ(position.pixels(), 900);
  // With nothing running, a correction reports a scroll end.
  position.correctBy(-20);
  QApplication::processEvents();
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(ends, 1);
  // Corrections that cancel out report nothing.
  position.correctBy(10);
  position.correctBy(-10);
  QApplication::processEvents();
  EXPECT_EQ(changes, 2);
}

TEST(ChatScrollPosition, ARunToTheOldestEndFollowsTheEndAndANearTargetJumps) {
  ChatList list;
  ChatScrollPosition position(&list.area, "chat-oldest");
  const int max = list.bar()->maximum();
  bool done = false;
  position.animateTo(max, milliseconds(200), brimsel::CssCurve{true}, [&] { done = true; });
  ASSERT_NE(position.run(), nullptr);
  EXPECT_EQ(position.run()->kind(), RunTo::oldest);
  list.clock.advance(milliseconds(96));
  list.grow(500);  // older messages load at the far end
  list.clock.advance(milliseconds(200));
  EXPECT_TRUE(done);
  EXPECT_DOUBLE_EQ(position.pixels(), max + 500);

  done = false;
  position.animateTo(max + 500 + ChatScrollPosition::kTolerance / 2, milliseconds(200), brimsel::CssCurve{true},
                     [&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_EQ(position.run(), nullptr);

  // A run to the newest end (the top) with the user taking over midway stops.
  done = false;
  position.animateTo(0, milliseconds(200), brimsel::CssCurve{true}, [&] { done = true; });
  EXPECT_EQ(position.run()->kind(), RunTo::newest);
  list.clock.advance(milliseconds(48));
  list.bar()->setValue(1000);
  EXPECT_TRUE(done);
  EXPECT_EQ(position.run(), nullptr);
  list.clock.advance(milliseconds(200));
  EXPECT_EQ(list.bar()->value(), 1000);
}

}  // namespace
}  // namespace orvane_relay
