/*
 * Draws an icon from path texts, scaled to the wanted size and filled in one colour, with an
 * optional fainter tone layer beneath. The widget keeps just its settings; on each paint it builds
 * a fresh painter from them, the theme's look and the palette. A setter or a theme change
 * therefore only has to ask for a repaint.
 */
#include "orvane_icons/app_icon.h"

#include <QEvent>
#include <cmath>

#include "brimsel/tokens/brimsel_theme.h"
#include "orvane_icons/qt_path.h"

namespace orvane_icons {
namespace {

std::string trimmed(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

void DrawnIconPainter::paint(QPainter& painter, QSizeF size) const {
  painter.save();
  // Paths are in view box units: at size 24 with a box of 256, each unit is 24/256 of a pixel.
  painter.scale(size.width() / viewBox, size.height() / viewBox);
  painter.setPen(Qt::NoPen);
  if (!tonePaths.empty()) {
    QColor tone = color;
    // The tone scales the colour's own alpha: ink at 0.5 with a tone of 0.2 is drawn at 0.1.
    tone.setAlphaF(float(color.alphaF() * toneAlpha.value_or(0.33)));
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(tone);
    for (const auto& text : tonePaths) painter.drawPath(svgPath(text));
  }
  if (!mainPaths.empty()) {
    // Pixel forms keep hard edges, so smoothing is off for them.
    painter.setRenderHint(QPainter::Antialiasing, !pixel);
    painter.setBrush(color);
    for (const auto& text : mainPaths) painter.drawPath(svgPath(text));
  }
  painter.restore();
}

DrawnIconPainter iconPainter(const LucideIcon& icon, const QColor& color, double stroke, bool duotone,
                             std::string_view look) {
  DrawnIconPainter p;
  p.color = color;
  p.stroke = stroke;
  if (look == "pixel") {
    // An icon without a pixel form falls through to the usual drawing. One that has it gets no
    // tone layer, even when duotone is on.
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

QColor inkAt(const QWidget* widget) {
  if (!widget) return Qt::black;
  return widget->palette().color(QPalette::WindowText);
}

AppIcon::AppIcon(const LucideIcon& icon, double size, QWidget* parent) : QWidget(parent), _icon(&icon), _size(size) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAttribute(Qt::WA_TranslucentBackground);
}

// Setters repaint only when what is drawn changes.
void AppIcon::setColor(std::optional<QColor> color) {
  if (color == _color) return;
  _color = color;
  update();
}

void AppIcon::setDuotone(bool duotone) {
  if (duotone == _duotone) return;
  _duotone = duotone;
  update();
}

void AppIcon::setStroke(double stroke) {
  if (stroke == _stroke) return;
  _stroke = stroke;
  update();
}

void AppIcon::setLabel(const QString& label) { setAccessibleName(label); }

void AppIcon::setIcon(const LucideIcon& icon) {
  if (icon == *_icon) return;
  // Only the address is kept, so the icon must outlive its use here. An equal icon returns above
  // and leaves the earlier address in place.
  _icon = &icon;
  update();
}

DrawnIconPainter AppIcon::painter() const {
  std::string look;
  if (auto set = brimsel::BrimselTheme::maybeOf(this)) look = trimmed(set->raw("app-icons").value_or(""));
  return iconPainter(*_icon, _color.value_or(inkAt(this)), _stroke, _duotone, look);
}

bool AppIcon::mirrored() const { return mirroredIcon(_icon->name) && layoutDirection() == Qt::RightToLeft; }

QSize AppIcon::sizeHint() const {
  // Rounded up so a fractional size is not cut off: 16.5 asks for 17.
  const int side = static_cast<int>(std::ceil(_size));
  return {side, side};
}

bool AppIcon::event(QEvent* e) {
  if (e->type() == brimsel::TokensChangedEvent::type()) {
    update();
    return true;
  }
  return QWidget::event(e);
}

void AppIcon::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (mirrored()) {
    // Together these send x to size - x. The flip alone would put the icon left of the widget, out
    // of sight.
    p.translate(_size, 0);
    p.scale(-1, 1);
  }
  painter().paint(p, QSizeF(_size, _size));
}

}  // namespace orvane_icons
