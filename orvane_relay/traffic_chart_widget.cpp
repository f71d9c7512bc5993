/*
 * Paints the traffic chart and builds the widgets around it. TrafficSectionWidget creates its tree
 * once from a section; later data comes through setSection, which refills the same widgets. The
 * chart's share goes on through TrafficChartWidget::setChart to ChartCanvas::setPaint, which
 * stores it and asks for a repaint if the inputs differ, and the paint event then hands it to
 * paintChart. Theme colours, fonts and lengths are looked up by widget, so the applyLook methods
 * set them again from values the widgets keep.
 */
#include "orvane_relay/traffic_chart_widget.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <string_view>

#include "brimsel/components/app_icon.h"
#include "brimsel/components/segmented_control.h"
#include "brimsel/core/token_names.h"
#include "brimsel/core/words.h"
#include "brimsel/settings/pane.h"
#include "brimsel/settings/setting_row.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/text_style.h"
#include "orvane_icons/phosphor_icon.h"
#include "orvane_relay/limit_boxes.h"
#include "orvane_relay/wrap_box.h"

namespace orvane_relay {

namespace hm = host_model;
using pane_parts::colourAt;
using pane_parts::qs;

namespace {

// A label in a font size and colour token of the place, on one line.
void styleLabel(QLabel* label, const char* size, std::string_view ink, std::string_view weight = "regular") {
  auto t = brimsel::tokensAt(label);
  if (!t) return;
  brimsel::PageTextArgs args;
  args.weight = weight;
  label->setFont(brimsel::pageText(*t, t->fontSize(size), args).font());
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, brimsel::toQColor(t->color(ink)));
  label->setPalette(pal);
}

// A small bar: a track and a fill over a fraction of its width.
class Bar final : public QWidget {
 public:
  Bar(double w, double h, std::string_view fill) : _fill(fill) { setFixedSize(int(w), int(std::ceil(h))); }
  void setFraction(double f) {
    _f = f;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF box(0, 0, width(), height());
    p.setBrush(colourAt(this, brimsel::token::appPaper3, Qt::lightGray));
    p.drawRoundedRect(box, 2, 2);
    // Keeps the fill inside the track for fractions outside 0 to 1. A fraction of 0.25 on a 28
    // pixel bar fills 7 pixels, and 0 leaves only the track.
    const double f = std::clamp(_f, 0.0, 1.0);
    if (f > 0) {
      p.setBrush(colourAt(this, _fill, Qt::darkGray));
      p.drawRoundedRect(QRectF(0, 0, box.width() * f, box.height()), 2, 2);
    }
  }

 private:
  // Not a copy: the token name is read again at each paint, so its characters must outlive the
  // bar.
  std::string_view _fill;
  double _f = 0;
};

// A legend entry: a short bar in its colour, then its label.
QWidget* legend(const hm::Legend& l) {
  auto* w = new QWidget;
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  class Swatch final : public QWidget {
   public:
    explicit Swatch(std::string_view ink) : _ink(ink) { setFixedSize(14, 3); }

   protected:
    void paintEvent(QPaintEvent*) override {
      QPainter p(this);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(colourAt(this, _ink, Qt::black));
      // Centred in the fixed 3 pixel height: 0.25 above, 2.5 of bar, 0.25 below. The radius is
      // half the bar's height, which rounds the ends fully.
      p.drawRoundedRect(QRectF(0, 0.25, 14, 2.5), 1.25, 1.25);
    }

   private:
    std::string_view _ink;
  };
  std::string_view ink = l.colour == hm::ChartShape::Colour::up ? brimsel::token::appInk : brimsel::token::appAccent;
  row->addWidget(new Swatch(ink), 0, Qt::AlignVCenter);
  auto* label = new QLabel(qs(l.label));
  label->setObjectName(QStringLiteral("legend-label"));
  row->addWidget(label);
  return w;
}

}  // namespace

