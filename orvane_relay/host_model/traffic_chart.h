#pragma once
// The traffic section's chart without the painter: which series a span
// shows, the rate the chart tops out at, the kind chips, and what to draw
// (grid, then area, then the up and down lines) as a list of shapes in the
// chart's own pixels. The series stay inside the statistics snapshot they
// came with, which is shared and never changes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "talvo_messaging/relay_host/relay_stats.h"

namespace orvane_relay::host_model {

using talvo_messaging::RelayStats;
using talvo_messaging::UpDown;

enum class TrafficView { minute, hour, day };

// "minute", "hour", "day": also the values of the span switch's options.
const char* nameOf(TrafficView view);
std::optional<TrafficView> trafficViewNamed(const std::string& name);

struct ViewSpan {
  int slotSeconds = 1;
  int count = 60;  // slots the chart is scaled for
};
ViewSpan spanOf(TrafficView view);

// One span's series of one snapshot. Two are the same points only when they
// come from the very same snapshot object and span.
class ChartPoints {
 public:
  ChartPoints() = default;
  ChartPoints(std::shared_ptr<const RelayStats> stats, TrafficView view);
  const std::vector<UpDown>& points() const;
  TrafficView view() const { return _view; }
  bool samePoints(const ChartPoints& other) const { return _stats == other._stats && _view == other._view; }

 private:
  std::shared_ptr<const RelayStats> _stats;
  TrafficView _view = TrafficView::minute;
};

// The largest up or down value per second, rounded up; 0 when quiet.
std::int64_t chartTop(const std::vector<UpDown>& points, int slotSeconds);
// "Top {rate}" or "Quiet".
std::string topWords(std::int64_t top);

struct ChartPoint {
  double x = 0, y = 0;
  friend bool operator==(const ChartPoint&, const ChartPoint&) = default;
};

// One shape of the chart. Colours are named by role: the widget takes the
// rule colour from "app-rule", up from "app-ink", down from "app-ink-3".
struct ChartShape {
  enum class Kind { rule, area, upLine, downLine };
  enum class Colour { rule, up, down };
  Kind kind = Kind::rule;
  Colour colour = Colour::rule;
  std::vector<ChartPoint> points;  // a rule has two; an area is closed
  double strokeWidth = 0;          // 0 for the filled area
  double opacity = 1;
  bool roundJoins = false;
};

// The painter's inputs; the chart is never mirrored in this program.
struct ChartPaint {
  ChartPoints points;
  int count = 60;
  bool mirror = false;
  std::uint32_t upColour = 0;  // as the widget resolved it (ARGB)

  // What to draw on a canvas w by h, in drawing order.
  std::vector<ChartShape> shapes(double w, double h) const;
  // False only when nothing that changes the picture changed.
  bool shouldRepaint(const ChartPaint& previous) const;
};

// The chart as the section shows it: the painted area, then its caption row.
struct TrafficChartView {
  ChartPaint paint;
  std::int64_t top = 0;
  std::string caption;  // "Top {rate}" or "Quiet"
  std::string now;      // "now"
};
TrafficChartView trafficChartOf(std::shared_ptr<const RelayStats> stats, TrafficView view);

// One chip of the month's traffic by kind (also the limits summary's chips,
// without a fraction).
struct KindChip {
  std::string icon, label, value;
  std::optional<double> fraction;
};
std::vector<KindChip> kindChipsOf(const RelayStats& stats);

}  // namespace orvane_relay::host_model
