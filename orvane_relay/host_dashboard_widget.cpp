#include "orvane_relay/host_dashboard_widget.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QKeyEvent>
#include <QPainter>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "brimsel/components/app_icon.h"
#include "brimsel/components/pill.h"
#include "brimsel/components/switch.h"
#include "brimsel/components/toast.h"
#include "brimsel/core/token_names.h"
#include "brimsel/core/words.h"
#include "brimsel/settings/pane.h"
#include "brimsel/settings/setting_row.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/tabular_figures.h"
#include "brimsel/tokens/text_style.h"
#include "orvane_icons/phosphor_icon.h"
#include "orvane_relay/choice_sheet_widget.h"
#include "orvane_relay/hover_tip_widget.h"
#include "orvane_relay/ink_button.h"
#include "orvane_relay/limit_boxes.h"
#include "orvane_relay/scroll_hold.h"
#include "orvane_relay/traffic_chart_widget.h"
#include "orvane_relay/wrap_box.h"
#include "talvo_relay/base/log.h"

namespace orvane_relay {

namespace hm = host_model;
using namespace pane_parts;
using talvo_messaging::HostLimits;

namespace {

QColor colourOf(const QWidget* w, std::string_view name, QColor fallback) {
  auto t = brimsel::tokensAt(w);
  return t ? brimsel::toQColor(t->color(name)) : fallback;
}

void drop(QWidget* w) {
  if (!w) return;
  w->hide();
  if (auto* parent = w->parentWidget(); parent && parent->layout()) parent->layout()->removeWidget(w);
  w->deleteLater();
}

QAccessibleInterface* tileFactory(const QString&, QObject* object);

// One tile: icon in a small rounded square beside the label, the value, the
// foot, and a 4-pixel bar (or an empty gap without a fraction). Painted, so
// a new snapshot only changes what it holds.
class TileWidget final : public brimsel::Styled<QWidget> {
 public:
  explicit TileWidget(const hm::Tile& tile) {
    static const bool installed = [] {
      QAccessible::installFactory(tileFactory);
      return true;
    }();
    (void)installed;
    _icon = new brimsel::AppIcon(*orvane_icons::PhosphorIcons::byName(tile.icon), 15, this);
    _icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    setTile(tile);
  }
  void setTile(const hm::Tile& tile) {
    const bool moved = tile.fraction != _tile.fraction;
    _tile = tile;
    if (tile.key) setObjectName(qs(*tile.key));
    setAccessibleName(qs(tile.a11y()));
    applyLook();
    update();
    if (moved && tile.fraction && QAccessible::isActive()) {
      QAccessibleValueChangeEvent changed(this, percent());
      QAccessible::updateAccessibility(&changed);
    }
  }
  // The bar's fill, in whole percent.
  int percent() const { return int(std::lround(std::clamp(_tile.fraction.value_or(0), 0.0, 1.0) * 100)); }
  const hm::Tile& tile() const { return _tile; }
  // Columns decide a tile's width; its height is fixed by the type.
  QSize sizeHint() const override { return {kSquare + 2 * kPad, heightFor(this)}; }

  static constexpr int kPad = 12;
  static constexpr int kSquare = 24;
  static int heightFor(const QWidget* place) {
    auto t = brimsel::tokensAt(place);
    const double value = t ? t->fontSize("xl") : 20, small = t ? t->fontSize("xs") : 12;
    return kPad + kSquare + 6 + int(std::ceil(value * 1.3)) + int(std::ceil(small * 1.4)) + 8 + 4 + kPad;
  }

 protected:
  void applyLook() override { _icon->setColor(accentColour()); }
  void paintEvent(QPaintEvent*) override {
    auto t = brimsel::tokensAt(this);
    if (!t) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double r = t->radius("lg");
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
      const double f = std::clamp(*_tile.fraction, 0.0, 1.0);
      if (f > 0) {
        p.setBrush(accent);
        p.drawRoundedRect(QRectF(kPad, y, inner * f, 4), 2, 2);
      }
    }
  }
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    const QSize s = _icon->sizeHint();
    _icon->move(kPad + (kSquare - s.width()) / 2, kPad + (kSquare - s.height()) / 2);
  }

