/*
 * Works out a bevel frame as a list of rectangles to paint in order. bevelRects puts the fill
 * first, then takes its tones from bevelRings, outer ring first, and later rectangles cover
 * earlier ones. The rings and bevelInset both go through clampRings, so they agree on the count.
 */
#include "orvane_relay/window_model/bevel.h"

#include <algorithm>

namespace orvane_relay {

int clampRings(int rings) { return std::clamp(rings, 0, kMostRings); }

std::vector<std::pair<BevelTone, BevelTone>> bevelRings(BevelStyle style, int rings) {
  using T = BevelTone;
  std::vector<std::pair<T, T>> all;
  switch (style) {
    case BevelStyle::raised:
      all = {{T::bevelHi, T::bevelDark}, {T::bevelLo, T::bevelShadow}};
      break;
    case BevelStyle::pressed:
      all = {{T::bevelDark, T::bevelHi}, {T::bevelShadow, T::bevelLo}};
      break;
    case BevelStyle::sunken:
      all = {{T::bevelShadow, T::bevelHi}, {T::bevelDark, T::bevelLo}};
      break;
  }
  // Cuts from the inner end, so one ring keeps the outer pair. Each list holds exactly kMostRings
  // pairs; a larger bound would pad it with fill tones.
  all.resize(static_cast<std::size_t>(clampRings(rings)));
  return all;
}

double ringOf(std::optional<double> devicePixelRatio) {
  if (devicePixelRatio && *devicePixelRatio >= 2.5) return 2.0 / *devicePixelRatio;
  return 1.0;
}

double bevelInset(double ringWidth, int rings) { return ringWidth * clampRings(rings); }

std::vector<BevelRect> bevelRects(BevelStyle style, int rings, double r, double width, double height) {
  std::vector<BevelRect> out;
  out.push_back({0, 0, width, height, BevelTone::fill});
  // Written as a negation so that NaN stops here too, like zero and negative widths.
  if (!(r > 0)) return out;
  auto list = bevelRings(style, rings);
  for (std::size_t k = 0; k < list.size(); ++k) {
    const double c = static_cast<double>(k) * r;
    const double d = width - 2 * c;
    const double e = height - 2 * c;
    // Each further ring is smaller still, so none after this one can fit.
    if (d <= 0 || e <= 0) break;
    // From corner to corner, clipped to this ring's own box (a box thinner
    // than two rings would otherwise paint outside it, or over the outer
    // ring); nothing when empty.
    auto add = [&](double x0, double y0, double x1, double y1, BevelTone tone) {
      x0 = std::max(x0, c);
      y0 = std::max(y0, c);
      x1 = std::min(x1, c + d);
      y1 = std::min(y1, c + e);
      if (x1 > x0 && y1 > y0) out.push_back({x0, y0, x1 - x0, y1 - y0, tone});
    };
    const auto [tl, br] = list[k];
    add(c, c, c + d - r, c + r, tl);      // top
    add(c, c, c + r, c + e - r, tl);      // left
    add(c, c + e - r, c + d, c + e, br);  // bottom
    add(c + d - r, c, c + d, c + e, br);  // right
  }
  return out;
}

}  // namespace orvane_relay
