#pragma once
// Shared by the gallery's widget pages: letting a page settle and drawing it.

#include <QApplication>
#include <QImage>
#include <QWidget>

#include "brimsel/motion/motion_value.h"

namespace gallery {

// Lets layouts and queued builds finish and runs animations to their end.
inline void settle(QWidget* root) {
  for (int i = 0; i < 6; ++i) {
    QApplication::processEvents();
    for (auto* m : root->findChildren<brimsel::MotionValue*>()) {
      if (m->isAnimating()) m->tick(10);
    }
  }
  QApplication::processEvents();
}

// The page at a pixel ratio.
inline QImage renderWindow(QWidget& root, double ratio) {
  QImage image(QSizeF(QSizeF(root.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  root.render(&image);
  return image;
}

}  // namespace gallery
