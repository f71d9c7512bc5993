#pragma once
// Colours in OKLCH while stylesheet values are evaluated; sRGB on the way out.

#include <string>

namespace brimsel {

// Gamma-encoded sRGB, channels and alpha in 0..1.
struct SrgbColor {
  double r = 0, g = 0, b = 0, alpha = 1;
  bool operator==(const SrgbColor&) const = default;
};

struct Oklch {
  double l = 0;      // OKLab lightness, not clamped
  double c = 0;      // chroma, not clamped
  double h = 0;      // hue in degrees; values made here lie in [0, 360)
  double alpha = 1;  // clamped only on output

  static Oklch fromSrgb(double r, double g, double b, double alpha = 1);
  SrgbColor toColor() const;
  // Premultiplied interpolation; the caller makes p + q = 1.
  static Oklch mix(const Oklch& x, const Oklch& y, double p, double q);
  Oklch withAlpha(double a) const { return Oklch{l, c, h, a}; }
  // "oklch(l c h / alpha)", each number in its shortest exact decimal form.
  std::string toString() const;

  bool operator==(const Oklch&) const = default;
};

inline constexpr Oklch kTransparent{0, 0, 0, 0};
inline constexpr Oklch kBlack{0, 0, 0, 1};
inline constexpr Oklch kWhite{1, 0, 0, 1};

}  // namespace brimsel
