#pragma once
// Evaluation of custom-property values (after var() and env() substitution):
// numbers with units and calc()/clamp()/min()/max(), colours, shadow lists,
// easing curves and durations. Malformed values raise CssFormatException.

#include <chrono>
#include <string_view>
#include <vector>

#include "brimsel/core/css_error.h"
#include "brimsel/core/oklch.h"

namespace brimsel {

struct CssContext {
  double rem = 16;
  double em = 16;
  double viewportWidth = 390;
  double viewportHeight = 844;
  double devicePixelRatio = 1;
  double linePixelRatio = 1;

  CssContext withEm(double newEm) const {
    CssContext c = *this;
    c.em = newEm;
    c.rem = 16;
    return c;
  }
  bool operator==(const CssContext&) const = default;
};

// A box shadow as the toolkit draws it: its blur is a radius, not CSS's blur.
struct BoxShadow {
  SrgbColor color;
  double dx = 0, dy = 0;
  double blurRadius = 0;
  double spread = 0;
  bool operator==(const BoxShadow&) const = default;
};

struct CssShadow {
  double dx = 0, dy = 0;
  double blur = 0;
  double spread = 0;
  SrgbColor color{0, 0, 0, 1};
  bool inset = false;

  BoxShadow toBoxShadow() const;
  bool operator==(const CssShadow&) const = default;
};

// The toolkit's radius for a CSS blur: CSS asks for a deviation of blur / 2.
double toolkitBlurRadius(double cssBlur);

// "linear" or a cubic Bézier from (0, 0) to (1, 1).
struct CssCurve {
  bool linear = false;
  double x1 = 0, y1 = 0, x2 = 1, y2 = 1;

  double at(double t) const;  // eased progress for t in [0, 1]
  bool operator==(const CssCurve&) const = default;
};

double evalNumber(std::string_view text, const CssContext& context = CssContext{});
Oklch evalColor(std::string_view text, const CssContext& context = CssContext{});
std::vector<CssShadow> evalShadows(std::string_view text, const CssContext& context = CssContext{});
CssCurve evalCurve(std::string_view text);
std::chrono::microseconds evalDuration(std::string_view text);

}  // namespace brimsel
