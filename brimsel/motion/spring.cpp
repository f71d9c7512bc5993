/*
 * Solves the damped spring equation once, in the constructor, and then evaluates position and
 * speed directly for any time, in any order. The sign of the discriminant picks one of three
 * solution forms, and offset and rawDx must use the same form. All of them work relative to the
 * end, which x adds back.
 */
#include "brimsel/motion/spring.h"

namespace brimsel {

SpringDescription springOf(Spring preset) {
  switch (preset) {
    case Spring::snappy:
      break;
  }
  return {0.9, 520, 38};
}

SpringSimulation::SpringSimulation(SpringDescription spring, double start, double end, double velocity,
                                   Tolerance tolerance, bool snapToEnd)
    : _end(end), _tolerance(tolerance), _snap(snapToEnd) {
  const double m = spring.mass, k = spring.stiffness, c = spring.damping;
  const double d = start - end;
  // The snappy preset gives 38 * 38 - 4 * 0.9 * 520 = 1444 - 1872 = -428, so it is under-damped
  // and overshoots slightly.
  const double cmk = c * c - 4 * m * k;
  if (cmk == 0) {
    _kind = Kind::critical;
    _r1 = -c / (2 * m);
    _c1 = d;
    // In each branch the two constants are chosen so that at time 0 the offset is d and the speed
    // is the given velocity.
    _c2 = velocity - _r1 * d;
  } else if (cmk > 0) {
    _kind = Kind::over;
    _r1 = (-c - std::sqrt(cmk)) / (2 * m);
    _r2 = (-c + std::sqrt(cmk)) / (2 * m);
    _c2 = (velocity - _r1 * d) / (_r2 - _r1);
    _c1 = d - _c2;
  } else {
    _kind = Kind::under;
    _w = std::sqrt(4 * m * k - c * c) / (2 * m);
    _r1 = -c / (2 * m);
    _c1 = d;
    _c2 = (velocity - _r1 * d) / _w;
  }
}

double SpringSimulation::offset(double t) const {
  switch (_kind) {
    case Kind::critical:
      return (_c1 + _c2 * t) * std::exp(_r1 * t);
    case Kind::over:
      return _c1 * std::exp(_r1 * t) + _c2 * std::exp(_r2 * t);
    case Kind::under:
      return std::exp(_r1 * t) * (_c1 * std::cos(_w * t) + _c2 * std::sin(_w * t));
  }
  return 0;
}

double SpringSimulation::rawDx(double t) const {
  switch (_kind) {
    case Kind::critical: {
      const double e = std::exp(_r1 * t);
      return _r1 * (_c1 + _c2 * t) * e + _c2 * e;
    }
    case Kind::over:
      return _c1 * _r1 * std::exp(_r1 * t) + _c2 * _r2 * std::exp(_r2 * t);
    case Kind::under: {
      const double e = std::exp(_r1 * t), co = std::cos(_w * t), si = std::sin(_w * t);
      return e * (_c2 * _w * co - _c1 * _w * si) + _r1 * e * (_c2 * si + _c1 * co);
    }
  }
  return 0;
}

bool SpringSimulation::isDone(double t) const {
  // Both limits are needed: an under-damped spring passes through its end at speed, and at a
  // turning point it is slow but away from it.
  return std::abs(offset(t)) < _tolerance.distance && std::abs(rawDx(t)) < _tolerance.velocity;
}

double SpringSimulation::x(double t) const {
  if (_snap && isDone(t)) return _end;
  return _end + offset(t);
}

double SpringSimulation::dx(double t) const {
  if (_snap && isDone(t)) return 0;
  return rawDx(t);
}

double settleTime(const SpringSimulation& s, double step, double limit) {
  // Multiplying the index avoids adding up rounding errors. A spring still moving at the limit
  // yields the limit itself.
  for (long i = 0; i * step < limit; ++i) {
    if (s.isDone(i * step)) return i * step;
  }
  return limit;
}

}  // namespace brimsel