// Opacity is back at 1 after each shape, but the antialiasing hint, pen and brush may stay
// changed, so a caller that paints on with p must set its own.
void paintChart(QPainter& p, const hm::ChartPaint& paint, QSizeF size, const ChartColours& colours,
                ChartRaster* raster) {
  // The rules lie on pixel rows: plain rectangles. The area and the lines
  // are rasterised into one image (see chart_raster.h) unless the painter
  // scales or turns, where QPainter draws them itself.
  // A canvas of absurd size goes to QPainter too, rather than to buffers of
  // its size.
  const double ratio = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  // The limit counts device pixels: 2000 by 1000 at ratio 2 is 8 million and uses the raster, 3000
  // by 2000 at ratio 2 is 24 million and does not. One answer holds for the whole call.
  const bool plain = p.transform().type() <= QTransform::TxTranslate &&
                     size.width() * ratio * size.height() * ratio <= 16e6;
  ChartRaster own;
  ChartRaster& r = raster ? *raster : own;
  // True while the raster holds shapes that have not yet reached the painter; begin and end stay
  // paired through it.
  bool drawn = false;
  auto colourOf = [&](hm::ChartShape::Colour c) {
    return c == hm::ChartShape::Colour::rule ? colours.rule : c == hm::ChartShape::Colour::up ? colours.up : colours.down;
  };
  for (const hm::ChartShape& s : paint.shapes(size.width(), size.height())) {
    // The rule case reads the first and last point, so an empty shape must not get that far.
    if (s.points.empty()) continue;
    const QColor c = colourOf(s.colour);
    std::vector<QPointF> points;
    points.reserve(s.points.size());
    for (const auto& q : s.points) points.emplace_back(q.x, q.y);
    switch (s.kind) {
      case hm::ChartShape::Kind::rule: {
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setOpacity(s.opacity);
        // The stroke is centred on the rule's y: a width of 1 at y 10.5 fills from 10 to 11. Rules
        // go straight to the painter, so one listed after a waiting area would end up beneath it.
        const double half = s.strokeWidth / 2;
        p.fillRect(QRectF(s.points[0].x, s.points[0].y - half, s.points.back().x - s.points[0].x, s.strokeWidth), c);
        p.setOpacity(1);
        break;
      }
      case hm::ChartShape::Kind::area:
        if (plain) {
          // Only the first waiting shape begins the image; later areas and lines add to it, and
          // one end call puts them on the painter together.
          if (!drawn) r.begin(size, ratio);
          drawn = true;
          r.fill(points, c, s.opacity);
        } else {
          // Nothing can be waiting in the raster here, since plain is false for every shape of the
          // call.
          p.setRenderHint(QPainter::Antialiasing, false);
          p.setOpacity(s.opacity);
          p.setPen(Qt::NoPen);
          p.setBrush(c);
          p.drawPolygon(points.data(), int(points.size()));
          p.setOpacity(1);
        }
        break;
      case hm::ChartShape::Kind::upLine:
      case hm::ChartShape::Kind::downLine:
        // The raster's stroke is given no join style, so a line without round joins goes to
        // QPainter instead.
        if (plain && s.roundJoins) {
          if (!drawn) r.begin(size, ratio);
          drawn = true;
          r.stroke(points, c, s.strokeWidth);
        } else {
          if (drawn) {
            r.end(p);  // keep the drawing order
            drawn = false;
          }
          p.setRenderHint(QPainter::Antialiasing, true);
          QPen pen(c, s.strokeWidth);
          pen.setJoinStyle(s.roundJoins ? Qt::RoundJoin : Qt::MiterJoin);
          pen.setCapStyle(s.roundJoins ? Qt::RoundCap : Qt::FlatCap);
          p.setPen(pen);
          p.setBrush(Qt::NoBrush);
          p.drawPolyline(points.data(), int(points.size()));
        }
        break;
    }
  }
  if (drawn) r.end(p);
}

// ---- KindChipWidget

