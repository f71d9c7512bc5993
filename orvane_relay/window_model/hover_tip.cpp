/*
 * Keeps the tip's wait as a due time that callers poll through advance, and places the tip by
 * plain arithmetic on rectangles.
 */
#include "orvane_relay/window_model/hover_tip.h"

namespace orvane_relay {

void HoverTipTimer::enter(std::int64_t now) { _due = now + kTipDelayMs; }

void HoverTipTimer::leave() {
  _due.reset();
  _showing = false;
}

bool HoverTipTimer::advance(std::int64_t now, bool onScreen, bool hasOverlay) {
  if (_due && now >= *_due) {
    // The wait is used up even when the tip cannot show, so only another enter can bring it up.
    _due.reset();
    if (onScreen && hasOverlay) _showing = true;
  }
  return _showing;
}

TipRect tipPlace(const TipRect& child, double w, double h, bool below, bool end, double gapAbove, double gapBelow) {
  TipRect tip{0, 0, w, h};
  // For a child at x 100, 40 wide, a tip 60 wide starts at 80 with end and at 90 centred.
  tip.x = end ? child.x + child.w - w : child.x + child.w / 2 - w / 2;
  tip.y = below ? child.y + child.h + gapBelow : child.y - h - gapAbove;
  return tip;
}

TipRect tipPlace(const brimsel::Tokens& tokens, const TipRect& child, double w, double h, bool below, bool end) {
  return tipPlace(child, w, h, below, end, tokens.space(3), tokens.space(2));
}

}  // namespace orvane_relay
