#pragma once
// An unbounded animated value driven by a frame timer on the motion clock:
// it follows a spring or a timed, eased tween. Retargeting starts from the
// current value and (for springs) the current velocity, so motion never jumps.

#include <QObject>
#include <chrono>
#include <optional>

#include "brimsel/core/css_values.h"
#include "brimsel/motion/motion_clock.h"
#include "brimsel/motion/spring.h"

namespace brimsel {

class MotionValue : public QObject {
  Q_OBJECT
 public:
  // Its frame timer's interval: an animation ends on the first frame at or
  // after its duration.
  static constexpr std::chrono::milliseconds kFrame{16};

  explicit MotionValue(double value = 0, QObject* parent = nullptr);

  double value() const { return _value; }
  double velocity() const;  // units per second
  bool isAnimating() const { return _spring.has_value() || _tween.has_value(); }

  // Jumps to `value` and stops any motion.
  void setValue(double value);
  void stop();

  // Runs `simulation` from now.
  void animateWith(const SpringSimulation& simulation);
  // A spring from the current value and velocity to `target`.
  void springTo(double target, Spring preset, Tolerance tolerance);
  // From the current value to `target` over `duration`, eased by `curve`.
  void animateTo(double target, std::chrono::microseconds duration, const CssCurve& curve);

  // Moves the running animation to `seconds` after its start and notifies.
  // The frame timer calls it; tests call it to step one value by hand.
  void tick(double seconds);
  double elapsed() const { return _elapsed; }

 signals:
  void changed(double value);
  void finished();

 private:
  struct TweenRun {
    double from, to, seconds;
    CssCurve curve;
  };
  void start();
  void frame();
  void finish();

  double _value;
  double _elapsed = 0;
  std::optional<SpringSimulation> _spring;
  std::optional<TweenRun> _tween;
  MotionTimer _timer;
  std::chrono::nanoseconds _startedAt{0};
};

}  // namespace brimsel
