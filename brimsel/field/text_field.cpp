/*
 * Builds the text field around a line edit: it keeps text and selection in step with a controller,
 * paints the animated box, and adds touch selection with handles and a toolbar. Editor signals go
 * through editorToController() and controller changes through controllerToEditor(), with _syncing
 * stopping one from setting off the other. Touch arrives through eventFilter(), sets the selection
 * in the editor and ends in touchSelected(), which decides about handles. apply() carries the
 * configuration to the editor and ends in applyLook(), which needs the theme's tokens. Handles and
 * toolbar live on the window, so the field must move and delete them itself.
 */
#include "brimsel/field/text_field.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QContextMenuEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPointingDevice>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QTimer>

#include "brimsel/components/effects.h"
#include "brimsel/components/pressable.h"
#include "brimsel/core/token_names.h"
#include "brimsel/field/text_selection.h"
#include "brimsel/tokens/brimsel_theme.h"

namespace brimsel {

// ---- controller

BrimselTextController::BrimselTextController(QString text, QObject* parent)
    : QObject(parent), _text(std::move(text)), _base(int(_text.size())), _extent(int(_text.size())) {}

BrimselTextController::~BrimselTextController() = default;

void BrimselTextController::setValue(const QString& text, int base, int extent) {
  // Equal values send no signal, so writing back what is already there ends a round between editor
  // and controller. The positions are stored unchecked; controllerToEditor() clamps them.
  if (text == _text && base == _base && extent == _extent) return;
  _text = text;
  _base = base;
  _extent = extent;
  emit changed();
}

void BrimselTextController::wipe() {
  _text.detach();
  // Zeros are written over the characters before clear(), because clearing alone lets go of the
  // buffer without erasing it.
  std::fill(_text.begin(), _text.end(), QChar(0));
  _text.clear();
  _base = _extent = 0;
  emit changed();
}

// ---- filters and handles

InputFilter allowOnly(const QString& allowedPattern) {
  // The pattern is anchored and tested on one character at a time, so it must describe a single
  // character. [0-9] turns "a1b2" into "12", while [0-9]{2} would keep nothing.
  const QRegularExpression allowed("^(?:" + allowedPattern + ")$");
  return [allowed](const QString&, const QString& proposed) {
    QString kept;
    for (QChar c : proposed) {
      if (allowed.match(QString(c)).hasMatch()) kept += c;
    }
    return kept;
  };
}

bool shouldShowHandles(bool builderWantsHandles, bool disabled, bool textEmpty, bool readOnly, bool collapsed,
                       SelectionCause cause) {
  if (!builderWantsHandles || disabled) return false;
  // Empty text has nothing to select, so just a long press brings up the caret's handle there.
  if (textEmpty && cause != SelectionCause::longPress) return false;
  // A caret in text that cannot be edited needs no handle; a selection still gets its two.
  if (readOnly && collapsed) return false;
  switch (cause) {
    case SelectionCause::tap:
    case SelectionCause::doubleTap:
    case SelectionCause::longPress:
    case SelectionCause::forcePress:
    case SelectionCause::drag:
    case SelectionCause::toolbar:
    case SelectionCause::stylusHandwriting: return true;
    default: return false;
  }
}

namespace {

// Runs the field's filters on every edit of the line edit.
class FilterValidator : public QValidator {
 public:
  FilterValidator(QLineEdit* edit, QObject* parent) : QValidator(parent), _edit(edit) {}
  std::vector<InputFilter> filters;
  State validate(QString& input, int& pos) const override {
    // Input is rewritten, not refused: each filter gets the result of the one before, and the
    // answer is Acceptable in every case.
    if (filters.empty()) return Acceptable;
    const QString before = _edit->text();
    QString out = input;
    for (const InputFilter& f : filters) out = f(before, out);
    if (out != input) {
      // Keep the caret where it was relative to the end of the text.
      const int fromEnd = int(input.size()) - pos;
      input = out;
      // With the caret behind the a in "12a3", one character follows it; after a digit filter the
      // text is "123" and the caret lands at 2, still before the 3. The clamp covers filters that
      // remove more than that.
      pos = std::clamp(int(out.size()) - fromEnd, 0, int(out.size()));
    }
    return Acceptable;
  }

 private:
  QLineEdit* _edit;
};

}  // namespace

namespace {

// Touch gestures on the text, as fingers expect them: a finger may wander
// this far and still tap; a second tap this soon and near is a double tap.
constexpr double kTouchSlop = 18;
constexpr auto kDoubleTapTimeout = std::chrono::milliseconds(300);
constexpr double kDoubleTapSlop = 100;

// Qt turns a touch or pen that no widget takes into mouse events that name
// their device; those get the touch gestures and the handles.
bool byTouch(const QMouseEvent* event) {
  const QPointingDevice* device = event->pointingDevice();
  if (!device) return false;
  switch (device->type()) {
    case QInputDevice::DeviceType::TouchScreen:
    case QInputDevice::DeviceType::Stylus:
    case QInputDevice::DeviceType::Airbrush: return true;
    default: return false;
  }
}

// The field as one accessible node: label, hint, and the tap.
class FieldAccessible : public QAccessibleWidget {
 public:
  explicit FieldAccessible(BrimselFieldCore* field) : QAccessibleWidget(field) {}
  BrimselFieldCore* field() const { return static_cast<BrimselFieldCore*>(widget()); }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    // apply() leaves the widget itself enabled and just makes the editor passive, so the base
    // state would not report a disabled field.
    if (field()->config().disabled) s.disabled = true;
    return s;
  }
  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    const BrimselFieldConfig& c = field()->config();
    // The same condition guards accessibilityTap(), so a press is offered just where it does
    // something.
    if (!c.disabled && !c.readOnly) names.prepend(pressAction());
    return names;
  }
  void doAction(const QString& name) override {
    if (name == pressAction()) {
      field()->accessibilityTap();
    } else {
      QAccessibleWidget::doAction(name);
    }
  }
};

