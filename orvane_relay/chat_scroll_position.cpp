/*
 * Keeps a scroll area's vertical position under a key, and moves it by jumps, animated runs or
 * corrections. The position is held as a fractional number beside the bar's whole one, and
 * moveTo() is the path by which this code sets the bar. Value changes arriving outside moveTo()
 * count as the user's and end a run. Every way a run ends goes through stopRun(), which calls its
 * completion callback.
 */
#include "orvane_relay/chat_scroll_position.h"

#include <QScrollBar>
#include <QTimer>
#include <cmath>

namespace orvane_relay {

ChatScrollPosition::ChatScrollPosition(QAbstractScrollArea* area, std::string key)
    : QObject(area), _area(area), _key(std::move(key)) {
  _controller.setParent(this);
  QScrollBar* bar = area->verticalScrollBar();
  _pixels = ScrollMemory::initialOffset(_key);
  _hasPixels = true;
  moveTo(_pixels);
  // Until the list is laid out the bar may be too short for the spot: keep
  // asking for it as the range grows, unless the user has moved meanwhile.
  connect(bar, &QScrollBar::rangeChanged, this, [this] {
    if (!_run) moveTo(_pixels);
  });
  connect(bar, &QScrollBar::valueChanged, this, [this](int value) {
    // Without this guard the bar's own signal would overwrite the fractional position and stop the
    // run that moved it.
    if (_placing) return;
    // The user scrolled: the run gives way.
    _pixels = value;
    if (_run) stopRun();
  });
  connect(&_controller, &brimsel::MotionValue::changed, this, [this](double v) {
    if (!_run) return;
    if (!moveTo(_run->tick(v, maxExtent()))) stopRun();
  });
  connect(&_controller, &brimsel::MotionValue::finished, this, [this] { stopRun(); });
}

ChatScrollPosition::~ChatScrollPosition() {
  _disposed = true;
  ScrollSpot spot;
  // The stored spot is copied first so that its other fields survive; only the offset is replaced.
  if (const ScrollSpot* known = ScrollMemory::of(_key)) spot = *known;
  spot.offset = _pixels;
  ScrollMemory::keep(_key, std::move(spot));
}

std::optional<ScrollExtents> ChatScrollPosition::extents() const {
  if (!_area) return std::nullopt;
  const QScrollBar* bar = _area->verticalScrollBar();
  return ScrollExtents{double(bar->minimum()), double(bar->maximum())};
}

double ChatScrollPosition::maxExtent() const {
  auto e = extents();
  return e ? e->max : 0;
}

bool ChatScrollPosition::moveTo(double pixels) {
  if (!_area) return false;
  QScrollBar* bar = _area->verticalScrollBar();
  const int want = int(std::lround(pixels));
  _placing = true;
  bar->setValue(want);
  _placing = false;
  // The bar keeps whole pixels and its range: the part it takes is kept.
  _pixels = bar->value() == want ? pixels : double(bar->value());
  return bar->value() == want;
}

void ChatScrollPosition::stopRun() {
  if (!_run) return;
  // The run is cleared before the controller stops, so signals raised by stopping find no run and
  // do nothing.
  _run.reset();
  _controller.stop();
  if (auto done = std::move(_done)) {
    // Emptied before the call, since the callback may start another animation with its own
    // callback.
    _done = nullptr;
    done();
  }
}

void ChatScrollPosition::correctBy(double c) {
  // The run is told first, while _pixels still holds the position before the correction.
  if (_run) _run->correct(c, _pixels);
  _placing = true;
  moveTo(_pixels + c);
  _placing = false;
  if (_corrections.add(c)) QTimer::singleShot(0, this, [this] { afterFrame(); });
}

void ChatScrollPosition::afterFrame() {
  const double sum = _corrections.take();
  // Corrections that cancel out, such as +30 and -30, announce nothing.
  if (sum == 0 || _disposed || !_hasPixels) return;
  emit changed();
  if (_area && _area->isVisible()) {
    if (_run) {
      emit scrollUpdate(_pixels);
    } else {
      emit scrollEnd(_pixels);
    }
  }
}

void ChatScrollPosition::animateTo(double target, std::chrono::milliseconds duration, const brimsel::CssCurve& curve,
                                   std::function<void()> done) {
  // Ends any earlier run first, so its callback fires before the new plan reads the position.
  stopRun();
  const AnimatePlan plan = planAnimate(target, _pixels, kTolerance, extents());
  if (plan.jump) {
    moveTo(target);
    if (done) done();
    return;
  }
  _run.emplace(plan.kind, _pixels, target);
  _done = std::move(done);
  _controller.setValue(0);
  _controller.animateTo(1, duration, curve);
  if (!_controller.isAnimating()) stopRun();  // no time to run in: it jumped
}

}  // namespace orvane_relay
