/*
 * Software rasteriser that writes premultiplied ARGB pixels straight into an image, then hands the
 * image to a painter. A picture goes through begin(), any fills and strokes in back-to-front
 * order, then end(). Fills write or blend whole pixels by their centres, while strokes first
 * gather coverage in a side buffer and blend it afterwards. That buffer must be all zero between
 * strokes, and the stroke itself clears what it wrote.
 */
#include "orvane_relay/chart_raster.h"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvane_relay {

namespace {

int floorOf(double v) { return int(std::floor(v)); }
int ceilOf(double v) { return int(std::ceil(v)); }

// x * a / 255 per channel, rounded as the raster engine rounds it.
inline std::uint32_t byteMul(std::uint32_t x, std::uint32_t a) {
  std::uint32_t t = (x & 0xff00ff) * a;
  t = (t + ((t >> 8) & 0xff00ff) + 0x800080) >> 8;
  t &= 0xff00ff;
  x = ((x >> 8) & 0xff00ff) * a;
  x = (x + ((x >> 8) & 0xff00ff) + 0x800080);
  x &= 0xff00ff00;
  return x | t;
}

// Premultiplied source over destination.
inline std::uint32_t over(std::uint32_t src, std::uint32_t dst) { return src + byteMul(dst, 255 - (src >> 24)); }

}  // namespace

void ChartRaster::begin(QSizeF size, double ratio) {
  _ratio = ratio > 0 ? ratio : 1;
  const int w = std::max(0, ceilOf(size.width() * _ratio));
  const int h = std::max(0, ceilOf(size.height() * _ratio));
  // An empty size still allocates one pixel so the image is valid; _w or _h of 0 then makes the
  // drawing calls return early.
  if (w != _w || h != _h || _image.isNull()) {
    _w = w;
    _h = h;
    _image = QImage(std::max(w, 1), std::max(h, 1), QImage::Format_ARGB32_Premultiplied);
    _cover.assign(std::size_t(std::max(w, 1)) * std::size_t(std::max(h, 1)), 0);
  }
  _image.setDevicePixelRatio(_ratio);
  // bits() detaches the image if a copy of it is shared, so the pointer is fetched again for each
  // picture.
  _bits = _image.bits();
  _stride = _image.bytesPerLine();
  _image.fill(0);
  _blank = true;
  _spans.clear();
}

std::uint32_t* ChartRaster::rowAt(int y) {
  return reinterpret_cast<std::uint32_t*>(_bits + std::size_t(y) * std::size_t(_stride));
}

void ChartRaster::fill(const std::vector<QPointF>& polygon, QColor colour, double opacity) {
  if (polygon.size() < 3 || _w == 0 || _h == 0) return;
  // The blended colour is kept between calls, so the one-pixel painter runs only when colour or
  // opacity changes.
  if (colour != _tintFor || opacity != _tintOpacity) {
    // The colour exactly as the raster engine fills it at this opacity.
    QImage one(1, 1, QImage::Format_ARGB32_Premultiplied);
    one.fill(0);
    QPainter p(&one);
    p.setOpacity(opacity);
    p.fillRect(QRectF(0, 0, 1, 1), colour);
    p.end();
    _tint = reinterpret_cast<const std::uint32_t*>(one.constScanLine(0))[0];
    _tintFor = colour;
    _tintOpacity = opacity;
  }
  double top = polygon[0].y(), bottom = top;
  for (const QPointF& q : polygon) {
    top = std::min(top, q.y());
    bottom = std::max(bottom, q.y());
  }
  const int y0 = std::max(0, floorOf(top * _ratio));
  const int y1 = std::min(_h - 1, ceilOf(bottom * _ratio));
  const std::size_t n = polygon.size();
  for (int y = y0; y <= y1; ++y) {
    // Pixel centres inside the polygon, odd-even.
    const double cy = (y + 0.5) / _ratio;
    _cross.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const QPointF a = polygon[i], b = polygon[(i + 1) % n];
      // Half-open in y, so a vertex shared by two edges going the same way counts once, and a
      // horizontal edge never matches, which also keeps the division below from dividing by zero.
      if ((a.y() <= cy && cy < b.y()) || (b.y() <= cy && cy < a.y())) {
        _cross.push_back((a.x() + (cy - a.y()) * (b.x() - a.x()) / (b.y() - a.y())) * _ratio);
      }
    }
    std::sort(_cross.begin(), _cross.end());
    std::uint32_t* row = rowAt(y);
    for (std::size_t k = 0; k + 1 < _cross.size(); k += 2) {
      // Takes pixels whose centre lies in the span: crossings at 2.3 and 5.7 give from = 2 and to
      // = 6, so pixels 2 to 5 are painted.
      const int from = std::max(0, ceilOf(_cross[k] - 0.5));
      const int to = std::min(_w, ceilOf(_cross[k + 1] - 0.5));
      // On an untouched picture blending over transparent pixels would yield the tint itself, so
      // it is copied.
      if (_blank) {
        if (from < to) std::fill(row + from, row + to, _tint);
      } else {
        for (int x = from; x < to; ++x) row[x] = over(_tint, row[x]);
      }
    }
  }
  _blank = false;
}

