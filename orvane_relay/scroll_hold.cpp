#include "orvane_relay/scroll_hold.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLayout>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>

namespace orvane_relay {

void holdScroll(QWidget* inside) {
  QScrollArea* scroll = nullptr;
  for (QWidget* w = inside; w && !scroll; w = w->parentWidget()) scroll = qobject_cast<QScrollArea*>(w);
  if (!scroll || !scroll->widget()) return;
  QScrollBar* bar = scroll->verticalScrollBar();
  const int value = bar->value();
  if (value == 0) return;
  QWidget* page = scroll->widget();
  // One hold at a time: a second within the same turn keeps the first's.
  if (page->property("orvane-held").toBool()) return;
  page->setProperty("orvane-held", true);
  const int minimum = page->minimumHeight();
  page->setMinimumHeight(std::max(minimum, page->height()));
  QTimer::singleShot(0, page, [page, minimum, value, scroll = QPointer<QScrollArea>(scroll)] {
    page->setMinimumHeight(minimum);
    page->setProperty("orvane-held", false);
    if (!scroll || scroll->widget() != page) return;
    if (page->layout()) page->layout()->activate();
    // The area sizes the page and sets its range now, not a turn later.
    QEvent relayout(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(scroll, &relayout);
    scroll->verticalScrollBar()->setValue(value);
  });
}

}  // namespace orvane_relay
