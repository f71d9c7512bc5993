/*
 * Turns shapes into blurred pictures and draws those, since a painter has no blur of its own.
 * Outer and inset shadows both go through blurredShape, but are cached differently: outer ones in
 * a list shared by all boxes, inset ones in the object for its last size. The backdrop instead
 * renders the parent and the lower siblings into an image, filters it and draws it clipped. The
 * shared list and the capture marker are plain statics without a lock, so painting must stay on
 * one thread.
 */
#include "brimsel/components/effects.h"

#include <QPainterPath>
#include <cmath>
#include <deque>

#include "brimsel/core/token_names.h"
#include "brimsel/tokens/text_style.h"

namespace brimsel {

ColorMatrix saturateMatrix(double s) {
  return {0.213 + 0.787 * s, 0.715 - 0.715 * s, 0.072 - 0.072 * s, 0, 0,  //
          0.213 - 0.213 * s, 0.715 + 0.285 * s, 0.072 - 0.072 * s, 0, 0,  //
          0.213 - 0.213 * s, 0.715 - 0.715 * s, 0.072 + 0.928 * s, 0, 0,  //
          0,                 0,                 0,                 1, 0};
}

void applyColorMatrix(QImage& image, const ColorMatrix& m) {
  // The loop below reads scan lines as 32-bit pixels, so the format must be settled first.
  if (image.format() != QImage::Format_ARGB32_Premultiplied)
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const QRgb c = line[x];
      const int a = qAlpha(c);
      if (a == 0) continue;
      // Premultiplied channels: the matrix has no offsets, so it applies as is.
      const double r = qRed(c), g = qGreen(c), b = qBlue(c);
      auto ch = [&](int row) {
        const double v = m[row * 5] * r + m[row * 5 + 1] * g + m[row * 5 + 2] * b + m[row * 5 + 4] * a;
        // A premultiplied channel may not exceed its alpha. Saturation above 1 leaves that range:
        // at s = 2, opaque red gives 456 for red and -54 for green, which become 255 and 0.
        return std::clamp(int(std::lround(v)), 0, a);
      };
      line[x] = qRgba(ch(0), ch(1), ch(2), a);
    }
  }
}

namespace {

QPainterPath roundedRect(const QRectF& r, double radius) {
  QPainterPath path;
  // At most half the shorter side: a 40 x 20 box asked for radius 99 gets 10. The sides must not
  // be negative, because clamp needs its bounds in order.
  radius = std::clamp(radius, 0.0, std::min(r.width(), r.height()) / 2);
  path.addRoundedRect(r, radius, radius);
  return path;
}

// A picture of `path` filled with `color` and blurred by `sigma` (logical
// pixels); answers it with its top-left in the path's coordinates.
QImage blurredShape(const QPainterPath& path, const QColor& color, double sigma, double ratio, QPointF& topLeft) {
  // Room for three deviations and a pixel more, so the blur fades out before the image ends: sigma
  // 2 gives 7.
  const double margin = std::ceil(sigma * 3) + 1;
  const QRectF area = path.boundingRect().adjusted(-margin, -margin, margin, margin);
  // Grown outward to whole device pixels. The corner handed back is this rounded one, so the
  // picture lands on the pixel grid when drawn.
  const QRect pixels = QRectF(area.topLeft() * ratio, area.size() * ratio).toAlignedRect();
  QImage image(pixels.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    // Scoped so that the painter has finished before the blur writes to the same image.
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(-pixels.topLeft());
    p.scale(ratio, ratio);
    p.fillPath(path, color);
  }
  if (sigma > 0) gaussianBlur(image, sigma * ratio);
  // Set after painting: the painter would otherwise scale by the ratio a second time.
  image.setDevicePixelRatio(ratio);
  topLeft = QPointF(pixels.topLeft()) / ratio;
  return image;
}

}  // namespace

std::vector<CssShadow> cssShadowsOf(const Tokens& tokens) {
  // Thumbs repaint on every frame of their spring: parse once per set.
  return tokens.memo<std::vector<CssShadow>>("kit-shadows", "raised", [&] {
    return evalShadows(tokens.resolve("inset 0 var(--brimsel-hairline) 0 var(--brimsel-glass-highlight), "
                                      "var(--brimsel-shadow-2)"),
                       tokens.cssContext());
  });
}

std::vector<BoxShadow> outer(const std::vector<CssShadow>& shadows) {
  std::vector<BoxShadow> out;
  for (const CssShadow& s : shadows) {
    if (!s.inset) out.push_back(s.toBoxShadow());
  }
  return out;
}

