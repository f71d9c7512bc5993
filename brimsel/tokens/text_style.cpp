/*
 * Turns design tokens into TextStyle values and paints text in them. The token side runs from text
 * or pageText through textAt, which gathers families, weight, colour, shadows and line height into
 * one style. The painting side takes that style either through drawStyledText, for a laid-out
 * text, or through applyTextStyle, which sets a widget's font and palette and hangs an event
 * filter on labels. Both painting routes end in paintTextShadows, which calls back for the text
 * itself, so a shadow has the same shape as the text above it. Shadows have to be painted before
 * the text they belong to.
 */
#include "brimsel/tokens/text_style.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <QPaintEvent>
#include <QPainter>
#include <QStyle>

#include "brimsel/core/line_box.h"
#include "brimsel/core/token_names.h"
#include "brimsel/core/token_sheet.h"
#include "brimsel/tokens/blur.h"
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
  // The comparison ignores case but needs the whole name, so "Menlo" is dropped and "Menlo Nerd"
  // would stay.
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
  // Undoes the sRGB transfer curve for each channel before weighting, so white gives 1 and black
  // gives 0.
  auto lin = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

QFont TextStyle::font() const {
  QFont f;
  QStringList names;
  // Qt tries the names in order, so the main family has to come before the fallbacks.
  if (family) names << *family;
  if (fallbacks) names << *fallbacks;
  if (!names.isEmpty()) f.setFamilies(names);
  if (fontSize > 0) {
    // Whole sizes go in as pixels; Qt takes fractional sizes only in points.
    if (fontSize == std::floor(fontSize)) {
      f.setPixelSize(static_cast<int>(fontSize));
    } else {
      // The conversion takes 96 pixels to the inch: 12.5 pixels become 9.375 points.
      f.setPointSizeF(fontSize * 72.0 / 96.0);
    }
  }
  f.setWeight(weight);
  if (letterSpacing != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
  return f;
}

std::optional<double> TextStyle::lineHeight() const {
  // A style without a size has no pitch either, since the height is only a multiple; 1.3 at 13
  // pixels gives 16.9.
  if (!height || fontSize <= 0) return std::nullopt;
  return *height * fontSize;
}

const std::vector<std::string>& families(const Tokens& tokens, std::string_view name) {
  return tokens.memo<std::vector<std::string>>("families", name, [&] {
    auto value = tokens.raw(name);
    if (!value || value->empty()) {
      std::string n(name);
      // Names are accepted with or without the leading dashes, and the message shows the dashed
      // form for both.
      if (n.rfind("--", 0) != 0) n = "--" + n;
      throw CssFormatException("no token \"" + n + "\"");
    }
    std::vector<std::string> out;
    for (std::string piece : splitTop(*value, ',')) {
      piece = trimmed(piece);
      if (!piece.empty() && (piece.front() == '\'' || piece.front() == '"')) piece.erase(0, 1);
      if (!piece.empty() && (piece.back() == '\'' || piece.back() == '"')) piece.pop_back();
      // The generic check comes after the quotes are gone, so a quoted 'Segoe UI' is dropped like
      // an unquoted one.
      if (!genericFamily(piece)) out.push_back(piece);
    }
    return out;
  });
}

QFont::Weight weightClass(double numeric) {
  // Rounds to the nearest hundred and clamps to 100 through 900: 149 gives index 0 and so 100,
  // while 1200 gives index 11, clamped to 8, and so 900.
  const int index = std::clamp(static_cast<int>(nearest(numeric / 100)) - 1, 0, 8);
  return static_cast<QFont::Weight>((index + 1) * 100);
}

QFont::Weight weight(const Tokens& tokens, std::string_view name) {
  return weightClass(tokens.len("brimsel-font-weight-" + std::string(name)));
}

const std::vector<TextShadow>& textShadows(const Tokens& tokens) {
  return tokens.memo<std::vector<TextShadow>>("text-shadow", "", [&] {
    std::vector<TextShadow> out;
    const std::string t = trimmed(tokens.raw(token::textShadow).value_or(""));
    // An unset token, an empty one and "none" in any letter case all mean no shadows; anything
    // else goes to the shadow parser.
    if (t.empty() || lower(t) == "none") return out;
    for (const CssShadow& s : evalShadows(t, tokens.cssContext())) {
      out.push_back({toQColor(s.color), QPointF(s.dx, s.dy), toolkitBlurRadius(s.blur)});
    }
    return out;
  });
}

TextStyle textAt(const Tokens& tokens, const TextAt& args) {
  TextStyle style;
  const auto& fams = families(tokens, args.mono ? token::fontMono : token::fontSans);
  if (!fams.empty()) style.family = QString::fromStdString(fams.front());
  QStringList fallbacks;
  for (std::size_t i = 1; i < fams.size(); ++i) fallbacks << QString::fromStdString(fams[i]);
  // The extra fallbacks of every listed family, the first one included, follow the whole list, so
  // the families named by the token are tried first.
  for (const auto& f : fams) {
    if (auto it = tokens.typography().fallbacks.find(f); it != tokens.typography().fallbacks.end()) {
      for (const auto& extra : it->second) fallbacks << QString::fromStdString(extra);
    }
  }
  if (!fallbacks.isEmpty()) style.fallbacks = fallbacks;

  const std::string weightName(args.weight);
  style.weight = weight(tokens, weightName);
  style.axes["wght"] = tokens.len("brimsel-font-weight-" + weightName);
  // The optical size is recorded for the sans family only.
  if (!args.mono) style.axes["opsz"] = args.size;

  style.color = args.color ? *args.color : toQColor(tokens.color(token::text));
  const auto& shadows = textShadows(tokens);
  // Only light enough text keeps the shadows: white has luminance 1 and passes, black has 0 and
  // does not.
  if (!shadows.empty() && relativeLuminance(style.color) >= 0.18) style.shadows = shadows;

  style.inherit = args.inherit;
  style.fontSize = args.size;
  style.letterSpacing = args.tracking;
  style.height = args.height;
  // This must come after family, weight and size are set, because the measurement reads the style.
  // The measured pitch is divided by the size to fit the field's unit, and the size check avoids
  // dividing by zero.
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
  // The size is passed as the base for em values: 0.01em at 12 pixels is 0.12 pixels.
  args.tracking = tokens.len("brimsel-tracking-" + s, size);
  args.inherit = true;
  return textAt(tokens, args);
}

void paintTextShadows(QPainter& p, const std::vector<TextShadow>& shadows, const QRectF& ink, const TextDraw& draw) {
  const double ratio = p.device() ? p.device()->devicePixelRatioF() : 1;
  // Painted from last to first, so the first shadow ends on top.
  for (auto it = shadows.rbegin(); it != shadows.rend(); ++it) {
    const TextShadow& s = *it;
    if (s.color.alpha() == 0) continue;
    p.save();
    p.setPen(s.color);
    if (s.blurRadius <= 0) {
      draw(p, s.offset);
    } else {
      // The toolkit's deviation for a blur radius.
      const double sigma = s.blurRadius * 0.57735 + 0.5;
      // Leaves room for the blur to fade out before the picture's edge. A radius of 2 gives a
      // sigma of 1.6547, three times that rounds up to 5, and the margin is 6.
      const double margin = std::ceil(sigma * 3) + 1;
      const QRectF area = ink.adjusted(-margin, -margin, margin, margin);
      // The picture is measured in device pixels and aligned outwards to whole ones, so the blur
      // works at the screen's own resolution.
      const QRect pixels = QRectF(area.topLeft() * ratio, area.size() * ratio).toAlignedRect();
      QImage picture(pixels.size(), QImage::Format_ARGB32_Premultiplied);
      picture.fill(Qt::transparent);
      {
        QPainter q(&picture);
        q.setRenderHints(p.renderHints());
        // Painter transforms apply last to first: a point is scaled to device pixels, then shifted
        // by the picture's corner. Swapping the two calls would scale the shift as well.
        q.translate(-QPointF(pixels.topLeft()));
        q.scale(ratio, ratio);
        q.setFont(p.font());
        q.setPen(s.color);
        draw(q, QPointF(0, 0));
      }
      // The painter on the picture has ended with its block, so the pixels are complete. Sigma is
      // scaled because the picture is in device pixels.
      gaussianBlur(picture, sigma * ratio);
      picture.setDevicePixelRatio(ratio);
      // The corner goes back to logical units, and the shadow's offset is added only here, since
      // the picture was drawn without one.
      p.drawImage(QPointF(pixels.topLeft()) / ratio + s.offset, picture);
    }
    p.restore();
  }
}

void drawStyledText(QPainter& p, const QTextLayout& layout, QPointF at, const TextStyle& style) {
  // Leaves the colour to the pen of whichever painter it is given, so one function serves for the
  // shadows and for the text.
  const TextDraw draw = [&](QPainter& q, QPointF offset) {
    if (style.tabular) {
      drawTabular(q, layout, at + offset, style.font());
    } else {
      layout.draw(&q, at + offset);
    }
  };
  if (!style.shadows.empty()) {
    QRectF ink;
    for (int i = 0; i < layout.lineCount(); ++i) ink |= layout.lineAt(i).naturalTextRect();
    // Glyphs may stand a little outside their advance box.
    const double over = style.fontSize / 4 + 1;
    paintTextShadows(p, style.shadows, ink.translated(at).adjusted(-over, -over, over, over), draw);
  }
  p.save();
  p.setPen(style.color);
  draw(p, QPointF(0, 0));
  p.restore();
}

namespace {

// Paints a label's shadows just before the label paints its text, with the
// label's own placement of plain text in each shadow's colour.
class LabelShadows final : public QObject {
 public:
  // The label is the parent and so owns the filter; the object name is how shadowsOf finds it
  // again.
  LabelShadows(QLabel* label, std::vector<TextShadow> shadows) : QObject(label), _label(label), _shadows(std::move(shadows)) {
    setObjectName(QStringLiteral("text-shadows"));
    label->installEventFilter(this);
  }
  const std::vector<TextShadow>& shadows() const { return _shadows; }
  void setShadows(std::vector<TextShadow> shadows) {
    if (shadows == _shadows) return;
    _shadows = std::move(shadows);
    _label->update();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == _label && e->type() == QEvent::Paint && !_shadows.empty() && !_label->text().isEmpty() &&
        _label->textFormat() == Qt::PlainText) {
      paint();
    }
    // Answering false lets the label handle the event too and paint its text over the shadows.
    return false;
  }

 private:
  void paint() {
    // This painter ends before the label's own begins.
    QPainter p(_label);
    p.setFont(_label->font());
    const int m = _label->margin();
    // Repeats the label's own margin, alignment and wrapping; a change in any of these would move
    // the shadow away from the text.
    const QRect box = _label->contentsRect().adjusted(m, m, -m, -m);
    const int flags = int(QStyle::visualAlignment(_label->layoutDirection(), _label->alignment())) |
                      (_label->wordWrap() ? int(Qt::TextWordWrap) : 0);
    QStyle* style = _label->style();
    const QString text = _label->text();
    const QRectF ink = style->itemTextRect(_label->fontMetrics(), box, flags, _label->isEnabled(), text);
    const TextDraw draw = [&](QPainter& q, QPointF offset) {
      QPalette pal = _label->palette();
      // drawItemText takes its colour from a palette role and not from the pen, so the shadow's
      // pen colour is put into that role first.
      pal.setColor(QPalette::WindowText, q.pen().color());
      q.save();
      q.translate(offset);
      style->drawItemText(&q, box, flags, pal, true, text, QPalette::WindowText);
      q.restore();
    };
    // pixelSize is -1 for a font set in points, as fractional sizes are, so a fixed 4 is used
    // then. A 40 pixel font gives 11.
    const double over = _label->font().pixelSize() > 0 ? _label->font().pixelSize() / 4.0 + 1 : 4;
    paintTextShadows(p, _shadows, ink.adjusted(-over, -over, over, over), draw);
  }

  QLabel* _label;
  std::vector<TextShadow> _shadows;
};

LabelShadows* shadowsOf(const QLabel* label) {
  // The class declares no meta-object of its own, so the name decides the match; no other direct
  // child of a label may use it.
  return label->findChild<LabelShadows*>(QStringLiteral("text-shadows"), Qt::FindDirectChildrenOnly);
}

}  // namespace

