/*
 * Paints dashboard tiles and health chips from model values that each widget keeps a copy of. New
 * values arrive through setTile() or setChip(), which store them, refresh the accessible name and
 * ask for a repaint; paintEvent() then reads the theme's tokens afresh. The icon is a child
 * widget, so its colour is pushed to it in applyLook() and its place set in resizeEvent().
 * setTiles() reuses the tiles already in the grid, and TileAccessible reads the live tile whenever
 * it is asked.
 */
#include "orvane_relay/dashboard_glance.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

#include "brimsel/components/app_icon.h"
#include "brimsel/core/token_names.h"
#include "brimsel/tokens/tabular_figures.h"
#include "brimsel/tokens/text_style.h"
#include "orvane_icons/phosphor_icon.h"
#include "orvane_relay/limit_boxes.h"
#include "orvane_relay/wrap_box.h"

namespace orvane_relay {

namespace hm = host_model;
using pane_parts::colourAt;
using pane_parts::qs;

namespace {

// One line cut with an ellipsis, vertically centred in its band.
void line(QPainter& p, const std::string& s, const QFont& font, const QColor& ink, double x, double y, double w,
          double h, bool tabular) {
  // The text is cut to the width first and then laid out as a single line of practically unlimited
  // width, so it can't wrap.
  const QFontMetricsF fm(font);
  const QString text = fm.elidedText(qs(s), Qt::ElideRight, w);
  QTextLayout layout(text, font);
  if (tabular) layout.setFormats(brimsel::tabularFormats(text, font));
  layout.beginLayout();
  QTextLine l = layout.createLine();
  l.setLineWidth(1e6);
  layout.endLayout();
  p.setPen(ink);
  p.save();
  p.setClipRect(QRectF(x, y, w + 1, h));
  const QPointF at(x, y + (h - l.height()) / 2);
  if (tabular) {
    brimsel::drawTabular(p, layout, at, font);
  } else {
    layout.draw(&p, at);
  }
  p.restore();
}

// A tile with a bar is read as a progress bar (the month's traffic against
// its cap, what is kept against the room given); the others as their words.
class TileAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  // Holds no state of its own, so role and value follow each setTile() without the interface being
  // rebuilt.
  explicit TileAccessible(TileWidget* tile) : QAccessibleWidget(tile) {}
  TileWidget* tile() const { return static_cast<TileWidget*>(widget()); }
  // A cap set or taken away gives or takes the bar.
  QAccessible::Role role() const override {
    return tile()->tile().fraction ? QAccessible::ProgressBar : QAccessible::StaticText;
  }
  void* interface_cast(QAccessible::InterfaceType t) override {
    // The value interface is offered under the same condition as the progress bar role, so the two
    // agree. The cast has to name the interface: with two base classes its address differs from
    // that of `this`, and a void* would lose the difference.
    if (t == QAccessible::ValueInterface && tile()->tile().fraction) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }
  QVariant currentValue() const override { return tile()->percent(); }
  // The bar only shows a measurement, so a request to set it is ignored.
  void setCurrentValue(const QVariant&) override {}
  QVariant maximumValue() const override { return 100; }
  QVariant minimumValue() const override { return 0; }
  QVariant minimumStepSize() const override { return 1; }
};

// TileWidget declares no Q_OBJECT, so the class name passed in can't identify it, and the cast
// does that instead. Null leaves other objects to the remaining factories.
QAccessibleInterface* tileFactory(const QString&, QObject* object) {
  if (auto* tile = dynamic_cast<TileWidget*>(object)) return new TileAccessible(tile);
  return nullptr;
}

}  // namespace

// ---- TileWidget

TileWidget::TileWidget(const hm::Tile& tile) {
  // A static local is initialised once, so the factory is registered with the first tile and not
  // again for later ones.
  static const bool installed = [] {
    QAccessible::installFactory(tileFactory);
    return true;
  }();
  (void)installed;
  _icon = new brimsel::AppIcon(*orvane_icons::PhosphorIcons::byName(tile.icon), 15, this);
  _icon->setAttribute(Qt::WA_TransparentForMouseEvents);
  setTile(tile);
}

void TileWidget::setTile(const hm::Tile& tile) {
  // Must be compared before _tile is overwritten. Gaining or losing a fraction counts as a move
  // too.
  const bool moved = tile.fraction != _tile.fraction;
  _tile = tile;
  if (tile.key) setObjectName(qs(*tile.key));
  setAccessibleName(qs(tile.a11y()));
  applyLook();
  update();
  // Sent after the new tile is stored, since percent() reads it. A tile that has just lost its bar
  // has no value to announce.
  if (moved && tile.fraction && QAccessible::isActive()) {
    QAccessibleValueChangeEvent changed(this, percent());
    QAccessible::updateAccessibility(&changed);
  }
}

