/*
 * Converts between gamma-encoded sRGB and OKLCH, mixes two OKLCH colours and writes one as text.
 * Input is linearised, taken through a cube-root cone space to lightness and two opponent axes,
 * then turned into chroma and hue; toColor() runs the steps backwards and clips at the end. Values
 * in between stay unclamped, so evaluation loses nothing before output.
 */
#include "brimsel/core/oklch.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "brimsel/core/css_text.h"

namespace brimsel {

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;

// Negative input takes the linear branch, which keeps std::pow from seeing a negative base and
// returning NaN.
double decode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

double encode(double v) {
  double e = v <= 0 ? 0 : v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
  return std::clamp(e, 0.0, 1.0);
}

// std::clamp would pass NaN through, so it is turned into 0 first.
double clamp01(double v) { return std::isnan(v) ? 0 : std::clamp(v, 0.0, 1.0); }

double wrapHue(double h) {
  double m = std::fmod(h, 360.0);
  if (m < 0) m += 360.0;
  // Adding 360 to a tiny negative remainder can round to exactly 360, which must become 0 to stay
  // in [0, 360).
  return m >= 360.0 ? 0.0 : m;
}

}  // namespace

// The OKLab matrices as published with the colour space (Ottosson, 2020).
Oklch Oklch::fromSrgb(double r, double g, double b, double alpha) {
  const double lr = decode(r), lg = decode(g), lb = decode(b);
  const double lms_l = std::cbrt(0.4122214708 * lr + 0.5363325363 * lg + 0.0514459929 * lb);
  const double lms_m = std::cbrt(0.2119034982 * lr + 0.6806995451 * lg + 0.1073969566 * lb);
  const double lms_s = std::cbrt(0.0883024619 * lr + 0.2817188376 * lg + 0.6299787005 * lb);
  const double L = 0.2104542553 * lms_l + 0.7936177850 * lms_m - 0.0040720468 * lms_s;
  const double A = 1.9779984951 * lms_l - 2.4285922050 * lms_m + 0.4505937099 * lms_s;
  const double B = 0.0259040371 * lms_l + 0.7827717662 * lms_m - 0.8086757660 * lms_s;
  double c = std::sqrt(A * A + B * B);
  double h = std::atan2(B, A) / kDeg;
  if (h < 0) h += 360;
  // A grey keeps the hue it computed; only its chroma is zeroed.
  if (c < 1e-7) c = 0;
  return Oklch{L, c, h, alpha};
}

SrgbColor Oklch::toColor() const {
  const double A = c * std::cos(h * kDeg);
  const double B = c * std::sin(h * kDeg);
  const double l_ = l + 0.3963377774 * A + 0.2158037573 * B;
  const double m_ = l - 0.1055613458 * A - 0.0638541728 * B;
  const double s_ = l - 0.0894841775 * A - 1.2914855480 * B;
  const double L = l_ * l_ * l_, M = m_ * m_ * m_, S = s_ * s_ * s_;
  const double r = 4.0767416621 * L - 3.3077115913 * M + 0.2309699292 * S;
  const double g = -1.2684380046 * L + 2.6097574011 * M - 0.3413193965 * S;
  const double b = -0.0041960863 * L - 0.7034186147 * M + 1.7076147010 * S;
  return SrgbColor{encode(r), encode(g), encode(b), clamp01(alpha)};
}

Oklch Oklch::mix(const Oklch& x, const Oklch& y, double p, double q) {
  const double a = x.alpha * p + y.alpha * q;
  if (a <= 0) return kTransparent;
  auto channel = [&](double xv, double yv) {
    // A fully transparent side has no colour of its own, so the other side's channel is taken
    // unchanged.
    if (x.alpha == 0) return yv;
    if (y.alpha == 0) return xv;
    return (xv * x.alpha * p + yv * y.alpha * q) / a;
  };
  // At almost no chroma the hue is noise; using it would tint the mix, so the other colour's hue
  // is taken.
  const bool xNoHue = x.alpha == 0 || x.c < 1e-5;
  const bool yNoHue = y.alpha == 0 || y.c < 1e-5;
  double h;
  if (xNoHue && yNoHue) {
    h = 0;
  } else if (xNoHue) {
    h = y.h;
  } else if (yNoHue) {
    h = x.h;
  } else {
    // From hue 29.2 to 264.05 the difference 234.85 becomes -125.15; half of it leads to -33.4,
    // which wraps to 326.6.
    double d = y.h - x.h;
    if (d > 180) d -= 360;
    if (d < -180) d += 360;
    h = wrapHue(x.h + d * q);
  }
  return Oklch{channel(x.l, y.l), channel(x.c, y.c), h, a};
}

std::string Oklch::toString() const {
  using css_text::shortestDecimal;
  return "oklch(" + shortestDecimal(l) + " " + shortestDecimal(c) + " " + shortestDecimal(h) + " / " +
         shortestDecimal(alpha) + ")";
}

}  // namespace brimsel