 private:
  QColor accentColour() const {
    // No settings pane scope is placed in this program: the accent is the ink.
    return colourOf(this, _tile.warn ? brimsel::token::appWarn : brimsel::token::appInk,
                    _tile.warn ? QColor(200, 120, 0) : Qt::black);
  }
  // One line cut with an ellipsis, vertically centred in its band.
  static void line(QPainter& p, const std::string& s, const QFont& font, const QColor& ink, double x, double y,
                   double w, double h, bool tabular) {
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

  hm::Tile _tile;
  brimsel::AppIcon* _icon = nullptr;
};

// A tile with a bar is read as a progress bar (the month's traffic against
// its cap, what is kept against the room given); the others as their words.
class TileAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit TileAccessible(TileWidget* tile) : QAccessibleWidget(tile) {}
  TileWidget* tile() const { return static_cast<TileWidget*>(widget()); }
  // A cap set or taken away gives or takes the bar.
  QAccessible::Role role() const override {
    return tile()->tile().fraction ? QAccessible::ProgressBar : QAccessible::StaticText;
  }
  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::ValueInterface && tile()->tile().fraction) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }
  QVariant currentValue() const override { return tile()->percent(); }
  void setCurrentValue(const QVariant&) override {}
  QVariant maximumValue() const override { return 100; }
  QVariant minimumValue() const override { return 0; }
  QVariant minimumStepSize() const override { return 1; }
};

QAccessibleInterface* tileFactory(const QString&, QObject* object) {
  if (auto* tile = dynamic_cast<TileWidget*>(object)) return new TileAccessible(tile);
  return nullptr;
}

// A health chip: a capsule with the icon, the title and a dot; its detail
// is the hover tip and part of its accessible name, which stands for the
// whole chip (the title is painted, not a label of its own).
class HealthChipWidget final : public brimsel::Styled<QWidget> {
 public:
  static constexpr int kLeft = 10, kRight = 12, kIcon = 14, kGap = 6, kDot = 8, kHeight = 28;

  explicit HealthChipWidget(const hm::HealthChip& chip) : _chip(chip) {
    setObjectName(qs(chip.key));
    setAccessibleName(qs(chip.label()));
    _icon = new brimsel::AppIcon(*orvane_icons::PhosphorIcons::byName(chip.icon), kIcon, this);
    _icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  const hm::HealthChip& chip() const { return _chip; }
  // New words or a new dot for the same chip.
  void setChip(const hm::HealthChip& chip) {
    if (chip.icon != _chip.icon) _icon->setIcon(*orvane_icons::PhosphorIcons::byName(chip.icon));
    const bool wider = chip.title != _chip.title;
    _chip = chip;
    setAccessibleName(qs(chip.label()));
    if (wider) updateGeometry();
    update();
  }

  QSize sizeHint() const override {
    const double text = QFontMetricsF(titleFont()).horizontalAdvance(qs(_chip.title));
    return {int(std::ceil(kLeft + kIcon + kGap + text + kGap + kDot + kRight)), kHeight};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void applyLook() override {
    _icon->setColor(colourOf(this, brimsel::token::appInk, Qt::black));
    updateGeometry();
  }
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    _icon->move(kLeft, (height() - _icon->sizeHint().height()) / 2);
  }
  void paintEvent(QPaintEvent*) override {
    auto t = brimsel::tokensAt(this);
    if (!t) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(brimsel::toQColor(t->color(brimsel::token::borderSubtle)), 1));
    p.setBrush(brimsel::toQColor(t->color(brimsel::token::appPaper)));
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    p.setFont(titleFont());
    p.setPen(brimsel::toQColor(t->color(brimsel::token::appInk)));
    const double x = kLeft + kIcon + kGap;
    p.drawText(QRectF(x, 0, width() - x - kGap - kDot - kRight, height()), Qt::AlignVCenter | Qt::AlignLeft,
               qs(_chip.title));
    std::string_view dot = _chip.dot() == hm::Dot::ok     ? brimsel::token::appOnline
                      : _chip.dot() == hm::Dot::warn ? brimsel::token::appWarn
                                                     : brimsel::token::appInk4;
    p.setPen(Qt::NoPen);
    p.setBrush(brimsel::toQColor(t->color(dot)));
    p.drawEllipse(QRectF(width() - kRight - kDot, (height() - kDot) / 2.0, kDot, kDot));
  }

 private:
  QFont titleFont() const {
    auto t = brimsel::tokensAt(this);
    return t ? brimsel::pageText(*t, t->fontSize("sm"), {.weight = "medium"}).font() : font();
  }
  hm::HealthChip _chip;
  brimsel::AppIcon* _icon;
};

InkButton* ink(const hm::InkButtonView& v) {
  auto* b = new InkButton(qs(v.label), v.icon.empty() ? nullptr : v.icon.c_str(), v.primary);
  b->setObjectName(qs(v.key));
  return b;
}

brimsel::BrimselPillTone toneOf(hm::Tone tone) {
  switch (tone) {
    case hm::Tone::neutral: return brimsel::BrimselPillTone::neutral;
    case hm::Tone::warning: return brimsel::BrimselPillTone::warning;
    case hm::Tone::success: return brimsel::BrimselPillTone::success;
    case hm::Tone::danger: return brimsel::BrimselPillTone::danger;
  }
  return brimsel::BrimselPillTone::neutral;
}

