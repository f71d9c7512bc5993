/*
 * Checks the chart's numbers and shapes without a painter, on snapshots built for each case. Some
 * cases go through trafficChartOf, as the section does; those that need a mirrored chart, an odd
 * count or a colour build ChartPaint directly. In a full chart the shapes are read by position: 0
 * to 3 are the rules, 4 the area, 5 the up line and 6 the down line, so a change of drawing order
 * shifts these indexes.
 */
#include "orvane_relay/host_model/traffic_chart.h"

#include <gtest/gtest.h>

namespace orvane_relay::host_model {
namespace {

using Kind = ChartShape::Kind;

// Series left out stay empty, and the result is const because ChartPoints holds a snapshot it may
// not change.
std::shared_ptr<const RelayStats> statsWith(std::vector<UpDown> minute, std::vector<UpDown> hour = {},
                                            std::vector<UpDown> day = {}) {
  auto s = std::make_shared<RelayStats>();
  s->minute = std::move(minute);
  s->hour = std::move(hour);
  s->day = std::move(day);
  return s;
}

// Reduces shapes to their kinds, so one comparison checks both how many there are and their order.
std::vector<Kind> kinds(const std::vector<ChartShape>& shapes) {
  std::vector<Kind> out;
  for (const auto& s : shapes) out.push_back(s.kind);
  return out;
}

TEST(TrafficChart, Spans) {
  EXPECT_EQ(spanOf(TrafficView::minute).slotSeconds, 1);
  EXPECT_EQ(spanOf(TrafficView::minute).count, 60);
  EXPECT_EQ(spanOf(TrafficView::hour).slotSeconds, 60);
  EXPECT_EQ(spanOf(TrafficView::hour).count, 60);
  EXPECT_EQ(spanOf(TrafficView::day).slotSeconds, 900);
  EXPECT_EQ(spanOf(TrafficView::day).count, 96);
  // nameOf and trafficViewNamed must undo each other, or a value from the span switch would not
  // find its view.
  for (auto v : {TrafficView::minute, TrafficView::hour, TrafficView::day}) EXPECT_EQ(trafficViewNamed(nameOf(v)), v);
  EXPECT_EQ(trafficViewNamed("week"), std::nullopt);
}

TEST(TrafficChart, Tops) {
  // One slot per series is enough here: chartTop has no least number of points, unlike shapes,
  // which needs two to draw a line.
  auto one = statsWith({{1, 0}}, {{0, 59}}, {{1'000'000, 3}});
  auto minute = trafficChartOf(one, TrafficView::minute);
  EXPECT_EQ(minute.top, 1);
  EXPECT_EQ(minute.caption, "Top 1 B/s");
  EXPECT_EQ(minute.now, "now");
  auto hour = trafficChartOf(one, TrafficView::hour);
  EXPECT_EQ(hour.top, 1);  // 59 / 60 rounded up
  auto day = trafficChartOf(one, TrafficView::day);
  EXPECT_EQ(day.top, 1'112);  // 1,000,000 / 900 rounded up
  EXPECT_EQ(day.caption, "Top 1 KB/s");
  EXPECT_EQ(trafficChartOf(statsWith({{0, 0}, {0, 0}}), TrafficView::minute).caption, "Quiet");
}

TEST(TrafficChart, StoppedRelayDrawsOnlyTheGrid) {
  auto chart = trafficChartOf(std::make_shared<RelayStats>(), TrafficView::minute);
  EXPECT_EQ(chart.caption, "Quiet");
  const auto shapes = chart.paint.shapes(300, 100);
  EXPECT_EQ(kinds(shapes), (std::vector<Kind>{Kind::rule, Kind::rule, Kind::rule, Kind::rule}));
  const double ys[] = {0.5, 33.5, 66.5, 99.5};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(shapes[i].points, (std::vector<ChartPoint>{{0, ys[i]}, {300, ys[i]}}));
    EXPECT_EQ(shapes[i].strokeWidth, 1);
    EXPECT_EQ(shapes[i].colour, ChartShape::Colour::rule);
  }
  // No snapshot at all reads the same.
  EXPECT_EQ(ChartPaint{}.shapes(300, 100).size(), 4u);
  // Nor does one point draw more than the grid.
  EXPECT_EQ(trafficChartOf(statsWith({{5, 5}}), TrafficView::minute).paint.shapes(300, 100).size(), 4u);
}

TEST(TrafficChart, TenPointsStartAtFiftyOfFiftyNine) {
  std::vector<UpDown> pts;
  // Up runs from 0 to 900 in steps of 100 and down stays at 50, so the shared peak is 900 and
  // comes from the up series.
  for (int i = 0; i < 10; ++i) pts.push_back({i * 100, 50});
  auto chart = trafficChartOf(statsWith(pts), TrafficView::minute);
  const double w = 590, h = 100;
  const auto shapes = chart.paint.shapes(w, h);
  ASSERT_EQ(kinds(shapes),
            (std::vector<Kind>{Kind::rule, Kind::rule, Kind::rule, Kind::rule, Kind::area, Kind::upLine, Kind::downLine}));
  const auto& up = shapes[5];
  ASSERT_EQ(up.points.size(), 10u);
  EXPECT_DOUBLE_EQ(up.points.front().x, 50.0 / 59 * w);
  EXPECT_DOUBLE_EQ(up.points.back().x, w);
  EXPECT_DOUBLE_EQ(up.points[1].x, 51.0 / 59 * w);
  // 0 lies on h - 1, the peak on 1.
  EXPECT_DOUBLE_EQ(up.points.front().y, h - 1);
  EXPECT_DOUBLE_EQ(up.points.back().y, 1);
  // Both lines share one scale: 50 of 900 is about 5.4 of the 98 usable pixels, which puts the
  // down line near y = 93.6.
  EXPECT_DOUBLE_EQ(shapes[6].points.front().y, h - 50.0 / 900 * (h - 2) - 1);
  EXPECT_EQ(up.strokeWidth, 1.75);
  EXPECT_TRUE(up.roundJoins);
  EXPECT_EQ(up.colour, ChartShape::Colour::up);
  EXPECT_EQ(shapes[6].strokeWidth, 1.5);
  EXPECT_EQ(shapes[6].colour, ChartShape::Colour::down);
  // The area follows the up line, then the bottom corner on the newest side,
  // then below the first point.
  const auto& area = shapes[4];
  EXPECT_EQ(area.colour, ChartShape::Colour::up);
  EXPECT_DOUBLE_EQ(area.opacity, 0.12);
  ASSERT_EQ(area.points.size(), 12u);
  EXPECT_EQ(area.points[10], (ChartPoint{w, h}));
  EXPECT_EQ(area.points[11], (ChartPoint{50.0 / 59 * w, h}));
}

TEST(TrafficChart, AllZeroLiesFlatOnTheBottom) {
  auto chart = trafficChartOf(statsWith({{0, 0}, {0, 0}, {0, 0}}), TrafficView::minute);
  const auto shapes = chart.paint.shapes(120, 80);
  // With no traffic the peak is held at 1, so yOf gives 80 - 0 - 1 = 79 for both lines.
  for (int i : {5, 6}) {
    for (const auto& p : shapes[i].points) EXPECT_DOUBLE_EQ(p.y, 79);
  }
  EXPECT_EQ(chart.caption, "Quiet");
}

TEST(TrafficChart, MirroredPutsTheNewestOnTheLeft) {
  ChartPaint paint{ChartPoints(statsWith({{1, 1}, {2, 2}}), TrafficView::minute), 60, true, 0};
  const auto shapes = paint.shapes(590, 100);
  EXPECT_DOUBLE_EQ(shapes[5].points.back().x, 0);
  // Two points of 60 start at f = 58/59, and mirroring turns that into 1/59 of the width, 10
  // pixels.
  EXPECT_DOUBLE_EQ(shapes[5].points.front().x, (1 - 58.0 / 59) * 590);
  EXPECT_EQ(shapes[4].points[2], (ChartPoint{0, 100}));
}

TEST(TrafficChart, CountBelowTwoScalesForTwo) {
  // A count of 0 is raised to 2; the two points then give f = 0 and f = 1 and fill the width.
  ChartPaint paint{ChartPoints(statsWith({{1, 1}, {2, 2}}), TrafficView::minute), 0, false, 0};
  const auto shapes = paint.shapes(100, 100);
  EXPECT_DOUBLE_EQ(shapes[5].points.front().x, 0);
  EXPECT_DOUBLE_EQ(shapes[5].points.back().x, 100);
}

TEST(TrafficChart, RepaintsOnlyForANewSnapshotOrView) {
  auto a = statsWith({{1, 1}, {2, 2}});
  // Snapshots are compared by address, so a copy with the same numbers still asks for a repaint.
  auto b = std::make_shared<const RelayStats>(*a);  // equal, but a new snapshot
  const ChartPaint first{ChartPoints(a, TrafficView::minute), 60, false, 0xff000000};
  // A copied ChartPaint shares the snapshot pointer, so it counts as the same points.
  ChartPaint same = first;
  EXPECT_FALSE(same.shouldRepaint(first));
  EXPECT_TRUE((ChartPaint{ChartPoints(b, TrafficView::minute), 60, false, 0xff000000}.shouldRepaint(first)));
  EXPECT_TRUE((ChartPaint{ChartPoints(a, TrafficView::hour), 60, false, 0xff000000}.shouldRepaint(first)));
  EXPECT_TRUE((ChartPaint{ChartPoints(a, TrafficView::minute), 96, false, 0xff000000}.shouldRepaint(first)));
  EXPECT_TRUE((ChartPaint{ChartPoints(a, TrafficView::minute), 60, true, 0xff000000}.shouldRepaint(first)));
  EXPECT_TRUE((ChartPaint{ChartPoints(a, TrafficView::minute), 60, false, 0xffffffff}.shouldRepaint(first)));
}

TEST(TrafficChart, KindChips) {
  RelayStats empty;
  auto chips = kindChipsOf(empty);
  ASSERT_EQ(chips.size(), 4u);
  const char* labels[] = {"Messages", "Files", "Hops", "History catch-up"};
  const char* icons[] = {"message-square", "folder", "route", "rotate-ccw-clock"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(chips[i].label, labels[i]);
    EXPECT_EQ(chips[i].icon, icons[i]);
    EXPECT_EQ(chips[i].value, "0 B");
    // The total is held at 1, so the division gives 0 and the optional is still set.
    EXPECT_EQ(chips[i].fraction, 0.0);
  }
  RelayStats s;
  s.messages = 3'000;
  s.files = 1'000;
  chips = kindChipsOf(s);
  EXPECT_EQ(chips[0].value, "3 KB");
  // The fraction is a share of the four kinds together: 3,000 of 4,000, then 1,000 of 4,000.
  EXPECT_DOUBLE_EQ(*chips[0].fraction, 0.75);
  EXPECT_DOUBLE_EQ(*chips[1].fraction, 0.25);
}

}  // namespace
}  // namespace orvane_relay::host_model
