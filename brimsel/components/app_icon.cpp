/*
 * Draws one vector icon in a square of fixed logical size. The setters store what they are given
 * and ask for a repaint when it differs; nothing is drawn or resolved until paintEvent. There
 * painter() joins the stored icon, stroke and duotone flag with the colour and look found from the
 * widget's place in the tree, so a changed palette or theme needs no copying here.
 */
#include "brimsel/components/app_icon.h"

#include <QEvent>
#include <cmath>

#include "brimsel/core/css_text.h"
#include "brimsel/tokens/brimsel_theme.h"

namespace brimsel {

QColor inkAt(const QWidget* widget) {
  if (!widget) return Qt::black;
  return widget->palette().color(QPalette::WindowText);
}

// Keeps the address of `icon`, not a copy, so the icon must outlive the widget.
AppIcon::AppIcon(const orvane_icons::PhosphorIcon& icon, double size, QWidget* parent)
    : Styled(parent), _icon(&icon), _size(size) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAttribute(Qt::WA_TranslucentBackground);
}

// Setters repaint only when what is drawn changes.
void AppIcon::setColor(std::optional<QColor> color) {
  // An empty optional is a real value here: it returns the icon to the widget's own text colour.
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

void AppIcon::setIcon(const orvane_icons::PhosphorIcon& icon) {
  // Compared by value: an equal icon at another address leaves the old pointer in place, so the
  // old icon must stay alive.
  if (icon == *_icon) return;
  _icon = &icon;
  update();
}

orvane_icons::DrawnIconPainter AppIcon::painter() const {
  std::string look;
  if (auto set = BrimselTheme::maybeOf(this)) look = css_text::trim(set->raw("app-icons").value_or(""));
  return orvane_icons::iconPainter(*_icon, _color.value_or(inkAt(this)), _stroke, _duotone, look);
}

bool AppIcon::mirrored() const {
  return orvane_icons::mirroredIcon(_icon->name) && layoutDirection() == Qt::RightToLeft;
}

QSize AppIcon::sizeHint() const {
  // Rounded up so a fractional size is not cut off: 20.5 asks for 21 by 21.
  const int side = static_cast<int>(std::ceil(_size));
  return {side, side};
}

void AppIcon::applyLook() { update(); }

void AppIcon::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (mirrored()) {
    // With size 20, x = 3 lands at 17. The shift must come before the flip, or the picture would
    // fall left of the widget.
    p.translate(_size, 0);
    p.scale(-1, 1);
  }
  painter().paint(p, QSizeF(_size, _size));
}

}  // namespace brimsel
