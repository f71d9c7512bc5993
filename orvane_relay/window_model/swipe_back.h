#pragma once
// The swipe-back route's gesture as rules: which pointers start it, how a
// drag moves the page, and whether a release keeps or pops the page.

#include <optional>

#include "brimsel/core/css_values.h"

namespace orvane_relay {

// The ease-out-cubic curve: cubic Bézier (0.33, 1), (0.68, 1).
inline constexpr brimsel::CssCurve kEaseOutCubic{false, 0.33, 1, 0.68, 1};

// Release speed (logical pixels a second) from which the direction alone
// decides.
inline constexpr double kFlingSpeed = 700;

enum class PointerKind { touch, stylus, mouse, trackpad, unknown };
// Only a finger or a stylus drags the page back; a mouse never starts it.
bool swipeAccepts(PointerKind kind);

enum class SwipeEnd { keep, pop };
// A fast release: right pops, left keeps. Otherwise the page stays when it
// still shows at least half (controller value 0.5 and up).
SwipeEnd swipeFinish(double velocity, double value);
// The controller's value after a drag by dx over a page w wide (1 is fully
// shown; a drag to the right moves the page off). Unchanged when w <= 0.
double swipeDrag(double value, double dx, double width);
// How long a kept page takes to slide back: the route's duration times
// what is left of it.
double keepMs(double transitionMs, double value);

// The gesture area's state. The caller owns the transition controller and
// tells the navigator when a user gesture starts and stops.
class SwipeGesture {
 public:
  struct Finish {
    SwipeEnd end = SwipeEnd::keep;
    double animateMs = 0;  // keep: slide back to 1 over this, along kEaseOutCubic
  };

  // True when the drag begins (the route allows a pop gesture).
  bool start(bool popAllowed);
  // The controller's new value, or nothing when no drag is in progress.
  std::optional<double> update(double value, double dx, double width) const;
  // Release with the recognizer's velocity (none reads as 0).
  std::optional<Finish> end(double value, std::optional<double> velocity, double transitionMs);
  std::optional<Finish> cancel(double value, double transitionMs);
  bool dragging() const { return _dragging; }

 private:
  bool _dragging = false;
};

}  // namespace orvane_relay
