// evalShadows, evalCurve, evalDuration and the blur conversion.

#include <algorithm>
#include <cmath>
#include <string>

#include "brimsel/core/css_text.h"
#include "brimsel/core/css_values.h"
#include "brimsel/core/token_sheet.h"

namespace brimsel {

namespace {

using css_text::startsWith;

// Judges by the opening characters alone and leaves validation to evalNumber. That is enough to
// tell a length from a colour, which starts with "#" or a letter.
bool isLength(std::string_view p) {
  if (p.empty()) return false;
  const char c = p[0];
  return css_text::isDigit(c) || c == '+' || c == '-' || c == '.' || startsWith(p, "calc(") ||
         startsWith(p, "clamp(") || startsWith(p, "min(") || startsWith(p, "max(");
}

// A plain number as the runtime reads one: sign, digits, fraction, exponent.
double plainNumber(std::string_view s) {
  std::size_t i = 0;
  // Moves past a run of digits and returns how many there were, so the caller can tell an empty
  // run from a real one.
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && css_text::isDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    // Digits on both sides of the point count together: "5." and ".5" pass, a lone "." does not.
    mantissa += digits();
  }
  bool ok = mantissa > 0;
  if (ok && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    ok = digits() > 0;
  }
  // Anything left over is an error, so units, blanks and calc() are refused here although
  // evalNumber would take them. Empty text fails as well, so s[0] below exists.
  if (!ok || i != s.size()) throw NumberFormatError("not a number: \"" + std::string(s) + "\"");
  std::string text(s[0] == '+' ? s.substr(1) : s);
  // Read as a CSS number: same grammar for what passed the check above.
  return evalNumber(text);
}

}  // namespace

// Half the CSS blur is the sigma of its Gaussian. This solves sigma = 0.57735 * radius + 0.5 for
// the radius: a blur of 24 gives 11.5 / 0.57735, about 19.9. A blur of 1 or less gives 0 instead
// of a negative radius.
double toolkitBlurRadius(double cssBlur) {
  const double b = cssBlur / 2;
  return b > 0.5 ? (b - 0.5) / 0.57735 : 0;
}

// The inset flag is not carried over, so code that needs it has to read the CssShadow.
BoxShadow CssShadow::toBoxShadow() const { return BoxShadow{color, dx, dy, toolkitBlurRadius(blur), spread}; }

std::vector<CssShadow> evalShadows(std::string_view text, const CssContext& context) {
  const std::string_view t = css_text::trim(text);
  std::vector<CssShadow> out;
  // No shadow is a valid value and gives an empty list, not an error.
  if (t.empty() || css_text::lower(t) == "none") return out;
  for (const std::string& layer : splitTop(t, ',')) {
    CssShadow shadow;
    std::vector<double> lengths;
    std::vector<std::string> colour;
    for (const std::string& piece : splitTop(layer, ' ')) {
      // inset is accepted anywhere in the layer, before or after the lengths and the colour.
      if (css_text::lower(piece) == "inset") {
        shadow.inset = true;
      } else if (colour.empty() && isLength(piece)) {
        if (lengths.size() < 4) lengths.push_back(evalNumber(piece, context));
      } else {
        // Once a colour has begun, later pieces other than inset join it, even those that look
        // like lengths.
        colour.push_back(piece);
      }
    }
    if (lengths.size() < 2) throw CssFormatException("not a shadow: \"" + layer + "\"");
    shadow.dx = lengths[0];
    shadow.dy = lengths[1];
    // Blur and spread are optional and keep the struct's defaults when absent. "0 1px 2px #000"
    // sets dx 0, dy 1 and blur 2.
    if (lengths.size() > 2) shadow.blur = lengths[2];
    if (lengths.size() > 3) shadow.spread = lengths[3];
    if (!colour.empty()) shadow.color = evalColor(css_text::join(colour, 0, colour.size()), context).toColor();
    out.push_back(shadow);
  }
  return out;
}

// A curve gives x and y in terms of a parameter s. This finds the s whose x equals the progress t
// and returns y there, which may go beyond 0 to 1 when the control points do.
double CssCurve::at(double t) const {
  t = std::clamp(t, 0.0, 1.0);
  if (linear) return t;
  // The end points are fixed at 0 and 1, so the first Bezier term drops out and the last is plain
  // s cubed.
  auto bez = [](double a, double b, double s) {
    const double u = 1 - s;
    return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
  };
  auto slope = [](double a, double b, double s) {
    const double u = 1 - s;
    return 3 * u * u * a + 6 * u * s * (b - a) + 3 * s * s * (1 - b);
  };
  // Newton's method, then bisection where the slope is too flat.
  double s = t;
  for (int i = 0; i < 8; ++i) {
    const double err = bez(x1, x2, s) - t;
    if (std::abs(err) < 1e-9) return bez(y1, y2, s);
    const double d = slope(x1, x2, s);
    // Dividing by a slope near zero would throw s far away, so the search moves on to bisection.
    if (std::abs(d) < 1e-6) break;
    s = std::clamp(s - err / d, 0.0, 1.0);
  }
  // Halving needs x to rise along with s, as it does when x1 and x2 lie in 0 to 1. Sixty halvings
  // narrow the interval to about 1e-18, so the loop is bounded.
  double lo = 0, hi = 1;
  s = t;
  for (int i = 0; i < 60; ++i) {
    const double x = bez(x1, x2, s);
    if (std::abs(x - t) < 1e-9) break;
    (x < t ? lo : hi) = s;
    s = (lo + hi) / 2;
  }
  return bez(y1, y2, s);
}

CssCurve evalCurve(std::string_view text) {
  const std::string t = css_text::lower(css_text::trim(text));
  if (t == "linear") return CssCurve{true, 0, 0, 1, 1};
  if (t == "ease") return CssCurve{false, 0.25, 0.1, 0.25, 1};
  if (t == "ease-in") return CssCurve{false, 0.42, 0, 1, 1};
  if (t == "ease-out") return CssCurve{false, 0, 0, 0.58, 1};
  if (t == "ease-in-out") return CssCurve{false, 0.42, 0, 0.58, 1};
  auto call = css_text::callOf(t);
  if (call && call->name == "cubic-bezier") {
    std::vector<std::string> args = splitTop(call->args, ',');
    if (args.size() != 4) throw CssFormatException("cubic-bezier() takes four: \"" + std::string(text) + "\"");
    // A bad argument throws NumberFormatError, while a wrong count throws CssFormatException.
    return CssCurve{false, plainNumber(args[0]), plainNumber(args[1]), plainNumber(args[2]), plainNumber(args[3])};
  }
  throw CssFormatException("not an easing: \"" + std::string(text) + "\"");
}

std::chrono::microseconds evalDuration(std::string_view text) {
  // evalNumber yields milliseconds for both units: "0.2s" becomes 200, then 200000 microseconds. A
  // number without a unit counts as milliseconds.
  const double us = evalNumber(text) * 1000;
  // Beyond what 64 bits of microseconds hold (or not a number at all).
  if (!(std::abs(us) < 9.2e18)) throw CssFormatException("not a duration: \"" + std::string(text) + "\"");
  return std::chrono::microseconds(std::llround(us));
}

}  // namespace brimsel
