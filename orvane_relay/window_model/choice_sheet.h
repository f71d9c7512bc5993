#pragma once
// The choice sheet's rules: its timing and box, and the order of what a tap
// does. An entry's tap closes the sheet first and only then runs the
// choice's action; a tap on the backdrop closes it and runs nothing. Once
// closed, nothing more runs (taps that land during the slide out).

#include <functional>
#include <optional>
#include <string>

#include "brimsel/core/tokens.h"

namespace orvane_relay {

inline constexpr int kSheetInMs = 220;
inline constexpr int kSheetOutMs = 180;

struct SheetTimes {
  int inMs = kSheetInMs;
  int outMs = kSheetOutMs;
  friend bool operator==(const SheetTimes&, const SheetTimes&) = default;
};
// Zero both ways in the bevel look: it opens and closes at once.
SheetTimes sheetTimes(bool bevel);

struct SheetBox {
  double padSide = 0;    // start and end
  double padBottom = 0;  // g plus the bottom inset
  double maxWidth = 0;   // 30rem
  double maxHeight = 0;  // never below 0
  friend bool operator==(const SheetBox&, const SheetBox&) = default;
};
// Placement at the bottom centre of a window `height` high with the given
// view insets (g = spacing step 3).
SheetBox sheetBox(const brimsel::Tokens& tokens, double height, double topInset, double bottomInset);
// The gap under the last entry: step 2, step 5 with a frame, none in the
// bevel look.
double sheetBottomGap(const brimsel::Tokens& tokens, bool framed, bool bevel);

// One shown sheet, from push to close.
class ChoiceSheetFlow {
 public:
  using Close = std::function<void()>;
  using Action = std::function<void()>;

  // `close` pops the sheet's route.
  explicit ChoiceSheetFlow(Close close) : _close(std::move(close)) {}

  // An entry's tap: close, then the action. False when already closed
  // (the action does not run).
  bool tapEntry(const Action& onTap);
  // The backdrop's tap: close with no value.
  bool tapBackdrop();
  bool open() const { return _open; }

 private:
  bool closeOnce();
  Close _close;
  bool _open = true;
};

}  // namespace orvane_relay
