/*
 * Builds QPainterPaths by passing the parser's segments straight on to Qt. parseSvgPath parses
 * anew on each call, while svgPath goes through one cache shared by the whole process and parses
 * only on a miss.
 */
#include "orvane_icons/qt_path.h"

#include "orvane_icons/svg_path.h"

namespace orvane_icons {
namespace {

class QtSink final : public PathSink {
 public:
  QPainterPath path;
  void moveTo(double x, double y) override { path.moveTo(x, y); }
  void lineTo(double x, double y) override { path.lineTo(x, y); }
  void quadTo(double cx, double cy, double x, double y) override { path.quadTo(cx, cy, x, y); }
  void cubicTo(double a, double b, double c, double d, double x, double y) override {
    path.cubicTo(a, b, c, d, x, y);
  }
  void close() override { path.closeSubpath(); }
};

}  // namespace

QPainterPath parseSvgPath(std::string_view text) {
  QtSink sink;
  parseSvgPath(text, sink);
  // QPainterPath starts with the odd-even rule, but SVG fills by nonzero winding unless told
  // otherwise.
  sink.path.setFillRule(Qt::WindingFill);
  return sink.path;
}

PathCache<QPainterPath>& svgPathCache() {
  static PathCache<QPainterPath> cache;
  return cache;
}

QPainterPath svgPath(std::string_view text) {
  return svgPathCache().get(text, [](std::string_view t) { return parseSvgPath(t); });
}

}  // namespace orvane_icons
