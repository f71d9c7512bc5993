/*
 * Reads SVG path data in one forward pass and sends its segments to a PathSink in absolute
 * coordinates. Reader::run takes a command letter or repeats the last one, and step reads that
 * command's numbers, calls the sink and moves the current point, on which relative commands, H, V
 * and the smooth curves build. Segments go out as they are read, so when a later part throws, the
 * sink already holds the earlier ones. pathElements runs the same parser into a recording sink.
 */
#include "orvane_icons/svg_path.h"

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <optional>

namespace orvane_icons {
namespace {

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ','; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Good for one run over one text. It keeps a view and a reference, so the text and the sink must
// outlive it.
class Reader {
 public:
  Reader(std::string_view text, PathSink& sink) : _text(text), _sink(sink) {}

  void run() {
    for (;;) {
      skip();
      if (_pos >= _text.size()) return;
      char c = _text[_pos];
      // Without a new letter the last command runs again. An e belongs to numbers, so a stray one
      // is left for number() to reject.
      if (isLetter(c) && c != 'e' && c != 'E') {
        _command = c;
        ++_pos;
      } else if (_command == 0) {
        throw SvgPathFormatError("no command in " + quoted(_text));
      }
      step();
    }
  }

 private:
  void skip() {
    while (_pos < _text.size() && isSeparator(_text[_pos])) ++_pos;
  }

  // Takes the longest run that forms a number. A second dot or a sign ends it, so "1.5.5" reads as
  // 1.5 and .5, and "10-5" as 10 and -5.
  double number() {
    skip();
    std::size_t start = _pos, p = _pos;
    if (p < _text.size() && (_text[p] == '+' || _text[p] == '-')) ++p;
    bool digits = false, dot = false;
    while (p < _text.size()) {
      if (isDigit(_text[p])) {
        digits = true;
      } else if (_text[p] == '.' && !dot) {
        dot = true;
      } else {
        break;
      }
      ++p;
    }
    if (!digits) {
      throw SvgPathFormatError("no number at " + std::to_string(start) + " in " + quoted(_text));
    }
    if (p < _text.size() && (_text[p] == 'e' || _text[p] == 'E')) {
      std::size_t q = p + 1;
      if (q < _text.size() && (_text[q] == '+' || _text[q] == '-')) ++q;
      // The exponent counts only if a digit follows; otherwise the e stays unread and the number
      // ends before it.
      if (q < _text.size() && isDigit(_text[q])) {
        while (q < _text.size() && isDigit(_text[q])) ++q;
        p = q;
      }
    }
    _pos = p;
    // strtod needs a terminated buffer; numbers are short.
    std::string s(_text.substr(start, p - start));
    return std::strtod(s.c_str(), nullptr);
  }

  // Takes a single character and not a number, because flags may be written together: "11" is two
  // flags, where number() would read eleven.
  bool flag() {
    skip();
    if (_pos >= _text.size()) {
      throw SvgPathFormatError("no number at " + std::to_string(_pos) + " in " + quoted(_text));
    }
    return _text[_pos++] == '1';
  }

