#pragma once
// Lines of text as a browser places them: the CSS "normal" line box of a face
// snapped to device pixels, and the arithmetic that re-spaces lines laid out
// at a whole-pixel pitch onto an exact fractional pitch.

#include <optional>

namespace brimsel {

// A face's ascent and descent per unit of font size.
struct FaceRatios {
  double ascent = 0;
  double descent = 0;
};

struct LineBox {
  double ascent = 0;  // logical pixels
  double height = 0;
};

// nearest(x): x to the nearest whole number, halves away from zero.
double nearest(double x);

// The normal line box of a face at `size` and pixel ratio `ratio` (<= 0 is 1).
LineBox normalLineBox(FaceRatios face, double size, double ratio);

// The geometry of a paragraph laid out by the text engine at a whole-pixel
// pitch and shown at the exact pitch `lineHeight`.
class ExactLinesGeometry {
 public:
  ExactLinesGeometry(double lineHeight, std::optional<double> baseline)
      : _lineHeight(lineHeight), _baseline(baseline) {}

  // The pitch the engine used for a child `h` high.
  double engineLine(double h) const;

  // Layout: the child's height and first baseline (when it reports one).
  void layout(double childHeight, std::optional<double> childBaseline);
  // The box's height for a child that high (dry layout and intrinsic height).
  double scaled(double childHeight) const;

  int lines() const { return _lines; }
  double height() const { return _height; }
  double shift() const { return _shift; }
  double engine() const { return _engine; }
  double lineHeight() const { return _lineHeight; }
  const std::optional<double>& baseline() const { return _baseline; }

  // How far line i is moved from where the engine placed it.
  double lineOffset(int i) const { return _shift + (_lineHeight - _engine) * i; }
  // The child's y for a pointer at y in the box.
  double hitY(double y) const;

 private:
  double _lineHeight;
  std::optional<double> _baseline;
  double _engine = 0;
  double _height = 0;
  double _shift = 0;
  int _lines = 0;
};

}  // namespace brimsel
