/*
 * Turns a drag into a page position from 0, fully off, to 1, fully shown, and a release into keep
 * or pop. SwipeGesture puts a gate before these rules: update, end and cancel give a result only
 * after an accepted start, and the caller keeps the position and passes it in each time.
 */
#include "orvane_relay/window_model/swipe_back.h"

#include <algorithm>
#include <cmath>

namespace orvane_relay {

bool swipeAccepts(PointerKind kind) { return kind == PointerKind::touch || kind == PointerKind::stylus; }

SwipeEnd swipeFinish(double v, double value) {
  if (v != 0 && std::abs(v) >= kFlingSpeed) return v < 0 ? SwipeEnd::keep : SwipeEnd::pop;
  return value >= 0.5 ? SwipeEnd::keep : SwipeEnd::pop;
}

double swipeDrag(double value, double dx, double width) {
  // Written as a negation so that a NaN width also returns here, before the division.
  if (!(width > 0)) return value;
  return std::clamp(value - dx / width, 0.0, 1.0);
}

double keepMs(double transitionMs, double value) { return transitionMs * (1 - std::clamp(value, 0.0, 1.0)); }

bool SwipeGesture::start(bool popAllowed) {
  if (!popAllowed) return false;
  _dragging = true;
  return true;
}

std::optional<double> SwipeGesture::update(double value, double dx, double width) const {
  if (!_dragging) return std::nullopt;
  return swipeDrag(value, dx, width);
}

std::optional<SwipeGesture::Finish> SwipeGesture::end(double value, std::optional<double> velocity,
                                                      double transitionMs) {
  if (!_dragging) return std::nullopt;
  // Cleared before the outcome is worked out, so a second end or cancel gives nothing.
  _dragging = false;
  Finish f;
  f.end = swipeFinish(velocity.value_or(0), value);
  if (f.end == SwipeEnd::keep) f.animateMs = keepMs(transitionMs, value);
  return f;
}

std::optional<SwipeGesture::Finish> SwipeGesture::cancel(double value, double transitionMs) {
  return end(value, 0.0, transitionMs);
}

}  // namespace orvane_relay