QAccessibleInterface* fieldFactory(const QString&, QObject* object) {
  if (auto* f = qobject_cast<BrimselFieldCore*>(object)) return new FieldAccessible(f);
  // Null tells Qt that this factory does not know the object, so it goes on to its other ways of
  // making an interface.
  return nullptr;
}

}  // namespace

// ---- editor

void FieldEditor::contextMenuEvent(QContextMenuEvent* event) {
  // Without a callback the line edit's own menu opens.
  if (onContextMenu) {
    onContextMenu(event->pos());
    event->accept();
  } else {
    QLineEdit::contextMenuEvent(event);
  }
}

void FieldEditor::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Menu && onContextMenu) {
    // The menu key has no pointer position, so the menu opens at the caret.
    onContextMenu(cursorRect().topLeft());
    return;
  }
  // Text, caret and selection are noted before the line edit handles the key, and the callback
  // runs when one of them differs afterwards. Pressing Left at the start of the text changes
  // nothing and so reports nothing.
  const QString text = this->text();
  const int cursor = cursorPosition(), start = selectionStart(), length = selectionLength();
  QLineEdit::keyPressEvent(event);
  if (onKeyboardChange &&
      (text != this->text() || cursor != cursorPosition() || start != selectionStart() || length != selectionLength())) {
    onKeyboardChange();
  }
}

// ---- field

BrimselFieldCore::BrimselFieldCore(BrimselFieldConfig config, QWidget* parent) : Styled(parent), _config(std::move(config)) {
  // A function-local static runs its initialiser once, so the factory is installed with the first
  // field and not again for later ones.
  static const bool installed = [] {
    QAccessible::installFactory(fieldFactory);
    return true;
  }();
  (void)installed;
  // The animation value and the timer are members, so they are destroyed before the base class
  // deletes its children and leave the parent's list by themselves.
  _t.setParent(this);
  _longPress.setParent(this);
  _longPress.setSingleShot(true);
  _longPress.setInterval(std::chrono::milliseconds(BrimselPressable::kLongPressMs));
  connect(&_longPress, &MotionTimer::timeout, this, [this] {
    // The press may have ended or become a drag, and then there is nothing left to select.
    if (!_touch.down || _touch.dragged) return;
    // Marked so that the release does not count as a tap and a following drag extends from the
    // chosen word. Clearing lastTap keeps the next tap from pairing with one made before this
    // press.
    _touch.longPressed = true;
    _touch.lastTap = false;
    if (!_editor->hasFocus()) _editor->setFocus(Qt::MouseFocusReason);
    selectWordAt(_editor->cursorPositionAt(_touch.pressAt));
    touchSelected(SelectionCause::longPress);
  });
  setObjectName("BrimselField");
  setAttribute(Qt::WA_Hover);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  _editor = new FieldEditor(this);
  _editor->setObjectName("BrimselFieldEditor");
  _editor->setFrame(false);
  _editor->setAttribute(Qt::WA_TranslucentBackground);
  _editor->setAutoFillBackground(false);
  _editor->setContextMenuPolicy(Qt::DefaultContextMenu);
  _editor->setAccessibleName({});
  // Focus changes and touch gestures are caught in eventFilter() before the line edit sees them.
  _editor->installEventFilter(this);
  _validator = new FilterValidator(_editor, this);
  _editor->setValidator(_validator);
  setFocusProxy(_editor);
  auto* layout = new QHBoxLayout(this);
  layout->setSpacing(0);
  layout->addWidget(_editor);

  // The field makes a controller of its own just when none was given. It starts with value, or
  // with initialText where value is unset.
  if (!_config.controller) _own = new BrimselTextController(_config.value.value_or(_config.initialText), this);
  bindController();
  // The editor is filled before its signals are connected below, so the starting text sets off
  // none of their handlers.
  controllerToEditor();

  // textEdited comes from the user's edits alone, while textChanged also follows setText(); that
  // is why onChanged hangs on the first and syncing on the second.
  connect(_editor, &QLineEdit::textEdited, this, [this](const QString& t) { onUserEdit(t); });
  connect(_editor, &QLineEdit::textChanged, this, [this] { editorToController(); });
  connect(_editor, &QLineEdit::cursorPositionChanged, this, [this] {
    editorToController();
    refreshHandles();
  });
  connect(_editor, &QLineEdit::selectionChanged, this, [this] {
    editorToController();
    refreshHandles();
  });
  // Keys and mice never want handles: a change by either takes them away.
  _editor->onKeyboardChange = [this] { onSelection(SelectionCause::keyboard, false); };
  connect(_editor, &QLineEdit::returnPressed, this, [this] {
    if (_config.onSubmitted) _config.onSubmitted(_editor->text());
  });
  _editor->onContextMenu = [this](QPoint at) {
    if (_config.disabled) return;
    openToolbar(_editor->mapTo(this, QPointF(at)));
  };
  connect(&_t, &MotionValue::changed, this, [this] { update(); });
  apply();
  // The focus waits for the event loop, which gives the caller time to place the field in its
  // window.
  if (_config.autofocus && !_config.disabled) QTimer::singleShot(0, this, [this] { _editor->setFocus(Qt::OtherFocusReason); });
}

