#pragma once
// The kit's single-line text field. BrimselFieldCore wraps a frameless
// QLineEdit (the platform's editing, caret, input method and selection) in
// the kit's box, look animation, hover, focus and accessibility; a field
// given a fixed `value` is controlled: an edit is reported and the text
// returns to the value on the next turn unless the owner passed it back.
// brimselInput makes the ready-made input from an input type and a size.

#include <QLineEdit>
#include <QPointer>
#include <QValidator>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "brimsel/field/field_look.h"
#include "brimsel/field/text_selection.h"
#include "brimsel/motion/motion_clock.h"
#include "brimsel/motion/motion_value.h"
#include "brimsel/tokens/brimsel_theme.h"

namespace brimsel {

// Holder of a field's text and selection (base and extent are positions in
// the text; equal for a caret).
class BrimselTextController : public QObject {
  Q_OBJECT
 public:
  explicit BrimselTextController(QString text = {}, QObject* parent = nullptr);
  ~BrimselTextController() override;

  const QString& text() const { return _text; }
  int selectionBase() const { return _base; }
  int selectionExtent() const { return _extent; }
  bool selectionValid() const { return _base >= 0 && _extent >= 0; }
  void setValue(const QString& text, int base, int extent);
  void setText(const QString& text) { setValue(text, int(text.size()), int(text.size())); }
  // Overwrites the text's storage, then empties it (secrets).
  void wipe();

 signals:
  void changed();

 private:
  QString _text;
  int _base = -1, _extent = -1;
};

// An edit filter: given the text before and the proposed text, the text to
// keep. Applied to every edit, in order.
using InputFilter = std::function<QString(const QString& before, const QString& proposed)>;
// Keeps only the characters that match `allowed` (one character each).
InputFilter allowOnly(const QString& allowedPattern);

enum class SelectionCause { tap, doubleTap, longPress, forcePress, drag, toolbar, stylusHandwriting, keyboard, scribble };
// Whether the selection handles show after a selection change.
bool shouldShowHandles(bool builderWantsHandles, bool disabled, bool textEmpty, bool readOnly, bool collapsed,
                       SelectionCause cause);

struct BrimselFieldConfig {
  BrimselFieldSize size = BrimselFieldSize::md;
  double paddingStart = 0, paddingEnd = 0;
  // When set, both paddings are this spacing step of the field's place.
  std::optional<int> paddingStep;
  std::function<FieldLook(const Tokens&, const FieldStatus&)> look;
  std::optional<QString> value;
  QString initialText;
  std::function<void(const QString&)> onChanged;
  BrimselTextController* controller = nullptr;  // stays the giver's
  std::optional<QString> placeholder;
  bool disabled = false, readOnly = false, autofocus = false, obscureText = false;
  InputSettings input;
  std::optional<bool> spellCheck;
  std::optional<std::vector<std::string>> autofillHints = std::vector<std::string>{};
  std::optional<int> maxLength;
  std::vector<InputFilter> inputFilters;
  std::function<void(const QString&)> onSubmitted;
  std::function<void(bool)> onFocusChange;
  std::optional<QString> semanticLabel;
  // What assistive technology reads after the name; the placeholder when
  // absent.
  std::optional<QString> semanticHint;
};

// The editable text inside the field.
class FieldEditor : public QLineEdit {
  Q_OBJECT
 public:
  using QLineEdit::QLineEdit;
  std::function<void(QPoint)> onContextMenu;
  // After a key moved the caret or changed the selection or text.
  std::function<void()> onKeyboardChange;
  QRect caretRect() const { return cursorRect(); }

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
};

class BrimselFieldCore : public Styled<QWidget> {
  Q_OBJECT
 public:
  // Room around the box for the focus ring, which lies outside the box.
  static constexpr int kRingRoom = 3;

  explicit BrimselFieldCore(BrimselFieldConfig config = {}, QWidget* parent = nullptr);
  ~BrimselFieldCore() override;

  // A new configuration: controller re-bound (text and selection carried
  // over into a new own controller), value re-asserted.
  void setConfig(BrimselFieldConfig config);
  const BrimselFieldConfig& config() const { return _config; }

