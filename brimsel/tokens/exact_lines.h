#pragma once
// The CSS "normal" line box of a text style, and ExactLines: a text widget
// that places its lines at an exact fractional pitch with the first baseline
// where CSS puts it. Qt's own text widgets snap the line pitch to whole
// pixels, so a long paragraph would drift.

#include <QString>
#include <QTextLayout>
#include <QWidget>
#include <memory>
#include <optional>

#include "brimsel/core/line_box.h"
#include "brimsel/tokens/text_style.h"

namespace brimsel {

// Ascent and descent per unit of size of the style's face (family, fallbacks,
// weight), measured once per face; forgotten when the fonts change.
FaceRatios faceMetrics(const TextStyle& style);
LineBox normalLineBox(const TextStyle& style, double ratio);
double normalLineHeight(const TextStyle& style, double ratio);
std::size_t faceMetricsCached();
void forgetFaceMetrics();

class ExactLines : public QWidget {
 public:
  ExactLines(QString text, TextStyle style, double lineHeight, std::optional<double> baseline,
             QWidget* parent = nullptr);

  // The text as a plain label, or in an ExactLines when its style gives a
  // font size and a positive line height.
  static std::unique_ptr<QWidget> of(const QString& text, const TextStyle& style, double ratio);
  // Gives a widget that of() made a new style, in place.
  static void restyle(QWidget* made, const TextStyle& style, double ratio);

  double lineHeight() const { return _geometry.lineHeight(); }
  std::optional<double> baseline() const { return _geometry.baseline(); }
  void setLineHeight(double lineHeight);
  void setBaseline(std::optional<double> baseline);
  void setText(const QString& text);

  // The laid-out state at the current width.
  const ExactLinesGeometry& geometry() const { return _geometry; }
  int lineCount() const { return _layout ? _layout->lineCount() : 0; }
  // Where line i's baseline lies in the widget.
  double lineBaseline(int i) const;
  // The text position under a point.
  int cursorAt(QPointF point) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void relayout(double width) const;

  QString _text;
  TextStyle _style;
  mutable ExactLinesGeometry _geometry;
  mutable std::unique_ptr<QTextLayout> _layout;
  mutable double _laidOutWidth = -1;
  mutable double _pitch = 0;        // the whole-pixel pitch a text engine would use
  mutable double _childBaseline = 0;
};

}  // namespace brimsel