BrimselFieldCore::~BrimselFieldCore() {
  // The toolbar and the handles were created on the window, so deleting the field would not take
  // them along.
  if (_toolbar) _toolbar->deleteLater();
  for (ShownHandle& h : _handles) delete h.widget;
  QObject::disconnect(_boundConnection);
  // A secret leaves no copy behind in what the field made.
  if (_config.obscureText) {
    // Without the block, clearing would run editorToController() and empty a controller that
    // belongs to the caller. Just the field's own controller is wiped.
    const QSignalBlocker block(_editor);
    _editor->clear();
    if (_own) _own->wipe();
  }
}

std::shared_ptr<const Tokens> BrimselFieldCore::tokens() const { return BrimselTheme::maybeOf(this); }

void BrimselFieldCore::bindController() {
  BrimselTextController* c = effectiveController();
  // Rebinding drops the earlier connection first; otherwise the former controller would still push
  // its text into the editor.
  if (_bound == c) return;
  QObject::disconnect(_boundConnection);
  _bound = c;
  _boundConnection = connect(c, &BrimselTextController::changed, this, [this] { onText(); });
}

void BrimselFieldCore::setConfig(BrimselFieldConfig config) {
  BrimselFieldConfig old = std::move(_config);
  _config = std::move(config);
  // Worked out before _own changes, since the text to carry over may be in the field's own
  // controller.
  BrimselTextController* oldEffective = old.controller ? old.controller : _own;
  if (old.controller != _config.controller) {
    if (!_config.controller) {
      // Carry text and selection over into a new own controller.
      auto* own = new BrimselTextController({}, this);
      // Copied while the former controller still exists; bindController() below then moves the
      // connection to the new one.
      own->setValue(oldEffective->text(), oldEffective->selectionBase(), oldEffective->selectionExtent());
      if (_own && _own != own) _own->deleteLater();
      _own = own;
    } else if (_own) {
      _own->deleteLater();
      _own = nullptr;
    }
    bindController();
    controllerToEditor();
  }
  apply();
  // A given value overrides the controller's text. Equal text is left alone, because setText()
  // would move the caret to the end.
  if (_config.value && *_config.value != controller().text()) setText(*_config.value);
}

void BrimselFieldCore::apply() {
  const bool off = _config.disabled;
  // Disabled implies read-only, whatever readOnly says.
  _editor->setReadOnly(_config.readOnly || off);
  _editor->setEchoMode(_config.obscureText ? QLineEdit::Password : QLineEdit::Normal);
  // Setting the limit sets the text again (and moves the caret): only on change.
  const int maxLength = _config.maxLength ? std::max(0, *_config.maxLength) : 32767;
  if (_editor->maxLength() != maxLength) _editor->setMaxLength(maxLength);
  // The filters are replaced as a whole and act on later validations.
  static_cast<FilterValidator*>(_validator)->filters = _config.inputFilters;
  // Set after the echo mode, the hints would wipe those it set: a hidden
  // text keeps them whatever its input settings say.
  Qt::InputMethodHints hints = inputMethodHintsOf(_config.input, _config.spellCheck);
  if (_config.obscureText) {
    hints |= Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase;
  }
  _editor->setInputMethodHints(hints);
  _editor->setPlaceholderText(_config.placeholder.value_or(QString()));
  _editor->setFocusPolicy(off ? Qt::NoFocus : Qt::StrongFocus);
  _editor->setAttribute(Qt::WA_TransparentForMouseEvents, off);
  // Losing focus comes back through eventFilter() and focusChanged() into apply(). By then
  // hasFocus() is false, so the nested call passes over this line.
  if (off && _editor->hasFocus()) _editor->clearFocus();
  setCursor(off ? Qt::ForbiddenCursor : Qt::IBeamCursor);
  _editor->setCursor(off ? Qt::ForbiddenCursor : Qt::IBeamCursor);
  // The accessible name is the label only, never the text; no tooltips.
  setAccessibleName(_config.semanticLabel.value_or(QString()));
  const QString hint = _config.semanticHint.value_or(_config.placeholder.value_or(QString()));
  setAccessibleDescription(hint);
  _editor->setAccessibleName(_config.semanticLabel.value_or(QString()));
  _editor->setAccessibleDescription(hint);
  setToolTip({});
  _editor->setToolTip({});
  if (off) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect());
    // An effect from an earlier apply() is used again. Enabling the field sets a null effect,
    // which makes Qt delete the installed one.
    if (!effect) {
      effect = new QGraphicsOpacityEffect(this);
      setGraphicsEffect(effect);
    }
    effect->setOpacity(0.5);
  } else if (graphicsEffect()) {
    setGraphicsEffect(nullptr);
  }
  if (auto t = tokens()) {
    const double hair = t->len(token::hairline);
    // A padding step sets both sides and wins over paddingStart and paddingEnd. The hairline is
    // added because the border is drawn inside the box.
    const double start = (_config.paddingStep ? t->space(*_config.paddingStep) : _config.paddingStart) + hair;
    const double end = (_config.paddingStep ? t->space(*_config.paddingStep) : _config.paddingEnd) + hair;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    // Layout margins are left and right, not start and end, so they are swapped here for
    // right-to-left. With start 12, end 8 and a hairline of 1, the left margin is 13 or 9, plus
    // the ring's room.
    layout()->setContentsMargins(int(std::round((rtl ? end : start))) + kRingRoom, kRingRoom,
                                 int(std::round(rtl ? start : end)) + kRingRoom, kRingRoom);
    const TextStyle style = kitFont(*t, toQColor(t->color(token::text)), fontSizeOf(*t, _config.size));
    _editor->setFont(style.font());
    QPalette pal = _editor->palette();
    pal.setColor(QPalette::Text, style.color);
    pal.setColor(QPalette::PlaceholderText, toQColor(t->color(token::textSubtle)));
    pal.setColor(QPalette::Base, Qt::transparent);
    // The highlight depends on focus, which is one reason why focusChanged() runs apply() again.
    pal.setColor(QPalette::Highlight, _editor->hasFocus() ? toQColor(t->color(token::selection))
                                                          : QApplication::palette(_editor).color(QPalette::Highlight));
    pal.setColor(QPalette::HighlightedText, style.color);
    _editor->setPalette(pal);
  }
  updateGeometry();
  // The first look is shown at once, since there is no earlier one to fade from; later ones fade.
  applyLook(_lookSet);
}

