#pragma once
// The hover tip's rules: when it shows (the pointer rests 450 ms) and where
// (above or below its element, never moved to the other side).

#include <cstdint>
#include <optional>

#include "brimsel/core/tokens.h"

namespace orvane_relay {

inline constexpr std::int64_t kTipDelayMs = 450;

// The tip's timer and showing flag, driven with the time in ms.
class HoverTipTimer {
 public:
  // Pointer entry: a fresh 450 ms wait.
  void enter(std::int64_t now);
  // Pointer exit or press: the wait ends and a shown tip hides.
  void leave();
  void press() { leave(); }
  void dispose() { leave(); }
  // Time passes to `now`. A due wait ends; the tip shows when its element
  // is still on screen and has an overlay above it. Answers showing().
  bool advance(std::int64_t now, bool onScreen = true, bool hasOverlay = true);
  // The element went away: a shown tip goes with it.
  void childGone() { _showing = false; }

  bool showing() const { return _showing; }
  std::optional<std::int64_t> due() const { return _due; }

 private:
  std::optional<std::int64_t> _due;
  bool _showing = false;
};

struct TipRect {
  double x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const TipRect&, const TipRect&) = default;
};

// Where a tip of the given size sits for its element's rectangle: above,
// the element's top centre (top right with `end`) meets the tip's bottom
// centre (bottom right), gapAbove higher; below, the element's bottom meets
// the tip's top, gapBelow lower. The window is not consulted.
TipRect tipPlace(const TipRect& child, double tipWidth, double tipHeight, bool below, bool end, double gapAbove,
                 double gapBelow);
// The same with the gaps of the token set: spacing step 3 above, 2 below.
TipRect tipPlace(const brimsel::Tokens& tokens, const TipRect& child, double tipWidth, double tipHeight, bool below,
                 bool end);

}  // namespace orvane_relay
