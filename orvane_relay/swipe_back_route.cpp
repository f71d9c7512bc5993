/*
 * Keeps a stack of pages and lets a finger or pen drag the top one off to the right. Navigator
 * owns the routes, and a route's controller value, 0 to 1, drives where its page sits through
 * applyTransition. SwipeBackArea watches mouse events application-wide, turns a mostly sideways
 * move into changes of that value, and on release hands over to finish, which either runs the
 * value back to 1 or calls Navigator::pop. The navigator's gesture count stays raised from the
 * start of the drag until that last animation ends, which keeps a second drag from starting
 * meanwhile.
 */
#include "orvane_relay/swipe_back_route.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>
#include <utility>

namespace orvane_relay {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The controller runs evenly; a transition shapes it as it likes.
constexpr brimsel::CssCurve kLinear{true};
// Release velocity: samples of the last 100 ms, back to the first pause
// longer than 40 ms (the finger stopped there).
constexpr milliseconds kVelocityHorizon{100};
constexpr milliseconds kStoppedGap{40};

// The share of a duration still to run, rounded to whole milliseconds: 300 ms at 0.75 gives 225
// ms. A fraction outside 0 to 1 is clamped, so the result never exceeds d or turns negative.
milliseconds scaled(milliseconds d, double fraction) {
  return milliseconds(std::llround(double(d.count()) * std::clamp(fraction, 0.0, 1.0)));
}

}  // namespace

bool AppShell::wideOf(const QWidget*) { return false; }

PointerKind pointerKindOf(const QPointingDevice* device) {
  if (!device) return PointerKind::unknown;
  switch (device->type()) {
    case QInputDevice::DeviceType::TouchScreen: return PointerKind::touch;
    case QInputDevice::DeviceType::Stylus:
    case QInputDevice::DeviceType::Airbrush: return PointerKind::stylus;
    case QInputDevice::DeviceType::Mouse: return PointerKind::mouse;
    case QInputDevice::DeviceType::TouchPad: return PointerKind::trackpad;
    default: return PointerKind::unknown;
  }
}

// ---- route

void SwipeBackRoute::slideFromRight(QWidget* page, double value, const QRect& area) {
  // In an area 400 wide, a value of 0.75 puts the page's left edge at 100, and 0 puts it at 400,
  // just out of sight.
  page->setGeometry(area.translated(int(std::lround((1 - value) * area.width())), 0));
}

SwipeBackRoute::SwipeBackRoute(PageBuilder page, TransitionsBuilder transitions, milliseconds duration)
    : _build(std::move(page)), _transitions(std::move(transitions)), _duration(duration) {
  // The controller is a member as well as a child. Members are destroyed before the QObject base
  // deletes its children, so it is not deleted twice.
  _controller.setParent(this);
  connect(&_controller, &brimsel::MotionValue::changed, this, [this] { applyTransition(); });
}

// After Navigator::remove the page is usually gone already; the QPointer is then null and this
// does nothing.
SwipeBackRoute::~SwipeBackRoute() { delete _page; }

bool SwipeBackRoute::isFirst() const { return _navigator && !_navigator->routes().empty() && _navigator->routes().front().get() == this; }

bool SwipeBackRoute::isCurrent() const { return _navigator && _navigator->top() == this; }

bool SwipeBackRoute::popGestureAllowed() const {
  return _navigator && !isFirst() && isCurrent() && !_popping && _controller.value() >= 1 &&
         !_controller.isAnimating() && !_navigator->userGestureInProgress();
}

void SwipeBackRoute::install(Navigator* navigator) {
  _navigator = navigator;
  _page = _build ? _build() : new QWidget;
  _page->setParent(navigator);
  // A wide shell might leave the gesture out; this program has none, so
  // every route's page gets its gesture area.
  (void)AppShell::wideOf(_page);
  _area = new SwipeBackArea(this, _page);
  // Placed before it is shown: the controller still stands at 0, so a sliding page starts beyond
  // the right edge instead of flashing in place.
  applyTransition();
  _page->show();
  _page->raise();
}

bool SwipeBackRoute::startPopping() { return !std::exchange(_popping, true); }

void SwipeBackRoute::applyTransition() {
  // The controller may still change after the page has been deleted, or before install has run;
  // there is nothing to place then.
  if (!_page || !_navigator) return;
  const QRect area = _navigator->rect();
  if (_transitions) {
    _transitions(_page, _controller.value(), area);
  } else {
    _page->setGeometry(area);
  }
}

// ---- navigator

Navigator::Navigator(QWidget* parent) : QWidget(parent) { setObjectName("navigator"); }

Navigator::~Navigator() {
  // Pages go before the routes whose controllers place them.
  for (auto& r : _routes) delete r->page();
}