FieldStatus BrimselFieldCore::status() const {
  // A disabled field reports neither hover nor focus, so a look function need not rule out those
  // mixtures.
  return {_hovered && !_config.disabled, _editor->hasFocus() && !_config.disabled, _config.disabled};
}

void BrimselFieldCore::applyLook(bool animate) {
  auto t = tokens();
  // Without a theme no look is set, and paintEvent() tries again.
  if (!t) return;
  const FieldLook target = _config.look ? _config.look(*t, status()) : inputLookOf(*t, status());
  if (!_lookSet || !animate) {
    _from = _to = target;
    _lookSet = true;
    _t.setValue(1);
    update();
    return;
  }
  // A running fade already heads for this look; starting it again would delay its end.
  if (target == _to) return;
  // The fade starts from what is on screen, so turning back halfway does not jump. This has to
  // come before _to and _t change, because shownLook() reads both.
  _from = shownLook();
  _to = target;
  _t.setValue(0);
  _t.animateTo(1, t->duration(token::durationFast), t->curve(token::easeOut));
  update();
}

FieldLook BrimselFieldCore::shownLook() const {
  const double v = _t.value();
  if (v >= 1) return _to;
  return FieldLook::lerp(_from, _to, v);
}

std::optional<std::vector<std::string>> BrimselFieldCore::autofillHints() const {
  if (_config.disabled) return std::nullopt;
  return _config.autofillHints;
}

QRectF BrimselFieldCore::boxRect() const {
  // The strip left free around the box is where the ring is painted, since a widget cannot paint
  // beyond its own edge.
  return QRectF(rect()).adjusted(kRingRoom, kRingRoom, -kRingRoom, -kRingRoom);
}

QSize BrimselFieldCore::sizeHint() const {
  auto t = tokens();
  // 36 stands in for the token height while there is no theme.
  const double h = t ? heightOf(*t, _config.size) : 36;
  return QSize(200, int(std::ceil(h)) + 2 * kRingRoom);
}

QSize BrimselFieldCore::minimumSizeHint() const { return QSize(40, sizeHint().height()); }

void BrimselFieldCore::setText(const QString& text) {
  // The flag keeps onText() from asking for a repaint of its own; the update() below covers it,
  // also when the value was equal and no signal came.
  _settingText = true;
  controller().setValue(text, int(text.size()), int(text.size()));
  _settingText = false;
  update();
}

void BrimselFieldCore::onText() {
  controllerToEditor();
  if (!_settingText) update();
}

void BrimselFieldCore::onUserEdit(const QString& text) {
  // The controller is brought up to date first, so onChanged finds the new text there whichever
  // editor signal comes first.
  editorToController();
  if (_config.onChanged) _config.onChanged(text);
  queueRevert();
}

void BrimselFieldCore::queueRevert() {
  // Applies just to a field whose text is set by value. Several edits before the event loop runs
  // share one check.
  if (!_config.value || _revertQueued) return;
  _revertQueued = true;
  // The wait gives onChanged's receiver time to pass a new value through setConfig(). If value is
  // "ab" and the user types "abc", the text goes back to "ab" unless value has become "abc" by
  // then.
  QTimer::singleShot(0, this, [this] {
    _revertQueued = false;
    if (_config.value && *_config.value != controller().text()) setText(*_config.value);
  });
}

