#include "brimsel/motion/motion_clock.h"

#include <QElapsedTimer>
#include <algorithm>

namespace brimsel {

namespace {
TestClock* installed = nullptr;
}  // namespace

std::chrono::nanoseconds motionNow() {
  if (installed) return installed->now();
  static const QElapsedTimer since = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return std::chrono::nanoseconds(since.nsecsElapsed());
}

MotionTimer::MotionTimer(QObject* parent) : QObject(parent) {
  connect(&_timer, &QTimer::timeout, this, &MotionTimer::timeout);
}

MotionTimer::~MotionTimer() { stop(); }

void MotionTimer::setInterval(std::chrono::milliseconds interval) {
  _interval = interval;
  _timer.setInterval(interval);
}

void MotionTimer::start(std::chrono::milliseconds interval) {
  setInterval(interval);
  start();
}

void MotionTimer::start() {
  stop();
  if (installed) {
    installed->arm(this);
    return;
  }
  _timer.setSingleShot(_singleShot);
  _timer.start();
}

void MotionTimer::stop() {
  _timer.stop();
  if (_on) _on->disarm(this);
}

bool MotionTimer::isActive() const { return _on || _timer.isActive(); }

TestClock::TestClock() : _previous(installed) {
  // Carries on from the clock it covers, so running values never step back.
  if (_previous) _now = _previous->_now;
  installed = this;
}

TestClock::~TestClock() {
  for (MotionTimer* t : _timers) t->_on = nullptr;
  installed = _previous;
}

void TestClock::arm(MotionTimer* timer) {
  timer->_on = this;
  timer->_due = _now + timer->_interval;
  _timers.push_back(timer);
}

void TestClock::disarm(MotionTimer* timer) {
  timer->_on = nullptr;
  std::erase(_timers, timer);
}

void TestClock::advance(std::chrono::milliseconds step) {
  const auto end = _now + step;
  for (;;) {
    // The earliest due, first started first among equals; a timer may stop,
    // start or delete others (or itself) as it fires, so look again each time.
    auto next = std::min_element(_timers.begin(), _timers.end(),
                                 [](const MotionTimer* a, const MotionTimer* b) { return a->_due < b->_due; });
    if (next == _timers.end() || (*next)->_due > end) break;
    MotionTimer* timer = *next;
    _now = std::max(_now, timer->_due);
    if (timer->_singleShot) {
      disarm(timer);
    } else {
      // A zero interval still moves on, so a repeating timer cannot spin.
      timer->_due += std::max<std::chrono::nanoseconds>(timer->_interval, std::chrono::milliseconds(1));
      // Fired last, it goes behind timers due at the same moment.
      std::rotate(next, next + 1, _timers.end());
    }
    emit timer->timeout();
  }
  _now = end;
}

}  // namespace brimsel