void ChartRaster::stroke(const std::vector<QPointF>& points, QColor colour, double width) {
  if (points.empty() || _w == 0 || _h == 0 || width <= 0) return;
  // A pixel whose centre lies d from the line's middle is covered by
  // r + 1/2 - d, clamped: r the half width, all in device pixels.
  const float r = float(width * _ratio / 2);
  // For a width of 2 at ratio 2, r is 2, reach 2.5 and full 1.5: a centre 2 pixels away gets
  // coverage 0.5, stored as 128.
  const float reach = r + 0.5f;
  const float reach2 = reach * reach;
  const float full = std::max(0.f, reach - 1);
  const float full2 = full * full;
  // A single point still makes one segment of zero length, which draws a round dot; inv stays 0
  // for it.
  const std::size_t segments = std::max<std::size_t>(1, points.size() - 1);
  for (std::size_t i = 0; i < segments; ++i) {
    const QPointF& pa = points[i];
    const QPointF& pb = points[std::min(i + 1, points.size() - 1)];
    const float ax = float(pa.x() * _ratio), ay = float(pa.y() * _ratio);
    const float dx = float(pb.x() * _ratio) - ax, dy = float(pb.y() * _ratio) - ay;
    const float len2 = dx * dx + dy * dy;
    const float inv = len2 > 0 ? 1 / len2 : 0;
    const float invDy = std::abs(dy) > 1e-6f ? 1 / dy : 0;
    const int y0 = std::max(0, floorOf(std::min(ay, ay + dy) - reach));
    const int y1 = std::min(_h - 1, ceilOf(std::max(ay, ay + dy) + reach));
    for (int y = y0; y <= y1; ++y) {
      const float cy = float(y) + 0.5f;
      // The part of the segment within reach of this row.
      float x0 = std::min(ax, ax + dx), x1 = std::max(ax, ax + dx);
      // Slanted lines get a narrower x range per row, which spares testing the segment's whole
      // bounding box. A nearly level segment keeps its full range.
      if (invDy != 0) {
        float t0 = std::clamp((cy - reach - ay) * invDy, 0.f, 1.f);
        float t1 = std::clamp((cy + reach - ay) * invDy, 0.f, 1.f);
        x0 = ax + t0 * dx;
        x1 = ax + t1 * dx;
        if (x0 > x1) std::swap(x0, x1);
      }
      const int from = std::max(0, floorOf(x0 - reach));
      const int to = std::min(_w - 1, ceilOf(x1 + reach));
      if (from > to) continue;
      _spans.push_back({y, from, to});
      std::uint8_t* row = _cover.data() + std::size_t(y) * std::size_t(_w);
      const float ey = ay - cy;
      for (int x = from; x <= to; ++x) {
        const float ex0 = ax - (float(x) + 0.5f);
        // The nearest point on the segment, as a fraction from its start; clamping to the ends is
        // what makes the caps and joins round.
        const float t = std::clamp(-(ex0 * dx + ey * dy) * inv, 0.f, 1.f);
        const float ex = ex0 + t * dx, ey1 = ey + t * dy;
        const float d2 = ex * ex + ey1 * ey1;
        if (d2 >= reach2) continue;
        const std::uint8_t c = d2 <= full2 ? 255 : std::uint8_t(std::min(1.f, reach - std::sqrt(d2)) * 255 + 0.5f);
        // Keeping the maximum rather than adding stops overlapping segments from darkening a
        // translucent line at its joins.
        if (c > row[x]) row[x] = c;
      }
    }
  }
  // Each pixel once, at the coverage of its nearest segment.
  const std::uint32_t premul = qPremultiply(colour.rgba());
  for (const Span& s : _spans) {
    std::uint32_t* out = rowAt(s.y);
    std::uint8_t* row = _cover.data() + std::size_t(s.y) * std::size_t(_w);
    for (int x = s.from; x <= s.to; ++x) {
      if (!row[x]) continue;
      out[x] = over(row[x] == 255 ? premul : byteMul(premul, row[x]), out[x]);
      // Clearing here restores the zeroed buffer and also makes a later span over the same pixel
      // skip it, so it is blended once.
      row[x] = 0;
    }
  }
  _spans.clear();
  _blank = false;
}

void ChartRaster::end(QPainter& p) {
  if (_w == 0 || _h == 0) return;
  p.drawImage(QPointF(0, 0), _image);
}

}  // namespace orvane_relay
