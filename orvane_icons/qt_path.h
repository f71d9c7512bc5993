#pragma once
// SVG path data as Qt painter paths, and the application-wide cache of them.

#include <QPainterPath>
#include <string_view>

#include "orvane_icons/path_cache.h"

namespace orvane_icons {

// Raises SvgPathFormatError on malformed data.
QPainterPath parseSvgPath(std::string_view text);

// The parsed path of `text`, parsed once and then served from the cache.
QPainterPath svgPath(std::string_view text);

// The shared cache behind svgPath (tests look at its size; UI thread only).
PathCache<QPainterPath>& svgPathCache();

}  // namespace orvane_icons
