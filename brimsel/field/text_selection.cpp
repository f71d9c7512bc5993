/*
 * Supplies the touch parts of text selection: the drop-shaped handles at the selection's ends and
 * the floating toolbar with cut, copy and similar actions. contextMenuItemsOf reads an edit's
 * state into a list of items, the toolbar's constructor drops those without a label and builds a
 * button for each of the rest, and the placement functions decide whether the box sits above or
 * below the selection. Once shown, the toolbar watches application events and deletes itself on an
 * outside press, on Escape or when its window is resized.
 */
#include "brimsel/field/text_selection.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

#include "brimsel/components/pressable.h"
#include "brimsel/core/token_names.h"
#include "brimsel/field/field_look.h"
#include "brimsel/tokens/brimsel_theme.h"

namespace brimsel {

// ---- handles

QSizeF BrimselTextSelectionControls::handleSize(double) const { return {kHandleSide, kHandleSide}; }

// The point of the handle's box that lies on the selection end: the top right corner for a left
// handle, the top left for a right one. A collapsed handle is centred, and its -4 puts the box 4
// below the caret's end.
QPointF BrimselTextSelectionControls::handleAnchor(HandleType type, double) const {
  switch (type) {
    case HandleType::left: return {kHandleSide, 0};
    case HandleType::right: return {0, 0};
    case HandleType::collapsed: return {kHandleSide / 2, -4};
  }
  return {};
}

// Subtracting the anchor turns an endpoint into a top left corner: a collapsed handle for (100,
// 50) gets a box whose top is at 54.
QRectF BrimselTextSelectionControls::handleBox(HandleType type, QPointF endpoint, double lineHeight) const {
  return QRectF(endpoint - handleAnchor(type, lineHeight), handleSize(lineHeight));
}

void paintSelectionHandle(QPainter& p, double w, const QColor& color, HandleType type) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(w / 2, w / 2);
  // Unrotated, the square corner points to the top left, as a right handle needs. A quarter turn
  // clockwise moves it to the top right, and 45 degrees points it straight up at the caret.
  p.rotate(type == HandleType::left ? 90 : type == HandleType::collapsed ? 45 : 0);
  p.translate(-w / 2, -w / 2);
  QPainterPath drop;
  drop.addEllipse(QRectF(0, 0, w, w));
  drop.addRect(QRectF(0, 0, w / 2, w / 2));
  // The square overlaps a quarter of the circle. The default odd-even rule would leave that
  // overlap unpainted.
  drop.setFillRule(Qt::WindingFill);
  p.fillPath(drop, color);
  p.restore();
}

namespace {

class SelectionHandle : public QWidget {
 public:
  SelectionHandle(HandleType type, QColor color, std::function<void()> onTap, QWidget* parent)
      : QWidget(parent), _type(type), _color(color), _onTap(std::move(onTap)) {
    // The bleed widens the widget on each side. A corner turned by 45 degrees reaches about 0.71 w
    // from the centre, past the box's 0.5 w, and would otherwise be cut off.
    constexpr int side = int(BrimselTextSelectionControls::kHandleSide) + 2 * BrimselTextSelectionControls::kHandleBleed;
    setFixedSize(side, side);
    setAttribute(Qt::WA_TranslucentBackground);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.translate(BrimselTextSelectionControls::kHandleBleed, BrimselTextSelectionControls::kHandleBleed);
    paintSelectionHandle(p, BrimselTextSelectionControls::kHandleSide, _color, _type);
  }
  void mouseReleaseEvent(QMouseEvent*) override {
    // Calling an empty std::function throws, so a handle made without a callback ignores the tap.
    if (_onTap) _onTap();
  }

 private:
  HandleType _type;
  QColor _color;
  std::function<void()> _onTap;
};

}  // namespace

// The parent owns the handle; with a null parent the caller has to delete it. The handle is not
// shown here.
QWidget* BrimselTextSelectionControls::makeHandle(HandleType type, std::function<void()> onTap, QWidget* parent) const {
  return new SelectionHandle(type, _color, std::move(onTap), parent);
}

// ---- items

std::optional<QString> contextItemLabel(const ContextMenuItem& item) {
  // A label set on the item wins for any kind. A custom item without one yields nothing, and the
  // toolbar then leaves it out.
  if (item.label) return item.label;
  switch (item.kind) {
    case ContextItemKind::cut: return QString("Cut");
    case ContextItemKind::copy: return QString("Copy");
    case ContextItemKind::paste: return QString("Paste");
    case ContextItemKind::selectAll: return QString("Select all");
    case ContextItemKind::lookUp: return QString("Look Up");
    case ContextItemKind::searchWeb: return QString("Search Web");
    case ContextItemKind::share: return QString("Share");
    case ContextItemKind::custom: return std::nullopt;
  }
  return std::nullopt;
}