void setLabelShadows(QLabel* label, std::vector<TextShadow> shadows) {
  if (LabelShadows* s = shadowsOf(label)) {
    // An existing filter is reused, even for an empty list, which clears the shadows. A label with
    // no filter and no shadows gets none.
    s->setShadows(std::move(shadows));
  } else if (!shadows.empty()) {
    new LabelShadows(label, std::move(shadows));
    label->update();
  }
}

std::vector<TextShadow> labelShadows(const QLabel* label) {
  const LabelShadows* s = shadowsOf(label);
  return s ? s->shadows() : std::vector<TextShadow>{};
}

TextStyle pageText(const Tokens& tokens, double size, const PageTextArgs& a) {
  return textAt(tokens, {.color = a.color, .size = size, .height = a.height, .inherit = false, .mono = a.mono,
                         .tracking = a.tracking, .weight = a.weight});
}

void applyTextStyle(QWidget* w, const TextStyle& style) {
  w->setFont(style.font());
  QPalette pal = w->palette();
  pal.setColor(QPalette::WindowText, style.color);
  // Both roles are set because some widgets draw with WindowText and others with Text.
  pal.setColor(QPalette::Text, style.color);
  w->setPalette(pal);
  if (auto* label = qobject_cast<QLabel*>(w)) setLabelShadows(label, style.shadows);
}

StyledLabel::StyledLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  // Stops QLabel from guessing rich text from the content, and meets the filter's condition for
  // painting shadows.
  setTextFormat(Qt::PlainText);
}

}  // namespace brimsel
