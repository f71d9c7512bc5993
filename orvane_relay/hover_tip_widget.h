#pragma once
// A one-line tip over an element after the pointer has rested on it for
// 450 ms. The tip is a child overlay of the element's window (top-level
// translucent windows draw black without a compositor), ignores the mouse
// and is hidden from accessibility; it follows the element and never moves
// to the other side of it.

#include <QPointer>
#include <QWidget>

#include "brimsel/motion/motion_clock.h"
#include "orvane_relay/window_model/hover_tip.h"

namespace orvane_relay {

class HoverTipBubble;

class HoverTip final : public QWidget {
 public:
  // Wraps `child`, which it lays out as its one content.
  HoverTip(QString message, QWidget* child, bool below = false, bool end = false, QWidget* parent = nullptr);
  ~HoverTip() override;

  bool showing() const;
  // A new text; a tip on screen shows it at once and stays open.
  void setMessage(const QString& message);
  const QString& message() const { return _message; }
  // The tip itself while shown (tests), else null.
  QWidget* bubble() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void enter();
  void leave();
  void fire();
  void place();

  QString _message;
  QWidget* _child;
  bool _below;
  bool _end;
  brimsel::MotionTimer _wait;
  QPointer<HoverTipBubble> _bubble;
  QPointer<QWidget> _window;
};

}  // namespace orvane_relay