int TileWidget::percent() const {
  // 0.426 gives 43, 1.3 is held at 100, and a tile without a fraction gives 0.
  return int(std::lround(std::clamp(_tile.fraction.value_or(0), 0.0, 1.0) * 100));
}

int TileWidget::heightFor(const QWidget* place) {
  auto t = brimsel::tokensAt(place);
  const double value = t ? t->fontSize("xl") : 20, small = t ? t->fontSize("xs") : 12;
  // Adds up the same steps paintEvent() takes downwards, so the two must change together. With
  // sizes 20 and 12 that is 12 + 24 + 6 + 26 + 17 + 8 + 4 + 12 = 109. The bar's 4 are counted even
  // without a fraction, which keeps the tiles equally high.
  return kPad + kSquare + 6 + int(std::ceil(value * 1.3)) + int(std::ceil(small * 1.4)) + 8 + 4 + kPad;
}

void TileWidget::applyLook() { _icon->setColor(accentColour()); }

void TileWidget::paintEvent(QPaintEvent*) {
  auto t = brimsel::tokensAt(this);
  if (!t) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double r = t->radius("lg");
  // Moved in by half a pixel so that the 1-pixel outline falls on whole pixels and isn't cut at
  // the widget's edge.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(brimsel::toQColor(t->color(brimsel::token::borderSubtle)), 1));
  p.setBrush(brimsel::toQColor(t->color(brimsel::token::appPaper2)));
  p.drawRoundedRect(box, r, r);
  const QColor accent = accentColour();
  QColor wash = accent;
  wash.setAlphaF(0.12);
  p.setPen(Qt::NoPen);
  p.setBrush(wash);
  p.drawRoundedRect(QRectF(kPad, kPad, kSquare, kSquare), t->radius("sm"), t->radius("sm"));

  const double inner = std::max(0, width() - 2 * kPad);
  const QColor ink2 = brimsel::toQColor(t->color(brimsel::token::appInk2));
  const QColor ink3 = brimsel::toQColor(t->color(brimsel::token::appInk3));
  // Label beside the square.
  const QFont labelFont = brimsel::pageText(*t, t->fontSize("xs"), {.weight = "medium"}).font();
  const double labelX = kPad + kSquare + 8;
  line(p, _tile.label, labelFont, ink2, labelX, kPad, std::max(0.0, width() - labelX - kPad), kSquare, false);
  // Value, large and semibold, with tabular figures.
  const double valueSize = t->fontSize("xl");
  const QFont valueFont = brimsel::pageText(*t, valueSize, {.weight = "semibold"}).font();
  double y = kPad + kSquare + 6;
  const double valueH = std::ceil(valueSize * 1.3);
  line(p, _tile.value, valueFont, brimsel::toQColor(t->color(brimsel::token::appInk)), kPad, y, inner, valueH, true);
  y += valueH;
  const double small = t->fontSize("xs");
  const double footH = std::ceil(small * 1.4);
  line(p, _tile.foot, brimsel::pageText(*t, small).font(), ink3, kPad, y, inner, footH, false);
  y += footH + 8;
  if (_tile.fraction) {
    p.setBrush(brimsel::toQColor(t->color(brimsel::token::appPaper3)));
    p.drawRoundedRect(QRectF(kPad, y, inner, 4), 2, 2);
    // The fraction can exceed 1, for instance when use passes a cap; the clamp keeps the fill
    // inside its track. In a tile 176 wide the track is 152, and 0.25 fills 38 of it.
    const double f = std::clamp(*_tile.fraction, 0.0, 1.0);
    if (f > 0) {
      p.setBrush(accent);
      p.drawRoundedRect(QRectF(kPad, y, inner * f, 4), 2, 2);
    }
  }
}

void TileWidget::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  const QSize s = _icon->sizeHint();
  // For an icon of 15 by 15 the integer division gives (24 - 15) / 2 = 4, so it starts at 16.
  _icon->move(kPad + (kSquare - s.width()) / 2, kPad + (kSquare - s.height()) / 2);
}

