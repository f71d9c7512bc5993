/*
 * Lays children out in wrapping runs with one routine, place(), that both measures and moves. The
 * size queries call it without moving, while resizes, column changes, trimming and layout events
 * let it move the children, so measured and real heights come from the same arithmetic. add() only
 * stores and shows a child and leaves its position to a later event or resize.
 */
#include "orvane_relay/wrap_box.h"

#include <QEvent>
#include <algorithm>
#include <cmath>
#include <utility>

#include "brimsel/settings/setting_row.h"
#include "brimsel/tokens/brimsel_theme.h"

namespace orvane_relay {
namespace {

// A child's minimum size wins over its hint, as in Qt's own layouts
// (buttons keep a minimum height taller than their label).
QSize wanted(const QWidget* c) { return c->sizeHint().expandedTo(c->minimumSize()).boundedTo(c->maximumSize()); }

}  // namespace

WrapBox::WrapBox(int acrossStep, int betweenStep, QWidget* parent)
    : QWidget(parent), _acrossStep(acrossStep), _betweenStep(betweenStep) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void WrapBox::setColumns(std::function<int(int)> columnsAt) {
  _columnsAt = std::move(columnsAt);
  placeNow();
}

void WrapBox::add(QWidget* child) {
  child->setParent(this);
  _items.push_back(child);
  child->show();
  updateGeometry();
}

void WrapBox::keep(std::size_t count) {
  while (_items.size() > count) {
    // Hidden at once, because deleteLater() leaves the widget alive until the event loop gets to
    // it.
    _items.back()->hide();
    _items.back()->deleteLater();
    _items.pop_back();
  }
  placeNow();
}

int WrapBox::gap(int step) const {
  auto t = brimsel::tokensAt(this);
  return int(std::round(t ? t->space(step) : 4.0 * step));
}

int WrapBox::place(int width, bool move) const {
  const int across = gap(_acrossStep), between = gap(_betweenStep);
  const int columns = _columnsAt ? std::max(1, _columnsAt(width)) : 0;
  // Never below 0, however narrow the box.
  const double share = columns ? std::max(0.0, double(width - (columns - 1) * across) / columns) : 0;
  double x = 0;
  int y = 0, run = 0, inRun = 0;
  for (QWidget* c : _items) {
    const QSize s = wanted(c);
    const double w = columns ? share : std::min(s.width(), std::max(0, width));
    // Columns wrap by count, hints by width: after a 50 px child and a 16 px gap x is 66, and 66 +
    // 50 fits in 120, but the next child would end at 182 and starts a run.
    if (columns ? inRun == columns : x > 0 && x + w > width) {
      x = 0;
      y += run + between;
      run = 0;
      inRun = 0;
    }
    if (move) {
      // Both edges are rounded, not the width, so errors do not add up: 3 columns in 300 with gaps
      // of 8 put the last child from 205 to exactly 300.
      const int left = int(std::round(x));
      c->setGeometry(left, y, int(std::round(x + w)) - left, s.height());
    }
    x += w + across;
    run = std::max(run, s.height());
    ++inRun;
  }
  return _items.empty() ? 0 : y + run;
}

void WrapBox::placeNow() {
  place(width(), true);
  updateGeometry();
}

int WrapBox::heightForWidth(int w) const { return place(w, false); }

QSize WrapBox::sizeHint() const {
  const int across = gap(_acrossStep);
  int w = 0;
  for (QWidget* c : _items) w += wanted(c).width() + across;
  // Each child added a gap, so the last one comes off; an empty box would otherwise end below 0.
  w = std::max(0, w - across);
  return {w, place(w, false)};
}

QSize WrapBox::minimumSizeHint() const {
  int w = 0;
  for (QWidget* c : _items) w = std::max(w, c->minimumSizeHint().width());
  w = std::min(w, 120);
  return {w, place(w, false)};
}

void WrapBox::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  place(width(), true);
}

bool WrapBox::event(QEvent* e) {
  // Shown, its items have taken the look of the place they were put in.
  if (e->type() == QEvent::LayoutRequest || e->type() == QEvent::ParentChange || e->type() == QEvent::Show ||
      e->type() == brimsel::TokensChangedEvent::type()) {
    placeNow();
  }
  return QWidget::event(e);
}

}  // namespace orvane_relay
