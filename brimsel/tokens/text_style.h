#pragma once
// Text styles from tokens: the kit's type scale (text) and free styles of a
// given size (textAt). Families, weights, colours, shadows and line heights
// all come from the token set.

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QList>
#include <QPointF>
#include <QString>
#include <QStringList>
#include <QTextLayout>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimsel/core/tokens.h"
#include "brimsel/tokens/tabular_figures.h"

namespace brimsel {

struct TextShadow {
  QColor color;
  QPointF offset;
  double blurRadius = 0;
  bool operator==(const TextShadow&) const = default;
};

struct TextStyle {
  bool inherit = false;
  QColor color;
  double fontSize = 0;  // logical pixels
  QFont::Weight weight = QFont::Normal;
  double letterSpacing = 0;       // logical pixels
  std::optional<double> height;   // line height as a multiple of the font size
  std::vector<TextShadow> shadows;
  // Font axes as asked for ("wght", "opsz"). The faces are static, so "wght"
  // is carried by the weight class and "opsz" has nothing to act on.
  std::map<std::string, double> axes;
  std::optional<QString> family;
  std::optional<QStringList> fallbacks;
  bool tabular = false;  // tabular figures ("tnum")

  // The Qt font of this style (family, fallbacks, size, weight, spacing).
  QFont font() const;
  // The line pitch in logical pixels, when the style gives a line height.
  std::optional<double> lineHeight() const;
  TextStyle withTabular() const {
    TextStyle s = *this;
    s.tabular = true;
    return s;
  }
};

// Family names of a token's font list, without generic and platform names.
const std::vector<std::string>& families(const Tokens& tokens, std::string_view name);
// The weight class of "brimsel-font-weight-" + name.
QFont::Weight weight(const Tokens& tokens, std::string_view name);
QFont::Weight weightClass(double numeric);
// The text shadows of "brimsel-text-shadow" (empty for none).
const std::vector<TextShadow>& textShadows(const Tokens& tokens);

TextStyle text(const Tokens& tokens, std::string_view step, std::optional<QColor> color = std::nullopt,
               std::string_view weight = "regular");

struct TextAt {
  std::optional<QColor> color = std::nullopt;
  double size = 0;
  std::optional<double> height = std::nullopt;
  bool inherit = false;
  bool mono = false;
  double tracking = 0;
  std::string_view weight = "regular";
};
TextStyle textAt(const Tokens& tokens, const TextAt& args);

// The text style of the settings pages: textAt of the size and the options,
// never inherited.
struct PageTextArgs {
  std::optional<QColor> color = std::nullopt;
  std::optional<double> height = std::nullopt;
  bool mono = false;
  double tracking = 0;
  std::string_view weight = "regular";
};
TextStyle pageText(const Tokens& tokens, double size, const PageTextArgs& args = {});

// Paints text under its shadows. `draw` paints the text, offset by its
// argument, with the painter's pen; `ink` is where the text's glyphs lie.
// The first shadow lies on top, as in CSS; a blurred one is drawn into a
// picture and blurred there.
using TextDraw = std::function<void(QPainter&, QPointF offset)>;
void paintTextShadows(QPainter& p, const std::vector<TextShadow>& shadows, const QRectF& ink, const TextDraw& draw);
// A laid-out text at `at` in its style's colour, over the style's shadows;
// tabular styles keep their figures.
void drawStyledText(QPainter& p, const QTextLayout& layout, QPointF at, const TextStyle& style);

// Gives a widget a style's font and text colour; a plain-text label also
// gets the style's shadows, painted under its text.
void applyTextStyle(QWidget* w, const TextStyle& style);
// The shadows a plain-text label paints under its text (none: none).
void setLabelShadows(QLabel* label, std::vector<TextShadow> shadows);
std::vector<TextShadow> labelShadows(const QLabel* label);

// A plain-text label in a text style.
class StyledLabel : public QLabel {
 public:
  explicit StyledLabel(const QString& text = {}, QWidget* parent = nullptr);
  void setStyle(const TextStyle& style) { applyTextStyle(this, style); }
};

QColor toQColor(const SrgbColor& c);
// WCAG relative luminance of an sRGB colour.
double relativeLuminance(const QColor& c);

}  // namespace brimsel
