/*
 * Turns state flags and tokens into plain colour and state records for the small controls. Each
 * function starts from a record's defaults and overwrites what the state changes, so an untouched
 * field means clear, opaque, unscaled or absent. The normal look reads tokens directly, while the
 * bevel look goes through DialupColors, which adds fallbacks for tokens a sheet leaves out.
 */
#include "orvane_relay/window_model/look_rules.h"

#include "brimsel/core/settings_styles.h"
#include "brimsel/core/token_names.h"

namespace orvane_relay {

namespace token = brimsel::token;

// DialupColors::of reads the theme attribute back to set its dark flag, so the key and the word
// dark must match there.
brimsel::Attributes rootAttributes(bool dark) { return {{"platform", "desktop"}, {"theme", dark ? "dark" : "light"}}; }

PageInsets pageInsets(const brimsel::Tokens& tokens) {
  const double s6 = tokens.space(6);
  return {s6, s6, s6, tokens.space(8)};
}

IconTapKind iconTapKind(bool bevel, bool send, bool retroIcons) {
  if (!bevel) return IconTapKind::round;
  // Send is tested before retroIcons, so a send button keeps its own kind with either icon
  // setting.
  if (send) return IconTapKind::dialupSend;
  return retroIcons ? IconTapKind::retro : IconTapKind::dialupTool;
}

IconTapLook iconTapLook(const brimsel::Tokens& tokens, bool send, bool disabled, bool pressed,
                        std::optional<brimsel::SrgbColor> color) {
  IconTapLook look;
  if (send) {
    look.fill = tokens.color(disabled ? token::appPaper3 : token::appAccent);
    look.icon = tokens.color(disabled ? token::appInk3 : token::appOnAccent);
  } else {
    look.fill = pressed ? tokens.color(token::appPaper3) : kClear;
    look.icon = color ? *color : tokens.color(pressed ? token::appInk3 : token::appInk);
    // Only the plain button fades; a disabled send button shows its state through its colours and
    // stays opaque.
    if (disabled) look.opacity = 0.4;
  }
  if (pressed) look.scale = kIconTapPressScale;
  return look;
}

RetroButtonLook retroButtonLook(const DialupColors& p, bool disabled, bool pressed, bool selected) {
  RetroButtonLook look;
  // Disabling cancels a press but not a selection, so a selected button stays down while disabled.
  look.down = (pressed && !disabled) || selected;
  look.style = look.down ? BevelStyle::pressed : BevelStyle::raised;
  look.ink = disabled ? p.ink4 : p.onChrome;
  // The etched highlight belongs to disabled text in the light theme; in the dark one etch stays
  // empty.
  if (disabled && !p.dark) look.etch = p.bevelHi;
  return look;
}

DialupToolLook dialupToolLook(const brimsel::Tokens& tokens, bool disabled, bool pressed,
                              std::optional<brimsel::SrgbColor> color) {
  DialupToolLook look;
  look.down = pressed && !disabled;
  look.ink = color ? *color : tokens.color(token::appInk);
  if (disabled) look.opacity = 0.4;
  return look;
}

SheetEntryLook sheetEntryLook(const brimsel::Tokens& tokens, bool bevel, bool pressed, bool danger) {
  SheetEntryLook look;
  if (!bevel) {
    look.fill = pressed ? tokens.color(token::appPaper3) : kClear;
    look.icon = danger ? brimsel::AppColors::danger(tokens) : tokens.color(token::appInk);
    look.detail = tokens.color(token::appInk3);
    return look;
  }
  const DialupColors p = DialupColors::of(tokens);
  // A press replaces the danger colour as well, since icon and detail must both read against the
  // highlight fill.
  if (pressed) {
    look.fill = p.highlight;
    look.icon = p.onHighlight;
    look.detail = p.onHighlight;
  } else {
    look.icon = danger ? brimsel::AppColors::danger(tokens) : p.onChrome;
    look.detail = p.ink3;
  }
  return look;
}

TipLook tipLook(const brimsel::Tokens& tokens, bool bevel) {
  TipLook look;
  if (!bevel) {
    look.fill = tokens.color(token::appInk);
    look.text = tokens.color(token::appPaper);
    return look;
  }
  const DialupColors p = DialupColors::of(tokens);
  look.fill = p.tooltip;
  look.text = p.onTooltip;
  look.border = p.onTooltip;
  return look;
}

}  // namespace orvane_relay