// The icon, the wash behind it and the bar's fill all take their colour from here, so a warning
// changes them together.
QColor TileWidget::accentColour() const {
  // No settings pane scope is placed in this program: the accent is the ink.
  return colourAt(this, _tile.warn ? brimsel::token::appWarn : brimsel::token::appInk,
                  _tile.warn ? QColor(200, 120, 0) : Qt::black);
}

// ---- HealthChipWidget

HealthChipWidget::HealthChipWidget(const hm::HealthChip& chip) : _chip(chip) {
  setObjectName(qs(chip.key));
  setAccessibleName(qs(chip.label()));
  _icon = new brimsel::AppIcon(*orvane_icons::PhosphorIcons::byName(chip.icon), kIcon, this);
  _icon->setAttribute(Qt::WA_TransparentForMouseEvents);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void HealthChipWidget::setChip(const hm::HealthChip& chip) {
  // Checked against the old chip, so this has to come before _chip is replaced.
  if (chip.icon != _chip.icon) _icon->setIcon(*orvane_icons::PhosphorIcons::byName(chip.icon));
  // True for any change of title, a shorter one included. Only the title affects the width; a new
  // dot needs just the repaint.
  const bool wider = chip.title != _chip.title;
  _chip = chip;
  setAccessibleName(qs(chip.label()));
  if (wider) updateGeometry();
  update();
}

QSize HealthChipWidget::sizeHint() const {
  const double text = QFontMetricsF(titleFont()).horizontalAdvance(qs(_chip.title));
  // A title 50.3 wide gives 10 + 14 + 6 + 50.3 + 6 + 8 + 12 = 106.3, rounded up to 107 so the text
  // isn't short of room.
  return {int(std::ceil(kLeft + kIcon + kGap + text + kGap + kDot + kRight)), kHeight};
}

void HealthChipWidget::applyLook() {
  _icon->setColor(colourAt(this, brimsel::token::appInk, Qt::black));
  // A new look can bring another title font, and with it another width.
  updateGeometry();
}

void HealthChipWidget::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  _icon->move(kLeft, (height() - _icon->sizeHint().height()) / 2);
}

void HealthChipWidget::paintEvent(QPaintEvent*) {
  auto t = brimsel::tokensAt(this);
  if (!t) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(brimsel::toQColor(t->color(brimsel::token::borderSubtle)), 1));
  p.setBrush(brimsel::toQColor(t->color(brimsel::token::appPaper)));
  // A radius of half the height turns the ends into semicircles.
  p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
  p.setFont(titleFont());
  p.setPen(brimsel::toQColor(t->color(brimsel::token::appInk)));
  const double x = kLeft + kIcon + kGap;
  // At the hinted width this leaves just the title's own room: 107 - 30 - 26 = 51 for the 50.3
  // above.
  p.drawText(QRectF(x, 0, width() - x - kGap - kDot - kRight, height()), Qt::AlignVCenter | Qt::AlignLeft,
             qs(_chip.title));
  // Any state other than ok and warn gets the faint ink.
  std::string_view dot = _chip.dot() == hm::Dot::ok     ? brimsel::token::appOnline
                         : _chip.dot() == hm::Dot::warn ? brimsel::token::appWarn
                                                        : brimsel::token::appInk4;
  p.setPen(Qt::NoPen);
  p.setBrush(brimsel::toQColor(t->color(dot)));
  p.drawEllipse(QRectF(width() - kRight - kDot, (height() - kDot) / 2.0, kDot, kDot));
}

QFont HealthChipWidget::titleFont() const {
  auto t = brimsel::tokensAt(this);
  // Measuring and painting share this font. Without tokens the widget's own font stands in, so
  // sizeHint() still has an answer.
  return t ? brimsel::pageText(*t, t->fontSize("sm"), {.weight = "medium"}).font() : font();
}

// ---- The tile grid

WrapBox* makeTiles() {
  auto* box = new WrapBox(2, 2);
  box->setObjectName(QStringLiteral("host-tiles"));
  box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  box->setColumns([](int width) { return hm::tileColumns(width); });
  return box;
}

// Matches tiles by position, not by key, and a reused tile keeps the icon it was made with, so
// callers must keep the order the same between calls.
void setTiles(WrapBox* box, const std::vector<hm::Tile>& tiles) {
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    if (i < box->items().size()) {
      // The cast is unchecked: the box may hold nothing but TileWidgets.
      static_cast<TileWidget*>(box->items()[i])->setTile(tiles[i]);
    } else {
      box->add(new TileWidget(tiles[i]));
    }
  }
  // After six tiles, a call with five updates the first five and drops the sixth.
  box->keep(tiles.size());
}

}  // namespace orvane_relay
