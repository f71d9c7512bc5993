#pragma once
// SVG path data ("M10 10h5v5h-5z") read in one pass into a sink of moves,
// lines and Bézier curves; arcs arrive as cubic curves. Malformed data raises
// SvgPathFormatError whose message names the position or the text.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvane_icons {

class SvgPathFormatError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class PathSink {
 public:
  virtual ~PathSink() = default;
  virtual void moveTo(double x, double y) = 0;
  virtual void lineTo(double x, double y) = 0;
  virtual void quadTo(double cx, double cy, double x, double y) = 0;
  virtual void cubicTo(double c1x, double c1y, double c2x, double c2y, double x, double y) = 0;
  virtual void close() = 0;
};

void parseSvgPath(std::string_view text, PathSink& sink);

// The elements of a parsed path as plain data, for tests and tools.
struct PathElement {
  enum Kind { Move, Line, Quad, Cubic, Close } kind;
  std::vector<double> values;  // the points, x before y, end point last
  bool operator==(const PathElement&) const = default;
};
std::vector<PathElement> pathElements(std::string_view text);

}  // namespace orvane_icons
