/*
 * Draws focus rings from one overlay per window instead of from the focused widgets. Showing a
 * ring puts event filters on its child and the ancestors below the window and adds the ring to the
 * window's layer; hiding it undoes both. The layer asks each ring for geometry and colour while
 * painting, so the setters only store a value and request a repaint.
 */
#include "brimsel/components/focus_ring.h"

#include <QAbstractScrollArea>
#include <QAccessibleWidget>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include "brimsel/core/token_names.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/text_style.h"

namespace brimsel {

RingGeometry ringGeometry(const QRectF& box, std::optional<double> radius, double offset, double width) {
  // The pen is centred on the path, so half the width is added to keep the inner edge exactly
  // `offset` away from the box. With offset 2 and width 2, grow is 3: a 100 by 30 box becomes 106
  // by 36, a radius of 6 becomes 9, and an absent radius becomes 18.
  const double grow = offset + width / 2;
  RingGeometry g;
  g.rect = box.adjusted(-grow, -grow, grow, grow);
  g.radius = radius ? *radius + grow : std::min(g.rect.width(), g.rect.height()) / 2;
  g.radius = std::clamp(g.radius, 0.0, std::min(g.rect.width(), g.rect.height()) / 2);
  return g;
}

void paintRing(QPainter& p, const RingGeometry& g, double width, const QColor& color) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(color, width));
  p.drawRoundedRect(g.rect, g.radius, g.radius);
  p.restore();
}

BrimselFocusRing::BrimselFocusRing(QWidget* child) : QObject(child), _child(child) {}

BrimselFocusRing::~BrimselFocusRing() { detach(); }

void BrimselFocusRing::setVisible(bool visible) {
  if (visible == _visible) return;
  _visible = visible;
  if (_visible) {
    attach();
  } else {
    detach();
  }
}

void BrimselFocusRing::setRadius(std::optional<double> radius) {
  if (radius == _radius) return;
  _radius = radius;
  repaint();
}

void BrimselFocusRing::setOffset(double offset) {
  if (offset == _offset) return;
  _offset = offset;
  repaint();
}

void BrimselFocusRing::setWidth(double width) {
  if (width == _width) return;
  _width = width;
  repaint();
}

void BrimselFocusRing::setColor(std::optional<QColor> color) {
  if (color == _color) return;
  _color = color;
  repaint();
}

void BrimselFocusRing::setBox(std::optional<QRectF> box) {
  if (box == _box) return;
  _box = box;
  repaint();
}

RingGeometry BrimselFocusRing::geometry() const {
  return ringGeometry(_box.value_or(QRectF(_child->rect())), _radius, _offset, _width);
}

QColor BrimselFocusRing::resolvedColor() const {
  if (_color) return *_color;
  // Looked up at each call, so a repaint is enough to pick up another theme. The fixed blue serves
  // children outside a theme.
  if (auto tokens = BrimselTheme::maybeOf(_child)) return toQColor(tokens->color(token::focusRing));
  return QColor(70, 130, 230);
}

void BrimselFocusRing::attach() {
  // Makes attach() repeatable: after a parent change the old ancestors lose their filters and the
  // old layer drops the ring before new ones are taken.
  detach();
  QWidget* window = _child->window();
  if (window == _child) return;  // a ring needs a window around its widget
  // Moves and resizes of the child or any ancestor move the ring.
  for (QWidget* w = _child; w && w != window; w = w->parentWidget()) {
    w->installEventFilter(this);
    _watched.push_back(w);
  }
  _layer = FocusRingLayer::of(window);
  _layer->add(this);
}

void BrimselFocusRing::detach() {
  for (const QPointer<QWidget>& w : _watched) {
    // An ancestor may have been destroyed since attach(); its QPointer is then null and there is
    // no filter left to remove.
    if (w) w->removeEventFilter(this);
  }
  _watched.clear();
  if (_layer) _layer->remove(this);
  _layer = nullptr;
}

void BrimselFocusRing::repaint() {
  if (_visible && _layer) _layer->update();
}

bool BrimselFocusRing::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    // The layer leaves out rings whose child is not visible, so showing or hiding the child or an
    // ancestor has to trigger a new paint.
    case QEvent::Hide:
      repaint();
      break;
    case QEvent::ParentChange:
      if (_visible) attach();  // another window, another layer
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

namespace {

// The layer only paints; assistive technology does not see it.
class LayerAccessible : public QAccessibleWidget {
 public:
  explicit LayerAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Client) {}
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.invisible = true;
    return s;
  }
};

QAccessibleInterface* layerFactory(const QString&, QObject* object) {
  if (auto* layer = qobject_cast<FocusRingLayer*>(object)) return new LayerAccessible(layer);
  return nullptr;
}

}  // namespace

FocusRingLayer::FocusRingLayer(QWidget* window) : QWidget(window) {
  static const bool installed = [] {
    QAccessible::installFactory(layerFactory);
    return true;
  }();
  (void)installed;
  setObjectName("brimsel-focus-ring-layer");
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::NoFocus);
  setGeometry(window->rect());
  window->installEventFilter(this);
  // A child created after its window is already on screen stays hidden until it is shown
  // explicitly.
  show();
}

FocusRingLayer* FocusRingLayer::of(QWidget* window) {
  // Direct children only: a dialog parented to this window has a layer of its own deeper in the
  // tree, and that one must not be taken. A new layer is owned by the window.
  auto* layer = window->findChild<FocusRingLayer*>(QString(), Qt::FindDirectChildrenOnly);
  if (!layer) layer = new FocusRingLayer(window);
  return layer;
}

void FocusRingLayer::add(BrimselFocusRing* ring) {
  if (!_rings.contains(ring)) _rings.push_back(ring);
  raise();
  update();
}

void FocusRingLayer::remove(BrimselFocusRing* ring) {
  if (_rings.removeAll(ring) > 0) update();
}

bool FocusRingLayer::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget()) {
    if (event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    // Widgets added later stack above the layer; keep it on top.
    if (event->type() == QEvent::ChildAdded) raise();
  }
  return QWidget::eventFilter(watched, event);
}

void FocusRingLayer::paintEvent(QPaintEvent*) {
  QPainter p(this);
  for (const QPointer<BrimselFocusRing>& ring : _rings) {
    if (!ring || !ring->visible() || !ring->child()->isVisible()) continue;
    QWidget* child = ring->child();
    // Rings inside a scrolled view stay inside its viewport.
    QPainterPath clip;
    // The clip starts as the whole layer and shrinks by each viewport found between the child and
    // the window, so nested scroll areas all take effect.
    clip.addRect(rect());
    for (QWidget* w = child; w && w != window(); w = w->parentWidget()) {
      auto* area = w->parentWidget() ? qobject_cast<QAbstractScrollArea*>(w->parentWidget()) : nullptr;
      if (area && area->viewport() == w) {
        QPainterPath view;
        view.addRect(QRectF(w->mapTo(window(), QPoint(0, 0)), QSizeF(w->size())));
        clip = clip.intersected(view);
      }
    }
    p.save();
    // The clip is in layer coordinates, so it is set before the translation. The layer covers the
    // window from its origin, which lets positions mapped to the window be used here unchanged;
    // after translating, the ring's child coordinates fit.
    p.setClipPath(clip);
    p.translate(child->mapTo(window(), QPoint(0, 0)));
    paintRing(p, ring->geometry(), ring->width(), ring->resolvedColor());
    p.restore();
  }
}

}  // namespace brimsel