namespace {

// Blurred shadow pictures by shape, kept for the boxes that move on every
// frame (thumbs); bounded, oldest out first.
struct ShadowKey {
  QSizeF size;
  double radius, ratio;
  BoxShadow shadow;
  // Position is left out, so a box that moves keeps finding its picture. The doubles are compared
  // exactly, so a box that changes size adds a picture at each new size.
  bool operator==(const ShadowKey& o) const {
    return size == o.size && radius == o.radius && ratio == o.ratio && shadow == o.shadow;
  }
};
struct ShadowPicture {
  ShadowKey key;
  QImage image;
  QPointF topLeft;  // relative to the box's top-left
};
constexpr std::size_t kShadowPictures = 32;
std::deque<ShadowPicture>& shadowPictures() {
  static std::deque<ShadowPicture> pictures;
  return pictures;
}

}  // namespace

void paintBoxShadows(QPainter& p, const QRectF& box, double radius, const std::vector<BoxShadow>& shadows) {
  const double ratio = p.device() ? p.device()->devicePixelRatioF() : 1;
  auto& pictures = shadowPictures();
  for (const BoxShadow& s : shadows) {
    if (s.color.alpha <= 0) continue;
    const ShadowKey key{box.size(), radius, ratio, s};
    auto it = std::find_if(pictures.begin(), pictures.end(), [&](const ShadowPicture& x) { return x.key == key; });
    if (it == pictures.end()) {
      // Built around a box at the origin, which lets one picture serve the same box anywhere; the
      // real position is added when drawing.
      const QRectF shape = QRectF(QPointF(0, 0), box.size())
                               .translated(s.dx, s.dy)
                               .adjusted(-s.spread, -s.spread, s.spread, s.spread);
      // The toolkit's deviation for a blur radius.
      const double sigma = s.blurRadius > 0 ? s.blurRadius * 0.57735 + 0.5 : 0;
      ShadowPicture picture{key, {}, {}};
      // The corner radius grows with the spread, so the shadow's outline keeps an even distance
      // from the box's.
      picture.image = blurredShape(roundedRect(shape, radius + s.spread), toQColor(s.color), sigma, ratio, picture.topLeft);
      // Out goes the picture stored longest ago, even if it was used just now.
      if (pictures.size() >= kShadowPictures) pictures.pop_front();
      pictures.push_back(std::move(picture));
      // Adding to a deque invalidates its iterators, so the new entry is looked up again from the
      // end.
      it = std::prev(pictures.end());
    }
    p.drawImage(box.topLeft() + it->topLeft, it->image);
  }
}

BrimselInsetShadows::BrimselInsetShadows(const std::vector<CssShadow>& shadows, double radius) : _radius(radius) {
  for (const CssShadow& s : shadows) {
    if (s.inset && s.color.alpha > 0) _kept.push_back(s);
  }
}

// The inset flag needs no comparison, as the constructor keeps inset shadows only. The cached
// picture is not part of equality.
bool BrimselInsetShadows::same(const BrimselInsetShadows& other) const {
  if (_radius != other._radius || _kept.size() != other._kept.size()) return false;
  for (std::size_t i = 0; i < _kept.size(); ++i) {
    const CssShadow &a = _kept[i], &b = other._kept[i];
    if (a.dx != b.dx || a.dy != b.dy || a.blur != b.blur || a.spread != b.spread || !(a.color == b.color))
      return false;
  }
  return true;
}

