/*
 * Turns pointer, key, focus and accessibility input into a few state flags and two actions. Events
 * change the flags through set(), which repaints and emits stateChanged, and a changed press also
 * drives the scale; paintEvent() then hands the resulting state to the caller's painter. Clicks,
 * keys and assistive technology meet in activate(), held and secondary presses in longPress().
 * Without an onTap action the widget counts as disabled and neither action runs. The
 * application-wide FocusHighlight decides whether a focused pressable shows its focus.
 */
#include "brimsel/components/pressable.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "brimsel/components/effects.h"
#include "brimsel/core/token_names.h"
#include "brimsel/tokens/brimsel_theme.h"

namespace brimsel {

double pressScaleValue(PressScale scale) {
  switch (scale) {
    case PressScale::chip:
      break;
  }
  // Content 100 wide is painted 96 wide while pressed.
  return 0.96;
}

namespace {

// The accessibility node of a pressable: a button, a toggle, or what the
// caller says of it (a radio item of a group).
class PressableAccessible : public QAccessibleWidget {
 public:
  explicit PressableAccessible(BrimselPressable* w) : QAccessibleWidget(w, roleOf(w)) {}

  static QAccessible::Role roleOf(const BrimselPressable* w) {
    // The order is the rule: a caller's role wins over the toggle, and a toggle wins over the
    // button flag.
    if (w->semanticsByCaller()) return w->callerNode().role;
    if (w->toggled()) return QAccessible::CheckBox;
    return w->button() ? QAccessible::Button : QAccessible::Client;
  }

  BrimselPressable* pressable() const { return static_cast<BrimselPressable*>(widget()); }

  QAccessible::Role role() const override { return roleOf(pressable()); }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) {
      const BrimselPressable* w = pressable();
      return w->semanticsByCaller() ? w->callerNode().name : w->semanticLabel();
    }
    return QAccessibleWidget::text(t);
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    const BrimselPressable* w = pressable();
    s.disabled = w->disabled();
    s.focusable = !w->disabled() && w->focusable();
    if (w->semanticsByCaller()) {
      s.checkable = true;
      s.checked = w->callerNode().checked;
    } else {
      if (w->toggled()) {
        s.checkable = true;
        s.checked = *w->toggled();
      }
      if (w->selected()) {
        s.selectable = true;
        s.selected = *w->selected();
      }
    }
    if (w->expanded()) {
      s.expandable = true;
      s.expanded = *w->expanded();
      // Collapsed is the opposite of expanded and is set only when there is a value, so a
      // pressable that opens nothing reports neither.
      s.collapsed = !*w->expanded();
    }
    return s;
  }

  QStringList actionNames() const override {
    const BrimselPressable* w = pressable();
    QStringList names;
    if (w->disabled()) return names;
    // The name offered follows the role, but doAction() takes both names and runs activate() for
    // either.
    names << (role() == QAccessible::CheckBox ? toggleAction() : pressAction());
    if (w->hasLongPress()) names << showMenuAction();
    return names;
  }

  void doAction(const QString& name) override {
    BrimselPressable* w = pressable();
    if (name == pressAction() || name == toggleAction()) {
      w->activate();
    } else if (name == showMenuAction()) {
      w->longPress();
    }
  }
};

QAccessibleInterface* pressableFactory(const QString&, QObject* object) {
  if (auto* w = qobject_cast<BrimselPressable*>(object)) return new PressableAccessible(w);
  return nullptr;
}

}  // namespace

FocusHighlight& FocusHighlight::instance() {
  static FocusHighlight* highlight = new FocusHighlight();  // lives as long as the application
  return *highlight;
}

FocusHighlight::FocusHighlight() {
  // A filter on the application sees events before their receivers do. A Tab press therefore sets
  // the keyboard flag first, and the focusInEvent() it leads to already reads the new value. The
  // application must exist at the first instance() call, as the filter is installed only here.
  if (qApp) qApp->installEventFilter(this);
}

void FocusHighlight::setKeyboard(bool keyboard) {
  if (keyboard == _keyboard) return;
  _keyboard = keyboard;
  emit changed(_keyboard);
}

bool FocusHighlight::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
      setKeyboard(true);
      break;
    case QEvent::MouseButtonPress:
    case QEvent::TouchBegin:
      setKeyboard(false);
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

