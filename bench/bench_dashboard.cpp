// One dashboard refresh from a new statistics snapshot: the view model of
// the whole dashboard (top, chips, tiles, traffic section, circles, limits,
// activity) and the chart's shapes for a 640 by 720 window, with full series
// and a full activity log. Beside it, the relay's own JSON form of the same
// snapshot as the reference. The target for a refresh is under 2 ms. The
// refresh with the repaint adds the chart's painting (grid, area, lines) into
// an offscreen image of the chart's box, as the widget paints it.

#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>
#include <cstdio>

#include "bench/ratio_reporter.h"
#include "orvane_relay/host_model/dashboard_model.h"
#include "orvane_relay/traffic_chart_widget.h"

namespace {

using namespace orvane_relay::host_model;

constexpr std::int64_t kNow = 1'741'348'800'000;
// The chart's box in a 640-wide window: the page's insets taken off, 8rem high.
constexpr double kChartWidth = 560;
constexpr double kChartHeight = 128;

std::shared_ptr<const RelayStats> snapshot(int seed) {
  auto s = std::make_shared<RelayStats>();
  auto series = [&](std::size_t n, std::int64_t scale) {
    std::vector<UpDown> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back({static_cast<std::int64_t>((i * 7919 + seed) % 1000) * scale,
                     static_cast<std::int64_t>((i * 104729 + seed) % 1000) * scale});
    }
    return out;
  };
  s->up = 120'000 + seed;
  s->down = 340'000;
  s->minute = series(60, 100);
  s->hour = series(60, 6'000);
  s->day = series(96, 90'000);
  s->month = "2025-03";
  s->monthUp = 40'000'000'000;
  s->monthDown = 60'000'000'000;
  s->monthCap = 500'000'000'000;
  s->messages = 70'000'000'000;
  s->files = 25'000'000'000;
  s->history = 5'000'000'000;
  s->given = 20'000'000'000;
  s->historyBytes = 2'000'000'000;
  s->filesBytes = 6'000'000'000;
  s->heldBytes = 500'000'000;
  for (int i = 0; i < 20; ++i) {
    s->diskByRoom["room" + std::to_string(i)] = 100'000'000 + i;
    s->trafficByRoom["room" + std::to_string(i)] = 900'000'000 + i;
  }
  s->driveFree = 300'000'000'000;
  s->driveTotal = 1'000'000'000'000;
  s->connections = 42;
  return s;
}

struct Scene {
  HostFacts facts;
  std::vector<HostCircle> circles;
  StateLookup stateOf = [](const std::string&) { return HostCircleState::chosen; };

  Scene() {
    facts.state = HostState::up;
    facts.on = true;
    facts.runningSince = kNow - 26 * 3'600'000;
    facts.viaLink.kind = ViaKind::stays;
    HostLimits l;
    l.month = 500'000'000'000;
    l.up = 5'000'000;
    facts.limits = l;
    for (int i = 0; i < 50; ++i) {
      facts.activity.push_back({kNow - i * 600'000, i % 3 ? RelayEvent::circleOn : RelayEvent::started, "Family"});
    }
    for (int i = 0; i < 6; ++i) {
      HostCircle c;
      c.room = std::string(64, static_cast<char>('a' + i));
      c.name = "Circle " + std::to_string(i);
      c.members = 3 + i;
      c.owner = "Ann";
      c.rooms = {"room" + std::to_string(i), "room" + std::to_string(i + 10)};
      circles.push_back(c);
      if (i < 4) facts.chosen.insert(c.room);
    }
  }
};

// Every snapshot is new, as the relay publishes one every 2 s.
void Refresh(benchmark::State& state, bool editing) {
  Scene scene;
  DashboardModel model;
  if (editing) model.toggleEditing();
  model.drivesArrived({{"/", "/home/me/relay", 1'000'000'000'000, 300'000'000'000, 0, true}});
  std::vector<std::shared_ptr<const RelayStats>> snaps;
  for (int i = 0; i < 16; ++i) snaps.push_back(snapshot(i));
  std::size_t n = 0;
  for (auto _ : state) {
    scene.facts.stats = snaps[n++ % snaps.size()];
    const DashboardView v = model.build(scene.facts, scene.circles, scene.stateOf, kNow);
    const auto shapes = v.traffic->chart.paint.shapes(kChartWidth, kChartHeight);
    benchmark::DoNotOptimize(shapes.data());
    benchmark::DoNotOptimize(v.tiles.data());
  }
}

// The refresh, then the chart painted as the widget paints it: into an
// image of its box (reused, as the backing store is), at 1x and 2x pixels.
void RefreshRepaint(benchmark::State& state, double ratio) {
  Scene scene;
  DashboardModel model;
  std::vector<std::shared_ptr<const RelayStats>> snaps;
  for (int i = 0; i < 16; ++i) snaps.push_back(snapshot(i));
  QImage image(int(kChartWidth * ratio), int(kChartHeight * ratio), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  const orvane_relay::ChartColours colours{QColor(20, 20, 20, 26), QColor(20, 20, 20), QColor(120, 120, 120)};
  orvane_relay::ChartRaster raster;  // the canvas keeps one
  std::size_t n = 0;
  for (auto _ : state) {
    scene.facts.stats = snaps[n++ % snaps.size()];
    const DashboardView v = model.build(scene.facts, scene.circles, scene.stateOf, kNow);
    image.fill(Qt::white);
    QPainter painter(&image);
    orvane_relay::paintChart(painter, v.traffic->chart.paint, QSizeF(kChartWidth, kChartHeight), colours, &raster);
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
  }
}

void DashboardRefresh(benchmark::State& state) { Refresh(state, false); }
void DashboardRefreshRepaint(benchmark::State& state) { RefreshRepaint(state, 1); }
void DashboardRefreshRepaint2x(benchmark::State& state) { RefreshRepaint(state, 2); }
void DashboardRefreshEditing(benchmark::State& state) { Refresh(state, true); }

void SnapshotJson(benchmark::State& state) {
  std::vector<std::shared_ptr<const RelayStats>> snaps;
  for (int i = 0; i < 16; ++i) snaps.push_back(snapshot(i));
  std::size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(snaps[n++ % snaps.size()]->toJson().dump());
}

BENCHMARK(DashboardRefresh)->Unit(benchmark::kMicrosecond);
BENCHMARK(DashboardRefreshEditing)->Unit(benchmark::kMicrosecond);
BENCHMARK(DashboardRefreshRepaint)->Unit(benchmark::kMicrosecond);
BENCHMARK(DashboardRefreshRepaint2x)->Unit(benchmark::kMicrosecond);
BENCHMARK(SnapshotJson)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  talvo_bench::RatioReporter reporter;
  if (!talvo_bench::runAll(argc, argv, reporter)) return 1;
  for (const char* name : {"DashboardRefresh", "DashboardRefreshEditing", "DashboardRefreshRepaint",
                           "DashboardRefreshRepaint2x"}) {
    auto it = reporter.times.find(name);
    if (it == reporter.times.end()) continue;
    // Times are in the benchmarks' unit, microseconds.
    std::printf("%-44s %.3f ms (target < 2 ms)\n", name, it->second / 1000);
    std::printf("%-44s %.1f x the snapshot's JSON form\n", "  / snapshot JSON", reporter.timeRatio(name, "SnapshotJson"));
  }
  return 0;
}
