/*
 * Supplies the stylesheet, colours and search bookkeeping behind settings panes. The stylesheet
 * goes into a TokenSheet first; token sets built from that sheet then answer the hue, wash and
 * named-colour queries, which are CSS expressions with fallbacks. Separately, a mark enters its
 * folded text in a SettingsFound registry through FindableMarkEntry, which takes it out again on a
 * move, a new text or destruction. The flash of a found mark is a percentage from foundFillPercent
 * that foundFillExpression turns into a colour expression.
 */
#include "brimsel/core/settings_styles.h"

#include <algorithm>
#include <charconv>

#include "brimsel/core/css_text.h"

namespace brimsel {

// The dark rule has specificity 3 against 1 for a plain hue rule, so it overrides --hue with that
// row's --hue-dark. A new hue needs both values, or the dark theme finds no --hue-dark for it.
const std::string_view kSettingsStylesheet = R"css(/* Settings kit: shared switches and design values. */
.settingsScreen {
  --sheet-ground: var(--brimsel-bg);
  --settings-find-pill: 2.4rem;
}
.settingsScreen[data-layout='split'] {
  --settings-side: 20rem;
}
.settingsScreen__group,
.setk__card {
  --brimsel-segment-track: var(--app-paper-3);
}
/* Row hues: light, then dark. */
[data-hue='blue'] { --hue: #0a6fe0; --hue-dark: #4ea1ff; }
[data-hue='purple'] { --hue: #9a45c9; --hue-dark: #c77dff; }
[data-hue='red'] { --hue: #dd3a30; --hue-dark: #ff6b61; }
[data-hue='graphite'] { --hue: #5f6368; --hue-dark: #aeb2b8; }
[data-hue='coral'] { --hue: #c8643f; --hue-dark: #f0906b; }
[data-hue='green'] { --hue: #2a9d4b; --hue-dark: #4cd571; }
[data-hue='yellow'] { --hue: #b58400; --hue-dark: #ffd43b; }
[data-hue='grey'] { --hue: #7c7c82; --hue-dark: #a1a1a8; }
[data-hue='brown'] { --hue: #93724e; --hue-dark: #c7a57f; }
[data-hue='mint'] { --hue: #1f9e8f; --hue-dark: #5fe0cf; }
[data-hue='amber'] { --hue: #c27c00; --hue-dark: #ffb84d; }
[data-hue='indigo'] { --hue: #4f5bd5; --hue-dark: #8c95ff; }
[data-hue='orange'] { --hue: #d9600d; --hue-dark: #ff9a4d; }
[data-hue='cyan'] { --hue: #0a86a8; --hue-dark: #4cc9f0; }
[data-hue='lime'] { --hue: #5a8a00; --hue-dark: #a3d93f; }
[data-hue='rose'] { --hue: #d6336c; --hue-dark: #ff7aa8; }
[data-hue='magenta'] { --hue: #b5279f; --hue-dark: #f07ae0; }
[data-hue='slate'] { --hue: #4a5a70; --hue-dark: #8fa3bf; }
:root[data-theme='dark'] [data-hue] {
  --hue: var(--hue-dark);
}
)css";

// The name is the key the sheet remembers, so any other text appended under "settings.css" would
// keep this one out.
bool installSettingsStyles(TokenSheet& sheet) { return sheet.appendOnce("settings.css", kSettingsStylesheet); }

SrgbColor settingsHue(const Tokens& tokens) { return tokens.colorOf("var(--hue, var(--app-ink))"); }

SrgbColor settingsHueWash(const Tokens& tokens) {
  // The bevel look gets a fully transparent wash; otherwise mixing 16% of an opaque hue with
  // transparent gives that hue at alpha 0.16.
  if (bevelLook(tokens)) return SrgbColor{0, 0, 0, 0};
  return tokens.colorOf("color-mix(in srgb, var(--hue, var(--app-ink)) 16%, transparent)");
}

bool bevelLook(const Tokens& tokens) {
  auto v = tokens.raw("app-chrome-style");
  return v && css_text::trim(*v) == "bevel";
}

SrgbColor AppColors::danger(const Tokens& tokens) { return tokens.colorOf("var(--app-danger, #dd3a30)"); }
// 0x66 is 102 of 255, so the fallback scrim is black at 40%.
SrgbColor AppColors::sheetScrim(const Tokens& tokens) { return tokens.colorOf("var(--app-sheet-scrim, #00000066)"); }

namespace {

// Lower case for the scripts settings texts are written in: ASCII, Latin-1,
// Latin Extended-A, Greek and Cyrillic capitals.
char32_t lowerOf(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  if (c < 0x80) return c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  // Capital and small letters alternate here, but which parity is the capital flips between runs:
  // 0x100 becomes 0x101, while 0x139 becomes 0x13A.
  if (c >= 0x100 && c <= 0x137) return c % 2 == 0 ? c + 1 : c;
  if (c >= 0x139 && c <= 0x148) return c % 2 == 1 ? c + 1 : c;
  if (c >= 0x14A && c <= 0x177) return c % 2 == 0 ? c + 1 : c;
  // The small form of 0x178 lies back in Latin-1, outside the pairing.
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E) return c % 2 == 1 ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    // A length of 0 marks a byte that cannot start a sequence: a stray continuation byte, or 0xF8
    // and above.
    const int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // Checked before the loop so that a sequence cut off by the end of the text is never read past
    // it.
    bool whole = len > 0 && i + len <= text.size();
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; whole && k < len; ++k) {
      const unsigned char cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) whole = false;
      c = (c << 6) | (cont & 0x3F);
    }
    if (!whole) {  // not UTF-8 here: keep the byte
      out.push_back(text[i++]);
      continue;
    }
    if (c == 0x2018 || c == 0x2019) {
      c = U'\'';
    } else if (c == 0x201C || c == 0x201D) {
      c = U'"';
    }
    appendUtf8(out, lowerOf(c));
    i += len;
  }
  return out;
}

bool SettingsFound::holds(const void* element) const {
  return std::any_of(_entries.begin(), _entries.end(), [&](const FoundSetting& e) { return e.element == element; });
}

void SettingsFound::remove(const void* element) {
  std::erase_if(_entries, [&](const FoundSetting& e) { return e.element == element; });
}

void FindableMarkEntry::place(SettingsFound* registry, const std::optional<std::string>& text) {
  // Still registered here: the new text is ignored, so a changed text has to come through retext,
  // which leaves first.
  if (registry && registry == _registry && registry->holds(_element)) return;
  leave();
  if (registry && text) {
    registry->add(FoundSetting{std::string(css_text::trim(fold(*text))), _element, _lightUp});
    _registry = registry;
  }
}

void FindableMarkEntry::retext(SettingsFound* registry, const std::optional<std::string>& text) {
  leave();
  place(registry, text);
}

void FindableMarkEntry::leave() {
  // The registry is held by plain pointer, so it has to outlive the mark or be left before it
  // goes.
  if (_registry) _registry->remove(_element);
  _registry = nullptr;
}

double foundFillPercent(double progress, bool reducedMotion, const CssCurve& easeOut) {
  if (reducedMotion) return 12;
  // The fill stays at 18% for the first 35% of the flash, then fades to 0 over the rest: progress
  // 0.675 is halfway through the fade and reads easeOut.at(0.5).
  if (progress <= 0.35) return 18;
  return (1 - easeOut.at((progress - 0.35) / 0.65)) * 18;
}

std::string foundFillExpression(double percent) {
  // to_chars, not printf: the decimal point must not follow the user's locale.
  char number[64];
  auto [end, ec] = std::to_chars(number, number + sizeof number, percent, std::chars_format::fixed, 3);
  const std::string text = ec == std::errc() ? std::string(number, end) : "0.000";
  return "color-mix(in srgb, var(--hue, var(--brimsel-text)) " + text + "%, transparent)";
}

}  // namespace brimsel
