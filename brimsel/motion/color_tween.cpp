/*
 * Mixes two colours channel by channel, alpha included, by a progress value running from 0 to 1
 * whose changes are passed on as its own signal.
 */
#include "brimsel/motion/color_tween.h"

namespace brimsel {

ColorTween::ColorTween(QColor initial, QObject* parent) : QObject(parent), _from(initial), _to(initial), _t(1) {
  _t.setParent(this);
  connect(&_t, &MotionValue::changed, this, &ColorTween::changed);
}

QColor ColorTween::value() const {
  const double t = _t.value();
  if (t >= 1) return _to;
  auto mix = [t](double a, double b) { return a + (b - a) * t; };
  return QColor::fromRgbF(float(mix(_from.redF(), _to.redF())), float(mix(_from.greenF(), _to.greenF())),
                          float(mix(_from.blueF(), _to.blueF())), float(mix(_from.alphaF(), _to.alphaF())));
}

void ColorTween::animateTo(const QColor& target, std::chrono::microseconds duration, const CssCurve& curve) {
  if (target == _to) return;
  // Must come before _to changes, because value() mixes towards _to.
  _from = value();
  _to = target;
  if (duration.count() <= 0) {
    _t.setValue(1);
    // Progress may already rest at 1, where setValue stays silent, so the jump is announced here.
    emit changed();
    return;
  }
  _t.setValue(0);
  _t.animateTo(1, duration, curve);
}

}  // namespace brimsel
