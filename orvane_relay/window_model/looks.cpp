/*
 * Loads the accent sheets, answers which look a token set asks for, and resolves the bevel look's
 * palette. The palette is driven by a table that pairs each colour member with a CSS expression,
 * so of needs no code per colour.
 */
#include "orvane_relay/window_model/looks.h"

#include <vector>

#include "brimsel/core/css_text.h"

namespace orvane_relay {

AccentSheets AccentSheets::load(const AssetReader& read) {
  std::vector<std::string> texts;
  texts.reserve(kAssets.size());
  for (const char* path : kAssets) texts.push_back(read(path));
  // The views borrow from texts, so they are made once it is full, and texts must live until
  // parseAll has returned.
  std::vector<std::string_view> views(texts.begin(), texts.end());
  AccentSheets sheets;
  sheets._sheet = std::make_shared<brimsel::TokenSheet>(brimsel::TokenSheet::parseAll(views));
  return sheets;
}

bool lookIs(const brimsel::Tokens& tokens, std::string_view token, std::string_view value) {
  auto raw = tokens.raw(token);
  // A token that is not set matches nothing. Blanks around the value are ignored, but the rest
  // must match exactly, case included.
  return raw && brimsel::css_text::trim(*raw) == value;
}

bool pixelEmojiOn(const brimsel::Tokens& tokens) { return lookIs(tokens, kEmojiToken, "pixel"); }
bool pixelIconsOn(const brimsel::Tokens& tokens) { return lookIs(tokens, kIconsToken, "pixel"); }

// The part after the comma is used when a sheet lacks the first token: without --app-chrome,
// chrome takes --app-paper-2. The two inks have no fallback.
const std::array<DialupColors::Field, 12> DialupColors::kFields = {{
    {"chrome", &DialupColors::chrome, "var(--app-chrome, var(--app-paper-2))"},
    {"onChrome", &DialupColors::onChrome, "var(--app-on-chrome, var(--app-ink))"},
    {"bevelHi", &DialupColors::bevelHi, "var(--app-bevel-hi, var(--app-paper))"},
    {"bevelLo", &DialupColors::bevelLo, "var(--app-bevel-lo, var(--app-paper-2))"},
    {"bevelShadow", &DialupColors::bevelShadow, "var(--app-bevel-shadow, var(--app-ink-4))"},
    {"bevelDark", &DialupColors::bevelDark, "var(--app-bevel-dark, var(--app-ink))"},
    {"ink3", &DialupColors::ink3, "var(--app-ink-3)"},
    {"ink4", &DialupColors::ink4, "var(--app-ink-4)"},
    {"tooltip", &DialupColors::tooltip, "var(--app-tooltip, var(--app-paper))"},
    {"onTooltip", &DialupColors::onTooltip, "var(--app-on-tooltip, var(--app-ink))"},
    {"highlight", &DialupColors::highlight, "var(--app-highlight, var(--app-ink))"},
    {"onHighlight", &DialupColors::onHighlight, "var(--app-on-highlight, var(--app-paper))"},
}};

DialupColors DialupColors::of(const brimsel::Tokens& tokens) {
  DialupColors p{};
  for (const auto& f : kFields) p.*(f.member) = tokens.colorOf(f.expression);
  // A child set holds its parents' attributes too.
  auto it = tokens.attrs().find("theme");
  // A set without a theme attribute counts as light.
  p.dark = it != tokens.attrs().end() && it->second == "dark";
  return p;
}

std::string wordFor(std::string_view label) {
  // A prefix test, so a label with punctuation right after the word still gives plain Send.
  if (label.starts_with("Send")) return "Send";
  auto blank = label.find_first_of(" \t\n\r\f\v");
  // With no blank the position is npos and substr keeps the whole label; Copy link gives Copy.
  return std::string(label.substr(0, blank));
}

}  // namespace orvane_relay
