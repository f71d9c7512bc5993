// Parse and paint every icon at 24 px: our parser and painter without the
// path cache (every path text parsed again) and with it, beside Qt's SVG
// renderer given the same paths (made from the document each time, and kept
// loaded). Target: ours at least as fast as the renderer, 1.0 x or better.

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/ratio_reporter.h"
#include "orvane_icons/icon_painter.h"
#include "orvane_icons/qt_path.h"

namespace {

using namespace orvane_icons;

// Four timed loops each draw the whole of PhosphorIcons::all onto one shared canvas, so a reported
// time covers one pass over the set, not one icon. Each loop clears the canvas and opens a new
// QPainter for every icon, which puts the same fixed cost on both sides. main then pairs the loops
// by name and prints their ratios.
constexpr int kSide = 24;

// The path text goes in unescaped, so it must hold no quotes or markup. The tone path comes first
// because later SVG elements paint over earlier ones.
QByteArray svgOf(const PhosphorIcon& icon) {
  QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 256 256\" fill=\"#000\">";
  if (!icon.tone.empty()) svg += "<path d=\"" + QByteArray(icon.tone.data(), qsizetype(icon.tone.size())) + "\" opacity=\"0.2\"/>";
  svg += "<path d=\"" + QByteArray(icon.main.data(), qsizetype(icon.main.size())) + "\"/>";
  return svg + "</svg>";
}

QImage& canvas() {
  static QImage image(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
  return image;
}

// The painter's own steps, with the paths parsed each time.
void paintUncached(QPainter& p, const PhosphorIcon& icon) {
  p.save();
  // Maps the 256-unit viewBox onto the canvas: 128 lands at pixel 12.
  p.scale(kSide / 256.0, kSide / 256.0);
  p.setPen(Qt::NoPen);
  p.setRenderHint(QPainter::Antialiasing);
  if (!icon.tone.empty()) {
    // Alpha 51 is 0.2 x 255, the same tone opacity as in svgOf.
    p.setBrush(QColor(0, 0, 0, 51));
    p.drawPath(parseSvgPath(icon.tone));
  }
  p.setBrush(Qt::black);
  p.drawPath(parseSvgPath(icon.main));
  p.restore();
}

void OursUncached(benchmark::State& state) {
  for (auto _ : state) {
    for (const PhosphorIcon* icon : PhosphorIcons::all) {
      canvas().fill(Qt::transparent);
      // An image takes one active painter at a time; this one ends with the loop body, before the
      // next icon's begins.
      QPainter p(&canvas());
      paintUncached(p, *icon);
    }
    benchmark::DoNotOptimize(canvas().constBits());
  }
}

void OursCached(benchmark::State& state) {
  std::vector<DrawnIconPainter> painters;
  // Built ahead of the timed loop, so construction is not counted.
  for (const PhosphorIcon* icon : PhosphorIcons::all) painters.push_back(iconPainter(*icon, Qt::black, 2, true, ""));
  for (auto _ : state) {
    for (const DrawnIconPainter& painter : painters) {
      canvas().fill(Qt::transparent);
      QPainter p(&canvas());
      painter.paint(p, QSizeF(kSide, kSide));
    }
    benchmark::DoNotOptimize(canvas().constBits());
  }
}

void SvgRendererFromDocument(benchmark::State& state) {
  std::vector<QByteArray> docs;
  for (const PhosphorIcon* icon : PhosphorIcons::all) docs.push_back(svgOf(*icon));
  for (auto _ : state) {
    for (const QByteArray& doc : docs) {
      canvas().fill(Qt::transparent);
      // Constructed inside the loop so that parsing the document is timed, as parseSvgPath is in
      // OursUncached.
      QSvgRenderer renderer(doc);
      QPainter p(&canvas());
      renderer.render(&p, QRectF(0, 0, kSide, kSide));
    }
    benchmark::DoNotOptimize(canvas().constBits());
  }
}

void SvgRendererLoaded(benchmark::State& state) {
  // QSvgRenderer is a QObject and cannot be copied or moved, hence the pointers.
  std::vector<std::unique_ptr<QSvgRenderer>> renderers;
  for (const PhosphorIcon* icon : PhosphorIcons::all) renderers.push_back(std::make_unique<QSvgRenderer>(svgOf(*icon)));
  for (auto _ : state) {
    for (const auto& renderer : renderers) {
      canvas().fill(Qt::transparent);
      QPainter p(&canvas());
      renderer->render(&p, QRectF(0, 0, kSide, kSide));
    }
    benchmark::DoNotOptimize(canvas().constBits());
  }
}

BENCHMARK(OursUncached)->Unit(benchmark::kMicrosecond);
BENCHMARK(OursCached)->Unit(benchmark::kMicrosecond);
BENCHMARK(SvgRendererFromDocument)->Unit(benchmark::kMicrosecond);
BENCHMARK(SvgRendererLoaded)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Must precede QGuiApplication, which picks its platform plugin on construction; a non-empty
  // value from the caller is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Qt sees just the program name, leaving the benchmark flags for runAll. QGuiApplication keeps a
  // reference to this count, so it must outlive app.
  int qtArgc = 1;
  QGuiApplication app(qtArgc, argv);
  talvo_bench::RatioReporter reporter;
  if (!talvo_bench::runAll(argc, argv, reporter)) return 1;
  auto line = [&](const char* what, const char* ours, const char* reference) {
    const double r = reporter.timeRatio(ours, reference);
    // The ratio is our time over the reference's, so it is inverted: 50 against 100 gives 0.5 and
    // prints 2.00 x.
    if (r > 0) std::printf("%-52s %.2f x (target >= 1.0 x)\n", what, 1 / r);
  };
  // The names must match the registered functions; the icon count is plain text and does not
  // follow the set.
  line("40 icons, parsed and painted / Qt SVG renderer", "OursUncached", "SvgRendererFromDocument");
  line("40 icons, cached paths / Qt SVG renderer kept loaded", "OursCached", "SvgRendererLoaded");
  return 0;
}
