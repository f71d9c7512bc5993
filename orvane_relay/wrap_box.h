#pragma once
// Children left to right in runs that wrap at the box's width; the box is as
// tall as its runs. Each child takes its size hint, or, with columns set, the
// width decides how many children a run takes and they share it evenly. The
// gaps are the kit's spacing steps.

#include <QWidget>
#include <cstddef>
#include <functional>
#include <vector>

namespace orvane_relay {

class WrapBox final : public QWidget {
 public:
  WrapBox(int acrossStep, int betweenStep, QWidget* parent = nullptr);
  // How many children a run takes at a width.
  void setColumns(std::function<int(int width)> columnsAt);
  void add(QWidget* child);
  // Keeps the first `count` children and lets the rest go.
  void keep(std::size_t count);
  const std::vector<QWidget*>& items() const { return _items; }
  // Children to a run at the present width; 0 without columns.
  int columns() const { return _columnsAt ? _columnsAt(width()) : 0; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  bool event(QEvent* e) override;

 private:
  int gap(int step) const;
  // Lays the children out at `width` (moving them when asked); the height.
  int place(int width, bool move) const;
  void placeNow();
  int _acrossStep, _betweenStep;
  std::function<int(int)> _columnsAt;
  std::vector<QWidget*> _items;
};

}  // namespace orvane_relay
