#pragma once
// The lines of a settings card: SettingRow (icon, title, detail, value,
// control, chevron, tap and long press), the padded SettingRowBox, the
// radio-like Pick, the looked-up text Tr and the chevron SettingsIcon. Sizes,
// colours and timings come from the token set of the place in the tree.

#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <QTextLayout>
#include <functional>
#include <memory>
#include <initializer_list>
#include <optional>
#include <vector>

#include "brimsel/components/pressable.h"
#include "brimsel/core/settings_styles.h"
#include "brimsel/motion/motion_value.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/text_style.h"
#include "orvane_icons/phosphor_icon.h"

class QHBoxLayout;
class QSpacerItem;
class QVBoxLayout;
namespace brimsel {

class AppIcon;

// A pane scope: the registry of findable marks and the build-everything flag.
// The application places none, so what depends on it stays idle there.
class SettingsPaneScope : public QWidget {
 public:
  explicit SettingsPaneScope(QWidget* parent = nullptr);
  ~SettingsPaneScope() override;
  static SettingsPaneScope* maybeOf(const QWidget* w);
  SettingsFound& found() { return _found; }
  void setChild(QWidget* child);

 private:
  SettingsFound _found;
};

// Wraps a child; under a pane scope with a text it is findable and can be
// lit up.
class SettingsFindableMark : public QWidget {
 public:
  SettingsFindableMark(std::optional<QString> text, QWidget* child, QWidget* parent = nullptr);
  ~SettingsFindableMark() override;
  const std::optional<QString>& text() const { return _text; }
  bool lit() const { return _flash.isAnimating(); }
  SettingsFound* registry() const { return _entry.registry(); }

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  void place();
  void lightUp();
  std::optional<QString> _text;
  FindableMarkEntry _entry;
  MotionValue _flash{1};
};

// Marker of the lines between which a section draws rules.
class PaneRow {
 public:
  virtual ~PaneRow() = default;
};

enum class SettingRowLayout { trailing, stacked };

// Widgets handed over in a config while they had no parent: they stay
// without one until the look is known and they are placed. A piece dropped
// before that (a page made and left while its window is hidden) deletes the
// ones still unplaced; the ones placed go with their new parents.
class UnplacedWidgets {
 public:
  void keep(std::initializer_list<QWidget*> widgets) {
    for (QWidget* w : widgets) {
      if (w && !w->parent()) _widgets.emplace_back(w);
    }
  }
  ~UnplacedWidgets() {
    for (const QPointer<QWidget>& w : _widgets) {
      if (w && !w->parent()) delete w.data();
    }
  }

 private:
  std::vector<QPointer<QWidget>> _widgets;
};

struct SettingRowConfig {
  const orvane_icons::PhosphorIcon* icon = nullptr;
  QString title;  // word-lookup key
  std::optional<QColor> wash, titleColor;
  QWidget* titleTrailing = nullptr;
  QWidget* detail = nullptr;
  QWidget* control = nullptr;
  std::optional<QString> value;
  std::function<void()> onTap, onLongPress;
  bool longPressTaps = false;
  SettingRowLayout layout = SettingRowLayout::trailing;
  bool disabled = false;
  std::optional<QString> note;  // shown as given
};

class SettingRowLine;
class BrimselFocusRing;

class SettingRow : public Styled<QWidget>, public PaneRow {
  Q_OBJECT
 public:
  explicit SettingRow(SettingRowConfig config, QWidget* parent = nullptr);
  ~SettingRow() override;

  // Off: disabled, or a non-empty note.
  bool off() const { return _config.disabled || (_config.note && !_config.note->isEmpty()); }
  const SettingRowConfig& config() const { return _config; }
  BrimselPressable* pressable() const { return _pressable; }
  QWidget* chevron() const { return _chevron; }
  QWidget* valueLabel() const;
  // A new value text in place (a row made with a value).
  void setValue(const QString& value);
  QWidget* textColumn() const;
  QWidget* mainLine() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  // Takes the look from the set around the row, again whenever it changes.
  void applyLook() override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  // The row's widgets, made once the row first meets a theme.
  void build();
  TextStyle titleStyle(const Tokens& t) const;
  static double lineRatio(const Tokens& t);
  SettingRowConfig _config;
  QWidget* _body = nullptr;
  SettingRowLine* _line = nullptr;
  BrimselPressable* _pressable = nullptr;
  QWidget* _chevron = nullptr;
  QWidget* _tile = nullptr;
  AppIcon* _icon = nullptr;
  QWidget* _title = nullptr;
  QHBoxLayout* _titleLine = nullptr;
  QSpacerItem* _detailGap = nullptr;
  StyledLabel* _note = nullptr;
  QSpacerItem* _noteGap = nullptr;
  QVBoxLayout* _bodyLayout = nullptr;
  QSpacerItem* _stackGap = nullptr;
  BrimselFocusRing* _ring = nullptr;
  QColor _pressFill;
  std::shared_ptr<const Tokens> _looked;
  MotionTimer _longPress;
  bool _built = false;
  UnplacedWidgets _unplaced;
};

class SettingRowBox : public Styled<QWidget> {
 public:
  explicit SettingRowBox(QWidget* child, QWidget* parent = nullptr);

 protected:
  // Pads the child by the set around the box.
  void applyLook() override;
};

class Pick : public BrimselPressable {
  Q_OBJECT
 public:
  Pick(bool selected, QString label, std::function<void()> onTap = {}, bool disabled = false, QWidget* parent = nullptr);
  void setSelected(bool selected);
  bool isSelected() const { return _selected; }
  bool isPickDisabled() const { return _disabled; }
  MotionValue& progress() { return _p; }
  // Width of the filled band at progress p (logical pixels, side of the mark).
  static double bandOf(double remUnit, double p) { return 0.3 * remUnit * p + 2; }
  QSize sizeHint() const override;

 protected:
  void applyLook() override;

 private:
  void animate(bool jump);
  void paintPick(QPainter& p, const PressState& s, const QRectF& box);
  bool _selected;
  bool _disabled;
  QString _label;
  MotionValue _p;
};

// Text with tabular figures that wraps at its width, aligned to the end.
class TabularText : public QWidget {
 public:
  TabularText(QString text, TextStyle style, QWidget* parent = nullptr);
  const QString& text() const { return _text; }
  void setText(const QString& text);
  void setStyle(TextStyle style);
  void setAlignEnd(bool end) { _alignEnd = end; update(); }
  double naturalWidth() const;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  std::unique_ptr<QTextLayout> layoutAt(double width, double* height) const;
  QString _text;
  TextStyle _style;
  bool _alignEnd = true;
};

// A looked-up text.
class Tr : public QLabel {
 public:
  explicit Tr(const QString& key, QWidget* parent = nullptr);
};

enum class SettingsGlyph { chevronRight };
// The duotone chevron of tappable rows.
QWidget* settingsIcon(SettingsGlyph glyph, double size, std::optional<QColor> color, QWidget* parent = nullptr);

}  // namespace brimsel
