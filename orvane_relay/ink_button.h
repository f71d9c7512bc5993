#pragma once
// The host-relay screens' text button: filled (primary) or outlined
// (secondary), with an optional icon before its label.

#include <QLabel>
#include <functional>

#include "brimsel/components/pressable.h"

namespace brimsel {
class AppIcon;
class BrimselFocusRing;
}

namespace orvane_relay {

class InkButton final : public brimsel::BrimselPressable {
 public:
  InkButton(const QString& label, const char* icon, bool primary);

  // Without a tap it is drawn faded and does nothing.
  void setEnabledTap(std::function<void()> tap);
  // The kit's ring, drawn outside the button while focus is visible: a
  // ring painted inside the button's own box would be clipped to corners.
  brimsel::BrimselFocusRing* focusRing() const { return _ring; }

 protected:
  void applyLook() override;

 private:
  void paintBox(QPainter& p, const brimsel::PressState& s, const QRectF& box);

  bool _primary;
  bool _on = true;
  QLabel* _label = nullptr;
  brimsel::AppIcon* _icon = nullptr;
  brimsel::BrimselFocusRing* _ring = nullptr;
};

}  // namespace orvane_relay
