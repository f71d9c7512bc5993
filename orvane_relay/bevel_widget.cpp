/*
 * Draws a bevelled frame and lays out one child widget inside it. The ring width follows the
 * window's device pixel ratio and feeds both the child's margins and the painted rectangles, so
 * the two agree only while the margins are refreshed as the window or screen changes. Colours are
 * looked up from the theme at each paint.
 */
#include "orvane_relay/bevel_widget.h"

#include <QEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QWindow>
#include <cmath>

#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/text_style.h"

namespace orvane_relay {

QColor bevelToneColor(const DialupColors& p, BevelTone tone, const QColor& fill) {
  switch (tone) {
    case BevelTone::fill:
      return fill;
    case BevelTone::bevelHi:
      return brimsel::toQColor(p.bevelHi);
    case BevelTone::bevelLo:
      return brimsel::toQColor(p.bevelLo);
    case BevelTone::bevelShadow:
      return brimsel::toQColor(p.bevelShadow);
    case BevelTone::bevelDark:
      return brimsel::toQColor(p.bevelDark);
  }
  return fill;
}

void paintBevel(QPainter& p, const DialupColors& palette, BevelStyle style, std::optional<QColor> fill, double ring,
                int rings, const QRectF& box) {
  // The base colour stands in for the fill tone only; the edge tones still come from the palette.
  const QColor base = fill.value_or(brimsel::toQColor(palette.chrome));
  p.save();
  // Crisp lines: no anti-aliasing.
  p.setRenderHint(QPainter::Antialiasing, false);
  for (const BevelRect& r : bevelRects(style, rings, ring, box.width(), box.height())) {
    p.fillRect(QRectF(box.x() + r.x, box.y() + r.y, r.w, r.h), bevelToneColor(palette, r.tone, base));
  }
  p.restore();
}

Bevel::Bevel(BevelStyle style, int rings, double padding, QWidget* child, BevelKind kind, std::optional<QColor> fill,
             QWidget* parent)
    : QWidget(parent), _style(style), _rings(clampRings(rings)), _padding(padding), _kind(kind), _fill(fill) {
  // The layout must exist before pad() runs, because pad() sets its margins.
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(0);
  if (child) layout->addWidget(child);
  pad();
}

void Bevel::setStyle(BevelStyle style) {
  _style = style;
  update();
}

// Before the top-level window has a native handle there is no ratio to read, so ringOf gets
// nullopt.
double ringAt(const QWidget* widget) {
  const QWindow* w = widget->window() ? widget->window()->windowHandle() : nullptr;
  return ringOf(w ? std::optional<double>(w->devicePixelRatio()) : std::nullopt);
}

double Bevel::ring() const { return ringAt(this); }

void Bevel::pad() {
  // Rounded up so the child stays clear of the frame: padding 4 with an inset of 1.5 gives a
  // margin of 6.
  const int m = int(std::ceil(_padding + bevelInset(ring(), _rings)));
  layout()->setContentsMargins(m, m, m, m);
}

bool Bevel::event(QEvent* e) {
  if (e->type() == QEvent::ScreenChangeInternal || e->type() == QEvent::Show) pad();
  return QWidget::event(e);
}

void Bevel::paintEvent(QPaintEvent*) {
  auto t = brimsel::BrimselTheme::maybeOf(this);
  if (!t) return;
  QPainter p(this);
  paintBevel(p, DialupColors::of(*t), _style, _fill, ring(), _rings, QRectF(rect()));
}

}  // namespace orvane_relay