QImage BrimselInsetShadows::render(QSizeF size, double ratio) const {
  QImage image(QSizeF(size * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  image.setDevicePixelRatio(ratio);
  const QRectF box(QPointF(0, 0), size);
  const double r = std::clamp(_radius, 0.0, std::min(size.width(), size.height()) / 2);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setClipPath(roundedRect(box, r));
  // Last first, so the first shadow of the list ends on top.
  for (auto it = _kept.rbegin(); it != _kept.rend(); ++it) {
    const CssShadow& s = *it;
    // A positive spread shrinks the hole and so thickens the ring; the offset moves the hole,
    // thickening the side it moves away from.
    const QRectF inner = box.adjusted(s.spread, s.spread, -s.spread, -s.spread).translated(s.dx, s.dy);
    // The rectangle's outer edge is blurred too, so it must lie farther from the box than the
    // blur. Spread 2, blur 4 and offset (3, 4) give 2 + 4 + 5 + 1 = 12.
    const double grow = std::abs(s.spread) + s.blur + std::hypot(s.dx, s.dy) + 1;
    QPainterPath ring;
    ring.setFillRule(Qt::OddEvenFill);
    ring.addRect(box.adjusted(-grow, -grow, grow, grow));
    // When the spread swallows the box there is no hole, and the whole box is shaded: spread 10 on
    // a 20 high box leaves height 0.
    if (inner.width() > 0 && inner.height() > 0) ring.addPath(roundedRect(inner, std::max(0.0, r - s.spread)));
    QPointF topLeft;
    // A CSS blur length is twice the deviation.
    const QImage shape = blurredShape(ring, toQColor(s.color), s.blur / 2, ratio, topLeft);
    p.drawImage(topLeft, shape);
  }
  p.end();
  return image;
}

void BrimselInsetShadows::paint(QPainter& p, const QRectF& box) const {
  if (empty() || box.isEmpty()) return;
  const double ratio = p.device() ? p.device()->devicePixelRatioF() : 1;
  // Size and pixel ratio are enough as a key, because the shadows and radius are set at
  // construction.
  if (_cache.isNull() || _cacheSize != box.size() || _cache.devicePixelRatio() != ratio) {
    _cache = render(box.size(), ratio);
    _cacheSize = box.size();
  }
  p.drawImage(box.topLeft(), _cache);
}

namespace {
const QWidget* capturingFor = nullptr;
}

bool BrimselBackdrop::capturing(const QWidget* widget) {
  if (!capturingFor) return false;
  // Walks up the parents so that widgets inside the captured surface count as well.
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (w == capturingFor) return true;
  }
  return false;
}

void BrimselBackdrop::filter(QImage& image, double sigma, double saturate) {
  gaussianBlur(image, sigma * image.devicePixelRatio(), true);
  applyColorMatrix(image, saturateMatrix(saturate));
}

void BrimselBackdrop::paint(QPainter& p, QWidget* self, const QRectF& box, double radius, const Tokens& tokens,
                            bool enabled) {
  QWidget* parent = self->parentWidget();
  // One pointer can mark one surface, so a backdrop reached while another is being captured paints
  // nothing; this also stops recursion.
  if (!enabled || !parent || capturingFor) return;
  const double sigma = tokens.len(token::blurSm), s = tokens.len(token::glassSaturate);
  const double ratio = self->devicePixelRatioF();
  // Captures past the box, so that the blur near its edges mixes in real neighbours.
  const int margin = int(std::ceil(sigma * 3));
  const QRect local = box.toAlignedRect().adjusted(-margin, -margin, margin, margin);
  // With sigma 2, an 80 x 60 surface at (60, 20) takes in the parent's area from (54, 14), 92 x
  // 72.
  const QRect inParent = local.translated(self->mapToParent(QPoint(0, 0)));
  QImage behind(local.size() * ratio, QImage::Format_ARGB32_Premultiplied);
  behind.setDevicePixelRatio(ratio);
  behind.fill(Qt::transparent);
  // Must be set before the first render call, since widgets ask capturing() while they paint.
  capturingFor = self;
  // Behind us: the parent's own painting and the siblings stacked below us.
  parent->render(&behind, QPoint(), QRegion(inParent), QWidget::DrawWindowBackground);
  for (QObject* o : parent->children()) {
    // Children are listed from bottom to top, so those after `self` lie above it and do not belong
    // behind it.
    if (o == self) break;
    auto* sibling = qobject_cast<QWidget*>(o);
    if (!sibling || !sibling->isVisible() || sibling->isWindow() || !sibling->geometry().intersects(inParent)) continue;
    const QRect part = sibling->geometry().intersected(inParent);
    // The offset is in the picture, the region in the sibling's own coordinates. For a capture
    // starting at (54, 14), a sibling at (50, 10) is drawn at (0, 0) from its point (4, 4).
    sibling->render(&behind, part.topLeft() - inParent.topLeft(), QRegion(part.translated(-sibling->pos())),
                    QWidget::DrawChildren);
  }
  // Leaving the function before this line would switch off later backdrops.
  capturingFor = nullptr;
  filter(behind, sigma, s);
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // Intersecting keeps a clip the caller has set; the default would replace it. It also hides the
  // captured margin.
  p.setClipPath(roundedRect(box, radius), Qt::IntersectClip);
  p.drawImage(local.topLeft(), behind);
  p.restore();
}

}  // namespace brimsel