void Navigator::push(std::unique_ptr<SwipeBackRoute> route) {
  SwipeBackRoute* r = route.get();
  _routes.push_back(std::move(route));
  r->install(this);
  if (_routes.size() == 1) {
    r->controller().setValue(1);  // the first page is simply there
  } else {
    r->controller().animateTo(1, r->transitionDuration(), kLinear);
  }
}

bool Navigator::pop() {
  if (_routes.size() <= 1) return false;
  SwipeBackRoute* r = top();
  // A second pop while the page is already sliding away changes nothing, yet still returns true.
  // The route stays in the stack, and in depth(), until the slide ends.
  if (!r->startPopping()) return true;
  brimsel::MotionValue& c = r->controller();
  // The time shrinks with what is still shown, so a page dragged halfway leaves in half the
  // duration.
  c.animateTo(0, scaled(r->transitionDuration(), c.value()), kLinear);
  // If the value has nowhere to go, no finished signal will follow, so the route must be removed
  // right here.
  if (c.isAnimating()) {
    connect(&c, &brimsel::MotionValue::finished, this, [this, r] { remove(r); }, Qt::SingleShotConnection);
  } else {
    remove(r);
  }
  return true;
}

void Navigator::remove(SwipeBackRoute* route) {
  auto it = std::find_if(_routes.begin(), _routes.end(), [&](const auto& r) { return r.get() == route; });
  if (it == _routes.end()) return;
  // Released before the erase, or the unique_ptr would destroy the route at once, along with the
  // controller whose finished signal may be calling us.
  SwipeBackRoute* r = it->release();
  _routes.erase(it);
  // The page may be mid-event (the drag that popped it): both go on a later turn.
  if (QWidget* page = r->page()) {
    page->hide();
    page->deleteLater();
  }
  // Posted after the page's deletion, so the page and its gesture area, which holds a bare pointer
  // to the route, go first.
  r->deleteLater();
  emit popped();
}

void Navigator::didStartUserGesture() {
  // Gestures are counted, and the signal goes out only on the steps from 0 to 1 and back to 0.
  if (++_gestures == 1) emit userGestureChanged(true);
}

void Navigator::didStopUserGesture() {
  if (_gestures == 0) return;
  if (--_gestures == 0) emit userGestureChanged(false);
}

void Navigator::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Covered routes are placed again too, each at its own controller value, so they fit when
  // uncovered.
  for (auto& r : _routes) r->applyTransition();
}

// ---- gesture area

SwipeBackArea::SwipeBackArea(SwipeBackRoute* route, QWidget* page) : QObject(page), _route(route), _page(page) {
  setObjectName("swipe-back-area");
  // The page's own widgets get the pointer first-hand; the area watches
  // them on the way, so it listens application-wide and keeps to its page.
  qApp->installEventFilter(this);
}

SwipeBackArea::~SwipeBackArea() {
  qApp->removeEventFilter(this);
  // A drag cut off by the page's deletion must give back its count, or userGestureInProgress would
  // stay true and popGestureAllowed would refuse later drags.
  if (_gesture.dragging()) {
    _gesture.cancel(0, 0);
    if (Navigator* nav = _route->navigator()) nav->didStopUserGesture();
  }
}

bool SwipeBackArea::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease: break;
    case QEvent::Hide:
      // A page that goes away mid-drag ends the drag where it is.
      if (watched == _page && _gesture.dragging()) {
        _tracking = _accepted = false;
        if (auto f = _gesture.cancel(_route->controller().value(), double(_route->transitionDuration().count())))
          finish(*f);
      }
      return false;
    default: return false;
  }
  auto* w = qobject_cast<QWidget*>(watched);
  // Other pages' widgets pass through here as well, and so do window objects, which are not
  // widgets; both are left alone.
  if (!w || !_page || (w != _page && !_page->isAncestorOf(w))) return false;
  return onPointer(w, static_cast<QMouseEvent*>(event));
}