BrimselPressable::BrimselPressable(QWidget* parent) : Styled(parent) {
  static const bool installed = [] {
    QAccessible::installFactory(pressableFactory);
    return true;
  }();
  (void)installed;
  // The value is both a member and a child. Members are destroyed before the QWidget base deletes
  // its children, so it has left the child list by then and is not deleted twice.
  _scale.setParent(this);
  _longPressTimer.setSingleShot(true);
  _longPressTimer.setInterval(std::chrono::milliseconds(kLongPressMs));
  connect(&_longPressTimer, &MotionTimer::timeout, this, [this] {
    // A press that becomes a long press does not also tap.
    _longPressFired = true;
    set(_pressed, false);
    // Runs last, after the press is cleared and the flag is raised, so the release that follows
    // finds no tap to make.
    longPress();
  });
  connect(&_scale, &MotionValue::changed, this, [this] { update(); });
  // Covers a change of input kind while focus stays put; focusInEvent() covers the arrival of
  // focus. Pressables without focus ignore the signal.
  connect(&FocusHighlight::instance(), &FocusHighlight::changed, this, [this](bool keyboard) {
    if (hasFocus()) set(_focusVisible, keyboard);
  });
  applyFocusPolicy();
}

BrimselPressable::~BrimselPressable() = default;

void BrimselPressable::setOnTap(Action onTap) {
  // Read before the action is replaced, since disabled() depends on _onTap. Swapping one action
  // for another changes no state and announces nothing.
  const bool wasDisabled = disabled();
  _onTap = std::move(onTap);
  if (wasDisabled != disabled()) {
    if (disabled()) {
      // Losing the action in mid-press also ends a pending long press and a held secondary button.
      _longPressTimer.stop();
      _secondaryDown = false;
    }
    applyFocusPolicy();
    notifyAccessibility([] {
      QAccessible::State s;
      // The event names the flags that changed, not their new values; a reader gets those from
      // state() of the accessibility node. The setters below that mark `checked` or `selected` as
      // true work the same way, also when the value turned false.
      s.disabled = true;
      return s;
    }());
    changed();
  }
}

void BrimselPressable::setOnLongPress(Action onLongPress) { _onLongPress = std::move(onLongPress); }

void BrimselPressable::setPainter(Painter painter) {
  _painter = std::move(painter);
  update();
}

void BrimselPressable::setHaptic(HapticKind kind) {
  _haptic = kind;
  haptic().mark(this);
}

void BrimselPressable::setPressScale(std::optional<PressScale> scale) {
  _pressScale = scale;
  applyScale();
}

void BrimselPressable::setSemanticLabel(const QString& label) {
  if (label == _label) return;
  _label = label;
  if (QAccessible::isActive()) {
    QAccessibleEvent e(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&e);
  }
}

void BrimselPressable::setButton(bool button) { _button = button; }

void BrimselPressable::setToggled(std::optional<bool> toggled) {
  if (toggled == _toggled) return;
  _toggled = toggled;
  QAccessible::State s;
  s.checked = true;
  notifyAccessibility(s);
}

void BrimselPressable::setSelected(std::optional<bool> selected) {
  if (selected == _selected) return;
  _selected = selected;
  QAccessible::State s;
  s.selected = true;
  notifyAccessibility(s);
}

void BrimselPressable::setFocusable(bool focusable) {
  _focusable = focusable;
  applyFocusPolicy();
}

void BrimselPressable::setSemanticsByCaller(bool byCaller) { _byCaller = byCaller; }

void BrimselPressable::setCallerNode(const CallerNode& node) {
  // Compared before the assignment, which would otherwise hide the difference.
  const bool checkedChanged = node.checked != _callerNode.checked;
  _callerNode = node;
  if (checkedChanged) {
    QAccessible::State s;
    s.checked = true;
    notifyAccessibility(s);
  }
}

void BrimselPressable::setSkipTraversal(bool skip) {
  if (skip == _skipTraversal) return;
  _skipTraversal = skip;
  applyFocusPolicy();
}

void BrimselPressable::applyFocusPolicy() {
  const bool canFocus = !disabled() && _focusable;
  // Tab only: a click never moves focus.
  setFocusPolicy(canFocus && !_skipTraversal ? Qt::TabFocus : Qt::NoFocus);
  // Tests canFocus and not the policy: a pressable skipped by Tab has NoFocus as its policy but
  // can still be given focus by setFocus(), and must keep it.
  if (!canFocus && hasFocus()) clearFocus();
  setCursor(disabled() ? Qt::ArrowCursor : Qt::PointingHandCursor);
  haptic().mark(this);
}

PressState BrimselPressable::state() const {
  const bool enabled = !disabled();
  // The stored flags are masked rather than cleared. A pointer that enters while the widget is
  // disabled is still recorded, so hover shows as soon as an action is set.
  return PressState{enabled && _hovered, enabled && _pressed, enabled && _focusVisible, !enabled};
}

std::shared_ptr<const Tokens> BrimselPressable::tokens() const { return BrimselTheme::maybeOf(this); }

void BrimselPressable::activate() {
  if (_onTap) _onTap();
}

