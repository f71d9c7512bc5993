/*
 * Draws the switch and moves its thumb and track colour towards what the owner's value asks for. A
 * tap goes through toggle(), which only calls the owner back; the owner's setValue then runs
 * configure(), which starts the colour tween and has settle() send the thumb to rest(). Both
 * animated members request a repaint as they change, and paint() draws from their current values.
 * Without a theme the switch still has a size, but paint() draws nothing.
 */
#include "brimsel/components/switch.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include "brimsel/core/token_names.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/text_style.h"

namespace brimsel {

// The track's width less both pads and the thumb, in the fallback pixels of measures(): 40 - 4 -
// 20 = 16 for sm and 44 - 4 - 22 = 18 for md. Change them together.
double BrimselSwitch::travel(BrimselSwitchSize size) { return size == BrimselSwitchSize::sm ? 16 : 18; }

// The thumb starts at rest, so the first settle() has nothing to animate. _target reads _x, which
// therefore has to be declared before it.
BrimselSwitch::BrimselSwitch(bool value, QWidget* parent)
    : BrimselPressable(parent), _value(value), _x(value ? travel(BrimselSwitchSize::md) : 0), _target(_x.value()) {
  _x.setParent(this);
  _track.setParent(this);
  _ring = new BrimselFocusRing(this);
  _ring->setOffset(2);
  _ring->setWidth(2);
  setHaptic(HapticKind::selection);
  setButton(false);
  setToggled(_value);
  setFocusable(true);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setPainter([this](QPainter& p, const PressState& s, const QRectF& box) { paint(p, s, box); });
  connect(&_x, &MotionValue::changed, this, [this] { update(); });
  connect(&_track, &ColorTween::changed, this, [this] { update(); });
  connect(this, &BrimselPressable::stateChanged, this, [this](const PressState& s) { _ring->setVisible(s.focusVisible); });
  configure();
}

void BrimselSwitch::setValue(bool value) {
  if (value == _value) return;
  _value = value;
  configure();
}

void BrimselSwitch::setOnChanged(std::function<void(bool)> onChanged) { _onChanged = std::move(onChanged); }

void BrimselSwitch::setDisabled(bool disabled) {
  if (disabled == _disabled) return;
  _disabled = disabled;
  configure();
}

void BrimselSwitch::setSize(BrimselSwitchSize size) {
  if (size == _size) return;
  _size = size;
  updateGeometry();
  configure();
}

// A rebuild with a new configuration.
void BrimselSwitch::configure() {
  setToggled(_value);
  // An empty handler is what makes a disabled switch inert, as the widget itself stays enabled.
  if (_disabled) {
    setOnTap({});
  } else {
    setOnTap([this] { toggle(); });
  }
  if (auto t = tokens()) {
    _track.animateTo(toQColor(t->color(_value ? token::accentSolid : token::border)),
                     t->duration(token::durationFast), t->curve(token::easeOut));
  }
  settle();
  update();
}

void BrimselSwitch::toggle() {
  if (_onChanged) _onChanged(!_value);
  settle();
}

// Compares with the target, not the current position, so a repeated call during a flight does not
// restart the spring.
void BrimselSwitch::settle() {
  const double to = rest();
  if (to == _target) return;
  _target = to;
  auto t = tokens();
  if (t && t->reducedMotion()) {
    _x.setValue(to);
  } else {
    _x.springTo(to, Spring::snappy, {0.5, 0.001, 2.0});
  }
}

BrimselSwitch::Measures BrimselSwitch::measures() const {
  auto t = tokens();
  // The fallbacks are the same lengths at 16 pixels per rem: 2.75rem is 44.
  auto len = [&](const char* expression, double fallback) { return t ? t->lenOf(expression) : fallback; };
  if (_size == BrimselSwitchSize::sm) return {len("2.5rem", 40), len("1.5rem", 24), len("0.125rem", 2), len("1.25rem", 20)};
  return {len("2.75rem", 44), len("1.625rem", 26), len("0.125rem", 2), len("1.375rem", 22)};
}

QSize BrimselSwitch::sizeHint() const {
  const Measures m = measures();
  return QSize(int(std::ceil(m.width)), int(std::ceil(m.height)));
}

void BrimselSwitch::applyLook() {
  // Colours come from the new place; the track jumps to them.
  if (auto t = tokens()) {
    _track.animateTo(toQColor(t->color(_value ? token::accentSolid : token::border)),
                     std::chrono::microseconds(0), t->curve(token::easeOut));
  }
  updateGeometry();
  BrimselPressable::applyLook();
}

void BrimselSwitch::paint(QPainter& p, const PressState&, const QRectF&) {
  auto t = tokens();
  if (!t) return;
  const Measures m = measures();
  if (_disabled) p.setOpacity(0.5);
  const QRectF track(0, 0, m.width, m.height);
  // Placed under a theme after it was made: take the colour now.
  const QColor trackColor = toQColor(t->color(_value ? token::accentSolid : token::border));
  if (!_track.target().isValid()) _track.animateTo(trackColor, std::chrono::microseconds(0), CssCurve{true});
  // Capping the radius at half the height gives round ends: 13 for a height of 26.
  const double r = std::min(t->radius("full"), m.height / 2);
  p.setPen(Qt::NoPen);
  p.setBrush(_track.value());
  p.drawRoundedRect(track, r, r);

  const bool rtl = layoutDirection() == Qt::RightToLeft;
  // The offset counts from the start edge, so it is mirrored for right to left. With md, off and
  // on are x = 2 and 20 from left to right, and 20 and 2 from right to left.
  const double x = rtl ? m.width - m.pad - m.thumb - _x.value() : m.pad + _x.value();
  const QRectF thumb(x, (m.height - m.thumb) / 2, m.thumb, m.thumb);
  const double tr = std::min(t->radius("full"), m.thumb / 2);
  const std::vector<CssShadow> shadows = cssShadowsOf(*t);
  p.save();
  // The thumb's shadow falls on the track and stays inside it.
  QPainterPath clip;
  clip.addRoundedRect(track, r, r);
  p.setClipPath(clip);
  paintBoxShadows(p, thumb, tr, outer(shadows));
  // Lifts the clip before the thumb is drawn, while the half opacity set earlier stays in force.
  p.restore();
  p.setBrush(toQColor(t->colorOf("oklch(0.995 0 0)")));
  p.drawRoundedRect(thumb, tr, tr);
  BrimselInsetShadows inset(shadows, tr);
  if (!inset.same(_inset)) _inset = inset;
  _inset.paint(p, thumb);
}

}  // namespace brimsel