// Signatures: what a section shows, so an equal one is left as it is.
std::string sigOf(const hm::Row& r) {
  std::string s = r.key.value_or("") + "|" + r.icon + "|" + r.title + "|" + r.detail.value_or("~") + "|" +
                  r.value.value_or("~") + "|" + (r.pill ? r.pill->word : "~") + "|" + (r.hasSwitch ? "s" : "") +
                  (r.switchOn ? "1" : "0") + "|" + r.room + "\n";
  return s;
}

std::string sigOf(const hm::InkButtonView& b) {
  return b.key + "|" + b.label + "|" + b.icon + (b.primary ? "p" : "") + (b.enabled ? "e" : "") + "\n";
}

std::string sigOf(const hm::KindChip& c) { return c.icon + "|" + c.label + "|" + c.value + "\n"; }

const std::string kDirectTitle =
    "Let my circles reach me directly if Orvane's relays are down (they'll see my IP address)";

// What both tops' heroes show: the icon, the title, a wrapped plain
// subtitle (handed back in `subtitle`) and the status.
brimsel::PaneHeroConfig heroOf(const hm::DashboardView& v, QLabel*& subtitle) {
  brimsel::PaneHeroConfig hero;
  hero.icon = orvane_icons::PhosphorIcons::byName(v.hero.icon);
  hero.title = qs(v.hero.title);
  subtitle = new QLabel(qs(v.hero.subtitle));
  subtitle->setTextFormat(Qt::PlainText);
  subtitle->setWordWrap(true);
  hero.subtitle = subtitle;
  if (v.hero.status) hero.status = brimsel::PaneHeroStatus{qs(*v.hero.status), v.hero.live};
  return hero;
}

// The six tiles, in 6, 3 or 2 columns by the width available.
WrapBox* makeTiles() {
  auto* box = new WrapBox(2, 2);
  box->setObjectName(QStringLiteral("host-tiles"));
  box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  box->setColumns([](int width) { return hm::tileColumns(width); });
  return box;
}

// Tiles already shown take the new values in place; the rest are made or let go.
void setTiles(WrapBox* box, const std::vector<hm::Tile>& tiles) {
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    if (i < box->items().size()) {
      static_cast<TileWidget*>(box->items()[i])->setTile(tiles[i]);
    } else {
      box->add(new TileWidget(tiles[i]));
    }
  }
  box->keep(tiles.size());
}

}  // namespace

// ---- HostDashboardWidget

HostDashboardWidget::HostDashboardWidget(std::shared_ptr<PaneHost> host, std::function<void()> setUp, QWidget* parent)
    : Styled(parent),
      _host(std::move(host)),
      _setUp(std::move(setUp)),
      _model(std::make_unique<hm::DashboardModel>()),
      _now([] { return QDateTime::currentMSecsSinceEpoch(); }) {
  setObjectName(QStringLiteral("host-dashboard"));
  // A click on its ground gives it focus, so Escape reaches its editors;
  // Tab never stops on it. Named, as anything that can take focus is.
  setFocusPolicy(Qt::ClickFocus);
  setAccessibleName(QStringLiteral("Relay dashboard"));
  _column = new QVBoxLayout(this);
  _column->setContentsMargins(0, 0, 0, 0);
  _column->setSpacing(20);
  QPointer<HostDashboardWidget> alive(this);
  hm::DashboardModel* model = _model.get();
  _host->drives([this, alive, model](std::optional<std::vector<talvo_messaging::DriveChoice>> drives) {
    // A failure leaves the list empty.
    if (!alive || !drives) return;
    model->drivesArrived(std::move(*drives));
    redrawSoon();
  });
  refresh();
}

HostDashboardWidget::~HostDashboardWidget() {
  _watch.reset();
}

bool HostDashboardWidget::event(QEvent* e) {
  // It hears the relay's notices and snapshots only while it can be seen: a
  // hidden window costs no wakeups. Shown again, it catches up at once.
  if (e->type() == QEvent::Show && !_watch) {
    QPointer<HostDashboardWidget> alive(this);
    _watch = _host->watch([this, alive] {
      if (alive) redrawSoon();
    });
    redrawSoon();
  } else if (e->type() == QEvent::Hide) {
    _watch.reset();
  }
  if (e->type() == QEvent::Show) applyLook();
  return Styled::event(e);
}

void HostDashboardWidget::applyLook() {
  if (!_drawnBare) return;
  if (auto t = brimsel::tokensAt(this)) {
    _drawnBare = false;
    _column->setSpacing(int(std::round(t->space(5))));
    for (Slot& s : _slots) s.sig = "\x01";  // all anew
    redrawSoon();
  }
}