  // Handles one segment. Numbers are read into variables before a sink call that needs several,
  // since declarations run left to right while the order of function arguments is not fixed.
  void step() {
    const bool rel = _command >= 'a' && _command <= 'z';
    const double ox = rel ? _x : 0, oy = rel ? _y : 0;
    // Lower and upper case lie 32 apart in ASCII: 'm' is 109 and 'M' is 77.
    const char upper = static_cast<char>(rel ? _command - 32 : _command);
    // Filled only by a curve of that kind, and copied to the members at the end of the step.
    std::optional<std::pair<double, double>> cubic, quad;
    switch (upper) {
      case 'M': {
        double x = number() + ox, y = number() + oy;
        _sink.moveTo(x, y);
        _x = _startX = x;
        _y = _startY = y;
        // Further pairs after a move are lines, relative if the move was.
        _command = rel ? 'l' : 'L';
        break;
      }
      case 'L': {
        double x = number() + ox, y = number() + oy;
        lineTo(x, y);
        break;
      }
      case 'H':
        lineTo(number() + ox, _y);
        break;
      case 'V':
        lineTo(_x, number() + oy);
        break;
      case 'C': {
        double x1 = number() + ox, y1 = number() + oy, x2 = number() + ox, y2 = number() + oy;
        double x = number() + ox, y = number() + oy;
        _sink.cubicTo(x1, y1, x2, y2, x, y);
        cubic = {x2, y2};
        _x = x;
        _y = y;
        break;
      }
      case 'S': {
        double x2 = number() + ox, y2 = number() + oy, x = number() + ox, y = number() + oy;
        double x1 = _lastCubic ? 2 * _x - _lastCubic->first : _x;
        double y1 = _lastCubic ? 2 * _y - _lastCubic->second : _y;
        _sink.cubicTo(x1, y1, x2, y2, x, y);
        cubic = {x2, y2};
        _x = x;
        _y = y;
        break;
      }
      case 'Q': {
        double x1 = number() + ox, y1 = number() + oy, x = number() + ox, y = number() + oy;
        _sink.quadTo(x1, y1, x, y);
        quad = {x1, y1};
        _x = x;
        _y = y;
        break;
      }
      case 'T': {
        double x = number() + ox, y = number() + oy;
        // The last control point mirrored about the current point. After "M0 0Q10 10 20 0", T
        // takes 2*20-10 = 30 and 2*0-10 = -10. With no quadratic just before, the current point
        // serves.
        double x1 = _lastQuad ? 2 * _x - _lastQuad->first : _x;
        double y1 = _lastQuad ? 2 * _y - _lastQuad->second : _y;
        _sink.quadTo(x1, y1, x, y);
        // The mirrored point is kept, so a chain of T commands goes on mirroring.
        quad = {x1, y1};
        _x = x;
        _y = y;
        break;
      }
      case 'A': {
        double rx = number(), ry = number(), rotation = number();
        bool large = flag(), sweep = flag();
        double x = number() + ox, y = number() + oy;
        if (rx == 0 || ry == 0) {
          lineTo(x, y);
        } else {
          arcTo(std::abs(rx), std::abs(ry), rotation, large, sweep, x, y);
        }
        break;
      }
      case 'Z':
        _sink.close();
        // The next relative command counts from the start of the closed subpath: "M10 10l5 0zl0 5"
        // ends at (10, 15).
        _x = _startX;
        _y = _startY;
        // Z takes no parameters, so it cannot repeat: numbers after it need a
        // command (repeating it would read nothing and never end).
        _command = 0;
        break;
      default:
        throw SvgPathFormatError(std::string("unknown command ") + _command + " in " + quoted(_text));
    }
    // Overwritten on each step, also with nothing, so a line between two curves breaks the
    // mirroring.
    _lastCubic = cubic;
    _lastQuad = quad;
  }

  void lineTo(double x, double y) {
    _sink.lineTo(x, y);
    _x = x;
    _y = y;
  }

