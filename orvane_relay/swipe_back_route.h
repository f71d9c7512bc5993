#pragma once
// Pages stacked in a navigator, and the page route a finger or a stylus can
// drag away to the right. The drag rules live in window_model/swipe_back;
// this is their Qt side: a navigator that pushes and pops routes with their
// transition controllers, the route, and the gesture area that watches the
// page's pointer events without taking them.

#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "brimsel/motion/motion_value.h"
#include "orvane_relay/window_model/swipe_back.h"

class QMouseEvent;
class QPointingDevice;

namespace orvane_relay {

class Navigator;
class SwipeBackArea;

// The shell's wide-layout test. No shell scope is placed in this program,
// so every place is narrow.
struct AppShell {
  static bool wideOf(const QWidget* place);
};

// Which kind of pointer a device is, for the gesture rules.
PointerKind pointerKindOf(const QPointingDevice* device);

class SwipeBackRoute : public QObject {
  Q_OBJECT
 public:
  using PageBuilder = std::function<QWidget*()>;
  // Places and decorates the route's page for a controller value (0: off,
  // 1: fully shown) inside the navigator's area.
  using TransitionsBuilder = std::function<void(QWidget* page, double value, const QRect& area)>;
  static constexpr std::chrono::milliseconds kDefaultDuration{300};

  // The default transition: the page slides in from the right edge.
  static void slideFromRight(QWidget* page, double value, const QRect& area);

  explicit SwipeBackRoute(PageBuilder page, TransitionsBuilder transitions = slideFromRight,
                          std::chrono::milliseconds duration = kDefaultDuration);
  ~SwipeBackRoute() override;

  Navigator* navigator() const { return _navigator; }
  brimsel::MotionValue& controller() { return _controller; }
  std::chrono::milliseconds transitionDuration() const { return _duration; }
  QWidget* page() const { return _page; }
  SwipeBackArea* gestureArea() const { return _area; }
  bool isFirst() const;
  bool isCurrent() const;
  // The pop-gesture rule: not the first route, the top one, fully shown and
  // still, and no other user gesture running.
  bool popGestureAllowed() const;

  // The navigator's side: it builds the page and its transition on push,
  // places the page again when its area changes, and marks the route
  // popping (false when it already was).
  void install(Navigator* navigator);
  void applyTransition();
  bool startPopping();

 private:

  PageBuilder _build;
  TransitionsBuilder _transitions;
  std::chrono::milliseconds _duration;
  brimsel::MotionValue _controller{0};
  QPointer<Navigator> _navigator;
  QPointer<QWidget> _page;
  SwipeBackArea* _area = nullptr;
  bool _popping = false;
};

class Navigator : public QWidget {
  Q_OBJECT
 public:
  explicit Navigator(QWidget* parent = nullptr);
  ~Navigator() override;

  // Takes the route; its page slides in over the route's duration.
  void push(std::unique_ptr<SwipeBackRoute> route);
  // Slides the top route away from where it is now and removes it; false
  // when only the first route is left.
  bool pop();
  std::size_t depth() const { return _routes.size(); }
  SwipeBackRoute* top() const { return _routes.empty() ? nullptr : _routes.back().get(); }
  const std::deque<std::unique_ptr<SwipeBackRoute>>& routes() const { return _routes; }

  bool userGestureInProgress() const { return _gestures > 0; }
  void didStartUserGesture();
  void didStopUserGesture();

 signals:
  void userGestureChanged(bool inProgress);
  void popped();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void remove(SwipeBackRoute* route);

  std::deque<std::unique_ptr<SwipeBackRoute>> _routes;
  int _gestures = 0;
};

// The gesture area of one page: a horizontal drag recognizer for fingers
// and styluses. Qt hands a touch or pen that no widget takes to the page as
// mouse events naming their device; the area watches those on their way
// and lets them through, until a drag is recognised: from then on the drag
// is the area's, and the widget that saw the press is told it was let go
// elsewhere. It is an object, not a widget, so it adds nothing to the
// accessibility tree.
class SwipeBackArea : public QObject {
  Q_OBJECT
 public:
  // A finger may wander this far before a drag is recognised.
  static constexpr double kTouchSlop = 18;
  // Release speeds below this are no fling; above the ceiling they count as it.
  static constexpr double kMinFlingVelocity = 50;
  static constexpr double kMaxFlingVelocity = 8000;

  SwipeBackArea(SwipeBackRoute* route, QWidget* page);
  ~SwipeBackArea() override;

  bool dragging() const { return _gesture.dragging(); }
  // The release velocity the last drag ended with (logical pixels a second).
  double lastVelocity() const { return _lastVelocity; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Sample {
    std::chrono::nanoseconds at;
    double x;
  };
  bool onPointer(QWidget* receiver, QMouseEvent* event);
  void start();
  void update(double dx);
  void end(std::optional<double> velocity);
  void finish(SwipeGesture::Finish f);
  double releaseVelocity() const;
  void cancelPress();

  SwipeBackRoute* _route;
  QPointer<QWidget> _page;
  SwipeGesture _gesture;
  bool _tracking = false;  // a finger is down on the page
  bool _accepted = false;  // ... and it is dragging the page
  QPointF _down, _last;    // global positions
  QPointer<QWidget> _pressed;
  std::vector<Sample> _samples;
  double _lastVelocity = 0;
  // The last event seen: a press the page's widgets pass up to their
  // parents comes by again.
  struct Seen {
    QEvent::Type type = QEvent::None;
    quint64 at = 0;
    QPointF where;
  } _seen;
};

}  // namespace orvane_relay
