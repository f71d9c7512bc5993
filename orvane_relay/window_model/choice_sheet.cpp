/*
 * Derives a choice sheet's times, box and bottom gap from the look and the tokens, and sends both
 * kinds of tap through closeOnce, so only the first one has an effect.
 */
#include "orvane_relay/window_model/choice_sheet.h"

#include <algorithm>

namespace orvane_relay {

SheetTimes sheetTimes(bool bevel) {
  if (bevel) return {0, 0};
  return {};
}

SheetBox sheetBox(const brimsel::Tokens& tokens, double height, double topInset, double bottomInset) {
  const double g = tokens.space(3);
  SheetBox box;
  box.padSide = g;
  box.padBottom = g + bottomInset;
  box.maxWidth = tokens.lenOf("30rem");
  box.maxHeight = std::max(0.0, height - topInset - bottomInset - tokens.space(8));
  return box;
}

double sheetBottomGap(const brimsel::Tokens& tokens, bool framed, bool bevel) {
  if (bevel) return 0;
  return tokens.space(framed ? 5 : 2);
}

bool ChoiceSheetFlow::closeOnce() {
  if (!_open) return false;
  // Cleared before the callback runs, so a tap arriving from inside _close already finds the sheet
  // closed.
  _open = false;
  if (_close) _close();
  return true;
}

bool ChoiceSheetFlow::tapEntry(const Action& onTap) {
  if (!closeOnce()) return false;
  if (onTap) onTap();
  return true;
}

bool ChoiceSheetFlow::tapBackdrop() { return closeOnce(); }

}  // namespace orvane_relay