  BrimselTextController& controller() const { return *effectiveController(); }
  FieldEditor* editor() const { return _editor; }
  FieldStatus status() const;
  // The look on screen now (mid-animation included) and the look aimed at.
  FieldLook shownLook() const;
  FieldLook targetLook() const { return _to; }
  MotionValue& lookProgress() { return _t; }
  // None when disabled, else the configured hints.
  std::optional<std::vector<std::string>> autofillHints() const;
  bool showSelectionHandles() const { return _showHandles; }
  // The handles on screen: children of the window, so they may hang past
  // the field's edge.
  std::vector<QWidget*> handleWidgets() const;
  bool revertQueued() const { return _revertQueued; }
  QRectF boxRect() const;
  BrimselTextSelectionToolbar* toolbar() const { return _toolbar; }
  // Opens the context toolbar with the anchors in the field's coordinates.
  void openToolbar(QPointF primary, std::optional<QPointF> secondary = std::nullopt);
  // What the selection changed by (touch builders call it; a mouse never
  // asks for handles).
  void onSelection(SelectionCause cause, bool builderWantsHandles);
  // The accessibility tap: caret at the end when there is no selection,
  // then focus.
  void accessibilityTap();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  void applyLook() override;
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  BrimselTextController* effectiveController() const { return _config.controller ? _config.controller : _own; }
  void bindController();
  void apply();
  void applyLook(bool animate);
  void setText(const QString& text);
  void onText();
  void onUserEdit(const QString& text);
  void queueRevert();
  void editorToController();
  void controllerToEditor();
  void focusChanged();
  std::shared_ptr<const Tokens> tokens() const;
  // Touch and stylus on the editor: tap, double tap, long press, drag.
  bool touchOnEditor(QMouseEvent* event);
  void selectWordAt(int pos);
  void touchSelected(SelectionCause cause);
  // Shows, moves or removes the handles to match the flag and selection.
  void refreshHandles();
  QPointF endpointOf(int pos) const;  // the bottom of the line at `pos`, in the window
  bool handleEvent(QWidget* handle, QEvent* event);

  struct TouchTrack {
    bool down = false, dragged = false, longPressed = false;
    QPoint pressAt;
    bool lastTap = false;  // a tap that a second one may make a double tap
    QPoint lastTapAt;
    std::chrono::nanoseconds lastTapTime{0};
  };
  struct HandleDrag {
    QPointer<QWidget> handle;
    QPointF pressAt;  // the finger, in the window
    QPointF anchorAt; // the selection end it held then
    bool moved = false;
  };
  struct ShownHandle {
    QPointer<QWidget> widget;
    HandleType type = HandleType::collapsed;
  };

  BrimselFieldConfig _config;
  BrimselTextController* _own = nullptr;
  QPointer<BrimselTextController> _bound;
  QMetaObject::Connection _boundConnection;
  FieldEditor* _editor;
  QValidator* _validator;
  QPointer<BrimselTextSelectionToolbar> _toolbar;
  bool _hovered = false, _showHandles = false, _settingText = false, _revertQueued = false;
  bool _lastFocus = false, _syncing = false;
  FieldLook _from, _to;
  bool _lookSet = false;
  MotionValue _t{1};
  TouchTrack _touch;
  MotionTimer _longPress;
  HandleDrag _handleDrag;
  std::vector<ShownHandle> _handles;
};

struct BrimselInputConfig {
  BrimselFieldSize size = BrimselFieldSize::md;
  BrimselInputType type = BrimselInputType::text;
  std::optional<QString> initialText;
  std::function<void(const QString&)> onChanged;
  BrimselTextController* controller = nullptr;
  std::optional<QString> placeholder;
  bool disabled = false, readOnly = false, autofocus = false;
  std::optional<std::string> autocomplete;
  InputOverrides overrides;
  std::optional<bool> spellCheck;
  std::optional<int> maxLength;
  std::vector<InputFilter> inputFilters;
  std::function<void()> onBlur;
  std::function<void(const QString&)> onSubmitted;
  std::optional<QString> semanticLabel;
  std::optional<QString> semanticHint;  // as BrimselFieldConfig's
};

// The core's configuration for a ready-made input.
BrimselFieldConfig inputFieldConfig(const BrimselInputConfig& input);
BrimselFieldCore* brimselInput(const BrimselInputConfig& input, QWidget* parent = nullptr);

}  // namespace brimsel
