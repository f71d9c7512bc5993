#pragma once
// The traffic chart's area and lines, rasterised by hand into one image that
// is then drawn in a single call. QPainter's antialiased stroker costs about
// 14 µs per round-capped segment (and a polyline with round joins far more),
// and every larger fill is split over the global thread pool; at 2x device
// pixels the chart's 118 segments took milliseconds. Here a line's coverage
// comes from each pixel's distance to the nearest segment, which is exactly
// a stroke with round joins and caps, antialiased; the area is filled by
// pixel centres, as QPainter fills a polygon without antialiasing.

#include <QColor>
#include <QImage>
#include <QPointF>
#include <cstdint>
#include <vector>

class QPainter;

namespace orvane_relay {

class ChartRaster {
 public:
  // Starts a picture of `size` logical pixels at `ratio` device pixels each;
  // the buffers are kept from the last picture when the size is the same.
  void begin(QSizeF size, double ratio);
  // A polygon (closed, odd-even) filled with `colour` at `opacity`.
  void fill(const std::vector<QPointF>& polygon, QColor colour, double opacity);
  // A polyline stroked `width` wide with round joins and caps, over what is
  // there already.
  void stroke(const std::vector<QPointF>& points, QColor colour, double width);
  // Draws the picture at the painter's origin.
  void end(QPainter& p);

  const QImage& image() const { return _image; }

 private:
  struct Span {
    int y, from, to;  // inclusive
  };
  std::uint32_t* rowAt(int y);

  QImage _image;
  uchar* _bits = nullptr;
  qsizetype _stride = 0;
  bool _blank = true;  // nothing drawn since begin()
  double _ratio = 1;
  int _w = 0, _h = 0;
  std::vector<std::uint8_t> _cover;  // one line's coverage, kept all zero between lines
  std::vector<Span> _spans;          // where `_cover` was written
  std::vector<double> _cross;        // one row's polygon crossings
  QColor _tintFor;
  double _tintOpacity = -1;
  std::uint32_t _tint = 0;
};

}  // namespace orvane_relay