void HostDashboardWidget::keyPressEvent(QKeyEvent* e) {
  // Escape leaves the limit editors without keeping what was chosen.
  if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier && _model->editing()) {
    finishEditing(false);
    e->accept();
    return;
  }
  QWidget::keyPressEvent(e);
}

void HostDashboardWidget::later(std::function<void()> f) {
  QPointer<HostDashboardWidget> alive(this);
  QTimer::singleShot(0, this, [alive, f = std::move(f)] {
    if (alive) f();
  });
}

void HostDashboardWidget::focusState() {
  // The top meets the theme (and builds its title) after it is placed.
  _focusStateWanted = true;
  setFocus(Qt::OtherFocusReason);
  redrawSoon();
}

void HostDashboardWidget::redrawSoon() {
  if (_redrawQueued) return;
  _redrawQueued = true;
  later([this] {
    _redrawQueued = false;
    refresh();
  });
}

void HostDashboardWidget::toast(const std::string& text) {
  try {
    brimsel::BrimselToast::of(this).showNotice(qs(text));
  } catch (const std::exception& e) {
    talvo_relay::logf("host dashboard: a notice could not be shown: %s", e.what());
  }
}

void HostDashboardWidget::put(SlotName name, const std::string& sig, const std::function<QWidget*()>& make) {
  Slot& slot = _slots[name];
  if (slot.w && slot.sig == sig) return;
  // Where it goes: after every earlier slot that holds a drawing.
  int at = 0;
  for (int i = 0; i < name; ++i) {
    if (_slots[i].w) ++at;
  }
  QWidget* old = slot.w;
  holdScroll(this);
  slot.w = sig.empty() ? nullptr : make();
  slot.sig = sig;
  if (old == _tileGrid && old) _tileGrid = nullptr;
  if (old == _traffic && old) _traffic = nullptr;
  drop(old);
  if (!slot.w) return;
  slot.w->setParent(this);
  _column->insertWidget(at, slot.w);
  // Assistive technology reads children in the order they were made: a
  // section made anew (the top, as the state changes) would be read last.
  for (Slot& s : _slots) {
    if (s.w) s.w->raise();
  }
  slot.w->show();
}

namespace {

// The widget itself when Tab stops there, else its first child that does.
QWidget* focusable(QWidget* w) {
  // The state line takes focus only when given it.
  if (w->focusPolicy() != Qt::NoFocus) return w;
  for (QWidget* c : w->findChildren<QWidget*>()) {
    if ((c->focusPolicy() & Qt::TabFocus) && c->isVisibleTo(w)) return c;
  }
  return nullptr;
}

// The shown widget of that key inside `root`, not one on its way out.
QWidget* shownByKey(QWidget* root, const QString& key) {
  for (QWidget* w : root->findChildren<QWidget*>(key)) {
    if (w->isVisibleTo(root)) return w;
  }
  return nullptr;
}

}  // namespace

