/*
 * Chooses an icon's path texts and fills them as shapes: iconPainter settles the texts, their
 * square and the tone strength, and paint scales that square to the wanted size, filling the tone
 * first so that the glyph lies on top.
 */
#include "orvane_icons/icon_painter.h"

#include "orvane_icons/qt_path.h"

namespace orvane_icons {

void DrawnIconPainter::paint(QPainter& painter, QSizeF size) const {
  painter.save();
  // A 256-unit square drawn 64 pixels wide is scaled by 0.25.
  painter.scale(size.width() / viewBox, size.height() / viewBox);
  painter.setPen(Qt::NoPen);
  if (!tonePaths.empty()) {
    QColor tone = color;
    tone.setAlphaF(float(color.alphaF() * toneAlpha.value_or(0.33)));
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(tone);
    for (const auto& text : tonePaths) painter.drawPath(svgPath(text));
  }
  if (!mainPaths.empty()) {
    // Set either way, because the tone pass may have left antialiasing on; pixel forms keep hard
    // edges.
    painter.setRenderHint(QPainter::Antialiasing, !pixel);
    painter.setBrush(color);
    for (const auto& text : mainPaths) painter.drawPath(svgPath(text));
  }
  painter.restore();
}

DrawnIconPainter iconPainter(const PhosphorIcon& icon, const QColor& color, double stroke, bool duotone,
                             std::string_view look) {
  DrawnIconPainter p;
  p.color = color;
  p.stroke = stroke;
  if (look == "pixel") {
    if (auto pixel = pixelIconPath(icon.name)) {
      p.mainPaths = {std::string(*pixel)};
      p.viewBox = 24;
      p.pixel = true;
      return p;
    }
  }
  if (duotone && !icon.tone.empty()) p.tonePaths = {std::string(icon.tone)};
  p.mainPaths = {std::string(icon.main)};
  p.toneAlpha = kToneAlpha;
  return p;
}

}  // namespace orvane_icons
