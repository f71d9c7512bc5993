#pragma once
// The colour and state rules of the looks' small pieces, as data the widget
// layer paints from: the round icon button and what it turns into in the
// bevel look, the retro button, the dial-up tool, a sheet entry and the tip.

#include <optional>

#include "brimsel/core/tokens.h"
#include "orvane_relay/window_model/bevel.h"
#include "orvane_relay/window_model/looks.h"

namespace orvane_relay {

inline constexpr brimsel::SrgbColor kClear{0, 0, 0, 0};

// The root scope's attributes: "platform" "desktop" and "theme" by the
// desktop's dark setting.
brimsel::Attributes rootAttributes(bool dark);
// The application's own colour, #4F5BD5.
inline constexpr brimsel::SrgbColor kAppColor{0x4F / 255.0, 0x5B / 255.0, 0xD5 / 255.0, 1};

struct PageInsets {
  double start = 0, top = 0, end = 0, bottom = 0;
  friend bool operator==(const PageInsets&, const PageInsets&) = default;
};
// The page list's inset: spacing step 6 at the start, top and end, 8 at the
// bottom.
PageInsets pageInsets(const brimsel::Tokens& tokens);

enum class IconTapKind { round, dialupSend, retro, dialupTool };
IconTapKind iconTapKind(bool bevel, bool send, bool retroIcons);

// The round icon button (normal look).
struct IconTapLook {
  brimsel::SrgbColor fill = kClear;
  brimsel::SrgbColor icon = kClear;
  double opacity = 1;
  double scale = 1;
  friend bool operator==(const IconTapLook&, const IconTapLook&) = default;
};
inline constexpr double kIconTapPressScale = 0.92;
inline constexpr int kIconTapScaleMs = 120;
IconTapLook iconTapLook(const brimsel::Tokens& tokens, bool send, bool disabled, bool pressed,
                        std::optional<brimsel::SrgbColor> color);

struct RetroButtonLook {
  bool down = false;  // drawn pressed and shifted by (1, 1)
  BevelStyle style = BevelStyle::raised;
  brimsel::SrgbColor ink = kClear;
  std::optional<brimsel::SrgbColor> etch;  // text shadow at (1, 1)
  friend bool operator==(const RetroButtonLook&, const RetroButtonLook&) = default;
};
RetroButtonLook retroButtonLook(const DialupColors& p, bool disabled, bool pressed, bool selected);

struct DialupToolLook {
  bool down = false;  // shifted by (1, 1) over a pressed frame
  brimsel::SrgbColor ink = kClear;
  double opacity = 1;
  friend bool operator==(const DialupToolLook&, const DialupToolLook&) = default;
};
DialupToolLook dialupToolLook(const brimsel::Tokens& tokens, bool disabled, bool pressed,
                              std::optional<brimsel::SrgbColor> color);

struct SheetEntryLook {
  brimsel::SrgbColor fill = kClear;
  brimsel::SrgbColor icon = kClear;  // and the label
  brimsel::SrgbColor detail = kClear;
  friend bool operator==(const SheetEntryLook&, const SheetEntryLook&) = default;
};
SheetEntryLook sheetEntryLook(const brimsel::Tokens& tokens, bool bevel, bool pressed, bool danger);

struct TipLook {
  brimsel::SrgbColor fill = kClear;
  brimsel::SrgbColor text = kClear;
  std::optional<brimsel::SrgbColor> border;  // one pixel, bevel look only
  friend bool operator==(const TipLook&, const TipLook&) = default;
};
TipLook tipLook(const brimsel::Tokens& tokens, bool bevel);

}  // namespace orvane_relay
