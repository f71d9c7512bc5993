/*
 * Computes a face's line box in whole device pixels, and maps text laid out at a whole-pixel pitch
 * onto an exact fractional one. layout() finds the engine's pitch from the child's height and
 * stores pitch, line count, shift and height; hitY() relies on that state, so layout() must run
 * first. scaled() repeats the height sum without touching it.
 */
#include "brimsel/core/line_box.h"

#include <algorithm>
#include <cmath>

namespace brimsel {

double nearest(double x) { return std::round(x); }  // std::round takes halves away from zero

LineBox normalLineBox(FaceRatios face, double size, double ratio) {
  const double r = ratio > 0 ? ratio : 1;
  const double exactDescent = face.descent * size * r;
  double a = nearest(face.ascent * size * r);
  double d = nearest(exactDescent);
  // Descent 0.22 at size 10 and ratio 2 is 4.4: it rounds to 4 and becomes 5, while ascent 18
  // becomes 17, so the height stays 22 / 2 = 11.
  if (r != 1 && d < exactDescent - 0.0001) {
    // The descent was rounded down: take the pixel from the ascent instead,
    // as a browser keeps the whole descent.
    d += 1;
    a -= 1;
  }
  return {a / r, (a + d) / r};
}

double ExactLinesGeometry::engineLine(double h) const {
  const double base = nearest(_lineHeight);
  // The order decides between candidates: for pitch 17.6, height 34 fails at 18 and fits 17 twice.
  for (double v : {base, base - 1, base + 1}) {
    if (v <= 0) continue;
    const double n = nearest(h / v);
    if (n > 0 && std::abs(h - n * v) <= 0.01) return v;
  }
  return base;
}

void ExactLinesGeometry::layout(double childHeight, std::optional<double> childBaseline) {
  _engine = engineLine(childHeight);
  _lines = _engine > 0 ? static_cast<int>(nearest(childHeight / _engine)) : 0;
  _shift = 0;
  if (_lines > 0 && std::abs(childHeight - _lines * _engine) <= 0.01) {
    _height = _lines * _lineHeight;
    if (_baseline && childBaseline) _shift = *_baseline - *childBaseline;
  } else {
    _lines = 0;
    _height = childHeight;
  }
}

double ExactLinesGeometry::scaled(double childHeight) const {
  const double v = engineLine(childHeight);
  const double n = v > 0 ? nearest(childHeight / v) : 0;
  if (n > 0 && std::abs(childHeight - n * v) <= 0.01) return n * _lineHeight;
  return childHeight;
}

double ExactLinesGeometry::hitY(double y) const {
  if (_lines == 0) return y;
  // Clamping gives points above or below the text to the first or last line, whose offset is then
  // undone.
  const int k = std::clamp(static_cast<int>(std::floor(y / _lineHeight)), 0, _lines - 1);
  return y - (_shift + k * (_lineHeight - _engine));
}

}  // namespace brimsel