// The edit must not be null. The list is a snapshot: later changes to the selection or the
// clipboard do not alter it.
std::vector<ContextMenuItem> contextMenuItemsOf(QLineEdit* edit) {
  std::vector<ContextMenuItem> items;
  // The actions may run after the edit is gone, so they hold a guarded pointer that turns null
  // instead of dangling.
  QPointer<QLineEdit> e = edit;
  // Any echo mode but the normal one, such as a password's, rules out cut and copy. Paste and
  // select all stay available.
  const bool shown = edit->echoMode() == QLineEdit::Normal;
  const bool selected = edit->hasSelectedText();
  if (selected && shown && !edit->isReadOnly()) items.push_back({ContextItemKind::cut, {}, [e] { if (e) e->cut(); }});
  if (selected && shown) items.push_back({ContextItemKind::copy, {}, [e] { if (e) e->copy(); }});
  const QMimeData* clip = QApplication::clipboard()->mimeData();
  if (!edit->isReadOnly() && clip && clip->hasText() && !clip->text().isEmpty()) {
    items.push_back({ContextItemKind::paste, {}, [e] { if (e) e->paste(); }});
  }
  if (!edit->text().isEmpty() && edit->selectedText() != edit->text()) {
    items.push_back({ContextItemKind::selectAll, {}, [e] { if (e) e->selectAll(); }});
  }
  return items;
}

// ---- placement

bool toolbarGoesAbove(const ToolbarPlacement& in) {
  // The margin counts twice, once towards the selection and once at the top. With gap and margin
  // 8, no inset and height 32, a primary y of 100 leaves 92 - 8 - 8 = 76 and fits; a y of 50
  // leaves 26 and does not.
  const QPointF upper = in.primary - QPointF(0, in.gap);
  return in.height <= upper.y() - in.margin - (in.topInset + in.margin);
}

QRectF placeToolbar(const ToolbarPlacement& in) {
  const QPointF upper = in.primary - QPointF(0, in.gap);
  // Without a secondary point the box goes below the primary one: at y 50 its top is at 70.
  const QPointF lower = in.secondary.value_or(in.primary) + QPointF(0, 20);
  const bool above = toolbarGoesAbove(in);
  const QPointF anchor = above ? upper : lower;
  const double left = in.margin, right = in.view.width() - in.margin;
  double x = anchor.x() - in.width / 2;
  // The left limit is applied last, so a box wider than the space starts at the left margin and
  // runs over on the right.
  x = std::max(left, std::min(x, right - in.width));
  const double y = above ? upper.y() - in.height : lower.y();
  return QRectF(x, y, in.width, in.height);
}

// ---- toolbar

namespace {

// A row that scrolls sideways when its items are wider than the box.
class ToolbarRow : public QScrollArea {
 public:
  explicit ToolbarRow(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The strip keeps its own width instead of being squeezed into the view, which is what leaves
    // something to scroll.
    setWidgetResizable(false);
    setAttribute(Qt::WA_TranslucentBackground);
    // The box behind shows through.
    QPalette clear = palette();
    clear.setColor(QPalette::Window, Qt::transparent);
    clear.setColor(QPalette::Base, Qt::transparent);
    setPalette(clear);
    viewport()->setPalette(clear);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setFocusPolicy(Qt::NoFocus);
  }
};

}  // namespace