void BrimselFieldCore::editorToController() {
  // Set while either direction is at work. Without it, the signals of setText() would write a
  // half-updated caret back to the controller.
  if (_syncing) return;
  _syncing = true;
  const QString text = _editor->text();
  int base = _editor->cursorPosition(), extent = base;
  if (_editor->hasSelectedText()) {
    const int start = _editor->selectionStart(), end = _editor->selectionEnd();
    // The cursor is the moving end.
    base = _editor->cursorPosition() == start ? end : start;
    extent = _editor->cursorPosition();
  }
  controller().setValue(text, base, extent);
  _syncing = false;
}

void BrimselFieldCore::controllerToEditor() {
  if (_syncing) return;
  _syncing = true;
  const BrimselTextController& c = controller();
  // Equal text is not set again, because setText() moves the cursor and clears the undo history.
  if (_editor->text() != c.text()) _editor->setText(c.text());
  if (c.selectionValid()) {
    const int n = int(c.text().size());
    // A controller may hold positions beyond its text, so they are brought into 0 to n here.
    const int base = std::clamp(c.selectionBase(), 0, n), extent = std::clamp(c.selectionExtent(), 0, n);
    if (base == extent) {
      if (_editor->cursorPosition() != extent || _editor->hasSelectedText()) _editor->setCursorPosition(extent);
    } else {
      // A negative length selects backwards: base 4 and extent 1 give a length of -3 and leave the
      // cursor at 1.
      _editor->setSelection(base, extent - base);
    }
  }
  _syncing = false;
}

void BrimselFieldCore::focusChanged() {
  // The highlight colour and the look both depend on focus, so they are refreshed before the
  // caller hears of the change.
  apply();
  const bool focus = _editor->hasFocus();
  // Focus events can come without a real change, so onFocusChange runs just when the state differs
  // from the last one reported.
  if (focus != _lastFocus) {
    _lastFocus = focus;
    if (_config.onFocusChange) _config.onFocusChange(focus);
  }
  if (!focus && _toolbar) _toolbar->deleteLater();
  // The flag is cleared before refreshing, so the handles do not return by themselves with the
  // next focus.
  if (!focus && _showHandles) {
    _showHandles = false;
    refreshHandles();
  }
}

void BrimselFieldCore::onSelection(SelectionCause cause, bool builderWantsHandles) {
  const BrimselTextController& c = controller();
  const bool show = shouldShowHandles(builderWantsHandles, _config.disabled, c.text().isEmpty(), _config.readOnly,
                                      c.selectionBase() == c.selectionExtent(), cause);
  if (show != _showHandles) {
    _showHandles = show;
    update();
  }
  // Called even when visibility is unchanged, because the selection may have moved under the
  // handles.
  refreshHandles();
  if (cause == SelectionCause::drag && _toolbar) _toolbar->deleteLater();
}

void BrimselFieldCore::accessibilityTap() {
  if (_config.disabled || _config.readOnly) return;
  // An invalid selection gives the editor no caret position, so it is put at the end of the text
  // before the focus arrives.
  if (!controller().selectionValid()) {
    const int n = int(controller().text().size());
    controller().setValue(controller().text(), n, n);
  }
  _editor->setFocus(Qt::OtherFocusReason);
}

void BrimselFieldCore::openToolbar(QPointF primary, std::optional<QPointF> secondary) {
  // Deleted at once, not later, because the pointer is about to take the new toolbar.
  if (_toolbar) delete _toolbar;
  QWidget* top = window();
  // The points arrive in the field's coordinates, but the toolbar is placed in the window.
  auto toWindow = [&](QPointF p) { return mapTo(top, p); };
  std::vector<ContextMenuItem> items = contextMenuItemsOf(_editor);
  for (ContextMenuItem& item : items) {
    auto run = std::move(item.action);
    // The action runs first and the toolbar closes after it. The closure uses the field, which is
    // why the destructor also removes the toolbar.
    item.action = [this, run] {
      run();
      if (_toolbar) _toolbar->deleteLater();
    };
  }
  _toolbar = new BrimselTextSelectionToolbar(top, std::move(items), toWindow(primary),
                                             secondary ? std::optional<QPointF>(toWindow(*secondary)) : std::nullopt);
  // The toolbar's shadow room may reach over the handles: they stay on top,
  // where a finger can still take them.
  for (ShownHandle& h : _handles) {
    if (h.widget) h.widget->raise();
  }
}

void BrimselFieldCore::applyLook() {
  // Forgetting the look makes apply() show the next one without a fade. Going through apply() also
  // recomputes fonts, colours and margins, which a changed layout direction needs.
  _lookSet = false;
  apply();
}

bool BrimselFieldCore::event(QEvent* event) {
  if (event->type() == QEvent::LayoutDirectionChange) applyLook();
  return Styled::event(event);
}

