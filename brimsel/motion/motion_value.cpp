/*
 * Runs a number along a spring or a tween, of which at most one is set at a time. Starting a run
 * notes the motion clock's time and starts the frame timer; frames turn the time since then into a
 * tick, which computes the value from scratch, so late frames cause no drift. The tick that
 * reaches the end lands on the exact target, stops the timer and then emits finished.
 */
#include "brimsel/motion/motion_value.h"

namespace brimsel {

MotionValue::MotionValue(double value, QObject* parent) : QObject(parent), _value(value) {
  _timer.setInterval(kFrame);
  _timer.setTimerType(Qt::PreciseTimer);
  connect(&_timer, &MotionTimer::timeout, this, &MotionValue::frame);
}

double MotionValue::velocity() const {
  if (_spring) return _spring->dx(_elapsed);
  if (_tween && _tween->seconds > 0) {
    // The eased curve's slope, by a small central difference.
    const double t = _elapsed / _tween->seconds, h = 1e-4;
    // The sample points are clamped to 0..1, so at either end the slope becomes one-sided and is
    // divided by the shorter span.
    const double a = _tween->curve.at(std::max(0.0, t - h)), b = _tween->curve.at(std::min(1.0, t + h));
    const double span = std::min(1.0, t + h) - std::max(0.0, t - h);
    return span > 0 ? (b - a) / span * (_tween->to - _tween->from) / _tween->seconds : 0;
  }
  return 0;
}

void MotionValue::setValue(double value) {
  stop();
  if (value == _value) return;
  _value = value;
  emit changed(_value);
}

void MotionValue::stop() {
  _spring.reset();
  _tween.reset();
  _timer.stop();
}

void MotionValue::animateWith(const SpringSimulation& simulation) {
  _tween.reset();
  _spring = simulation;
  start();
}

void MotionValue::springTo(double target, Spring preset, Tolerance tolerance) {
  // velocity() is read before animateWith drops the old run, which is how its speed carries over.
  animateWith(SpringSimulation(springOf(preset), _value, target, velocity(), tolerance));
}

void MotionValue::animateTo(double target, std::chrono::microseconds duration, const CssCurve& curve) {
  _spring.reset();
  const double seconds = std::chrono::duration<double>(duration).count();
  // With nothing to ease, this also stops any running motion, and finished is not emitted.
  if (seconds <= 0 || target == _value) {
    setValue(target);
    return;
  }
  _tween = TweenRun{_value, target, seconds, curve};
  start();
}

void MotionValue::start() {
  _elapsed = 0;
  _startedAt = motionNow();
  _timer.start();
  // Notifies at once with the starting value instead of waiting a frame.
  tick(0);
}

void MotionValue::frame() { tick(std::chrono::duration<double>(motionNow() - _startedAt).count()); }

void MotionValue::tick(double seconds) {
  _elapsed = seconds;
  bool done = false;
  if (_spring) {
    _value = _spring->x(seconds);
    done = _spring->isDone(seconds);
    if (done) _value = _spring->end();
  } else if (_tween) {
    const double t = std::min(1.0, seconds / _tween->seconds);
    _value = _tween->from + (_tween->to - _tween->from) * _tween->curve.at(t);
    done = t >= 1;
    if (done) _value = _tween->to;
  } else {
    return;
  }
  emit changed(_value);
  if (done) finish();
}

void MotionValue::finish() {
  // Stopping first lets a slot on finished start a new run without having it cleared.
  stop();
  emit finished();
}

}  // namespace brimsel
