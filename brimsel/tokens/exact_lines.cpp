/*
 * Measures a face's ascent and descent, and lays out text whose lines sit at a fractional pitch.
 * relayout() is the centre of the widget: it breaks the text with QTextLayout, spaces the lines at
 * a whole-pixel pitch, and lets the geometry shift each one to its exact place. Sizing, hit
 * testing and painting all go through it first, and it does nothing when the width is the one last
 * laid out. Setters mark the layout stale by setting that width to -1.
 */
#include "brimsel/tokens/exact_lines.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QTextLine>
#include <cmath>
#include <map>
#include <tuple>

namespace brimsel {
namespace {

using FaceKey = std::tuple<QString, QStringList, int>;

std::map<FaceKey, FaceRatios>& faceTable() {
  static std::map<FaceKey, FaceRatios> table;
  return table;
}

}  // namespace

std::size_t faceMetricsCached() { return faceTable().size(); }
void forgetFaceMetrics() { faceTable().clear(); }

// Results are kept per face in a table shared by the process. Until an application object exists
// there is nothing to listen to, so each call tries again to connect the clearing of the table.
FaceRatios faceMetrics(const TextStyle& style) {
  static bool listening = false;
  if (!listening && qGuiApp) {
    listening = true;
    QObject::connect(qGuiApp, &QGuiApplication::fontDatabaseChanged, [] { faceTable().clear(); });
  }
  FaceKey key{style.family.value_or(QString()), style.fallbacks.value_or(QStringList()), int(style.weight)};
  auto& table = faceTable();
  if (auto it = table.find(key); it != table.end()) return it->second;

  TextStyle big = style;
  // At size 1000 a rounding of one unit in the measured ascent costs only 0.001 of the size. Line
  // height and letter spacing are dropped because the key does not tell them apart.
  big.fontSize = 1000;
  big.height.reset();
  big.letterSpacing = 0;
  QTextLayout layout(QStringLiteral("x"), big.font());
  layout.setCacheEnabled(false);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  layout.endLayout();
  FaceRatios ratios{line.ascent() / 1000.0, line.descent() / 1000.0};
  table.emplace(key, ratios);
  return ratios;
}

LineBox normalLineBox(const TextStyle& style, double ratio) {
  return normalLineBox(faceMetrics(style), style.fontSize, ratio);
}

double normalLineHeight(const TextStyle& style, double ratio) { return normalLineBox(style, ratio).height; }

ExactLines::ExactLines(QString text, TextStyle style, double lineHeight, std::optional<double> baseline,
                       QWidget* parent)
    : QWidget(parent), _text(std::move(text)), _style(std::move(style)), _geometry(lineHeight, baseline) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Qt's layouts look at this flag in the policy before they ask for heightForWidth().
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

std::unique_ptr<QWidget> ExactLines::of(const QString& text, const TextStyle& style, double ratio) {
  const auto pitch = style.lineHeight();
  if (style.fontSize <= 0 || !pitch || *pitch <= 0) {
    auto label = std::make_unique<StyledLabel>(text);
    label->setStyle(style);
    label->setWordWrap(true);
    return label;
  }
  const LineBox box = normalLineBox(style, ratio);
  std::optional<double> baseline;
  // At ratio 1 no baseline is given, and restyle() must make the same choice.
  if (ratio != 1) baseline = box.ascent;
  return std::make_unique<ExactLines>(text, style, box.height, baseline);
}

// The widget keeps the type of() gave it: a label stays a label whatever the new style says, and
// an ExactLines given no positive line height keeps its last geometry.
void ExactLines::restyle(QWidget* made, const TextStyle& style, double ratio) {
  auto* lines = dynamic_cast<ExactLines*>(made);
  if (!lines) {
    if (auto* label = dynamic_cast<StyledLabel*>(made)) label->setStyle(style);
    return;
  }
  lines->_style = style;
  lines->_laidOutWidth = -1;
  if (style.fontSize > 0 && style.lineHeight().value_or(0) > 0) {
    const LineBox box = normalLineBox(style, ratio);
    lines->_geometry = ExactLinesGeometry(box.height, ratio != 1 ? std::optional<double>(box.ascent) : std::nullopt);
  }
  lines->updateGeometry();
  lines->update();
}

void ExactLines::setLineHeight(double lineHeight) {
  if (lineHeight == _geometry.lineHeight()) return;
  _geometry = ExactLinesGeometry(lineHeight, _geometry.baseline());
  _laidOutWidth = -1;
  updateGeometry();
  update();
}

void ExactLines::setBaseline(std::optional<double> baseline) {
  if (baseline == _geometry.baseline()) return;
  _geometry = ExactLinesGeometry(_geometry.lineHeight(), baseline);
  _laidOutWidth = -1;
  updateGeometry();
  update();
}

void ExactLines::setText(const QString& text) {
  _text = text;
  _laidOutWidth = -1;
  updateGeometry();
  update();
}

// Lays the text out as a text engine would, line after line at the style's
// pitch taken to whole pixels, and lets the geometry re-space it.
void ExactLines::relayout(double width) const {
  // The layout follows the width last asked about, which may not be the widget's own:
  // heightForWidth(40) leaves the lines broken at 40 until a caller passes another width.
  if (_layout && width == _laidOutWidth) return;
  _laidOutWidth = width;
  _layout = std::make_unique<QTextLayout>(_text, _style.font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  _layout->setTextOption(option);
  if (_style.tabular) _layout->setFormats(tabularFormats(_text, _style.font()));
  _layout->beginLayout();
  for (;;) {
    QTextLine line = _layout->createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
  }
  _layout->endLayout();

  const int n = _layout->lineCount();
  // A style of size 13 and height 1.35 asks for 17.55, which becomes a pitch of 18. When the style
  // gives none, the widget's own line height is rounded instead.
  _pitch = nearest(_style.lineHeight().value_or(_geometry.lineHeight()));
  if (_pitch <= 0) _pitch = nearest(_geometry.lineHeight());
  double childHeight = n * _pitch;
  if (n > 0) {
    // Leading shared evenly above and below the glyphs.
    QTextLine first = _layout->lineAt(0);
    // With pitch 18, ascent 12.6 and descent 3.1, the spare 2.3 puts 1.15 above the glyphs and the
    // baseline at 13.75.
    _childBaseline = (_pitch - (first.ascent() + first.descent())) / 2 + first.ascent();
  }
  // Must come before the loop below, since lineBaseline() reads its offsets from the geometry.
  _geometry.layout(childHeight, n > 0 ? std::optional<double>(_childBaseline) : std::nullopt);
  for (int i = 0; i < n; ++i) {
    QTextLine line = _layout->lineAt(i);
    // A QTextLine is placed by its top, so the ascent is taken off the wanted baseline.
    line.setPosition(QPointF(0, lineBaseline(i) - line.ascent()));
  }
}

double ExactLines::lineBaseline(int i) const {
  return i * _pitch + _childBaseline + (_geometry.lines() > 0 ? _geometry.lineOffset(i) : 0);
}

int ExactLines::cursorAt(QPointF point) const {
  relayout(width());
  const int n = _layout->lineCount();
  if (n == 0) return 0;
  // Turns the point's exact-pitch y back into the whole-pixel spacing, so dividing by the whole
  // pitch finds the line. Points above or below the text take the first or last line.
  const double y = _geometry.hitY(point.y());
  const int k = std::clamp(static_cast<int>(std::floor(y / _pitch)), 0, n - 1);
  return _layout->lineAt(k).xToCursor(point.x());
}

QSize ExactLines::sizeHint() const {
  QFontMetricsF metrics(_style.font());
  const int w = static_cast<int>(std::ceil(metrics.horizontalAdvance(_text)));
  return {w, heightForWidth(w)};
}

QSize ExactLines::minimumSizeHint() const { return {0, heightForWidth(std::max(1, width()))}; }

int ExactLines::heightForWidth(int width) const {
  relayout(width);
  // Five lines at 17.6 make 88; without the small allowance, a sum a hair above that would round
  // up to 89.
  return static_cast<int>(std::ceil(_geometry.height() - 1e-6));
}

void ExactLines::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  relayout(width());
}

void ExactLines::paintEvent(QPaintEvent*) {
  // A layout may have asked for the height at another width since the last resize, so the lines
  // are broken again for the real one.
  relayout(width());
  QPainter p(this);
  drawStyledText(p, *_layout, QPointF(0, 0), _style);
}

}  // namespace brimsel