bool BrimselFieldCore::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _editor) {
    switch (event->type()) {
      case QEvent::FocusIn:
      case QEvent::FocusOut: focusChanged(); break;
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseMove:
      case QEvent::MouseButtonRelease: {
        auto* me = static_cast<QMouseEvent*>(event);
        // Touch is answered in full by touchOnEditor(), which returns true, so the line edit does
        // not apply its mouse behaviour as well.
        if (byTouch(me)) return touchOnEditor(me);
        // A mouse press removes the handles and still goes on to the line edit, which places the
        // caret.
        if (event->type() == QEvent::MouseButtonPress) onSelection(SelectionCause::tap, false);
        break;
      }
      default: break;
    }
  } else if (auto* w = qobject_cast<QWidget*>(watched); w && w->objectName().startsWith("selection-handle-")) {
    // refreshHandles() gives each handle this name prefix and installs the filter that leads here.
    return handleEvent(w, event);
  }
  return QWidget::eventFilter(watched, event);
}

bool BrimselFieldCore::touchOnEditor(QMouseEvent* event) {
  // Other buttons are swallowed. Moves are let through because their button() is not the left one
  // even while it is held.
  if (event->button() != Qt::LeftButton && event->type() != QEvent::MouseMove) return true;
  const QPoint at = event->position().toPoint();
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:  // double taps are ours to count
      // A press changes no selection yet: release, movement or the timer decides which gesture it
      // is.
      _touch.down = true;
      _touch.dragged = _touch.longPressed = false;
      _touch.pressAt = at;
      _longPress.start();
      break;
    case QEvent::MouseMove:
      if (!_touch.down) break;
      // Small movement leaves the long-press timer running. Once a drag has begun, each move
      // counts, even back near the start.
      if (!_touch.dragged && QLineF(at, _touch.pressAt).length() <= kTouchSlop) break;
      if (!_touch.dragged) {
        _touch.dragged = true;
        _touch.lastTap = false;
        _longPress.stop();
        if (!_editor->hasFocus()) _editor->setFocus(Qt::MouseFocusReason);
      }
      {
        // From where the finger came down (or the word a long press chose)
        // to where it is now.
        int base = _editor->cursorPositionAt(_touch.pressAt);
        if (_touch.longPressed && _editor->hasSelectedText()) {
          const int s = _editor->selectionStart(), e = _editor->selectionEnd();
          // The far end of the chosen word stays fixed. For a word from 4 to 9, a first move to 12
          // selects 4 to 12, and a first move to 2 selects from 9 back to 2.
          base = _editor->cursorPositionAt(at) < s ? e : s;
        }
        const int extent = _editor->cursorPositionAt(at);
        _editor->setSelection(base, extent - base);
      }
      touchSelected(SelectionCause::drag);
      break;
    case QEvent::MouseButtonRelease: {
      // Read before down is cleared. After a drag or a long press the selection is already made,
      // so the release changes nothing.
      const bool wasTap = _touch.down && !_touch.dragged && !_touch.longPressed;
      _touch.down = false;
      _longPress.stop();
      if (!wasTap) break;
      if (!_editor->hasFocus()) _editor->setFocus(Qt::MouseFocusReason);
      const auto now = motionNow();
      // Both time and distance must fit, so two quick taps far apart stay single taps.
      const bool second = _touch.lastTap && now - _touch.lastTapTime <= kDoubleTapTimeout &&
                          QLineF(at, _touch.lastTapAt).length() <= kDoubleTapSlop;
      if (second) {
        // A third quick tap counts as a first one again, not as another double tap.
        _touch.lastTap = false;
        selectWordAt(_editor->cursorPositionAt(at));
        touchSelected(SelectionCause::doubleTap);
      } else {
        _touch.lastTap = true;
        _touch.lastTapAt = at;
        _touch.lastTapTime = now;
        _editor->setCursorPosition(_editor->cursorPositionAt(at));
        touchSelected(SelectionCause::tap);
      }
      break;
    }
    default: break;
  }
  return true;
}

void BrimselFieldCore::selectWordAt(int pos) {
  const QString text = _editor->text();
  if (text.isEmpty()) return;
  // Words of a hidden text must not show where they break.
  if (_editor->echoMode() != QLineEdit::Normal) {
    _editor->selectAll();
    return;
  }
  pos = std::clamp(pos, 0, int(text.size()));
  QTextBoundaryFinder words(QTextBoundaryFinder::Word, text);
  words.setPosition(pos);
  int start = pos;
  // At the start of a word that position is kept; otherwise the search goes back. In "one two",
  // positions 4 and 5 both select 4 to 7, and position 3, the end of "one", selects 0 to 3.
  if (!(words.isAtBoundary() && (words.boundaryReasons() & QTextBoundaryFinder::StartOfItem))) {
    start = int(words.toPreviousBoundary());
    if (start < 0) start = 0;
  }
  words.setPosition(start);
  int end = int(words.toNextBoundary());
  // The finder answers -1 when there is no further boundary, and the text's end is used then.
  if (end < 0) end = int(text.size());
  _editor->setSelection(start, end - start);
}

void BrimselFieldCore::touchSelected(SelectionCause cause) {
  // onSelection() reads text and selection from the controller, so the editor's state has to be
  // copied there first.
  editorToController();
  onSelection(cause, true);
}

std::vector<QWidget*> BrimselFieldCore::handleWidgets() const {
  std::vector<QWidget*> out;
  for (const ShownHandle& h : _handles) {
    if (h.widget) out.push_back(h.widget);
  }
  return out;
}

