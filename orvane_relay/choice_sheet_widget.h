#pragma once
// A sheet of choices that slides up from the bottom of the window over a
// dimmed backdrop: a child overlay of the window (see hover_tip_widget.h).
// An entry's tap closes the sheet, then runs the choice's action; a tap on
// the backdrop closes it and runs nothing.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "brimsel/motion/motion_value.h"
#include "orvane_relay/window_model/choice_sheet.h"

namespace orvane_relay {

struct Choice {
  std::string label;  // word-lookup key
  std::string icon;   // icon name
  std::function<void()> onTap;
  bool danger = false;
  QWidget* leading = nullptr;         // drawn instead of the icon
  std::optional<std::string> detail;  // word-lookup key of a second line
};

struct ChoiceSheetOptions {
  std::optional<std::string> title;  // word-lookup key
  QWidget* header = nullptr;
  // Wraps the sheet's body; the body is shown as it is without one.
  std::function<QWidget*(QWidget* body)> frame;
};

class ChoiceSheet final : public QWidget {
 public:
  ChoiceSheet(QWidget* window, std::vector<Choice> choices, ChoiceSheetOptions options, std::function<void()> closed);

  bool open() const { return _flow.open(); }
  QWidget* panel() const { return _panel; }
  // The entries' pressables, in order (tests).
  std::vector<QWidget*> entries() const { return _entries; }
  double progress() const { return _progress; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  bool focusNextPrevChild(bool next) override;

 private:
  void close();
  void place();
  QWidget* entry(const Choice& choice, bool bevel);

  std::vector<Choice> _choices;
  ChoiceSheetOptions _options;
  std::function<void()> _closed;
  ChoiceSheetFlow _flow;
  SheetTimes _times;
  QColor _scrim;
  QWidget* _panel = nullptr;
  std::vector<QWidget*> _entries;
  brimsel::MotionValue _slide{0};
  double _progress = 0;
  bool _backdropPress = false;
  QPointer<QWidget> _opener;
};

// Where the window's overlays go: the outermost theme above `w` (so they
// read its tokens), else `w`'s window.
QWidget* overlayHost(QWidget* w);

// Shows the sheet over the window of `place`; `closed` runs once, as the
// sheet closes and before any entry's action. Answers the sheet (it deletes
// itself once it has slid out).
ChoiceSheet* showChoices(QWidget* place, std::vector<Choice> choices, ChoiceSheetOptions options = {},
                         std::function<void()> closed = {});

}  // namespace orvane_relay