KindChipWidget::KindChipWidget(const hm::KindChip& chip, QWidget* parent) : Styled(parent), _chip(chip) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* icon = new brimsel::AppIcon(*orvane_icons::PhosphorIcons::byName(chip.icon), 15, this);
  _icon = icon;
  row->addWidget(icon, 0, Qt::AlignVCenter);
  row->addSpacing(4);
  _label = new QLabel(qs(chip.label), this);
  row->addWidget(_label, 0, Qt::AlignVCenter);
  row->addSpacing(8);
  _value = new QLabel(qs(chip.value), this);
  _value->setObjectName(QStringLiteral("kind-value"));
  row->addWidget(_value, 0, Qt::AlignVCenter);
  auto* bar = new Bar(28, 4, brimsel::token::appInk2);
  // Held as a QWidget because Bar is private to this source file; setChip casts it back, so
  // nothing but a Bar may be stored here.
  _bar = bar;
  row->addSpacing(8);
  row->addWidget(bar, 0, Qt::AlignVCenter);
  // Must follow addWidget, which gives the bar its parent: a widget shown without one becomes a
  // window of its own. No fraction hides the bar, so the 0 passed below is not seen.
  bar->setVisible(chip.fraction.has_value());
  bar->setFraction(chip.fraction.value_or(0));
  setAccessibleName(qs(chip.label + " " + chip.value));
}

void KindChipWidget::setChip(const hm::KindChip& chip) {
  _chip = chip;
  _label->setText(qs(chip.label));
  _value->setText(qs(chip.value));
  static_cast<Bar*>(_bar)->setFraction(chip.fraction.value_or(0));
  _bar->setVisible(chip.fraction.has_value());
  setAccessibleName(qs(chip.label + " " + chip.value));
  updateGeometry();
}

void KindChipWidget::applyLook() {
  auto t = brimsel::tokensAt(this);
  if (!t) return;
  static_cast<brimsel::AppIcon*>(_icon)->setColor(brimsel::toQColor(t->color(brimsel::token::appInk2)));
  styleLabel(_label, "sm", brimsel::token::appInk2);
  styleLabel(_value, "sm", brimsel::token::appInk, "semibold");
}

// ---- ChartCanvas

