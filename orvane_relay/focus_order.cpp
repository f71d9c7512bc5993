#include "orvane_relay/focus_order.h"

#include <QApplication>
#include <QLayout>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <set>
#include <vector>

namespace orvane_relay {

namespace {

void inVisualOrder(QWidget* w, std::vector<QWidget*>& out);

// The widgets a layout holds, in its order (top to bottom, start to end).
void inLayoutOrder(QLayout* layout, std::vector<QWidget*>& out, std::set<QWidget*>& placed) {
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (QWidget* w = item->widget()) {
      placed.insert(w);
      inVisualOrder(w, out);
    } else if (QLayout* inner = item->layout()) {
      inLayoutOrder(inner, out, placed);
    }
  }
}

// What Tab should reach in `w`, in the order it is laid out; children
// placed by hand follow in the order they were made.
void inVisualOrder(QWidget* w, std::vector<QWidget*>& out) {
  if (w->isHidden()) return;
  QWidget* target = w->focusProxy() ? w->focusProxy() : w;
  if ((target->focusPolicy() & Qt::TabFocus) && std::find(out.begin(), out.end(), target) == out.end()) {
    out.push_back(target);
  }
  std::set<QWidget*> placed;
  if (w->layout()) inLayoutOrder(w->layout(), out, placed);
  for (QObject* o : w->children()) {
    auto* child = qobject_cast<QWidget*>(o);
    if (child && !child->isWindow() && !placed.contains(child)) inVisualOrder(child, out);
  }
}

void ensureShown(const QPointer<QWidget>& w) {
  if (!w) return;
  for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
    if (auto* scroll = qobject_cast<QScrollArea*>(p)) {
      scroll->ensureWidgetVisible(w, 8, 24);
      return;
    }
  }
}

}  // namespace

void tabInVisualOrder(QWidget* root) {
  if (!root) return;
  std::vector<QWidget*> tabs;
  inVisualOrder(root, tabs);
  for (std::size_t i = 1; i < tabs.size(); ++i) QWidget::setTabOrder(tabs[i - 1], tabs[i]);
}

bool moveFocusInVisualOrder(QWidget* root, bool next) {
  if (!root) return false;
  std::vector<QWidget*> all;
  inVisualOrder(root, all);
  std::vector<QWidget*> tabs;
  for (QWidget* w : all) {
    if (w->isEnabled() && w->isVisibleTo(root)) tabs.push_back(w);
  }
  if (tabs.empty()) return false;
  // Where focus is: the control itself, or the one it is inside.
  QWidget* focus = root->focusWidget();
  if (!focus) focus = QApplication::focusWidget();
  std::ptrdiff_t at = -1;
  for (QWidget* w = focus; w && at < 0; w = w->parentWidget()) {
    const auto it = std::find(tabs.begin(), tabs.end(), w);
    if (it != tabs.end()) at = it - tabs.begin();
  }
  const auto n = std::ptrdiff_t(tabs.size());
  const std::ptrdiff_t to = at < 0 ? (next ? 0 : n - 1) : ((at + (next ? 1 : -1)) % n + n) % n;
  QWidget* target = tabs[std::size_t(to)];
  target->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  showInView(target);
  return true;
}

void showInView(QWidget* w) {
  if (!w) return;
  QPointer<QWidget> target(w);
  ensureShown(target);
  // Parts made this turn reach their theme and full height on the next
  // one, and a held scroll place is put back then: looked at again after.
  QTimer::singleShot(0, w, [target] {
    ensureShown(target);
    QTimer::singleShot(0, target, [target] { ensureShown(target); });
  });
}

}  // namespace orvane_relay
