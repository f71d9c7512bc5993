/*
 * Turns a field's state, size and input type into what is drawn and what the input method is told.
 * One path goes from FieldStatus through inputLookOf() to a FieldLook, which lerp() blends with an
 * earlier one and KitBoxPainter draws. The other goes from an input type and its overrides through
 * inputSettingsOf() to inputMethodHintsOf(). Nothing here keeps state between calls, so results
 * depend on the arguments alone.
 */
#include "brimsel/field/field_look.h"

#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "brimsel/components/effects.h"
#include "brimsel/core/token_names.h"
#include "brimsel/tokens/exact_lines.h"

namespace brimsel {

namespace {

// A missing, invalid or fully transparent colour means that the part is not painted.
bool shows(const std::optional<QColor>& c) { return c && c->isValid() && c->alpha() > 0; }

// A negative radius becomes 0, which happens when the border is wider than the corner radius: 2
// less a border of 3 would be -1.
QPainterPath rounded(const QRectF& r, double radius) {
  QPainterPath path;
  path.addRoundedRect(r, std::max(0.0, radius), std::max(0.0, radius));
  return path;
}

double mix(double a, double b, double t) { return a + (b - a) * t; }

}  // namespace

QColor colorBetween(const QColor& x, const QColor& y, double t) {
  // An invalid colour counts as fully transparent and so takes the other end's channels below.
  // Plain mixing from transparent black to a red of 80 would pass through 40, a darker shade.
  QColor a = x.isValid() ? x : QColor(0, 0, 0, 0);
  QColor b = y.isValid() ? y : QColor(0, 0, 0, 0);
  if (a.alphaF() == 0) {
    a = b;
    a.setAlphaF(0);
  } else if (b.alphaF() == 0) {
    b = a;
    b.setAlphaF(0);
  }
  QColor out;
  out.setRgbF(float(mix(a.redF(), b.redF(), t)), float(mix(a.greenF(), b.greenF(), t)),
              float(mix(a.blueF(), b.blueF(), t)), float(mix(a.alphaF(), b.alphaF(), t)));
  return out;
}

FieldLook FieldLook::lerp(const FieldLook& a, const FieldLook& b, double t) {
  // Starting from b means that glass, backing and backingTopLine are not blended: they switch to
  // b's values at once, even at t = 0.
  FieldLook out = b;
  out.fill = colorBetween(a.fill, b.fill, t);
  out.border = colorBetween(a.border, b.border, t);
  out.ring = colorBetween(a.ring, b.ring, t);
  out.topLine = colorBetween(a.topLine, b.topLine, t);
  out.ringWidth = mix(a.ringWidth, b.ringWidth, t);
  return out;
}

void KitBoxPainter::paint(QPainter& p, QSizeF size) const {
  // A corner cannot be rounder than half the shorter side: a 40 by 20 box with radius 15 is drawn
  // with 10.
  const double r = std::clamp(radius, 0.0, std::min(size.width(), size.height()) / 2);
  const QRectF outerRect(QPointF(0, 0), size);
  const QPainterPath outer = rounded(outerRect, r);
  const QRectF innerRect = outerRect.adjusted(borderWidth, borderWidth, -borderWidth, -borderWidth);
  const QPainterPath inner = rounded(innerRect, r - borderWidth);
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);