BrimselTextSelectionToolbar::BrimselTextSelectionToolbar(QWidget* window, std::vector<ContextMenuItem> items,
                                                         QPointF primary, std::optional<QPointF> secondary)
    : QWidget(window) {
  setObjectName("BrimselTextSelectionToolbar");
  setAttribute(Qt::WA_TranslucentBackground);
  setFocusPolicy(Qt::NoFocus);
  std::vector<std::pair<QString, std::function<void()>>> kept;
  for (ContextMenuItem& item : items) {
    if (auto label = contextItemLabel(item)) kept.emplace_back(*label, std::move(item.action));
  }
  auto t = BrimselTheme::maybeOf(window);
  // With nothing to show or no theme, the toolbar stays hidden and installs no event filters, so
  // it never closes itself; the window still deletes it as its child.
  if (kept.empty() || !t) {
    resize(0, 0);
    hide();
    return;
  }
  const double g = t->space(2), m = t->space(2), h = t->len(token::controlHeightSm);
  const double top = t->lenOf("env(safe-area-inset-top, 0px)");
  const double hair = t->len(token::hairline);
  const TextStyle label = kitFont(*t, toQColor(t->color(token::text)), t->fontSize("sm"), "medium");
  const QFont font = label.font();
  const double pad = t->space(3);

  auto* row = new ToolbarRow(this);
  auto* strip = new QWidget;
  strip->setAttribute(Qt::WA_TranslucentBackground);
  strip->setAutoFillBackground(false);
  auto* layout = new QHBoxLayout(strip);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  double stripWidth = 0;
  for (auto& [text, action] : kept) {
    auto* item = new BrimselPressable;
    item->setObjectName("toolbar-item");
    item->setOnTap(action);
    item->setHaptic(HapticKind::light);
    item->setButton(true);
    // Neither the buttons nor the toolbar take focus, so the edit keeps it while an item is
    // tapped.
    item->setFocusable(false);
    item->setSemanticLabel(text);
    // Rounded up so that the label is not clipped and the later conversion to int loses nothing.
    const double w = std::ceil(QFontMetricsF(font).horizontalAdvance(text) + 2 * pad);
    item->setFixedSize(int(w), int(std::round(h - 2 * hair)));
    stripWidth += w;
    const QColor active = toQColor(t->color(token::active)), ink = label.color;
    // A plain copy, because lambdas could not capture structured bindings before C++20. The
    // painter runs long after this loop, so it holds everything by value.
    const QString shown = text;
    item->setPainter([=](QPainter& p, const PressState& s, const QRectF& box) {
      if (s.pressed) p.fillRect(box, active);
      p.setFont(font);
      p.setPen(ink);
      p.drawText(box, Qt::AlignCenter, shown);
    });
    layout->addWidget(item);
    _itemWidgets.push_back(item);
    _labels << text;
  }
  // The scroll area does not size the strip, so it is done here. setWidget then takes ownership.
  strip->resize(int(stripWidth), int(std::round(h - 2 * hair)));
  row->setWidget(strip);

  const QSizeF view = window->size();
  // A strip of 400 with a hairline of 1 in a view of 320 with margins of 8 gives min(402, 304) =
  // 304, and the rest scrolls.
  const double width = std::min(stripWidth + 2 * hair, view.width() - 2 * m);
  ToolbarPlacement place{view, top, m, g, h, width, primary, secondary};
  _above = toolbarGoesAbove(place);
  const QRectF placed = placeToolbar(place);

  double room = 0;
  for (const BoxShadow& s : t->shadow(token::shadow3)) {
    // An upper bound on a shadow's reach: blur 12, spread -2 and offset (0, 8) give 24 + 2 + 8 =
    // 34. The largest one sets the room on all sides.
    room = std::max(room, s.blurRadius * 2 + std::abs(s.spread) + std::hypot(s.dx, s.dy));
  }
  _room = std::ceil(room);
  setGeometry(placed.adjusted(-_room, -_room, _room, _room).toAlignedRect());
  // The widget's geometry is rounded outwards to whole pixels, so the box is measured from that
  // corner and keeps its exact fractional place in the window.
  _box = QRectF(placed.topLeft() - QPointF(geometry().topLeft()), placed.size());
  row->setGeometry(_box.adjusted(hair, hair, -hair, -hair).toRect());
  window->installEventFilter(this);
  // The toolbar has no focus of its own, so it would not otherwise see Escape or presses on other
  // widgets.
  qApp->installEventFilter(this);
  show();
  raise();
}

BrimselTextSelectionToolbar::~BrimselTextSelectionToolbar() = default;

// Converts the box from the toolbar's coordinates to the window's, which the outside-press test
// needs.
QRectF BrimselTextSelectionToolbar::placedIn() const { return _box.translated(geometry().topLeft()); }

QStringList BrimselTextSelectionToolbar::labels() const { return _labels; }

void BrimselTextSelectionToolbar::paintEvent(QPaintEvent*) {
  auto t = BrimselTheme::maybeOf(this);
  if (!t || _box.isEmpty()) return;
  QPainter p(this);
  p.translate(_box.topLeft());
  KitBoxPainter box;
  box.radius = t->radius("md");
  box.fill = toQColor(t->color(token::surfaceRaised));
  box.border = toQColor(t->color(token::border));
  box.borderWidth = t->len(token::hairline);
  box.shadows = t->shadow(token::shadow3);
  box.paint(p, _box.size());
}

bool BrimselTextSelectionToolbar::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress) {
    auto* w = qobject_cast<QWidget*>(watched);
    // Presses on the toolbar's own children are left to them, and those in other top-level windows
    // are ignored. An outside press is not swallowed, so it still reaches its widget.
    if (w && w != this && !isAncestorOf(w) && w->window() == window()) {
      auto* me = static_cast<QMouseEvent*>(event);
      // A press inside the box's shadow margin still closes it.
      if (!placedIn().contains(window()->mapFromGlobal(me->globalPosition()))) deleteLater();
    }
  } else if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    // Deletion is deferred because the toolbar is still inside its own event handler. Returning
    // true keeps this Escape from also reaching the focused widget.
    deleteLater();
    return true;
  } else if (watched == parent() && event->type() == QEvent::Resize) {
    // The position was worked out once for the old window size, so the toolbar closes rather than
    // moving.
    deleteLater();
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace brimsel
