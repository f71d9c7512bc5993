#pragma once
// Drawing icons: the painter that fills an icon's tone and main paths. The
// look "pixel" swaps in the pixel form where one exists.

#include <QColor>
#include <QPainter>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_icons/phosphor_icon.h"

namespace orvane_icons {

inline constexpr double kToneAlpha = 0.2;

struct DrawnIconPainter {
  std::vector<std::string> tonePaths;
  std::vector<std::string> mainPaths;
  bool pixel = false;
  std::optional<double> toneAlpha;  // 0.33 when absent
  QColor color;
  double stroke = 2;  // no icon here has a stroked layer, so nothing uses it yet
  double viewBox = 256;

  void paint(QPainter& painter, QSizeF size) const;
  bool shouldRepaint(const DrawnIconPainter& old) const { return !(*this == old); }
  bool operator==(const DrawnIconPainter&) const = default;
};

// The painter for an icon in a given look ("pixel" or anything else).
DrawnIconPainter iconPainter(const PhosphorIcon& icon, const QColor& color, double stroke, bool duotone,
                             std::string_view look);

}  // namespace orvane_icons
