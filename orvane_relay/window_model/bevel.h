#pragma once
// The bevel look's frame as geometry: which rectangles a frame of a style,
// ring width and ring count paints, in which palette colour. The painter
// fills them without anti-aliasing, fill first, in this order.

#include <optional>
#include <utility>
#include <vector>

namespace orvane_relay {

// `raised` is the first; `pressed` a pushed button; `sunken` (unused here) a
// well.
enum class BevelStyle { raised, pressed, sunken };
// Carried for sprite packs; no effect on drawing.
enum class BevelKind { button, panel };

// The palette colours a frame uses.
enum class BevelTone { fill, bevelHi, bevelLo, bevelShadow, bevelDark };

struct BevelRect {
  double x = 0, y = 0, w = 0, h = 0;
  BevelTone tone = BevelTone::fill;
  friend bool operator==(const BevelRect&, const BevelRect&) = default;
};

inline constexpr int kMostRings = 2;

// 0..2.
int clampRings(int rings);
// The rings of a style, outer first: (top-left tone, bottom-right tone).
std::vector<std::pair<BevelTone, BevelTone>> bevelRings(BevelStyle style, int rings);
// Ring width in logical pixels: two device pixels on a dense display
// (ratio 2.5 and up), else one logical pixel.
double ringOf(std::optional<double> devicePixelRatio);
// What the frame takes from each side of its content: r × rings.
double bevelInset(double ringWidth, int rings);

// The fill, then per ring its top, left, bottom and right edges; the
// bottom-right tone owns both far corners. Rings that do not fit are left
// out, and edges never reach outside the box.
std::vector<BevelRect> bevelRects(BevelStyle style, int rings, double ringWidth, double width, double height);

}  // namespace orvane_relay
