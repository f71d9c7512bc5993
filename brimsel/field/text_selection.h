#pragma once
// The text field's selection look: the drop-shaped handles at the ends of a
// selection and under the caret (touch only), and the context toolbar (Cut,
// Copy, Paste, Select all) drawn as an overlay inside the window.

#include <QLineEdit>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "brimsel/core/tokens.h"

namespace brimsel {

enum class HandleType { left, right, collapsed };

class BrimselTextSelectionControls {
 public:
  explicit BrimselTextSelectionControls(QColor handleColor) : _color(handleColor) {}
  static constexpr double kHandleSide = 22;
  // Room the handle widget keeps around its box: the caret handle's point
  // reaches past the box's top.
  static constexpr int kHandleBleed = 5;

  QSizeF handleSize(double lineHeight) const;
  // The point of the handle's box that sits on the selection end.
  QPointF handleAnchor(HandleType type, double lineHeight) const;
  // The handle's box for a selection end at `endpoint` (the bottom of the
  // line at that end).
  QRectF handleBox(HandleType type, QPointF endpoint, double lineHeight) const;
  // A handle widget that runs `onTap` when tapped; its box sits
  // kHandleBleed in from its top-left corner.
  QWidget* makeHandle(HandleType type, std::function<void()> onTap, QWidget* parent = nullptr) const;
  const QColor& handleColor() const { return _color; }
  bool operator==(const BrimselTextSelectionControls& o) const { return _color == o._color; }

 private:
  QColor _color;
};

// Fills the drop of a handle box of side `w`, turned for its type.
void paintSelectionHandle(QPainter& p, double w, const QColor& color, HandleType type);

enum class ContextItemKind { cut, copy, paste, selectAll, lookUp, searchWeb, share, custom };
struct ContextMenuItem {
  ContextItemKind kind = ContextItemKind::custom;
  std::optional<QString> label;
  std::function<void()> action;
};
// An item's label: its own, else its kind's; none for an unlabelled custom item.
std::optional<QString> contextItemLabel(const ContextMenuItem& item);
// The items a line edit offers now, in the platform's order.
std::vector<ContextMenuItem> contextMenuItemsOf(QLineEdit* edit);

struct ToolbarPlacement {
  QSizeF view;              // the window
  double topInset = 0;      // safe-area top
  double margin = 0;        // m
  double gap = 0;           // g
  double height = 0;        // h
  double width = 0;         // the toolbar's own width
  QPointF primary;          // anchors in view coordinates
  std::optional<QPointF> secondary;
};
// Where the toolbar goes in the view: above the upper anchor when it fits,
// else below the lower one; centred on the anchor, kept inside the margins.
QRectF placeToolbar(const ToolbarPlacement& in);
bool toolbarGoesAbove(const ToolbarPlacement& in);

// The toolbar overlay: a child of the window above everything, closed by a
// press outside it, Escape, or running one of its items.
class BrimselTextSelectionToolbar : public QWidget {
  Q_OBJECT
 public:
  // Opens over `window` for the items, anchors in window coordinates.
  BrimselTextSelectionToolbar(QWidget* window, std::vector<ContextMenuItem> items, QPointF primary,
                              std::optional<QPointF> secondary);
  ~BrimselTextSelectionToolbar() override;

  QRectF boxRect() const { return _box; }  // in this widget
  QRectF placedIn() const;                 // the box in window coordinates
  const std::vector<QWidget*>& itemWidgets() const { return _itemWidgets; }
  QStringList labels() const;
  bool above() const { return _above; }
  double shadowRoom() const { return _room; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QRectF _box;
  double _room = 0;
  bool _above = true;
  std::vector<QWidget*> _itemWidgets;
  QStringList _labels;
};

}  // namespace brimsel