// Gives the bottom of the caret line at pos in window coordinates, the space in which the handles
// are placed.
QPointF BrimselFieldCore::endpointOf(int pos) const {
  // The caret's place is known; another position lies as far from it as
  // the shown text between them is wide.
  const QRectF caret = _editor->caretRect();
  // The displayed text is measured, not the real one, so positions in a hidden text match its mask
  // characters.
  const QString shown = _editor->displayText();
  const QFontMetricsF metrics(_editor->font());
  const int at = _editor->cursorPosition();
  auto advance = [&](int n) { return metrics.horizontalAdvance(shown.left(std::clamp(n, 0, int(shown.size())))); };
  double dx = advance(pos) - advance(at);
  // In a right-to-left editor, later text lies further left, so the distance changes sign.
  if (_editor->layoutDirection() == Qt::RightToLeft) dx = -dx;
  return _editor->mapTo(window(), QPointF(caret.center().x() + dx, caret.bottom()));
}

void BrimselFieldCore::refreshHandles() {
  std::vector<std::pair<HandleType, int>> want;
  if (_showHandles && _editor->hasFocus() && isVisible()) {
    if (_editor->hasSelectedText()) {
      want = {{HandleType::left, _editor->selectionStart()}, {HandleType::right, _editor->selectionEnd()}};
    } else {
      want = {{HandleType::collapsed, _editor->cursorPosition()}};
    }
  }
  // Handles of the same kinds are kept and just moved. Rebuilding them on each selection change
  // would delete the handle a finger is dragging.
  bool same = want.size() == _handles.size();
  for (std::size_t i = 0; same && i < want.size(); ++i) same = _handles[i].widget && _handles[i].type == want[i].first;
  if (!same) {
    for (ShownHandle& h : _handles) delete h.widget;
    _handles.clear();
    // The drag refers to a widget that was just deleted, so it is dropped too.
    if (_handleDrag.handle) _handleDrag = {};
    auto t = tokens();
    const BrimselTextSelectionControls controls(t ? toQColor(t->color(token::accentSolid)) : QColor(Qt::blue));
    for (const auto& [type, pos] : want) {
      // Indexed by the value of HandleType, so the order here must follow that enum.
      static const char* names[] = {"selection-handle-left", "selection-handle-right", "selection-handle-collapsed"};
      QWidget* w = nullptr;
      w = controls.makeHandle(type, [this] {
        // Tapping a handle closes an open toolbar, or else opens one for the selection.
        if (_toolbar) {
          _toolbar->deleteLater();
        } else if (!_handles.empty() && _handles.front().widget) {
          const QPointF end = endpointOf(_editor->selectionEnd());
          const QPointF start = endpointOf(_editor->selectionStart());
          const double line = _editor->caretRect().height();
          // endpointOf() answers in window coordinates and openToolbar() expects the field's,
          // hence mapFrom(). The start is raised by one line, from the bottom of the text to its
          // top.
          openToolbar(mapFrom(window(), start - QPointF(0, line)), mapFrom(window(), end));
        }
      }, window());
      w->setObjectName(names[int(type)]);
      w->installEventFilter(this);
      _handles.push_back({w, type});
    }
  }
  const double line = _editor->caretRect().height();
  for (std::size_t i = 0; i < _handles.size(); ++i) {
    QWidget* w = _handles[i].widget;
    const BrimselTextSelectionControls controls(Qt::black);
    // want and _handles have the same length and order here, either because they matched or
    // because the handles were just rebuilt from want.
    const QRectF box = controls.handleBox(_handles[i].type, endpointOf(want[i].second), line);
    const int bleed = BrimselTextSelectionControls::kHandleBleed;
    w->move(box.topLeft().toPoint() - QPoint(bleed, bleed));
    w->show();
    w->raise();
  }
}

bool BrimselFieldCore::handleEvent(QWidget* handle, QEvent* event) {
  // A second press soon after a tap comes as a double click only.
  const auto type = event->type() == QEvent::MouseButtonDblClick ? QEvent::MouseButtonPress : event->type();
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease) return false;
  auto* me = static_cast<QMouseEvent*>(event);
  // Window coordinates are used because the handle itself moves during a drag, which would shift
  // positions measured within it.
  const QPointF finger = window()->mapFromGlobal(me->globalPosition());
  auto it = std::find_if(_handles.begin(), _handles.end(), [&](const ShownHandle& h) { return h.widget == handle; });
  if (it == _handles.end()) return false;
  if (type == QEvent::MouseButtonPress) {
    const int pos = it->type == HandleType::left    ? _editor->selectionStart()
                    : it->type == HandleType::right ? _editor->selectionEnd()
                                                    : _editor->cursorPosition();
    // Remembers where the finger and the text position were, so the drag can keep the gap between
    // them. Returning false lets the handle see the press as well.
    _handleDrag = {handle, finger, endpointOf(pos), false};
    return false;
  }
  if (_handleDrag.handle != handle) return false;
  if (type == QEvent::MouseButtonRelease) {
    const bool moved = _handleDrag.moved;
    _handleDrag = {};
    return moved;  // a drag is not a tap
  }
  // A finger that wanders a little has not begun a drag, so the release can still count as a tap.
  if (!_handleDrag.moved && QLineF(finger, _handleDrag.pressAt).length() <= kTouchSlop) return true;
  _handleDrag.moved = true;
  // The end follows the finger, keeping the distance it had when grabbed.
  const QPointF end = _handleDrag.anchorAt + (finger - _handleDrag.pressAt);
  // Just the horizontal place matters in a single line, so the height is fixed at the editor's
  // middle.
  const QPoint inEditor(int(std::round(_editor->mapFrom(window(), end).x())), _editor->height() / 2);
  const int pos = _editor->cursorPositionAt(inEditor);
  const HandleType kind = it->type;
  if (kind == HandleType::collapsed) {
    _editor->setCursorPosition(pos);
  } else {
    const int start = _editor->selectionStart(), endPos = _editor->selectionEnd();
    // Ends never cross: a selection keeps at least one character.
    if (kind == HandleType::left) {
      // With 3 to 8 selected, dragging the left handle to 10 gives 7, so 7 to 8 stays selected.
      // Selecting from the fixed end keeps the cursor at the moving one.
      const int p = std::min(pos, endPos - 1);
      _editor->setSelection(endPos, p - endPos);
    } else {
      const int p = std::max(pos, start + 1);
      _editor->setSelection(start, p - start);
    }
  }
  touchSelected(SelectionCause::drag);
  return true;
}

