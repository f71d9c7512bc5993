#pragma once
// A colour that eases from its current value to a new target.

#include <QColor>

#include "brimsel/motion/motion_value.h"

namespace brimsel {

class ColorTween : public QObject {
  Q_OBJECT
 public:
  explicit ColorTween(QColor initial = {}, QObject* parent = nullptr);

  QColor value() const;
  QColor target() const { return _to; }
  // Eases to `target` from the colour shown now; a zero duration jumps.
  void animateTo(const QColor& target, std::chrono::microseconds duration, const CssCurve& curve);
  MotionValue& progress() { return _t; }

 signals:
  void changed();

 private:
  QColor _from, _to;
  MotionValue _t;
};

}  // namespace brimsel