void HostDashboardWidget::refresh() {
  // A section made anew takes the focus with it: it comes back on the
  // control of the same key, or, when that went with the limit editors,
  // on "Edit", never on the top of the page.
  QString focusKey;
  QWidget* had = QApplication::focusWidget();
  if (had && isAncestorOf(had)) {
    for (QWidget* w = had; w && w != this; w = w->parentWidget()) {
      if (!w->objectName().isEmpty()) {
        focusKey = w->objectName();
        break;
      }
    }
  }
  const QPointer<QWidget> hadFocus(had);
  refreshSections();
  if (_focusStateWanted) {
    QWidget* title = _topParts.hero ? _topParts.hero->findChild<QWidget*>(QStringLiteral("hero-title")) : nullptr;
    if (title) {
      _focusStateWanted = false;
      title->setFocusPolicy(Qt::ClickFocus);
      title->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
  if (focusKey.isEmpty() || (hadFocus && hadFocus->isVisibleTo(this))) return;
  QWidget* back = shownByKey(this, focusKey);
  if (!back) back = shownByKey(this, QStringLiteral("host-limits-edit"));
  if (QWidget* target = back ? focusable(back) : nullptr) target->setFocus(Qt::OtherFocusReason);
}

void HostDashboardWidget::refreshSections() {
  const talvo_messaging::HostSnapshot& facts = _host->facts();
  auto stateOf = [](const std::string&) { return talvo_messaging::HostCircleState::chosen; };
  _view = _model->build(facts, facts.circles, stateOf, _now());
  _drawnBare = !brimsel::tokensAt(this);
  const hm::DashboardView& v = _view;

  // The top. Its texts change every minute and with each connection, and
  // remaking it would close a chip's hover tip that is showing: only its
  // shape (the state's icon, title and button, whether a status line shows,
  // which chips) makes it anew; the words are set in place.
  std::string top = v.away ? "away\n" : "top\n";
  top += v.hero.icon + "|" + v.hero.title + "|" + (v.hero.status ? "s" : "~") + "\n";
  if (v.away) top += v.hero.subtitle + "|" + v.hero.status.value_or("~") + (v.hero.live ? "l" : "") + "\n";
  // A hero not yet built keeps the status it was made with.
  if (v.hero.status && !v.away && (!_topParts.hero || !_topParts.hero->findChild<QLabel*>("hero-status"))) {
    top += *v.hero.status + "\n";
  }
  if (v.hero.action) top += sigOf(*v.hero.action);
  for (const auto& c : v.health) top += c.key + "\n";
  for (const auto& b : v.awayButtons) top += sigOf(b);
  put(SlotName::top, top, [this] { return _view.away ? makeAwayTop() : makeTop(); });
  if (!v.away) updateTop();

  put(SlotName::tiles, v.away ? "" : "tiles", [this] { return _tileGrid = makeTiles(); });
  if (_tileGrid) setTiles(_tileGrid, v.tiles);

  put(SlotName::trafficSlot, v.traffic ? "traffic" : "", [this] {
    QPointer<HostDashboardWidget> alive(this);
    return _traffic = new TrafficSectionWidget(*_view.traffic, [this, alive](hm::TrafficView view) {
      if (!alive) return;
      _model->setView(view);
      redrawSoon();
    });
  });
  if (_traffic && v.traffic) _traffic->setSection(*v.traffic);

  std::string circles;
  for (const auto& r : v.circles.rows) circles += sigOf(r);
  for (const auto& o : v.circles.offers) circles += o.room + "|" + o.name + "|" + o.detail + "\n";
  circles += v.circles.directWhenDown ? (*v.circles.directWhenDown ? "d1" : "d0") : "d~";
  put(SlotName::circles, circles, [this] { return makeCircles(); });

  const hm::LimitsSection& lim = v.limits;
  std::string limits = lim.setUpRow ? "setup" : "limits\n";
  if (lim.passRow) limits += "pass\n";
  for (const auto& c : lim.chips) limits += sigOf(c);
  if (lim.edit) limits += sigOf(*lim.edit);
  put(SlotName::limits, limits, [this] { return makeLimits(); });

  // The editors show new limits and shares in place, so a control under the
  // pointer stays there; a new drive or circle makes them anew.
  std::string editors;
  if (lim.disk && lim.shown) {
    editors = "editors\n";
    if (lim.drive) {
      editors += lim.drive->folder + "|" + std::to_string(lim.drive->free) + "|" + std::to_string(lim.drive->total) +
                 "|" + std::to_string(lim.drive->used) + "\n";
    }
    for (const auto& c : lim.served) editors += c.room + "|" + c.name + "\n";
  }
  QWidget* shownEditors = _slots[SlotName::editors].w;
  put(SlotName::editors, editors, [this] { return makeEditors(); });
  if (QWidget* w = _slots[SlotName::editors].w; w && w == shownEditors) {
    const auto& stats = _host->facts().stats;
    if (!refitLimits(w, *lim.shown, stats ? &stats->diskByRoom : nullptr)) {
      _slots[SlotName::editors].sig = "\x01";
      put(SlotName::editors, editors, [this] { return makeEditors(); });
    }
  }
  put(SlotName::saveRow, lim.saveRow ? "save\n" + lim.restartNote.value_or("") : "", [this] { return makeSaveRow(); });

  std::string activity;
  if (v.activity) {
    activity = "activity\n";
    for (const auto& r : v.activity->rows) activity += sigOf(r);
    if (v.activity->more) activity += sigOf(*v.activity->more);
  }
  put(SlotName::activity, activity, [this] { return makeActivity(); });
  std::string reach;
  if (v.reach) {
    reach = sigOf(*v.reach);
    for (const auto& r : v.reachRows) reach += sigOf(r);
  }
  put(SlotName::reach, reach, [this] { return makeReach(); });
}

void HostDashboardWidget::updateTop() {
  const hm::HeroView& hero = _view.hero;
  if (_topParts.subtitle) {
    _topParts.subtitle->setText(qs(hero.subtitle));
    _topParts.subtitle->setVisible(!hero.subtitle.empty());
  }
  if (_topParts.hero && hero.status) {
    if (auto* status = _topParts.hero->findChild<QLabel*>("hero-status")) status->setText(qs(*hero.status));
    if (auto* dot = _topParts.hero->dot()) dot->setLive(hero.live);
  }
  const auto& chips = _view.health;
  for (std::size_t i = 0; i < chips.size() && i < _topParts.chips.size(); ++i) {
    auto* tip = dynamic_cast<HoverTip*>(_topParts.chips[i].data());
    if (!tip) continue;
    tip->setMessage(qs(chips[i].detail));
    if (auto* chip = dynamic_cast<HealthChipWidget*>(tip->findChild<QWidget*>(qs(chips[i].key)))) {
      chip->setChip(chips[i]);
    }
  }
}

QWidget* HostDashboardWidget::makeTop() {
  const hm::DashboardView& v = _view;
  QPointer<HostDashboardWidget> alive(this);
  QLabel* subtitle = nullptr;
  brimsel::PaneHeroConfig hero = heroOf(v, subtitle);
  subtitle->setObjectName(QStringLiteral("host-hero-subtitle"));
  if (v.hero.subtitle.empty()) subtitle->hide();
  if (v.hero.action) {
    auto* pause = ink(*v.hero.action);
    const bool on = _host->facts().on;
    pause->setEnabledTap([this, alive, on] {
      if (!alive) return;
      // Not guarded: a second press starts a second call.
      _host->setOn(!on, [](std::exception_ptr) {});
    });
    hero.action = pause;
  }
  auto* heroWidget = new brimsel::PaneHero(std::move(hero));
  heroWidget->setObjectName(QStringLiteral("host-hero"));

  auto* chips = new WrapBox(2, 2);
  chips->setObjectName(QStringLiteral("host-health"));
  _topParts = {};
  _topParts.hero = heroWidget;
  _topParts.subtitle = subtitle;
  for (const hm::HealthChip& c : v.health) {
    auto* tip = new HoverTip(qs(c.detail), new HealthChipWidget(c), true);
    _topParts.chips.emplace_back(tip);
    chips->add(tip);
  }
  brimsel::PaneSectionConfig config;
  config.children = {heroWidget, new brimsel::SettingRowBox(chips)};
  return new brimsel::PaneSection(std::move(config));
}

QWidget* HostDashboardWidget::makeAwayTop() {
  const hm::DashboardView& v = _view;
  _topParts = {};
  QPointer<HostDashboardWidget> alive(this);
  QLabel* subtitle = nullptr;
  brimsel::PaneHeroConfig hero = heroOf(v, subtitle);
  auto* heroWidget = new brimsel::PaneHero(std::move(hero));
  heroWidget->setObjectName(QStringLiteral("host-hero"));
  auto* buttons = new WrapBox(2, 2);
  for (const hm::InkButtonView& b : v.awayButtons) {
    auto* button = ink(b);
    if (!b.enabled) {
      button->setEnabledTap({});
    } else {
      button->setEnabledTap([this, alive] {
        if (!alive) return;
        hm::DashboardUi ui;
        ui.redraw = [this, alive] {
          if (alive) redrawSoon();
        };
        _model->back(_host, ui);
      });
    }
    buttons->add(button);
  }
  brimsel::PaneSectionConfig config;
  config.children = {heroWidget, new brimsel::SettingRowBox(buttons)};
  return new brimsel::PaneSection(std::move(config));
}

QWidget* HostDashboardWidget::makeCircles() {
  const hm::CirclesSection& sec = _view.circles;
  QPointer<HostDashboardWidget> alive(this);
  std::vector<QWidget*> rows;
  for (const hm::Row& r : sec.rows) {
    if (r.hasSwitch) {
      brimsel::SettingRowConfig config;
      config.icon = orvane_icons::PhosphorIcons::byName(r.icon);
      config.title = qs(r.title);
      if (r.pill) {
        auto* pill = new brimsel::BrimselPill(qs(r.pill->word), toneOf(r.pill->tone));
        pill->setSize(brimsel::BrimselPillSize::sm);
        config.titleTrailing = pill;
      }
      if (r.detail) {
        auto* d = new QLabel(qs(*r.detail));
        d->setTextFormat(Qt::PlainText);
        d->setWordWrap(true);
        config.detail = d;
      }
      auto* toggle = new brimsel::BrimselSwitch(r.switchOn);
      toggle->setSize(brimsel::BrimselSwitchSize::md);
      toggle->setSemanticLabel(qs(r.title));
      const std::string room = r.room, name = r.title;
      toggle->setOnChanged([this, alive, room, name](bool on) {
        if (alive) _host->chooseCircle(room, on, name);
      });
      config.control = toggle;
      auto* w = new brimsel::SettingRow(std::move(config));
      if (r.key) w->setObjectName(qs(*r.key));
      rows.push_back(w);
    } else if (r.key == std::string("host-offer-more")) {
      rows.push_back(row(*r.key, r.icon, r.title, r.detail, nullptr, std::nullopt, false, [this, alive] {
        if (alive) later([this] { offerMore(); });
      }));
    } else {
      rows.push_back(row(r.key.value_or(""), r.icon, r.title, r.detail));
    }
  }
  if (sec.directWhenDown) {
    auto* direct = new brimsel::BrimselSwitch(*sec.directWhenDown);
    direct->setSize(brimsel::BrimselSwitchSize::md);
    direct->setSemanticLabel(qs(brimsel::t(kDirectTitle)));
    direct->setOnChanged([this, alive](bool on) {
      if (!alive) return;
      const auto& saved = _host->facts().limits;
      if (saved) _model->setDirect(*saved, on, _host, ui());
    });
    rows.push_back(row("host-direct-when-down", "eye", brimsel::t(kDirectTitle),
                       brimsel::t("Only while Orvane's relays are down, and only members who say yes. It can't work "
                                  "behind CGNAT, as on most mobile networks and some home connections."),
                       direct));
  }
  return section(brimsel::t("Circles"),
                 text(brimsel::t("Each one you turn on gets an offer in its chat; where you're its owner or an admin "
                                 "it is accepted at once. Turn one off and its members stop using the relay.")),
                 nullptr, std::move(rows), "host-circles");
}

void HostDashboardWidget::offerMore() {
  std::vector<Choice> choices;
  QPointer<HostDashboardWidget> alive(this);
  for (const hm::OfferChoice& o : _view.circles.offers) {
    Choice c;
    c.label = o.name;
    c.icon = "users";
    c.detail = o.detail;
    const std::string room = o.room, name = o.name;
    c.onTap = [this, alive, room, name] {
      if (alive) _host->chooseCircle(room, true, name);
    };
    choices.push_back(std::move(c));
  }
  ChoiceSheetOptions options;
  options.title = "Offer your relay to";
  showChoices(this, std::move(choices), std::move(options));
}

QWidget* HostDashboardWidget::makeLimits() {
  const hm::LimitsSection& lim = _view.limits;
  QPointer<HostDashboardWidget> alive(this);
  std::vector<QWidget*> rows;
  if (lim.passRow) {
    // The way the state line's words point to when it lets nobody in for
    // want of its phrase.
    rows.push_back(row("host-set-pass", "lock", brimsel::t("Set its pass phrase"),
                       brimsel::t("Give it again once a keyring can keep it, or start it without one."), nullptr,
                       std::nullopt, false, [this, alive] {
                         if (alive && _setPass) later(_setPass);
                       }));
  }
  if (lim.setUpRow) {
    rows.push_back(row("host-set-up", "sliders-horizontal", brimsel::t("Set its limits"),
                       brimsel::t("Disk, speed and a monthly total, and the circles it serves."), nullptr,
                       std::nullopt, false, [this, alive] {
                         if (alive && _setUp) later(_setUp);
                       }));
    return section(brimsel::t("Limits"), nullptr, nullptr, std::move(rows), "host-limits");
  }
  auto* body = new QWidget;
  auto* line = new QHBoxLayout(body);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(12);
  auto* chips = new WrapBox(4, 2);
  chips->setObjectName(QStringLiteral("host-limit-chips"));
  for (const hm::KindChip& c : lim.chips) chips->add(new KindChipWidget(c));
  line->addWidget(chips, 1, Qt::AlignVCenter);
  if (lim.edit) {
    auto* edit = ink(*lim.edit);
    edit->setEnabledTap([this, alive] {
      if (!alive) return;
      later([this] {
        if (_model->editing()) {
          finishEditing(true);
          return;
        }
        _model->toggleEditing();
        refresh();
        focusEditors();
      });
    });
    line->addWidget(edit, 0, Qt::AlignVCenter);
  }
  rows.push_back(new brimsel::SettingRowBox(body));
  return section(brimsel::t("Limits"), nullptr, nullptr, std::move(rows), "host-limits");
}

QWidget* HostDashboardWidget::makeEditors() {
  const hm::LimitsSection& lim = _view.limits;
  QPointer<HostDashboardWidget> alive(this);
  auto change = [this, alive](const HostLimits& l) {
    if (!alive) return;
    _model->edit(l);
    // The editor that asked is still inside its own handler.
    redrawSoon();
  };
  std::vector<QWidget*> parts;
  parts.push_back(makeDiskBox(*lim.shown, lim.drive, change));
  const auto& stats = _host->facts().stats;
  if (QWidget* shares = makeSharesBox(*lim.shown, lim.served, change, stats ? &stats->diskByRoom : nullptr)) {
    parts.push_back(shares);
  }
  parts.push_back(makeTrafficBox(*lim.shown, change));
  auto t = brimsel::tokensAt(this);
  auto* w = column(std::move(parts), int(std::round(t ? t->space(5) : 20)));
  w->setObjectName(QStringLiteral("host-limit-editors"));
  return w;
}

QWidget* HostDashboardWidget::makeSaveRow() {
  QPointer<HostDashboardWidget> alive(this);
  auto* bar = new QWidget;
  bar->setObjectName(QStringLiteral("host-limits-actions"));
  auto* l = new QHBoxLayout(bar);
  auto t = brimsel::tokensAt(this);
  const int s2 = int(std::round(t ? t->space(2) : 8));
  l->setContentsMargins(s2, 0, s2, 0);
  auto* undo = new InkButton(qs(brimsel::t("Undo")), nullptr, false);
  undo->setObjectName(QStringLiteral("host-limits-undo"));
  undo->setEnabledTap([this, alive] {
    if (!alive) return;
    later([this] {
      _model->undo();
      refresh();
    });
  });
  auto* saveButton = new InkButton(qs(brimsel::t("Save limits")), nullptr, true);
  saveButton->setObjectName(QStringLiteral("host-limits-save"));
  saveButton->setEnabledTap([this, alive] {
    if (alive) later([this] { save(); });
  });
  l->addWidget(undo);
  l->addStretch(1);
  l->addWidget(saveButton);
  if (!_view.limits.restartNote) return bar;
  // Said before the press: the restart and who reconnects.
  auto* note = text(*_view.limits.restartNote, "sm", brimsel::token::appInk2, "medium", "host-limits-restart");
  note->setContentsMargins(s2, 0, s2, 0);
  auto* both = new QWidget;
  auto* v = new QVBoxLayout(both);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(s2);
  v->addWidget(note);
  v->addWidget(bar);
  return both;
}

hm::DashboardUi HostDashboardWidget::ui() {
  QPointer<HostDashboardWidget> alive(this);
  hm::DashboardUi ui;
  ui.redraw = [this, alive] {
    if (alive) redrawSoon();
  };
  ui.toast = [this, alive](const std::string& text) {
    if (alive) toast(text);
  };
  return ui;
}

bool HostDashboardWidget::unsaved() const {
  const auto& saved = _host->facts().limits;
  return saved && _model->unsaved(*saved);
}

void HostDashboardWidget::keepThen(std::function<void(bool kept)> then) {
  const auto& saved = _host->facts().limits;
  if (!saved) {
    if (then) then(false);
    return;
  }
  _model->save(*saved, _host, ui(), _view.limits.restartNote.has_value(), std::move(then));
}

void HostDashboardWidget::save() {
  const auto& saved = _host->facts().limits;
  if (!saved) return;
  _model->save(*saved, _host, ui(), _view.limits.restartNote.has_value());
}

void HostDashboardWidget::finishEditing(bool keep) {
  const auto& saved = _host->facts().limits;
  if (!saved || !_model->editing()) return;
  if (keep) {
    _model->done(*saved, _host, ui(), _view.limits.restartNote.has_value());
  } else {
    _model->leave(*saved, ui());
  }
  refresh();
}

void HostDashboardWidget::focusEditors() {
  // Focus moves into what just opened, not to the top of the page.
  QWidget* editors = _slots[SlotName::editors].w;
  if (!editors) return;
  for (QWidget* w : editors->findChildren<QWidget*>()) {
    if (w->isVisibleTo(editors) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
      w->setFocus(Qt::TabFocusReason);
      return;
    }
  }
}

QWidget* HostDashboardWidget::makeActivity() {
  const hm::ActivitySection& sec = *_view.activity;
  QPointer<HostDashboardWidget> alive(this);
  std::vector<QWidget*> rows;
  for (const hm::Row& r : sec.rows) rows.push_back(row(r.key.value_or(""), r.icon, r.title, r.detail, nullptr, r.value));
  if (sec.more) {
    rows.push_back(row(*sec.more->key, sec.more->icon, sec.more->title, std::nullopt, nullptr, std::nullopt, false,
                       [this, alive] {
                         if (!alive) return;
                         later([this] {
                           _model->toggleShowAll();
                           refresh();
                         });
                       }));
  }
  return section(brimsel::t("Activity"), nullptr, nullptr, std::move(rows), "host-activity");
}

QWidget* HostDashboardWidget::makeReach() {
  const hm::Row& r = *_view.reach;
  QPointer<HostDashboardWidget> alive(this);
  // Open, the rows of what it names follow the row.
  std::vector<QWidget*> rows{row(*r.key, r.icon, r.title, r.detail, nullptr, std::nullopt, false, [this, alive] {
    if (!alive) return;
    later([this] {
      _model->toggleReach();
      refresh();
    });
  })};
  for (const hm::Row& more : _view.reachRows) rows.push_back(row(*more.key, more.icon, more.title, more.detail));
  return section(std::nullopt, nullptr, nullptr, std::move(rows), "host-reach");
}

}  // namespace orvane_relay
