/*
 * Turns a shared statistics snapshot into what the traffic section shows: a captioned chart and
 * chips of traffic by kind. trafficChartOf ties a span's series to the slot width and count from
 * spanOf, then works out the top rate and its caption. ChartPaint::shapes scales the same series
 * to a canvas, and shouldRepaint compares two sets of inputs. The caption is a rate per second,
 * while the lines are scaled by the raw slot totals.
 */
#include "orvane_relay/host_model/traffic_chart.h"

#include <algorithm>

#include "brimsel/core/words.h"
#include "orvane_relay/host_model/limit_words.h"

namespace orvane_relay::host_model {

namespace {

// points() returns a reference, so the empty case needs a vector that outlives the call.
const std::vector<UpDown>& noPoints() {
  static const std::vector<UpDown> none;
  return none;
}

}  // namespace

const char* nameOf(TrafficView view) {
  switch (view) {
    case TrafficView::minute: return "minute";
    case TrafficView::hour: return "hour";
    case TrafficView::day: return "day";
  }
  return "minute";
}

std::optional<TrafficView> trafficViewNamed(const std::string& name) {
  for (TrafficView v : {TrafficView::minute, TrafficView::hour, TrafficView::day}) {
    if (name == nameOf(v)) return v;
  }
  return std::nullopt;
}

// Slot seconds times slots gives the span: 60 x 60 is an hour, 900 x 96 is 86,400 s, a day.
ViewSpan spanOf(TrafficView view) {
  switch (view) {
    case TrafficView::minute: return {1, 60};
    case TrafficView::hour: return {60, 60};
    case TrafficView::day: return {900, 96};
  }
  return {1, 60};
}

ChartPoints::ChartPoints(std::shared_ptr<const RelayStats> stats, TrafficView view)
    : _stats(std::move(stats)), _view(view) {}

const std::vector<UpDown>& ChartPoints::points() const {
  if (!_stats) return noPoints();
  switch (_view) {
    case TrafficView::minute: return _stats->minute;
    case TrafficView::hour: return _stats->hour;
    case TrafficView::day: return _stats->day;
  }
  return noPoints();
}

std::int64_t chartTop(const std::vector<UpDown>& points, int slotSeconds) {
  std::int64_t peak = 0;
  for (const auto& p : points) peak = std::max({peak, p.up, p.down});
  if (peak <= 0) return 0;
  // Rounds up so that faint traffic does not read as none: 59 bytes in a 60 s slot give 1, not 0.
  return divUp(peak, std::max(slotSeconds, 1));
}

std::string topWords(std::int64_t top) {
  return top != 0 ? brimsel::tf("Top {rate}", {{"rate", rateWords(top)}}) : brimsel::t("Quiet");
}

std::vector<ChartShape> ChartPaint::shapes(double w, double h) const {
  std::vector<ChartShape> out;
  out.reserve(7);
  for (int i = 0; i < 4; ++i) {
    // The half pixel centres a rule of width 1 on a pixel row: at h = 100 the rules lie on 0.5,
    // 33.5, 66.5 and 99.5.
    const double y = (h - 1) * i / 3 + 0.5;
    out.push_back({ChartShape::Kind::rule, ChartShape::Colour::rule, {{0, y}, {w, y}}, 1, 1, false});
  }
  const auto& pts = points.points();
  // One point makes an area of no width and lines of no length: nothing
  // shows but the grid.
  if (pts.size() < 2) return out;

  // Starts at 1 so an all-zero series does not divide by zero in yOf.
  double peak = 1;
  for (const auto& p : pts) peak = std::max({peak, static_cast<double>(p.up), static_cast<double>(p.down)});
  const double n = std::max(count, 2);
  const double len = static_cast<double>(pts.size());
  auto xOf = [&](std::size_t i) {
    // The newest point lands on f = 1 and a short series leaves the older side empty: 10 points of
    // 60 start at 50/59. n is at least 2, so n - 1 is never zero.
    const double f = (n + static_cast<double>(i) - len) / (n - 1);
    return (mirror ? 1 - f : f) * w;
  };
  auto yOf = [&](std::int64_t v) { return h - static_cast<double>(v) / peak * (h - 2) - 1; };

  ChartShape up{ChartShape::Kind::upLine, ChartShape::Colour::up, {}, 1.75, 1, true};
  ChartShape down{ChartShape::Kind::downLine, ChartShape::Colour::down, {}, 1.5, 1, true};
  up.points.reserve(pts.size());
  down.points.reserve(pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const double x = xOf(i);
    up.points.push_back({x, yOf(pts[i].up)});
    down.points.push_back({x, yOf(pts[i].down)});
  }
  // Copies the up points, so it must come before up is moved into out.
  ChartShape area{ChartShape::Kind::area, ChartShape::Colour::up, up.points, 0, 0.12, false};
  area.points.push_back({mirror ? 0 : w, h});
  area.points.push_back({xOf(0), h});
  out.push_back(std::move(area));
  out.push_back(std::move(up));
  out.push_back(std::move(down));
  return out;
}

bool ChartPaint::shouldRepaint(const ChartPaint& previous) const {
  return !(points.samePoints(previous.points) && count == previous.count && mirror == previous.mirror &&
           upColour == previous.upColour);
}

TrafficChartView trafficChartOf(std::shared_ptr<const RelayStats> stats, TrafficView view) {
  const ViewSpan span = spanOf(view);
  TrafficChartView chart;
  chart.paint.points = ChartPoints(std::move(stats), view);
  chart.paint.count = span.count;
  chart.top = chartTop(chart.paint.points.points(), span.slotSeconds);
  chart.caption = topWords(chart.top);
  chart.now = brimsel::t("now");
  return chart;
}

std::vector<KindChip> kindChipsOf(const RelayStats& s) {
  const std::int64_t total = s.messages + s.files + s.hops + s.history;
  // At least 1, so that no traffic gives fractions of 0 rather than 0/0.
  const double over = static_cast<double>(std::max<std::int64_t>(1, total));
  std::vector<KindChip> out;
  auto chip = [&](const char* icon, const char* label, std::int64_t bytes) {
    out.push_back({icon, brimsel::t(label), sizeWords(bytes), static_cast<double>(bytes) / over});
  };
  chip("message-square", "Messages", s.messages);
  chip("folder", "Files", s.files);
  chip("route", "Hops", s.hops);
  chip("rotate-ccw-clock", "History catch-up", s.history);
  return out;
}

}  // namespace orvane_relay::host_model
