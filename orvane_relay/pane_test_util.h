#pragma once
// Shared by the host-relay pane's widget tests.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QTest>
#include <QPalette>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

#include "brimsel/components/pressable.h"
#include "brimsel/components/switch.h"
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

// Where a control shows in its window, and how far its page is scrolled.
struct Spot {
  QPoint at;
  int scrolled = 0;
};
inline Spot spotOf(QWidget* control, QScrollArea* scroll) {
  return {control->mapTo(control->window(), QPoint(0, 0)), scroll->verticalScrollBar()->value()};
}

// The child of `root` named `key`.
inline QWidget* find(QWidget* root, const char* key) { return root->findChild<QWidget*>(QString::fromLatin1(key)); }

// Scrolls the control into view at the foot of the page, presses it at `x`
// (a fraction of its width) and answers whether it stayed the same control at
// the same place, the page scrolled as far. `key` names it, or the row
// holding it (`inRow`: the row's switch).
inline testing::AssertionResult pressInPlace(QWidget* root, QScrollArea* scroll, const char* key, double x,
                                             bool inRow = false) {
  auto control = [&]() -> QWidget* {
    QWidget* w = find(root, key);
    return w && inRow ? w->findChild<brimsel::BrimselSwitch*>() : w;
  };
  QPointer<QWidget> w = control();
  if (!w) return testing::AssertionFailure() << key << " is not shown";
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  scroll->ensureWidgetVisible(w, 0, 60);
  settle(root->window());
  const Spot before = spotOf(w, scroll);
  if (before.scrolled == 0) return testing::AssertionFailure() << key << ": the page is not scrolled";
  QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(int(w->width() * x), w->height() / 2));
  settle(root->window());
  if (!w || control() != w) return testing::AssertionFailure() << key << " was made anew";
  const Spot after = spotOf(w, scroll);
  if (after.at != before.at || after.scrolled != before.scrolled) {
    return testing::AssertionFailure() << key << " moved from y=" << before.at.y() << " (scrolled " << before.scrolled
                                       << ") to y=" << after.at.y() << " (scrolled " << after.scrolled << ")";
  }
  return testing::AssertionSuccess();
}

// What a press on `key` goes to: a kit row's pressable, or the pressable
// itself.
inline brimsel::BrimselPressable* button(QWidget* root, const char* key) {
  QWidget* w = find(root, key);
  if (auto* row = dynamic_cast<brimsel::SettingRow*>(w)) return row->pressable();
  return dynamic_cast<brimsel::BrimselPressable*>(w);
}

}  // namespace orvane_relay::pane_test