void BrimselFieldCore::enterEvent(QEnterEvent* event) {
  _hovered = true;
  // Fades to the look for the new status; while the field is disabled the status ignores hover, so
  // this changes nothing.
  applyLook(true);
  QWidget::enterEvent(event);
}

void BrimselFieldCore::leaveEvent(QEvent* event) {
  _hovered = false;
  applyLook(true);
  QWidget::leaveEvent(event);
}

void BrimselFieldCore::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The handles are the window's children and do not follow the field, so their places are worked
  // out again here and in moveEvent().
  if (!_handles.empty()) refreshHandles();
}

void BrimselFieldCore::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  if (!_handles.empty()) refreshHandles();
}

void BrimselFieldCore::paintEvent(QPaintEvent*) {
  auto t = tokens();
  if (!t) return;
  // Catches the case where apply() ran before a theme was available; the look then appears without
  // a fade.
  if (!_lookSet) applyLook(false);
  const FieldLook look = shownLook();
  const double r = t->radius("lg"), hair = t->len(token::hairline);
  QPainter p(this);
  p.translate(boxRect().topLeft());
  auto shown = [](const QColor& c) { return c.isValid() && c.alpha() > 0; };
  if (look.glass) {
    p.save();
    // The painter's origin is at the box for KitBoxPainter, which takes just a size. The backdrop
    // gets boxRect() in the field's coordinates, so the shift is undone for it.
    p.translate(-boxRect().topLeft());
    BrimselBackdrop::paint(p, this, boxRect(), r, *t);
    p.restore();
  }
  if (look.glass || shown(look.backing) || shown(look.backingTopLine)) {
    KitBoxPainter backing;
    backing.radius = r;
    backing.fill = look.backing;
    backing.topLine = look.backingTopLine;
    backing.topLineWidth = hair;
    // The backing has no border, so its top line runs along the outer edge; the box drawn over it
    // keeps its line inside the border.
    backing.topLineInside = false;
    backing.paint(p, boxRect().size());
  }
  KitBoxPainter box;
  box.radius = r;
  box.fill = look.fill;
  box.border = look.border;
  box.borderWidth = hair;
  box.ring = look.ring;
  box.ringWidth = look.ringWidth;
  box.topLine = look.topLine;
  box.topLineWidth = hair;
  box.paint(p, boxRect().size());
}

// ---- the ready-made input

BrimselFieldConfig inputFieldConfig(const BrimselInputConfig& in) {
  BrimselFieldConfig c;
  const InputSettings s = inputSettingsOf(in.type, in.overrides);
  c.size = in.size;
  c.paddingStep = int(fieldPaddingStep(in.size));
  c.look = inputLookOf;
  c.initialText = in.initialText.value_or(QString());
  c.onChanged = in.onChanged;
  c.controller = in.controller;
  c.placeholder = in.placeholder;
  c.disabled = in.disabled;
  c.readOnly = in.readOnly;
  c.autofocus = in.autofocus;
  // Hiding comes from the input type, so a password field is masked without a setting of its own.
  // value is not set here, which leaves the text free of queueRevert().
  c.obscureText = s.obscure;
  c.input = s;
  c.spellCheck = in.spellCheck;
  c.autofillHints = autofillHintsOf(in.autocomplete);
  c.maxLength = in.maxLength;
  c.inputFilters = in.inputFilters;
  c.onSubmitted = in.onSubmitted;
  if (in.onBlur) {
    // Copied, because the closure outlives the input configuration. It passes on just the loss of
    // focus.
    auto onBlur = in.onBlur;
    c.onFocusChange = [onBlur](bool focused) {
      if (!focused) onBlur();
    };
  }
  c.semanticLabel = in.semanticLabel;
  c.semanticHint = in.semanticHint;
  return c;
}

BrimselFieldCore* brimselInput(const BrimselInputConfig& input, QWidget* parent) {
  // As with other widgets, the parent owns the field; without a parent the caller has to delete
  // it.
  return new BrimselFieldCore(inputFieldConfig(input), parent);
}

}  // namespace brimsel
