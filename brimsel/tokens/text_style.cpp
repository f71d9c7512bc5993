#include "brimsel/tokens/text_style.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "brimsel/core/line_box.h"
#include "brimsel/core/token_sheet.h"
#include "brimsel/tokens/exact_lines.h"

namespace brimsel {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool genericFamily(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kGeneric{
      "ui-sans-serif", "ui-monospace", "ui-serif", "system-ui", "-apple-system", "segoe ui",
      "sf mono",       "sfmono-regular", "menlo",  "sans-serif", "serif",        "monospace"};
  const std::string l = lower(name);
  return std::find(kGeneric.begin(), kGeneric.end(), l) != kGeneric.end();
}

std::string trimmed(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

QColor toQColor(const SrgbColor& c) { return QColor::fromRgbF(float(c.r), float(c.g), float(c.b), float(c.alpha)); }

double relativeLuminance(const QColor& c) {
  auto lin = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

QFont TextStyle::font() const {
  QFont f;
  QStringList names;
  if (family) names << *family;
  if (fallbacks) names << *fallbacks;
  if (!names.isEmpty()) f.setFamilies(names);
  if (fontSize > 0) {
    // Whole sizes go in as pixels; Qt takes fractional sizes only in points.
    if (fontSize == std::floor(fontSize)) {
      f.setPixelSize(static_cast<int>(fontSize));
    } else {
      f.setPointSizeF(fontSize * 72.0 / 96.0);
    }
  }
  f.setWeight(weight);
  if (letterSpacing != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
  return f;
}

std::optional<double> TextStyle::lineHeight() const {
  if (!height || fontSize <= 0) return std::nullopt;
  return *height * fontSize;
}

const std::vector<std::string>& families(const Tokens& tokens, std::string_view name) {
  return tokens.memo<std::vector<std::string>>("families", name, [&] {
    auto value = tokens.raw(name);
    if (!value || value->empty()) {
      std::string n(name);
      if (n.rfind("--", 0) != 0) n = "--" + n;
      throw CssFormatException("no token \"" + n + "\"");
    }
    std::vector<std::string> out;
    for (std::string piece : splitTop(*value, ',')) {
      piece = trimmed(piece);
      if (!piece.empty() && (piece.front() == '\'' || piece.front() == '"')) piece.erase(0, 1);
      if (!piece.empty() && (piece.back() == '\'' || piece.back() == '"')) piece.pop_back();
      if (!genericFamily(piece)) out.push_back(piece);
    }
    return out;
  });
}

QFont::Weight weightClass(double numeric) {
  const int index = std::clamp(static_cast<int>(nearest(numeric / 100)) - 1, 0, 8);
  return static_cast<QFont::Weight>((index + 1) * 100);
}

QFont::Weight weight(const Tokens& tokens, std::string_view name) {
  return weightClass(tokens.len("brimsel-font-weight-" + std::string(name)));
}

const std::vector<TextShadow>& textShadows(const Tokens& tokens) {
  return tokens.memo<std::vector<TextShadow>>("text-shadow", "", [&] {
    std::vector<TextShadow> out;
    const std::string t = trimmed(tokens.raw("brimsel-text-shadow").value_or(""));
    if (t.empty() || lower(t) == "none") return out;
    for (const CssShadow& s : evalShadows(t, tokens.cssContext())) {
      out.push_back({toQColor(s.color), QPointF(s.dx, s.dy), toolkitBlurRadius(s.blur)});
    }
    return out;
  });
}

TextStyle textAt(const Tokens& tokens, const TextAt& args) {
  TextStyle style;
  const auto& fams = families(tokens, args.mono ? "brimsel-font-mono" : "brimsel-font-sans");
  if (!fams.empty()) style.family = QString::fromStdString(fams.front());
  QStringList fallbacks;
  for (std::size_t i = 1; i < fams.size(); ++i) fallbacks << QString::fromStdString(fams[i]);
  for (const auto& f : fams) {
    if (auto it = tokens.typography().fallbacks.find(f); it != tokens.typography().fallbacks.end()) {
      for (const auto& extra : it->second) fallbacks << QString::fromStdString(extra);
    }
  }
  if (!fallbacks.isEmpty()) style.fallbacks = fallbacks;

  const std::string weightName(args.weight);
  style.weight = weight(tokens, weightName);
  style.axes["wght"] = tokens.len("brimsel-font-weight-" + weightName);
  if (!args.mono) style.axes["opsz"] = args.size;

  style.color = args.color ? *args.color : toQColor(tokens.color("brimsel-text"));
  const auto& shadows = textShadows(tokens);
  if (!shadows.empty() && relativeLuminance(style.color) >= 0.18) style.shadows = shadows;

  style.inherit = args.inherit;
  style.fontSize = args.size;
  style.letterSpacing = args.tracking;
  style.height = args.height;
  if (!style.height && args.size > 0) {
    style.height = normalLineHeight(style, tokens.cssContext().linePixelRatio) / args.size;
  }
  return style;
}

TextStyle text(const Tokens& tokens, std::string_view step, std::optional<QColor> color, std::string_view weight) {
  const std::string s(step);
  const double size = tokens.fontSize(s);
  TextAt args;
  args.color = color;
  args.size = size;
  args.weight = weight;
  args.height = tokens.len("brimsel-leading-" + s);
  args.tracking = tokens.len("brimsel-tracking-" + s, size);
  args.inherit = true;
  return textAt(tokens, args);
}

}  // namespace brimsel
