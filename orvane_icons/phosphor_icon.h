#pragma once
// The application's icons, drawn from Phosphor's duotone set: a name, an
// optional tone layer and the glyph, both SVG path data in a 256-unit square;
// and the pixel forms of the pixel look, from pixelarticons, on a 24-unit
// grid.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace orvane_icons {

struct PhosphorIcon {
  std::string_view name;
  std::string_view tone;  // "" when the icon has no tone layer
  std::string_view main;

  bool operator==(const PhosphorIcon&) const = default;
};

struct PhosphorIcons {
#include "orvane_icons/icon_names.inc"

  // The icon of that name, or null.
  static const PhosphorIcon* byName(std::string_view name);
};

struct PixelIcon {
  std::string_view name;
  std::string_view path;
};

#include "orvane_icons/pixel_count.inc"

// Sorted by name.
extern const std::array<PixelIcon, kPixelIconCount> kPixelIcons;

// The pixel form of an icon name, if it has one.
std::optional<std::string_view> pixelIconPath(std::string_view name);

// Icons whose meaning has a direction; mirrored in right-to-left text.
bool mirroredIcon(std::string_view name);

}  // namespace orvane_icons
