/*
 * Looks icons up by exact, case-sensitive name: a walk through the icon list, a binary search in
 * the sorted pixel table and a search in a short fixed list.
 */
#include "orvane_icons/phosphor_icon.h"

#include <algorithm>

namespace orvane_icons {

const PhosphorIcon* PhosphorIcons::byName(std::string_view name) {
  for (const PhosphorIcon* icon : all) {
    if (icon->name == name) return icon;
  }
  return nullptr;
}

std::optional<std::string_view> pixelIconPath(std::string_view name) {
  auto it = std::lower_bound(kPixelIcons.begin(), kPixelIcons.end(), name,
                             [](const PixelIcon& p, std::string_view n) { return p.name < n; });
  // lower_bound stops at the first name not less than the one sought, so "arrow-dow" lands on
  // "arrow-down" and must be turned away here.
  if (it == kPixelIcons.end() || it->name != name) return std::nullopt;
  return it->path;
}

bool mirroredIcon(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMirrored{
      "arrow-left", "arrow-right", "chevron-left", "chevron-right", "reply", "send", "undo-2", "skip-forward",
      "log-out", "panel-left", "external-link", "square-arrow-out-up-right"};
  return std::find(kMirrored.begin(), kMirrored.end(), name) != kMirrored.end();
}

}  // namespace orvane_icons