  std::vector<BoxShadow> kept;
  for (const BoxShadow& s : shadows) {
    if (s.color.alpha > 0) kept.push_back(s);
  }
  if (!kept.empty()) {
    double e = 0;
    for (const BoxShadow& s : kept) {
      // How far a shadow can reach beyond the box. Blur 8, spread 1 and offset (3, 4) give 16 + 1
      // + 5 = 22; the largest reach sizes the clip below.
      e = std::max(e, s.blurRadius * 2 + std::abs(s.spread) + std::hypot(s.dx, s.dy));
    }
    QPainterPath region = rounded(outerRect.adjusted(-e - 1, -e - 1, e + 1, e + 1), 0);
    region.addPath(outer);
    // With odd-even filling the box is a hole in the clip, so shadows are drawn around it and do
    // not darken a translucent fill.
    region.setFillRule(Qt::OddEvenFill);
    p.save();
    p.setClipPath(region);
    paintBoxShadows(p, outerRect, r, kept);
    p.restore();
  }
  if (shows(ring) && ringWidth > 0) {
    // The grown shape with the box cut out leaves a band outside the box, so a translucent ring
    // does not tint the fill. Its radius grows by the same width to keep the corners concentric.
    QPainterPath band = rounded(outerRect.adjusted(-ringWidth, -ringWidth, ringWidth, ringWidth), r + ringWidth);
    band.addPath(outer);
    band.setFillRule(Qt::OddEvenFill);
    p.fillPath(band, *ring);
  }
  if (shows(fill)) p.fillPath(outer, *fill);
  if (shows(border) && borderWidth > 0) {
    QPainterPath band = outer;
    band.addPath(inner);
    band.setFillRule(Qt::OddEvenFill);
    p.fillPath(band, *border);
  }
  if (shows(topLine) && topLineWidth > 0) {
    const QRectF R = topLineInside ? innerRect : outerRect;
    const double rr = topLineInside ? std::max(0.0, r - borderWidth) : r;
    const double w = topLineWidth;
    // The line is what lies inside the shape but outside a copy of it moved down by w, so it
    // follows the rounded top corners. The large outer path adds area beyond the shape, which this
    // clip cuts away; the last restore() removes the clip.
    p.setClipPath(rounded(R, rr));
    QPainterPath band = rounded(R.adjusted(-1 - w, -1 - w, 1 + w, 1 + w), rr + 1 + w);
    band.addPath(rounded(R.translated(0, w), rr));
    band.setFillRule(Qt::OddEvenFill);
    p.fillPath(band, *topLine);
  }
  p.restore();
}

double fieldPaddingStep(BrimselFieldSize size) {
  switch (size) {
    case BrimselFieldSize::sm: return 3;
    case BrimselFieldSize::md: return 4;
    case BrimselFieldSize::lg: return 5;
  }
  return 4;
}

std::string_view fieldFontSizeName(BrimselFieldSize size) {
  switch (size) {
    case BrimselFieldSize::sm: return "xs";
    case BrimselFieldSize::md: return "sm";
    case BrimselFieldSize::lg: return "md";
  }
  return "sm";
}

std::string_view fieldSizeName(BrimselFieldSize size) {
  switch (size) {
    case BrimselFieldSize::sm: return "sm";
    case BrimselFieldSize::md: return "md";
    case BrimselFieldSize::lg: return "lg";
  }
  return "md";
}

double fontSizeOf(const Tokens& tokens, BrimselFieldSize size) { return tokens.fontSize(fieldFontSizeName(size)); }

double heightOf(const Tokens& tokens, BrimselFieldSize size) {
  // The size name completes the token name, as in brimsel-control-height-md, so fieldSizeName()
  // must match the sheet's names.
  return tokens.len("brimsel-control-height-" + std::string(fieldSizeName(size)));
}

TextStyle kitFont(const Tokens& tokens, const QColor& color, double fontSize, std::string_view weightName) {
  TextStyle style = textAt(tokens, {.color = color, .size = fontSize, .weight = weightName});
  style.axes["wght"] = tokens.len("brimsel-font-weight-" + std::string(weightName));
  style.letterSpacing = 0;
  // The line is measured from a style without a height of its own. The result is stored as a
  // multiple of the font size, so a 21 high line at size 14 becomes 1.5; fontSize must not be 0.
  style.height.reset();
  const double ratio = tokens.cssContext().linePixelRatio;
  style.height = normalLineHeight(style, ratio > 0 ? ratio : 1) / fontSize;
  return style;
}

FieldLook inputLookOf(const Tokens& tokens, const FieldStatus& status) {
  FieldLook look;
  look.fill = toQColor(tokens.color(status.disabled ? token::surfaceSunken : token::surface));
  // Focus is tested before hover, so a focused field keeps its focus border under the mouse.
  look.border = toQColor(tokens.color(status.focused   ? token::focusRing
                                      : status.hovered ? token::borderStrong
                                                       : token::border));
  if (status.focused) {
    look.ring = toQColor(tokens.color(token::accentSoft));
    look.ringWidth = 3;
  } else {
    look.ring = QColor(0, 0, 0, 0);
  }
  look.topLine = look.backing = look.backingTopLine = QColor(0, 0, 0, 0);
  return look;
}

