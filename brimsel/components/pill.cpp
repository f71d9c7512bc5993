/*
 * Paints a one-line rounded label with colours and lengths read from the theme at the widget's
 * place. pillColors() turns tone and variant into tokens, and pillText() gives the one style that
 * sizeHint() measures with and paintEvent() draws with, so the two agree. Outside a theme nothing
 * is painted.
 */
#include "brimsel/components/pill.h"

#include <QAccessible>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include "brimsel/core/token_names.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/text_style.h"

namespace brimsel {

namespace {

const char* toneName(BrimselPillTone tone) {
  switch (tone) {
    case BrimselPillTone::neutral:
      return "neutral";
    case BrimselPillTone::accent:
      return "accent";
    case BrimselPillTone::success:
      return "success";
    case BrimselPillTone::warning:
      return "warning";
    case BrimselPillTone::danger:
      break;
  }
  return "danger";
}

TextStyle pillText(const Tokens& t, const QColor& color) {
  TextStyle s = text(t, "xs", color, "medium");
  s.height = 1.0;
  return s;
}

}  // namespace

PillColors pillColors(const Tokens& t, BrimselPillTone tone, BrimselPillVariant variant) {
  const bool neutral = tone == BrimselPillTone::neutral;
  // Token names are composed from the tone: warning in the soft look reads brimsel-warning-soft
  // and brimsel-warning-text. Neutral takes general tokens instead.
  const std::string name = std::string("brimsel-") + toneName(tone);
  auto c = [&](std::string_view n) { return toQColor(t.color(n)); };
  const QColor transparent = toQColor(t.colorOf("transparent"));
  switch (variant) {
    case BrimselPillVariant::soft:
      return {transparent, neutral ? c(token::hover) : c(name + "-soft"),
              neutral ? c(token::textMuted) : c(name + "-text")};
    case BrimselPillVariant::solid:
      // Accent shares its text colour with neutral here, while success, for example, reads
      // brimsel-success-contrast.
      return {transparent, neutral ? c(token::gray9) : c(name + "-solid"),
              neutral || tone == BrimselPillTone::accent ? c(token::accentContrast) : c(name + "-contrast")};
    case BrimselPillVariant::talvo:
      break;
  }
  // The outlined look: the invalid QColor tells paintEvent() to use no brush, so what lies behind
  // shows through.
  return {neutral ? c(token::borderStrong) : c(name + "-border"), QColor(),
          neutral ? c(token::textMuted) : c(name + "-text")};
}

BrimselPill::BrimselPill(const QString& label, BrimselPillTone tone, BrimselPillVariant variant, QWidget* parent)
    : Styled(parent), _label(label), _tone(tone), _variant(variant) {
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  setAccessibleName(label);
}

void BrimselPill::setLabel(const QString& label) {
  _label = label;
  setAccessibleName(label);
  updateGeometry();
  update();
}

void BrimselPill::setTone(BrimselPillTone tone) {
  _tone = tone;
  update();
}

void BrimselPill::setVariant(BrimselPillVariant variant) {
  _variant = variant;
  update();
}

void BrimselPill::setSize(BrimselPillSize size) {
  _size = size;
  updateGeometry();
}

QSize BrimselPill::sizeHint() const {
  auto t = BrimselTheme::maybeOf(this);
  if (!t) return QSize(0, 22);
  const double hairline = t->len(token::hairline);
  const QFontMetricsF metrics(pillText(*t, QColor()).font());
  // Each side gets the same inset as `start` in paintEvent(); the two must change together or the
  // label is clipped or off balance. With a hairline of 1 and a space of 8, a label 40 wide gives
  // 40 + 2 * 10 = 60.
  const double w = metrics.horizontalAdvance(_label) + 2 * (2 * hairline + t->space(2));
  return QSize(int(std::ceil(w)), int(std::ceil(t->lenOf("1.375rem"))));
}

QSize BrimselPill::minimumSizeHint() const {
  // The label may shrink; the rounded ends stay.
  return QSize(sizeHint().height(), sizeHint().height());
}

void BrimselPill::applyLook() {
  updateGeometry();
  update();
}

void BrimselPill::paintEvent(QPaintEvent*) {
  auto t = BrimselTheme::maybeOf(this);
  if (!t) return;
  const PillColors colors = pillColors(*t, _tone, _variant);
  const double hairline = t->len(token::hairline);
  const double h = t->lenOf("1.375rem");
  // The pill keeps its height when the widget is taller and sits in the middle: 22 in a height of
  // 30 leaves 4 above and below.
  const QRectF box(0, (height() - h) / 2, width(), h);
  const double r = std::min(t->radius("full"), std::min(box.width(), box.height()) / 2);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The stroke is centred on its path, so half a hairline of inset keeps it inside the box. The
  // radius shrinks by the same amount to keep the outer curve at r.
  const QRectF edge = box.adjusted(hairline / 2, hairline / 2, -hairline / 2, -hairline / 2);
  p.setPen(colors.border.alpha() > 0 ? QPen(colors.border, hairline) : QPen(Qt::NoPen));
  p.setBrush(colors.fill.isValid() ? QBrush(colors.fill) : QBrush(Qt::NoBrush));
  p.drawRoundedRect(edge, std::max(0.0, r - hairline / 2), std::max(0.0, r - hairline / 2));

  const double start = 2 * hairline + t->space(2);
  const QRectF inner = box.adjusted(start, hairline, -start, -hairline);
  const TextStyle style = pillText(*t, colors.text);
  QTextLayout layout(_label, style.font());
  layout.beginLayout();
  // Only one line is created, so a long label runs on and is clipped below.
  QTextLine line = layout.createLine();
  layout.endLayout();
  line.setPosition(QPointF(0, (inner.height() - line.height()) / 2));
  // A label wider than the pill is cut at the padding.
  QPainterPath clip;
  clip.addRect(inner);
  p.setClipPath(clip);
  // Right-to-left text is set against the right edge. With that edge at 90 and a text 120 wide, x
  // is -30, so the overflow falls on the left, where such text ends.
  const double x = layoutDirection() == Qt::RightToLeft ? inner.right() - line.naturalTextWidth() : inner.left();
  drawStyledText(p, layout, QPointF(x, inner.top()), style);
}

}  // namespace brimsel
