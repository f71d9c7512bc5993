#pragma once
// The rounded square of colour behind an icon, in a row or a pane's hero.

#include <QColor>
#include <QPainter>
#include <QRectF>
#include <QWidget>

namespace brimsel {

class IconTile : public QWidget {
 public:
  void setLook(QColor fill, double radius) {
    _fill = fill;
    _radius = radius;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(_fill);
    p.drawRoundedRect(QRectF(rect()), _radius, _radius);
  }

 private:
  QColor _fill;
  double _radius = 0;
};

}  // namespace brimsel