std::optional<std::vector<std::string>> autofillHintsOf(const std::optional<std::string>& autocomplete) {
  // An absent attribute gives an empty list, which differs from the nullopt that stands for no
  // part in autofill.
  if (!autocomplete) return std::vector<std::string>{};
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"username", "username"},           {"current-password", "password"},     {"new-password", "newPassword"},
      {"email", "email"},                 {"name", "name"},                     {"given-name", "givenName"},
      {"family-name", "familyName"},      {"nickname", "nickname"},             {"organization", "organizationName"},
      {"one-time-code", "oneTimeCode"},   {"tel", "telephoneNumber"},           {"url", "url"},
      {"street-address", "fullStreetAddress"}, {"postal-code", "postalCode"}, {"country-name", "countryName"}};
  std::vector<std::string> parts;
  std::string part;
  auto flush = [&] {
    // Runs of white space make empty parts, which are dropped along with "on". So "on tel" gives
    // telephoneNumber alone, while "on" by itself leaves nothing and ends as nullopt.
    if (!part.empty() && part != "on") parts.push_back(part);
    part.clear();
  };
  for (char c : *autocomplete) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      flush();
    } else {
      part += c;
    }
  }
  flush();
  if (parts.empty()) return std::nullopt;
  std::vector<std::string> hints;
  for (const std::string& p : parts) {
    // A single "off" cancels the whole list, wherever it stands.
    if (p == "off") return std::nullopt;
    auto it = std::find_if(std::begin(kTable), std::end(kTable), [&](const auto& e) { return e.first == p; });
    // A word that the table lacks is passed on unchanged.
    hints.emplace_back(it == std::end(kTable) ? p : std::string(it->second));
  }
  return hints;
}

InputSettings inputSettingsOf(BrimselInputType type, const InputOverrides& o) {
  InputSettings s;
  switch (type) {
    case BrimselInputType::text:
    case BrimselInputType::search: s.keyboard = KeyboardType::text; break;
    case BrimselInputType::password: s.keyboard = KeyboardType::visiblePassword; break;
    case BrimselInputType::email: s.keyboard = KeyboardType::emailAddress; break;
    case BrimselInputType::number:
      s.keyboard = KeyboardType::number;
      s.numberSigned = s.numberDecimal = true;
      break;
    case BrimselInputType::tel: s.keyboard = KeyboardType::phone; break;
    case BrimselInputType::url: s.keyboard = KeyboardType::url; break;
  }
  if (o.keyboard) {
    s.keyboard = *o.keyboard;
    // A replaced keyboard also loses the type's sign and decimal flags, so overriding with the
    // number keyboard asks for plain digits.
    s.numberSigned = s.numberDecimal = false;
  }
  const bool prose = type == BrimselInputType::text || type == BrimselInputType::search;
  s.action = o.action.value_or(type == BrimselInputType::search ? InputAction::search : InputAction::platformDefault);
  s.capitalization = o.capitalization.value_or(prose ? Capitalization::sentences : Capitalization::none);
  s.autocorrect = o.autocorrect.value_or(prose);
  s.obscure = type == BrimselInputType::password;
  // Hiding and suggestions follow from the type alone and have no override.
  s.suggestions = !s.obscure;
  return s;
}

Qt::InputMethodHints inputMethodHintsOf(const InputSettings& s, std::optional<bool> spellCheck) {
  Qt::InputMethodHints hints;
  switch (s.keyboard) {
    case KeyboardType::text: break;
    case KeyboardType::visiblePassword: hints |= Qt::ImhSensitiveData | Qt::ImhNoPredictiveText; break;
    case KeyboardType::emailAddress: hints |= Qt::ImhEmailCharactersOnly; break;
    case KeyboardType::number:
      hints |= (s.numberDecimal ? Qt::ImhFormattedNumbersOnly : Qt::ImhDigitsOnly);
      break;
    case KeyboardType::phone: hints |= Qt::ImhDialableCharactersOnly; break;
    case KeyboardType::url: hints |= Qt::ImhUrlCharactersOnly; break;
  }
  if (s.capitalization == Capitalization::none) hints |= Qt::ImhNoAutoUppercase;
  if (s.capitalization == Capitalization::characters) hints |= Qt::ImhUppercaseOnly;
  // An unset spellCheck is not equal to false, so it leaves prediction on.
  if (!s.autocorrect || !s.suggestions || spellCheck == false) hints |= Qt::ImhNoPredictiveText;
  if (s.obscure) hints |= Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoAutoUppercase;
  return hints;
}

}  // namespace brimsel
