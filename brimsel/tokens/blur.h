#pragma once
// Gaussian blur on images: the surface effects and text shadows share it.

#include <QImage>

namespace brimsel {

// Separable Gaussian blur in place (sigma in device pixels). Edge pixels are
// clamped when `clampEdges`, else the outside counts as transparent.
void gaussianBlur(QImage& image, double sigma, bool clampEdges = false);

}  // namespace brimsel