  // Endpoint to centre form, then at most a quarter turn per cubic.
  void arcTo(double rx, double ry, double rotation, bool large, bool sweep, double x, double y) {
    const double x0 = _x, y0 = _y;
    _x = x;
    _y = y;
    if (x0 == x && y0 == y) return;  // an arc to its own start draws nothing
    const double phi = rotation * std::numbers::pi / 180;
    const double cosPhi = std::cos(phi), sinPhi = std::sin(phi);
    const double dx2 = (x0 - x) / 2, dy2 = (y0 - y) / 2;
    // Half the chord from end to start, turned into the ellipse's own axes.
    const double x1p = cosPhi * dx2 + sinPhi * dy2;
    const double y1p = -sinPhi * dx2 + cosPhi * dy2;
    // Above 1 the ellipse is too small to reach both points. With radii 1 and a chord of 20 it is
    // 100, so both radii grow tenfold.
    const double lambda = (x1p * x1p) / (rx * rx) + (y1p * y1p) / (ry * ry);
    if (lambda > 1) {
      rx *= std::sqrt(lambda);
      ry *= std::sqrt(lambda);
    }
    const double num = rx * rx * ry * ry - rx * rx * y1p * y1p - ry * ry * x1p * x1p;
    const double den = rx * rx * y1p * y1p + ry * ry * x1p * x1p;
    // Rounding can push the quotient just below zero when the radii barely reach, hence the max.
    double coef = den > 0 ? std::sqrt(std::max(0.0, num / den)) : 0;
    // Two centres fit, and the flags choose. From (0, 0) to (10, 10) with radius 10, coef is 1;
    // equal flags make it -1 and the centre (10, 0), unequal ones give (0, 10).
    if (large == sweep) coef = -coef;
    const double cxp = coef * rx * y1p / ry;
    const double cyp = -coef * ry * x1p / rx;
    const double cx = cosPhi * cxp - sinPhi * cyp + (x0 + x) / 2;
    const double cy = sinPhi * cxp + cosPhi * cyp + (y0 + y) / 2;

    // Start and end as points on the unit circle, with the radii divided out.
    const double ux = (x1p - cxp) / rx, uy = (y1p - cyp) / ry;
    const double vx = (-x1p - cxp) / rx, vy = (-y1p - cyp) / ry;
    const double theta1 = std::atan2(uy, ux);
    // The signed angle from start to end, at most half a turn either way. The next two lines add
    // or take a full turn where its sign disagrees with the sweep: a quarter turn of +90 degrees
    // without sweep becomes -270.
    double delta = std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    if (!sweep && delta > 0) delta -= 2 * std::numbers::pi;
    if (sweep && delta < 0) delta += 2 * std::numbers::pi;

    // The small subtraction keeps a half turn that rounds to slightly over two quarters from
    // becoming three pieces.
    const int n = std::max(1, static_cast<int>(std::ceil(std::abs(delta) / (std::numbers::pi / 2) - 1e-7)));
    const double seg = delta / n;
    // Control point distance for a unit circle, about 0.5523 for a quarter turn. It takes the sign
    // of seg, so both directions work.
    const double t = 4.0 / 3.0 * std::tan(seg / 4);
    // From the unit circle back to the drawing: stretch by the radii, rotate, then shift to the
    // centre.
    auto map = [&](double px, double py, double& ox, double& oy) {
      px *= rx;
      py *= ry;
      ox = cosPhi * px - sinPhi * py + cx;
      oy = sinPhi * px + cosPhi * py + cy;
    };
    for (int i = 0; i < n; ++i) {
      const double a1 = theta1 + i * seg, a2 = a1 + seg;
      const double c1 = std::cos(a1), s1 = std::sin(a1), c2 = std::cos(a2), s2 = std::sin(a2);
      double p1x, p1y, p2x, p2y, ex, ey;
      // Control points lie on the tangents, ahead of the piece's start and back from its end.
      map(c1 - t * s1, s1 + t * c1, p1x, p1y);
      map(c2 + t * s2, s2 - t * c2, p2x, p2y);
      // The last piece ends on the given point itself, so rounding leaves no gap before the next
      // segment.
      if (i == n - 1) {
        ex = x;
        ey = y;
      } else {
        map(c2, s2, ex, ey);
      }
      _sink.cubicTo(p1x, p1y, p2x, p2y, ex, ey);
    }
  }

  std::string_view _text;
  PathSink& _sink;
  std::size_t _pos = 0;
  // Zero means that a command letter must come next, as at the start and after Z.
  char _command = 0;
  double _x = 0, _y = 0, _startX = 0, _startY = 0;
  std::optional<std::pair<double, double>> _lastCubic, _lastQuad;
};

class Recorder final : public PathSink {
 public:
  std::vector<PathElement> out;
  void moveTo(double x, double y) override { out.push_back({PathElement::Move, {x, y}}); }
  void lineTo(double x, double y) override { out.push_back({PathElement::Line, {x, y}}); }
  void quadTo(double cx, double cy, double x, double y) override {
    out.push_back({PathElement::Quad, {cx, cy, x, y}});
  }
  void cubicTo(double a, double b, double c, double d, double x, double y) override {
    out.push_back({PathElement::Cubic, {a, b, c, d, x, y}});
  }
  void close() override { out.push_back({PathElement::Close, {}}); }
};

}  // namespace

void parseSvgPath(std::string_view text, PathSink& sink) { Reader(text, sink).run(); }

std::vector<PathElement> pathElements(std::string_view text) {
  Recorder r;
  parseSvgPath(text, r);
  // A member is not moved out by a plain return, so without std::move the list would be copied.
  return std::move(r.out);
}

}  // namespace orvane_icons
