#pragma once
// Shared by the host-relay pane's widget tests.

#include <QApplication>
#include <QPalette>
#include <QScrollArea>
#include <QWidget>

#include "brimsel/components/pressable.h"
#include "brimsel/motion/motion_value.h"
#include "brimsel/settings/setting_row.h"
#include "brimsel/tokens/text_style.h"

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

// Paints the scroll area's viewport in the page's ground, as the window does.
inline void paintGround(QScrollArea* scroll) {
  auto t = brimsel::tokensAt(scroll);
  if (!t) return;
  QPalette pal = scroll->viewport()->palette();
  pal.setColor(QPalette::Window, brimsel::toQColor(t->color("brimsel-bg")));
  scroll->viewport()->setPalette(pal);
  scroll->viewport()->setAutoFillBackground(true);
}

// The child of `root` named `key`.
inline QWidget* find(QWidget* root, const char* key) { return root->findChild<QWidget*>(QString::fromLatin1(key)); }

// What a press on `key` goes to: a kit row's pressable, or the pressable
// itself.
inline brimsel::BrimselPressable* button(QWidget* root, const char* key) {
  QWidget* w = find(root, key);
  if (auto* row = dynamic_cast<brimsel::SettingRow*>(w)) return row->pressable();
  return dynamic_cast<brimsel::BrimselPressable*>(w);
}

}  // namespace orvane_relay::pane_test
