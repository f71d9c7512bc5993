/*
 * Blurs an image in place with a Gaussian split into a row pass and a column pass, so a pixel
 * costs two short sums and not a square one. gaussianBlur settles the pixel format the passes rely
 * on, builds one kernel and uses it both ways.
 */
#include "brimsel/tokens/blur.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace brimsel {

namespace {

// Reaches three sigma to each side: sigma 2 gives r = 6 and 13 weights. Dividing by the sum makes
// them add up to 1, so flat areas keep their value.
std::vector<float> kernel(double sigma) {
  const int r = int(std::ceil(sigma * 3));
  std::vector<float> k(2 * r + 1);
  double sum = 0;
  for (int i = -r; i <= r; ++i) sum += k[i + r] = float(std::exp(-(i * i) / (2 * sigma * sigma)));
  for (float& v : k) v = float(v / sum);
  return k;
}

// One pass along rows (or columns, through the strides).
void blurPass(QImage& image, const std::vector<float>& k, bool horizontal, bool clamp) {
  const int w = image.width(), h = image.height();
  const int r = int(k.size() / 2);
  const int lines = horizontal ? h : w, length = horizontal ? w : h;
  // A copy of the line, because results overwrite pixels that later sums still need.
  std::vector<float> src(std::size_t(length) * 4);
  for (int line = 0; line < lines; ++line) {
    auto at = [&](int i) -> QRgb& {
      return horizontal ? reinterpret_cast<QRgb*>(image.scanLine(line))[i]
                        : reinterpret_cast<QRgb*>(image.scanLine(i))[line];
    };
    for (int i = 0; i < length; ++i) {
      const QRgb c = at(i);
      src[i * 4] = float(qAlpha(c)), src[i * 4 + 1] = float(qRed(c)), src[i * 4 + 2] = float(qGreen(c)),
      src[i * 4 + 3] = float(qBlue(c));
    }
    for (int i = 0; i < length; ++i) {
      float acc[4] = {0, 0, 0, 0};
      for (int j = -r; j <= r; ++j) {
        int s = i + j;
        if (s < 0 || s >= length) {
          // Leaving the weight out, without rescaling the rest, makes the outside count as
          // transparent.
          if (!clamp) continue;
          s = std::clamp(s, 0, length - 1);
        }
        const float kv = k[j + r];
        for (int c = 0; c < 4; ++c) acc[c] += kv * src[s * 4 + c];
      }
      auto q = [](float v) { return std::clamp(int(std::lround(v)), 0, 255); };
      const int a = q(acc[0]);
      // Colours are rounded apart from alpha, and a premultiplied colour must not exceed it.
      at(i) = qRgba(std::min(q(acc[1]), a), std::min(q(acc[2]), a), std::min(q(acc[3]), a), a);
    }
  }
}

}  // namespace

void gaussianBlur(QImage& image, double sigma, bool clampEdges) {
  if (sigma <= 0 || image.isNull()) return;
  if (image.format() != QImage::Format_ARGB32_Premultiplied)
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const auto k = kernel(sigma);
  blurPass(image, k, true, clampEdges);
  blurPass(image, k, false, clampEdges);
}

}  // namespace brimsel
