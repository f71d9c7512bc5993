#pragma once
// The kit's one interactive base: every button, row, segment and switch is a
// pressable. It owns pointer, hover, keyboard, focus and accessibility
// behaviour and hands a PressState to the caller's painter, which draws the
// look for that state.
//
// Keys: Enter and Space with no modifier activate on key press, auto-repeat
// included. Clicks never take focus (Tab does). A long press, or a click of
// the secondary button, runs the long-press action.

#include <QAccessible>
#include <QPointF>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "brimsel/core/tokens.h"
#include "brimsel/haptics/haptic_target.h"
#include "brimsel/motion/motion_value.h"
#include "brimsel/tokens/brimsel_theme.h"

namespace brimsel {

struct PressState {
  bool hovered = false;
  bool pressed = false;
  bool focusVisible = false;
  bool disabled = false;
  bool operator==(const PressState&) const = default;
};

enum class PressScale { chip };
double pressScaleValue(PressScale scale);  // the content's scale while pressed

// What a caller that keeps the pressable's semantics says of it.
struct CallerNode {
  QAccessible::Role role = QAccessible::RadioButton;
  QString name;
  bool checked = false;
};

class BrimselPressable : public Styled<QWidget> {
  Q_OBJECT
 public:
  using Action = std::function<void()>;
  using Painter = std::function<void(QPainter&, const PressState&, const QRectF& box)>;

  static constexpr int kLongPressMs = 500;

  explicit BrimselPressable(QWidget* parent = nullptr);
  ~BrimselPressable() override;

  // Absent onTap: disabled. onLongPress counts only beside onTap.
  void setOnTap(Action onTap);
  void setOnLongPress(Action onLongPress);
  void setPainter(Painter painter);
  void setHaptic(HapticKind kind);
  void setPressScale(std::optional<PressScale> scale);
  void setSemanticLabel(const QString& label);
  void setButton(bool button);
  void setToggled(std::optional<bool> toggled);
  // A press that opens and closes what follows it: whether that is open
  // now, told to assistive technology as expanded or not.
  void setExpanded(std::optional<bool> expanded) { _expanded = expanded; }
  std::optional<bool> expanded() const { return _expanded; }
  void setSelected(std::optional<bool> selected);
  void setFocusable(bool focusable);
  void setSemanticsByCaller(bool byCaller);
  void setCallerNode(const CallerNode& node);
  // Kept focusable but left out of Tab traversal (roving focus).
  void setSkipTraversal(bool skip);

  PressState state() const;
  bool disabled() const { return !_onTap; }
  bool hasLongPress() const { return _onTap && _onLongPress; }
  HapticTarget haptic() const { return {_haptic, !disabled()}; }
  double contentScale() const { return _scale.value(); }
  const QString& semanticLabel() const { return _label; }
  bool button() const { return _button; }
  std::optional<bool> toggled() const { return _toggled; }
  std::optional<bool> selected() const { return _selected; }
  bool focusable() const { return _focusable; }
  bool semanticsByCaller() const { return _byCaller; }
  const CallerNode& callerNode() const { return _callerNode; }

  // Runs onTap when present (keys, accessibility).
  void activate();
  // Runs onLongPress when a long press is honoured.
  void longPress();

 signals:
  // After every change of state: callers with widget content restyle it.
  void stateChanged(const PressState& state);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void applyLook() override;
  // The token set of this place; null outside a theme.
  std::shared_ptr<const Tokens> tokens() const;

 private:
  void set(bool& flag, bool value);
  void changed();
  void applyFocusPolicy();
  void applyScale();
  void notifyAccessibility(QAccessible::State changedState);

  Action _onTap, _onLongPress;
  Painter _painter;
  HapticKind _haptic = HapticKind::light;
  std::optional<PressScale> _pressScale;
  QString _label;
  bool _button = true;
  std::optional<bool> _toggled, _selected, _expanded;
  bool _focusable = true;
  bool _byCaller = false;
  bool _skipTraversal = false;
  CallerNode _callerNode;

  bool _hovered = false, _pressed = false, _focusVisible = false;
  bool _secondaryDown = false, _longPressFired = false;
  QPointF _downAt;
  MotionTimer _longPressTimer;
  MotionValue _scale{1};
};

// Whether focus highlights show: after a key press they do, after a pointer
// press they don't (the desktop's usual rule). Until the first key press they
// don't, so the focus Qt gives a window's first widget on activation shows
// no ring when the window opens.
class FocusHighlight : public QObject {
  Q_OBJECT
 public:
  static FocusHighlight& instance();
  bool keyboard() const { return _keyboard; }
  void setKeyboard(bool keyboard);

 signals:
  void changed(bool keyboard);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  FocusHighlight();
  bool _keyboard = false;
};

}  // namespace brimsel
