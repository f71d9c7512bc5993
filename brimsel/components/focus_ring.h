#pragma once
// The keyboard-focus ring. A widget cannot paint outside its rectangle and
// rings usually stand a little outside their content, so every window has
// one ring layer: a child on top of the window that ignores the mouse and
// strokes the visible rings at their widgets' places. The content widget is
// never touched, so showing or hiding the ring keeps all of its state.

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QWidget>
#include <optional>

class QPainter;

namespace brimsel {

class FocusRingLayer;

// The stroke's centre line for a box of `size`: the box inflated by offset
// plus half the width, with the radius grown alike (or a pill when absent).
struct RingGeometry {
  QRectF rect;
  double radius = 0;
};
RingGeometry ringGeometry(const QRectF& box, std::optional<double> radius, double offset, double width);
void paintRing(QPainter& p, const RingGeometry& g, double width, const QColor& color);

class BrimselFocusRing : public QObject {
  Q_OBJECT
 public:
  // The ring around `child` (it lives as long as the child).
  explicit BrimselFocusRing(QWidget* child);
  ~BrimselFocusRing() override;

  void setVisible(bool visible);
  void setRadius(std::optional<double> radius);
  void setOffset(double offset);
  void setWidth(double width);
  void setColor(std::optional<QColor> color);
  // The box the ring surrounds, in the child's coordinates; absent: the
  // child's whole rectangle.
  void setBox(std::optional<QRectF> box);

  bool visible() const { return _visible; }
  QWidget* child() const { return _child; }
  // The centre line in the child's coordinates.
  RingGeometry geometry() const;
  // `color`, else the token brimsel-focus-ring of the child's place.
  QColor resolvedColor() const;
  double width() const { return _width; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void attach();
  void detach();
  void repaint();

  QWidget* _child;
  bool _visible = false;
  std::optional<double> _radius;
  double _offset = 2;
  double _width = 2;
  std::optional<QColor> _color;
  std::optional<QRectF> _box;
  QList<QPointer<QWidget>> _watched;
  QPointer<FocusRingLayer> _layer;
};

// The window's ring layer (made on first use).
class FocusRingLayer : public QWidget {
  Q_OBJECT
 public:
  static FocusRingLayer* of(QWidget* window);
  void add(BrimselFocusRing* ring);
  void remove(BrimselFocusRing* ring);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent*) override;

 private:
  explicit FocusRingLayer(QWidget* window);
  QList<QPointer<BrimselFocusRing>> _rings;
};

}  // namespace brimsel
