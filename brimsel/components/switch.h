#pragma once
// An on/off switch whose thumb travels along its track on a spring. It is
// controlled: a tap reports the negated value and the thumb moves only once
// the owner passes the new value back.

#include <functional>

#include "brimsel/components/effects.h"
#include "brimsel/components/focus_ring.h"
#include "brimsel/components/pressable.h"
#include "brimsel/motion/color_tween.h"

namespace brimsel {

enum class BrimselSwitchSize { sm, md };

class BrimselSwitch : public BrimselPressable {
  Q_OBJECT
 public:
  explicit BrimselSwitch(bool value = false, QWidget* parent = nullptr);

  void setValue(bool value);
  bool value() const { return _value; }
  void setOnChanged(std::function<void(bool)> onChanged);
  // No interaction, drawn at half opacity. Hides QWidget's slot of the
  // same name: the switch stays a live widget so it can say it is disabled.
  void setDisabled(bool disabled);
  bool isSwitchDisabled() const { return _disabled; }
  void setSize(BrimselSwitchSize size);

  // The thumb's offset from the track's start edge (logical pixels).
  MotionValue& thumb() { return _x; }
  static double travel(BrimselSwitchSize size);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void applyLook() override;

 private:
  struct Measures {
    double width, height, pad, thumb;
  };
  Measures measures() const;
  double rest() const { return _value ? travel(_size) : 0; }
  void toggle();
  void settle();
  void configure();
  void paint(QPainter& p, const PressState& state, const QRectF& box);

  bool _value;
  std::function<void(bool)> _onChanged;
  bool _disabled = false;
  BrimselSwitchSize _size = BrimselSwitchSize::md;
  MotionValue _x;
  double _target;
  ColorTween _track;
  BrimselFocusRing* _ring;
  BrimselInsetShadows _inset;
};

}  // namespace brimsel
