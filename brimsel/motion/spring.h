#pragma once
// Damped springs in closed form: the position and velocity of a mass on a
// spring at any time, for critically, under- and over-damped springs.

#include <cmath>

namespace brimsel {

struct SpringDescription {
  double mass = 1;
  double stiffness = 100;
  double damping = 20;
};

// How close to rest counts as rest.
struct Tolerance {
  double distance = 1e-3;
  double time = 1e-3;
  double velocity = 1e-3;
};

// The kit's spring presets.
enum class Spring { snappy };

SpringDescription springOf(Spring preset);

class SpringSimulation {
 public:
  // A spring from `start` towards `end`, moving at `velocity` at time 0.
  // With snapToEnd, once at rest it answers exactly `end` and velocity 0.
  SpringSimulation(SpringDescription spring, double start, double end, double velocity, Tolerance tolerance = {},
                   bool snapToEnd = true);

  double x(double t) const;
  double dx(double t) const;
  bool isDone(double t) const;
  double end() const { return _end; }
  const Tolerance& tolerance() const { return _tolerance; }

  enum class Kind { critical, under, over };
  Kind kind() const { return _kind; }

 private:
  double offset(double t) const;  // x(t) - end
  double rawDx(double t) const;

  double _end;
  Tolerance _tolerance;
  bool _snap;
  Kind _kind;
  double _r1 = 0, _r2 = 0, _w = 0, _c1 = 0, _c2 = 0;
};

// The first moment a simulation is at rest, found by stepping at `step`.
double settleTime(const SpringSimulation& s, double step = 1e-4, double limit = 60);

}  // namespace brimsel