void BrimselPressable::longPress() {
  if (_onTap && _onLongPress) _onLongPress();
}

void BrimselPressable::set(bool& flag, bool value) {
  if (flag == value) return;
  flag = value;
  // Compares addresses to learn which flag was passed, as only the press affects the scale. The
  // scale is started before listeners hear of the change.
  if (&flag == &_pressed) applyScale();
  changed();
}

void BrimselPressable::changed() {
  update();
  emit stateChanged(state());
}

void BrimselPressable::applyScale() {
  auto t = tokens();
  // Reduced motion keeps the scale at 1 even while pressed. Without a theme the press still
  // shrinks, but the value jumps below because there is no duration or curve to animate with.
  const bool shrink = _pressScale && _pressed && !disabled() && !(t && t->reducedMotion());
  const double target = shrink ? pressScaleValue(*_pressScale) : 1.0;
  if (!t || t->reducedMotion()) {
    _scale.setValue(target);
    return;
  }
  _scale.animateTo(target, t->duration(token::durationFast), t->curve(token::easeOut));
}

void BrimselPressable::notifyAccessibility(QAccessible::State changedState) {
  if (!QAccessible::isActive()) return;
  QAccessibleStateChangeEvent e(this, changedState);
  QAccessible::updateAccessibility(&e);
}

void BrimselPressable::paintEvent(QPaintEvent*) {
  if (!_painter || BrimselBackdrop::capturing(this)) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box(rect());
  const double s = _scale.value();
  if (s != 1) {
    // Scales about the centre: at 0.96 a box 200 wide spans 4 to 196. The painter still receives
    // the unscaled box.
    p.translate(box.center());
    p.scale(s, s);
    p.translate(-box.center());
  }
  _painter(p, state(), box);
}

void BrimselPressable::mousePressEvent(QMouseEvent* event) {
  if (disabled()) {
    // An ignored mouse event is passed on by Qt to the parent widget.
    event->ignore();  // no gesture region: the press belongs to what lies below
    return;
  }
  if (event->button() == Qt::LeftButton) {
    _downAt = event->position();
    _longPressFired = false;
    set(_pressed, true);
    if (hasLongPress()) _longPressTimer.start();
    event->accept();
  } else if (event->button() == Qt::RightButton && hasLongPress()) {
    // Only remembered here; the action waits for a release inside the widget. The flag is separate
    // from _pressed, so a secondary press neither shrinks the content nor shows as pressed.
    _secondaryDown = true;
    event->accept();
  } else {
    event->ignore();
  }
}

void BrimselPressable::mouseMoveEvent(QMouseEvent* event) {
  if (!_pressed) {
    event->ignore();
    return;
  }
  // Moving past the drag distance gives up the long press only; a release inside still taps.
  if ((event->position() - _downAt).manhattanLength() > QApplication::startDragDistance()) _longPressTimer.stop();
  // Leaving the widget cancels for good: with _pressed false, later moves are ignored, so coming
  // back does not press again.
  if (!rect().contains(event->position().toPoint())) {
    // Dragged off: the press is cancelled.
    _longPressTimer.stop();
    set(_pressed, false);
  }
}

void BrimselPressable::mouseReleaseEvent(QMouseEvent* event) {
  const bool inside = rect().contains(event->position().toPoint());
  if (event->button() == Qt::LeftButton) {
    // Decided before the flags it depends on are reset. The action runs at the end, when the
    // pressable already shows as released.
    const bool tap = _pressed && !_longPressFired && inside;
    _longPressTimer.stop();
    _longPressFired = false;
    set(_pressed, false);
    if (tap) activate();
  } else if (event->button() == Qt::RightButton && _secondaryDown) {
    _secondaryDown = false;
    if (inside) longPress();
  } else {
    event->ignore();
  }
}

void BrimselPressable::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  const bool activation = key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space;
  // Num Lock shows only as the keypad flag, which does not count as a modifier.
  const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
  if (activation && plain && !disabled() && _focusable) {
    activate();  // key repeats activate again
    event->accept();
    return;
  }
  // Keys with Ctrl, Shift or another modifier also end up here, as do all keys while disabled, so
  // that parents can handle them.
  QWidget::keyPressEvent(event);
}

void BrimselPressable::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  set(_focusVisible, FocusHighlight::instance().keyboard());
}

void BrimselPressable::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  set(_focusVisible, false);
}

void BrimselPressable::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  set(_hovered, true);
}

void BrimselPressable::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  set(_hovered, false);
}

void BrimselPressable::applyLook() {
  // Another theme may bring a different reduced-motion setting, so the scale is worked out again
  // before the repaint.
  applyScale();
  updateGeometry();
  update();
}

}  // namespace brimsel
