#pragma once
// The structure of a settings page: PaneBody (sections built two per turn),
// PaneSection (a titled card of rows with rules between adjacent rows),
// PaneHero (the page header with a status line and a live dot) and
// SettingsRise (the staggered entrance of a section under a pane scope).

#include <QAccessible>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <optional>
#include <vector>

#include "brimsel/motion/motion_value.h"
#include "brimsel/settings/setting_row.h"
#include "orvane_icons/phosphor_icon.h"

namespace brimsel {

// Gives `w` a role of its own for assistive technology (a heading, a status
// bar); its name is its accessible name, else a label's text. Best given
// before the widget is first shown.
void giveRole(QWidget* w, QAccessible::Role role);

struct PaneSectionConfig {
  std::optional<QString> title;  // word-lookup key
  QWidget* lead = nullptr;
  QWidget* foot = nullptr;
  std::vector<QWidget*> children;
};

class PaneCard;

class PaneSection : public Styled<QWidget> {
  Q_OBJECT
 public:
  explicit PaneSection(PaneSectionConfig config, QWidget* parent = nullptr);
  // Where the rules between adjacent rows lie, in the card's coordinates.
  std::vector<QRectF> rules() const;
  QWidget* header() const { return _header; }
  QWidget* card() const;
  // Replaces the card's rows in place: rows kept in the new list keep their
  // widgets (and focus); the ones left out stay children of the card for
  // the caller to delete.
  void setRows(std::vector<QWidget*> rows);
  std::vector<QWidget*> rows() const;
  SettingsFindableMark* mark() const { return _mark; }
  // The rise index from the enclosing body's position number.
  int riseIndex() const;

 protected:
  // Takes the look from the set around the section, again whenever it changes.
  void applyLook() override;

 private:
  // The section's widgets, made once it first meets a theme.
  void build();
  PaneSectionConfig _config;
  QWidget* _header = nullptr;
  StyledLabel* _title = nullptr;
  PaneCard* _card = nullptr;
  SettingsFindableMark* _mark = nullptr;
  QVBoxLayout* _column = nullptr;
  std::vector<QVBoxLayout*> _sides;
  std::vector<QSpacerItem*> _gaps;
  std::shared_ptr<const Tokens> _looked;
  bool _built = false;
  UnplacedWidgets _unplaced;
};

// n - 1 for position numbers 2 to 6, else 0.
int riseIndexOf(std::optional<int> position);

class SettingsRise : public QWidget {
  Q_OBJECT
 public:
  SettingsRise(int index, QWidget* child, QWidget* parent = nullptr);
  int index() const { return _index; }
  // The drawn opacity and downward offset now.
  double opacity() const;
  double offset() const { return (1 - opacity()) * 8; }
  MotionValue& clock() { return _clock; }  // elapsed ms of the run
  // Progress at `ms` after the start for this index, eased.
  static double progressAt(int index, double ms, const CssCurve& easeOut);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void apply();
  int _index;
  QWidget* _child;
  MotionValue _clock{0};
  CssCurve _curve;
};

struct PaneHeroStatus {
  QString label;
  bool live = false;
};

class LiveDot : public Styled<QWidget> {
  Q_OBJECT
 public:
  explicit LiveDot(bool live, QWidget* parent = nullptr);
  ~LiveDot() override;
  void setLive(bool live);
  // Pulsing asks for frames: only while live, allowed to move and on screen,
  // and for a few breaths after it turned live or came into view; then it
  // rests, solid. Every pulsing dot takes its frames from one shared clock
  // and breathes in step with the others.
  bool pulsing() const { return _pulsing; }
  double opacityNow() const;
  // For the shared frame clock: when the dot has breathed enough, and
  // stopping it there.
  std::chrono::nanoseconds restAt() const { return _restAt; }
  void rest();
  // The dot's opacity at controller value v (0..1).
  static double opacityAt(double v);
  QSize sizeHint() const override;

 protected:
  bool event(QEvent* e) override;
  void applyLook() override;
  void paintEvent(QPaintEvent* e) override;

 private:
  void check();
  struct Look {
    QColor ink;
    double side;
  };
  std::optional<Look> _look;
  bool _live;
  bool _shown = false;  // on screen: shown, and its window neither hidden nor minimised
  bool _pulsing = false;
  bool _rested = false;  // breathed its breaths since it turned live or came into view
  std::chrono::nanoseconds _restAt{0};
};

struct PaneHeroConfig {
  const orvane_icons::PhosphorIcon* icon = nullptr;
  QString title;  // shown as given
  QWidget* subtitle = nullptr;
  std::optional<PaneHeroStatus> status;
  QWidget* action = nullptr;
};

class PaneHero : public Styled<QWidget> {
  Q_OBJECT
 public:
  explicit PaneHero(PaneHeroConfig config, QWidget* parent = nullptr);
  LiveDot* dot() const { return _dot; }

 protected:
  // Takes the look from the set around the hero, again whenever it changes.
  void applyLook() override;

 private:
  // The hero's widgets, made once it first meets a theme.
  void build();
  PaneHeroConfig _config;
  LiveDot* _dot = nullptr;
  QWidget* _content = nullptr;
  QHBoxLayout* _row = nullptr;
  QWidget* _tile = nullptr;
  AppIcon* _icon = nullptr;
  TabularText* _title = nullptr;
  std::vector<QSpacerItem*> _gaps;
  QHBoxLayout* _statusLine = nullptr;
  StyledLabel* _status = nullptr;
  std::shared_ptr<const Tokens> _looked;
  bool _built = false;
  UnplacedWidgets _unplaced;
};

class PaneBody : public QWidget {
  Q_OBJECT
 public:
  explicit PaneBody(std::vector<QWidget*> children, QWidget* parent = nullptr);
  int builtCount() const { return _built; }
  bool stepScheduled() const { return _scheduled; }
  int childCount() const { return int(_children.size()); }
  // The position number of the body child holding `w` (index + 2), if any.
  static std::optional<int> positionOf(const QWidget* w);

 protected:
  bool event(QEvent* e) override;

 private:
  void showUpTo(int count);
  void schedule();
  std::vector<QWidget*> _children;
  int _built = 0;
  UnplacedWidgets _unplaced;
  bool _scheduled = false;
  bool _started = false;
};

}  // namespace brimsel
