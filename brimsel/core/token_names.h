/*
 * Gives custom-property names as compile-time constants, so a misspelt identifier fails to compile
 * where a misspelt string would only find no token. The names leave out the leading "--" that
 * Declarations keep, which is the form Tokens::raw and Tokens::len are asked with. Each constant
 * is a view of a string literal, so it stays valid for the whole run and can be stored without a
 * copy.
 */
#pragma once
// The names of the tokens the kit and the window's look rules read, each
// spelt once here. Plain names without Qt, so the models below the kit's Qt
// layers spell them too.

#include <string_view>

namespace brimsel::token {

// Identifiers in this group keep the app- prefix of the token, which tells appAccent apart from
// accentSolid at the point of use.
inline constexpr std::string_view appAccent = "app-accent";
inline constexpr std::string_view appBubbleRim = "app-bubble-rim";
inline constexpr std::string_view appInk = "app-ink";
inline constexpr std::string_view appInk2 = "app-ink-2";
inline constexpr std::string_view appInk3 = "app-ink-3";
inline constexpr std::string_view appInk4 = "app-ink-4";
inline constexpr std::string_view appOnAccent = "app-on-accent";
inline constexpr std::string_view appOnline = "app-online";
inline constexpr std::string_view appPaper = "app-paper";
inline constexpr std::string_view appPaper2 = "app-paper-2";
// The settings stylesheet points the segment track at this token inside groups and cards.
inline constexpr std::string_view appPaper3 = "app-paper-3";
inline constexpr std::string_view appRule = "app-rule";
inline constexpr std::string_view appTrackingCaps = "app-tracking-caps";
inline constexpr std::string_view appTrackingTitle = "app-tracking-title";
inline constexpr std::string_view appWarn = "app-warn";
// From here on the identifier drops the brimsel- prefix of the string: accentContrast names
// brimsel-accent-contrast.
inline constexpr std::string_view accentContrast = "brimsel-accent-contrast";
inline constexpr std::string_view accentSoft = "brimsel-accent-soft";
inline constexpr std::string_view accentSolid = "brimsel-accent-solid";
inline constexpr std::string_view active = "brimsel-active";
inline constexpr std::string_view bg = "brimsel-bg";
inline constexpr std::string_view blurSm = "brimsel-blur-sm";
inline constexpr std::string_view border = "brimsel-border";
inline constexpr std::string_view borderStrong = "brimsel-border-strong";
inline constexpr std::string_view borderSubtle = "brimsel-border-subtle";
inline constexpr std::string_view controlHeightSm = "brimsel-control-height-sm";
inline constexpr std::string_view controlRadius = "brimsel-control-radius";
inline constexpr std::string_view durationFast = "brimsel-duration-fast";
inline constexpr std::string_view easeOut = "brimsel-ease-out";
inline constexpr std::string_view focusRing = "brimsel-focus-ring";
inline constexpr std::string_view fontMono = "brimsel-font-mono";
inline constexpr std::string_view fontSans = "brimsel-font-sans";
inline constexpr std::string_view glassBorder = "brimsel-glass-border";
inline constexpr std::string_view glassSaturate = "brimsel-glass-saturate";
inline constexpr std::string_view gray9 = "brimsel-gray-9";
inline constexpr std::string_view hairline = "brimsel-hairline";
inline constexpr std::string_view hover = "brimsel-hover";
inline constexpr std::string_view radiusScale = "brimsel-radius-scale";
inline constexpr std::string_view segmentThumb = "brimsel-segment-thumb";
// Can differ between scopes: the settings stylesheet sets it for .settingsScreen__group and
// .setk__card.
inline constexpr std::string_view segmentTrack = "brimsel-segment-track";
inline constexpr std::string_view selection = "brimsel-selection";
inline constexpr std::string_view shadow3 = "brimsel-shadow-3";
inline constexpr std::string_view surface = "brimsel-surface";
inline constexpr std::string_view surfaceRaised = "brimsel-surface-raised";
inline constexpr std::string_view surfaceSunken = "brimsel-surface-sunken";
// Short names such as text, bg and active are easily hidden by a local or parameter of the same
// name, so write token::text where one is in scope.
inline constexpr std::string_view text = "brimsel-text";
inline constexpr std::string_view textMuted = "brimsel-text-muted";
inline constexpr std::string_view textShadow = "brimsel-text-shadow";
inline constexpr std::string_view textSubtle = "brimsel-text-subtle";

}  // namespace brimsel::token
