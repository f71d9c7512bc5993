#pragma once
// Shared by the host-relay pane's widget tests.

#include <QApplication>
#include <QWidget>

#include "brimsel/motion/motion_value.h"

namespace orvane_relay::pane_test {

// Lets queued builds, layouts and animations finish, and deletes drawings
// that went, as the running loop would.
inline void settle(QWidget* root) {
  for (int i = 0; i < 8; ++i) {
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (!root) continue;
    for (auto* m : root->findChildren<brimsel::MotionValue*>()) {
      if (m->isAnimating()) m->tick(10);
    }
  }
  QApplication::processEvents();
}

}  // namespace orvane_relay::pane_test
