#pragma once
// The traffic section of the host-relay dashboard as widgets: the legend and
// the span switch, the chart ("host-chart") with its caption row, and the
// month's traffic by kind. The chart draws what the host model's
// `ChartPaint` answers and repaints only when that changes.

#include <QColor>
#include <QWidget>
#include <functional>
#include <vector>

#include "brimsel/tokens/brimsel_theme.h"
#include "orvane_relay/chart_raster.h"
#include "orvane_relay/host_model/dashboard_model.h"

class QLabel;

namespace brimsel {
class BrimselSegmentedControl;
}

namespace orvane_relay {

struct ChartColours {
  QColor rule, up, down;
};

// Grid, then area, then the up and down lines, on a canvas of `size`.
// `raster` keeps its buffers between paints (one is made when none is given).
void paintChart(QPainter& p, const host_model::ChartPaint& paint, QSizeF size, const ChartColours& colours,
                ChartRaster* raster = nullptr);

// One kind chip: icon, label, value and, with a fraction, a small bar.
class KindChipWidget final : public brimsel::Styled<QWidget> {
 public:
  explicit KindChipWidget(const host_model::KindChip& chip, QWidget* parent = nullptr);
  void setChip(const host_model::KindChip& chip);
  const host_model::KindChip& chip() const { return _chip; }

 protected:
  void applyLook() override;

 private:
  host_model::KindChip _chip;
  QLabel* _label;
  QLabel* _value;
  QWidget* _icon;
  QWidget* _bar;
};

// The painted area of the chart.
class ChartCanvas final : public brimsel::Styled<QWidget> {
 public:
  explicit ChartCanvas(QWidget* parent = nullptr);
  // Asks for a repaint only when the painter's inputs changed.
  void setPaint(host_model::ChartPaint paint);
  const host_model::ChartPaint& paint() const { return _paint; }
  // Repaints asked for so far (tests).
  int repaints() const { return _repaints; }
  ChartColours colours() const;

 protected:
  void paintEvent(QPaintEvent* e) override;
  // A new theme: the up colour the painter holds may have changed.
  void applyLook() override { setPaint(_paint); }

 private:
  host_model::ChartPaint _paint;
  ChartRaster _raster;
  int _repaints = 0;
};

// "host-chart": the canvas, then "Top {rate}" or "Quiet" and "now".
class TrafficChartWidget final : public QWidget {
 public:
  explicit TrafficChartWidget(QWidget* parent = nullptr);
  void setChart(const host_model::TrafficChartView& chart);
  ChartCanvas* canvas() const { return _canvas; }
  QLabel* caption() const { return _caption; }
  const host_model::TrafficChartView& view() const { return _view; }

 private:
  host_model::TrafficChartView _view;
  ChartCanvas* _canvas;
  QLabel* _caption;
  QLabel* _now;
};

// The "Traffic" section; `setView` runs when another span is chosen.
class TrafficSectionWidget final : public brimsel::Styled<QWidget> {
 public:
  TrafficSectionWidget(const host_model::TrafficSection& section,
                       std::function<void(host_model::TrafficView)> setView, QWidget* parent = nullptr);
  void setSection(const host_model::TrafficSection& section);
  TrafficChartWidget* chart() const { return _chart; }
  brimsel::BrimselSegmentedControl* span() const { return _span; }

 protected:
  void applyLook() override;

 private:
  TrafficChartWidget* _chart = nullptr;
  brimsel::BrimselSegmentedControl* _span = nullptr;
  std::vector<KindChipWidget*> _kinds;
};

}  // namespace orvane_relay
