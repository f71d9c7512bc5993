#pragma once
// Surface effects: Gaussian blur and colour matrices on images, outer box
// shadows, inset shadows painted inside a rounded box, and the backdrop of a
// translucent surface (what lies behind it, blurred and saturated).

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <array>
#include <vector>

#include "brimsel/core/tokens.h"
#include "brimsel/tokens/blur.h"

namespace brimsel {

using ColorMatrix = std::array<double, 20>;  // 4 rows of 5, CSS feColorMatrix order

// feColorMatrix type="saturate": 1 is the identity, 0 is luminance grey.
ColorMatrix saturateMatrix(double s);
// Applies the RGB rows to a premultiplied image; the alpha row is kept.
void applyColorMatrix(QImage& image, const ColorMatrix& m);

// The kit's raised-surface shadows: a hairline highlight inset along the top
// and the shadows of brimsel-shadow-2.
std::vector<CssShadow> cssShadowsOf(const Tokens& tokens);
// The outer (not inset) shadows as the toolkit's box shadows, in list order.
std::vector<BoxShadow> outer(const std::vector<CssShadow>& shadows);
// Paints box shadows under a rounded box, first shadow first.
void paintBoxShadows(QPainter& p, const QRectF& box, double radius, const std::vector<BoxShadow>& shadows);

// Inset shadows of a rounded box: each shadow is the ring between a large
// rectangle and the box shrunk by its spread and moved by its offset,
// blurred and clipped to the box. Keeps the blurred picture of the last size.
class BrimselInsetShadows {
 public:
  BrimselInsetShadows() = default;
  BrimselInsetShadows(const std::vector<CssShadow>& shadows, double radius);

  // No visible inset shadow: nothing to paint.
  bool empty() const { return _kept.empty(); }
  const std::vector<CssShadow>& kept() const { return _kept; }
  double radius() const { return _radius; }
  void paint(QPainter& p, const QRectF& box) const;
  bool same(const BrimselInsetShadows& other) const;

 private:
  QImage render(QSizeF size, double ratio) const;

  std::vector<CssShadow> _kept;
  double _radius = 0;
  mutable QImage _cache;
  mutable QSizeF _cacheSize;
};

// Backdrop of a translucent surface.
class BrimselBackdrop {
 public:
  // Paints, inside `box` of `self` (clipped to its rounded corners), what the
  // parent shows behind `self`, blurred by brimsel-blur-sm and saturated by
  // brimsel-glass-saturate. Nothing when disabled.
  static void paint(QPainter& p, QWidget* self, const QRectF& box, double radius, const Tokens& tokens,
                    bool enabled = true);
  // True while `widget`'s parent is being rendered for its backdrop: the
  // widget then paints nothing, so it does not appear behind itself.
  static bool capturing(const QWidget* widget);
  // Blur and saturation of a captured picture (sigma in logical pixels).
  static void filter(QImage& image, double sigma, double saturate);
};

}  // namespace brimsel