ChartCanvas::ChartCanvas(QWidget* parent) : Styled(parent) {
  setObjectName(QStringLiteral("host-chart-canvas"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

ChartColours ChartCanvas::colours() const {
  return {colourAt(this, brimsel::token::appRule, QColor(0, 0, 0, 30)),
          // Down in the accent, not a second grey: the two lines read apart.
          colourAt(this, brimsel::token::appInk, Qt::black), colourAt(this, brimsel::token::appAccent, Qt::blue)};
}

void ChartCanvas::setPaint(hm::ChartPaint paint) {
  // Set before the comparison, so that a theme with another up colour can count as a change even
  // when the data is the same.
  paint.upColour = colours().up.rgba();
  const bool again = paint.shouldRepaint(_paint);
  _paint = std::move(paint);
  if (again) {
    ++_repaints;
    update();
  }
}

void ChartCanvas::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintChart(p, _paint, QSizeF(width(), height()), colours(), &_raster);
}

// ---- TrafficChartWidget

TrafficChartWidget::TrafficChartWidget(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("host-chart"));
  setAccessibleName(qs(brimsel::t("Traffic over time")));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(4);
  // "Top ..." names the top rule: it stands above the chart, "now" below its
  // newest edge.
  _caption = new QLabel(this);
  _caption->setObjectName(QStringLiteral("host-chart-top"));
  col->addWidget(_caption, 0, Qt::AlignLeft);
  _canvas = new ChartCanvas(this);
  col->addWidget(_canvas, 1);
  _now = new QLabel(this);
  col->addWidget(_now, 0, Qt::AlignRight);
}

void TrafficChartWidget::setChart(const hm::TrafficChartView& chart) {
  _view = chart;
  _canvas->setPaint(chart.paint);
  _caption->setText(qs(chart.caption));
  _now->setText(qs(chart.now));
  // This class has no applyLook of its own, so the labels get their look here; after a theme
  // change the section sends the kept view through again.
  styleLabel(_caption, "xs", brimsel::token::appInk3);
  styleLabel(_now, "xs", brimsel::token::appInk3);
}

// ---- TrafficSectionWidget

TrafficSectionWidget::TrafficSectionWidget(const hm::TrafficSection& section,
                                           std::function<void(hm::TrafficView)> setView, QWidget* parent)
    : Styled(parent) {
  setObjectName(QStringLiteral("host-traffic"));
  auto* body = new QWidget;
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);

  auto* head = new QHBoxLayout;
  head->setContentsMargins(0, 0, 0, 0);
  head->setSpacing(0);
  for (std::size_t i = 0; i < section.legend.size(); ++i) {
    if (i > 0) head->addSpacing(12);
    head->addWidget(legend(section.legend[i]), 0, Qt::AlignVCenter);
  }
  head->addStretch(1);
  _span = new brimsel::BrimselSegmentedControl;
  _span->setObjectName(QStringLiteral("host-span"));
  std::vector<brimsel::BrimselSegmentedOption> options;
  // Each value comes back through the change handler and has to be a name that trafficViewNamed
  // knows, or the choice is dropped.
  for (const auto& o : section.spans) options.push_back({qs(o.value), qs(o.label)});
  _span->setOptions(std::move(options));
  _span->setSelected(qs(section.selected));
  _span->setSize(brimsel::BrimselSegmentedSize::sm);
  _span->setExpand(true);
  _span->setSpring(brimsel::Spring::snappy);
  _span->setSemanticLabel(qs(brimsel::t("Over the last")));
  // Only reports the choice: the chart keeps its data until setSection brings more. An unknown
  // name or an empty setView does nothing.
  _span->setOnChanged([setView = std::move(setView)](const QString& value) {
    if (auto v = hm::trafficViewNamed(value.toStdString()); v && setView) setView(*v);
  });
  head->addWidget(_span, 0, Qt::AlignVCenter);
  col->addLayout(head);
  col->addSpacing(12);
  _chart = new TrafficChartWidget;
  col->addWidget(_chart);
  col->addSpacing(12);
  auto* kinds = new WrapBox(4, 2);
  kinds->setObjectName(QStringLiteral("host-kinds"));
  for (const auto& k : section.kinds) {
    auto* chip = new KindChipWidget(k);
    // Kept in the order of section.kinds, because setSection matches chips to kinds by index.
    _kinds.push_back(chip);
    kinds->add(chip);
  }
  col->addWidget(kinds);

  brimsel::PaneSectionConfig config;
  config.title = qs(brimsel::t("Traffic"));
  config.lead = pane_parts::text(brimsel::t("By circle and by kind, never by person."));
  config.children = {new brimsel::SettingRowBox(body)};
  auto* sec = new brimsel::PaneSection(std::move(config));
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(sec);

  _chart->setChart(section.chart);
}

void TrafficSectionWidget::applyLook() {
  auto t = brimsel::tokensAt(this);
  if (!t) return;
  // Sizes that come from tokens are set here, not in the constructor, so they follow the theme;
  // rounding gives the whole pixels Qt takes.
  _span->setFixedWidth(int(std::round(t->lenOf("13rem"))));
  _chart->setFixedHeight(int(std::round(t->lenOf("8rem"))));
  for (QLabel* l : findChildren<QLabel*>(QStringLiteral("legend-label"))) styleLabel(l, "sm", brimsel::token::appInk2);
  _chart->setChart(_chart->view());
}

// The legend, the span options and the number of chips stay as constructed. Chips and kinds are
// paired up to the shorter list: with four chips and three kinds, the fourth chip keeps its old
// values.
void TrafficSectionWidget::setSection(const hm::TrafficSection& section) {
  _span->setSelected(qs(section.selected));
  _chart->setChart(section.chart);
  for (std::size_t i = 0; i < _kinds.size() && i < section.kinds.size(); ++i) _kinds[i]->setChip(section.kinds[i]);
}

}  // namespace orvane_relay