bool SwipeBackArea::onPointer(QWidget* receiver, QMouseEvent* event) {
  // The repeat gets the same verdict without being handled again. Otherwise a press passed up from
  // a label would make the page, not the label, the widget to cancel later.
  if (_seen.type == event->type() && _seen.at == event->timestamp() && _seen.where == event->globalPosition()) {
    return _accepted;
  }
  _seen = {event->type(), event->timestamp(), event->globalPosition()};

  const bool fingerOrPen = swipeAccepts(pointerKindOf(event->pointingDevice()));
  const QPointF at = event->globalPosition();
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
      if (_accepted) return true;
      // A mouse never starts it.
      if (!fingerOrPen || event->button() != Qt::LeftButton) return false;
      _tracking = true;
      _down = _last = at;
      _pressed = receiver;
      _samples = {{brimsel::motionNow(), at.x()}};
      return false;
    case QEvent::MouseMove: {
      if (!_tracking || !fingerOrPen) return false;
      _samples.push_back({brimsel::motionNow(), at.x()});
      if (!_accepted) {
        const QPointF moved = at - _down;
        // With a slop of 18, going from 100 to 120 starts a drag, while 10 across and 30 down
        // gives the pointer up to the page. An exact diagonal past the slop also goes to the page.
        if (std::abs(moved.x()) > kTouchSlop && std::abs(moved.x()) > std::abs(moved.y())) {
          // Asked when the slop is passed, not at the press. A refusal lasts until the next press,
          // even if the page comes to rest in between.
          if (!_route->popGestureAllowed()) {
            _tracking = false;  // the page keeps the pointer
            return false;
          }
          // The drag is ours: the way to the slop is not a move of the page.
          _accepted = true;
          _last = at;
          cancelPress();
          start();
        } else if (std::abs(moved.y()) > kTouchSlop) {
          _tracking = false;  // a vertical move belongs to the page
        }
        return _accepted;
      }
      // Only the distance since the last move is passed on: from 120 to 220 is 100 pixels, a
      // quarter of a navigator 400 wide.
      update(at.x() - _last.x());
      _last = at;
      return true;
    }
    case QEvent::MouseButtonRelease: {
      if (!_tracking) return false;
      _tracking = false;
      if (!_accepted) return false;
      _accepted = false;
      // The release counts as a sample so that holding still before letting go shows up as a pause
      // and brings the velocity to 0.
      _samples.push_back({brimsel::motionNow(), at.x()});
      end(releaseVelocity());
      return true;
    }
    default: return false;
  }
}

void SwipeBackArea::start() {
  // The rule has to be asked before didStartUserGesture, because a gesture in progress makes it
  // false.
  if (_gesture.start(_route->popGestureAllowed())) {
    if (Navigator* nav = _route->navigator()) nav->didStartUserGesture();
  }
}

void SwipeBackArea::update(double dx) {
  Navigator* nav = _route->navigator();
  if (!nav) return;
  brimsel::MotionValue& c = _route->controller();
  if (auto next = _gesture.update(c.value(), dx, nav->width())) c.setValue(*next);
}

void SwipeBackArea::end(std::optional<double> velocity) {
  _lastVelocity = velocity.value_or(0);
  if (auto f = _gesture.end(_route->controller().value(), velocity, double(_route->transitionDuration().count()))) {
    finish(*f);
  }
}

void SwipeBackArea::finish(SwipeGesture::Finish f) {
  // Held weakly because pop can emit popped, and a handler of that may delete the navigator; hence
  // the second check below.
  QPointer<Navigator> nav = _route->navigator();
  brimsel::MotionValue& c = _route->controller();
  if (f.end == SwipeEnd::keep) {
    c.animateTo(1, milliseconds(std::llround(f.animateMs)), kEaseOutCubic);
  } else if (nav) {
    nav->pop();
  }
  if (!nav) return;
  // The controller is still valid even if pop has removed the route, since remove only schedules
  // the deletion.
  if (c.isAnimating()) {
    connect(&c, &brimsel::MotionValue::finished, nav, [nav] { nav->didStopUserGesture(); }, Qt::SingleShotConnection);
  } else {
    nav->didStopUserGesture();
  }
}

double SwipeBackArea::releaseVelocity() const {
  if (_samples.size() < 2) return 0;
  const Sample& newest = _samples.back();
  std::size_t first = _samples.size() - 1;
  // Walks back from the newest sample while the gaps stay short. With x 338 at 100 ms, 330 at 105
  // and 330 at 110, and the sample before them at 0 ms, it stops at 338: -8 pixels in 0.01 s is
  // -800 a second, a fling to the left.
  while (first > 0) {
    const Sample& earlier = _samples[first - 1];
    if (newest.at - earlier.at > kVelocityHorizon || _samples[first].at - earlier.at > kStoppedGap) break;
    --first;
  }
  const double seconds = std::chrono::duration<double>(newest.at - _samples[first].at).count();
  // Zero when only the newest sample is left or all of them share one instant; dividing would make
  // no sense.
  if (seconds <= 0) return 0;
  const double v = (newest.x - _samples[first].x) / seconds;
  if (std::abs(v) < kMinFlingVelocity) return 0;
  return std::clamp(v, -kMaxFlingVelocity, kMaxFlingVelocity);
}

void SwipeBackArea::cancelPress() {
  // The widget that saw the press hears it let go far outside, so a button
  // under the finger does not click.
  QPointer<QWidget> pressed = _pressed;
  _pressed = nullptr;
  if (!pressed) return;
  const QPointF far(-1e6, -1e6);
  QMouseEvent up(QEvent::MouseButtonRelease, far, pressed->mapToGlobal(far), Qt::LeftButton, Qt::NoButton, {});
  const bool tracking = _tracking;
  _tracking = false;  // this release is ours, not the finger's
  // Sending re-enters eventFilter. With _tracking off, onPointer lets the release through to the
  // widget; with it on, the release would be swallowed and would end the drag just accepted.
  QApplication::sendEvent(pressed, &up);
  _tracking = tracking;
}

}  // namespace orvane_relay
