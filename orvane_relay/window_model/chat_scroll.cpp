/*
 * Works out where an animated chat scroll stands, batches corrections and recalls offsets. A
 * ChatRun maps the controller's value onto a straight path, and correct restarts that path from
 * the value tick last stored.
 */
#include "orvane_relay/window_model/chat_scroll.h"

#include <cmath>

namespace orvane_relay {

namespace {
constexpr double kSpan = 1e-10;
}

AnimatePlan planAnimate(double target, double pixels, double tolerance, std::optional<ScrollExtents> extents) {
  if (target == pixels || std::abs(target - pixels) <= tolerance) return {true, RunTo::newest};
  // With extents 0 to 1000, a target of 0.4 counts as newest, 999.6 as oldest and 500 as a place.
  if (extents && target > extents->min + 0.5)
    return {false, target >= extents->max - 0.5 ? RunTo::oldest : RunTo::place};
  return {false, RunTo::newest};
}

double ChatRun::goal(double maxExtent) const { return _kind == RunTo::oldest ? maxExtent : _target; }

double ChatRun::positionAt(double v, double maxExtent) const {
  const double g = goal(maxExtent);
  // Avoids dividing by almost nothing when the path was restarted at the controller's end.
  if (1 - _u < kSpan) return g;
  return _start + (g - _start) * (v - _u) / (1 - _u);
}

double ChatRun::velocityAt(double controllerVelocity, double maxExtent) const {
  if (1 - _u < kSpan) return 0;
  return controllerVelocity * (goal(maxExtent) - _start) / (1 - _u);
}

double ChatRun::tick(double v, double maxExtent) {
  _last = v;
  return positionAt(v, maxExtent);
}

// After a tick at 0.5, correct(20, 300) continues from 320 over the remaining half; a place target
// shifts by 20 as well, so it stays on the same content.
void ChatRun::correct(double c, double pixels) {
  _start = pixels + c;
  _u = _last;
  if (_kind == RunTo::place) _target += c;
}

bool CorrectionSum::add(double c) {
  _sum += c;
  if (_scheduled) return false;
  _scheduled = true;
  return true;
}

double CorrectionSum::take() {
  _scheduled = false;
  double sum = _sum;
  _sum = 0;
  return sum;
}

ScrollMemory& ScrollMemory::instance() {
  static ScrollMemory memory;
  return memory;
}

double ScrollMemory::initialOffset(const std::string& key) {
  const ScrollSpot* spot = of(key);
  return spot ? spot->offset : 0;
}

}  // namespace orvane_relay
