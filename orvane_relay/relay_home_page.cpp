/*
 * Shows the relay's home as a scrolling page, a hero, a section of rows and a slot below, and
 * keeps it in step with a model. The first apply builds the page; later ones compare the new model
 * with the last and touch only the items that differ, so the other widgets stay the same objects.
 * Widgets are found by item key in one map, which removal, making and updating share. When rows
 * come, go or are made anew, the section gets its rows again in model order and the Tab order is
 * set once they are placed. Taps and switches leave through the one action callback.
 */
#include "orvane_relay/relay_home_page.h"

#include <QPointer>
#include <QTimer>
#include <QLabel>
#include <QVBoxLayout>
#include <cmath>

#include "brimsel/components/switch.h"
#include "brimsel/core/token_names.h"
#include "brimsel/settings/pane.h"
#include "brimsel/settings/setting_row.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/text_style.h"
#include "orvane_icons/phosphor_icon.h"
#include "orvane_relay/focus_order.h"

namespace orvane_relay {

namespace {

using brimsel::toQColor;

void paintInk(QWidget* w, const QColor& c) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::WindowText, c);
  pal.setColor(QPalette::Text, c);
  w->setPalette(pal);
}

// A plain widget does not fill its own ground, so the colour would not show without the auto fill.
void paintGround(QWidget* w, const QColor& c) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, c);
  w->setPalette(pal);
  w->setAutoFillBackground(true);
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

QString joinedLines(const std::vector<std::string>& lines) {
  QStringList out;
  for (const auto& line : lines) out << qs(line);
  return out.join(QLatin1Char('\n'));
}

// Plain text format shows angle brackets as typed instead of reading them as rich text.
QLabel* wrapped(const QString& text) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

// A wrapped label in the page ink (the network line also in small mono).
// It hears a new set after the kit's pieces above it styled it, so its own
// ink is the one that stays.
class PageInkLabel final : public brimsel::Styled<QLabel> {
 public:
  explicit PageInkLabel(const QString& text, bool mono = false) : Styled(text), _mono(mono) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
  }

 protected:
  void applyLook() override {
    auto t = brimsel::tokensAt(this);
    // With no theme around it the label keeps the look it has.
    if (!t) return;
    if (_mono) setFont(brimsel::pageText(*t, t->fontSize("sm"), {.mono = true}).font());
    paintInk(this, toQColor(t->color(brimsel::token::appInk)));
  }

 private:
  bool _mono;
};

// The kinds that live in the section. Must agree with the cases in build that collect rows, or an
// item would be built there and then left out by placeRows.
bool isRowKind(HomeItem::Kind kind) {
  return kind == HomeItem::Kind::row || kind == HomeItem::Kind::toggle || kind == HomeItem::Kind::network;
}

// Widgets may be inside their own signal when the model drops them (a tap
// that pauses the relay removes the "Pause" row): they go after this turn.
void drop(QWidget* w) {
  // Null is allowed: the caller may look up a key that has no widget. Taking the parent away at
  // once keeps the old widget out of layouts and child searches, while its memory stays until the
  // event loop runs again.
  if (!w) return;
  w->hide();
  w->setParent(nullptr);
  w->deleteLater();
}

}  // namespace

RelayHomePage::RelayHomePage(Act act, QWidget* parent) : Styled(parent), _act(std::move(act)) {
  setObjectName(QStringLiteral("relay-home"));
  setFrameShape(QFrame::NoFrame);
  // The page takes the viewport's width, which makes long labels wrap instead of running off the
  // side.
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Tab goes straight to the rows; the list scrolls to the focused one.
  setFocusPolicy(Qt::NoFocus);
}

QWidget* RelayHomePage::item(const std::string& key) const {
  auto it = _items.find(key);
  return it == _items.end() ? nullptr : it->second;
}

void RelayHomePage::apply(const HomeModel& model) {
  // A hero widget is the sign that the page is built, so the first model must carry a hero item.
  if (!_hero) {
    _model = model;
    build(model);
    return;
  }
  // Compared before _model is replaced, as the old model is the other half of the comparison.
  const HomeDiff diff = homeDiff(_model, model);
  if (diff.empty()) return;
  // Taps read the model they were drawn from.
  _model = model;
  bool rowsMoved = false;
  for (const auto& key : diff.removed) {
    auto it = _items.find(key);
    if (it == _items.end()) continue;
    drop(it->second);
    _items.erase(it);
    rowsMoved = true;
  }
  for (const auto& key : diff.added) {
    const HomeItem* item = model.find(key);
    // Only rows can join later; the hero, the section and the slot come from build alone.
    if (!item || !isRowKind(item->kind)) continue;
    _items[key] = makeRow(*item);
    rowsMoved = true;
  }
  for (const auto& key : diff.changed) {
    const HomeItem* item = model.find(key);
    if (!item) continue;
    if (item->kind == HomeItem::Kind::row) {
      // The kit's rows are drawn once; a row that turns on or off is made
      // anew in its place.
      drop(_items[key]);
      _items[key] = makeRow(*item);
      rowsMoved = true;
    } else {
      // Updated in place, so a switch that was just pressed stays the same widget and keeps its
      // focus.
      update(*item);
    }
  }
  // Once, after all removals and additions, so the section never gets a half-changed list.
  if (rowsMoved) placeRows();
}

// The page's ground and margins from the set around it.
void RelayHomePage::applyLook() {
  // The theme may arrive before the first model, when there is no page to paint yet.
  if (!_page) return;
  auto t = brimsel::tokensAt(this);
  if (t) {
    paintGround(viewport(), toQColor(t->color(brimsel::token::bg)));
    paintGround(_page, toQColor(t->color(brimsel::token::bg)));
  }
  // Margins in whole pixels: a space of 23.6 gives 24. The fixed numbers serve when no theme is
  // found.
  const int s6 = t ? int(std::round(t->space(6))) : 24, s8 = t ? int(std::round(t->space(8))) : 32;
  _page->layout()->setContentsMargins(s6, s6, s6, s8);
}

void RelayHomePage::build(const HomeModel& model) {
  _page = new QWidget;
  _page->setObjectName(QStringLiteral("relay-page"));
  setWidget(_page);
  auto* column = new QVBoxLayout(_page);
  // Needs both the page and its layout, since it sets the layout's margins.
  applyLook();

  std::vector<QWidget*> children;
  std::vector<QWidget*> rows;
  for (const HomeItem& item : model.items) {
    switch (item.kind) {
      case HomeItem::Kind::hero: {
        // Kept in a member so that update can rewrite the lines without making the hero anew.
        _subtitle = new PageInkLabel(joinedLines(item.lines));
        _subtitle->setObjectName(QStringLiteral("hero-lines"));
        brimsel::PaneHeroConfig config;
        config.icon = orvane_icons::PhosphorIcons::byName(item.icon);
        config.title = qs(item.title);
        config.subtitle = _subtitle;
        config.status = brimsel::PaneHeroStatus{qs(item.status), item.live};
        _hero = new brimsel::PaneHero(std::move(config), _page);
        _hero->setObjectName(qs(item.key));
        // The subtitle reads in the page ink, not the side ink.
        _subtitle->setVisible(!item.lines.empty());
        _items[item.key] = _hero;
        children.push_back(_hero);
        ++_made;
        break;
      }
      case HomeItem::Kind::section:
        // Made after the loop, because it takes all the rows at once and they are still being
        // collected.
        break;
      case HomeItem::Kind::row:
      case HomeItem::Kind::toggle:
      case HomeItem::Kind::network: {
        QWidget* w = makeRow(item);
        _items[item.key] = w;
        rows.push_back(w);
        break;
      }
      case HomeItem::Kind::pane:
      case HomeItem::Kind::note: {
        // The slot itself stays for the life of the page; only its content is exchanged, so its
        // place in the column never changes.
        _slot = new QWidget(_page);
        _slot->setObjectName(qs(item.key));
        auto* l = new QVBoxLayout(_slot);
        l->setContentsMargins(0, 0, 0, 0);
        _items[item.key] = _slot;
        // Comes after the slot has its layout, which the content is added to.
        fillSlot(item);
        ++_made;
        break;
      }
    }
  }
  if (const HomeItem* section = model.find(home_keys::kSection)) {
    brimsel::PaneSectionConfig config;
    config.title = qs(section->title);
    config.children = rows;
    _section = new brimsel::PaneSection(std::move(config), _page);
    _section->setObjectName(qs(section->key));
    _items[section->key] = _section;
    ++_made;
    // Hero, then the section, then the slot.
    children.insert(children.begin() + (children.empty() ? 0 : 1), _section);
  }
  if (_slot) children.push_back(_slot);
  _body = new brimsel::PaneBody(std::move(children), _page);
  column->addWidget(_body);
  column->addStretch(1);
}

QWidget* RelayHomePage::makeRow(const HomeItem& item) {
  // Counts items given a new widget: a row made again counts again, an update in place does not.
  ++_made;
  // The tap handler outlives the item it was drawn from, so it holds its own copy of the key.
  const std::string key = item.key;
  if (item.kind == HomeItem::Kind::network) {
    auto* label = new PageInkLabel(qs(item.detail.value_or("")), true);
    label->setObjectName(QStringLiteral("network-line"));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* box = new brimsel::SettingRowBox(label);
    box->setObjectName(qs(key));
    return box;
  }
  brimsel::SettingRowConfig config;
  config.icon = orvane_icons::PhosphorIcons::byName(item.icon);
  config.title = qs(item.title);
  if (item.detail) config.detail = wrapped(qs(*item.detail));
  config.disabled = !item.enabled;
  if (item.kind == HomeItem::Kind::toggle) {
    auto* toggle = new brimsel::BrimselSwitch(item.value.value_or(false));
    toggle->setObjectName(qs(key) + QStringLiteral("-switch"));
    toggle->setSize(brimsel::BrimselSwitchSize::md);
    toggle->setSemanticLabel(qs(item.accessibleLabel));
    // Unlike a row's, a switch's action is fixed when it is made; only its value follows the model
    // later.
    const HomeAction action = item.action;
    toggle->setOnChanged([this, action](bool on) { _act(action, on); });
    config.control = toggle;
  } else {
    // The action is looked up at the moment of the tap, from the model then shown. A row has no on
    // or off to report, so the second argument is a plain false.
    config.onTap = [this, key] { _act(_model.tap(key), false); };
  }
  auto* row = new brimsel::SettingRow(std::move(config), _page);
  row->setObjectName(qs(key));
  return row;
}

// Changes only what can differ in a standing widget: the hero's status, dot and lines, a switch's
// value, the network text or the slot's content. Rows do nothing here since apply makes them anew,
// and the section keeps the title it was built with.
void RelayHomePage::update(const HomeItem& item) {
  QWidget* w = this->item(item.key);
  if (!w) return;
  switch (item.kind) {
    case HomeItem::Kind::hero:
      if (auto* status = _hero->findChild<QLabel*>(QStringLiteral("hero-status"))) status->setText(qs(item.status));
      if (auto* dot = _hero->dot()) dot->setLive(item.live);
      _subtitle->setText(joinedLines(item.lines));
      // Hidden when there are no lines, so that an empty label takes no room under the title.
      _subtitle->setVisible(!item.lines.empty());
      break;
    case HomeItem::Kind::toggle:
      if (auto* toggle = w->findChild<brimsel::BrimselSwitch*>()) toggle->setValue(item.value.value_or(false));
      break;
    case HomeItem::Kind::network:
      if (auto* label = w->findChild<QLabel*>(QStringLiteral("network-line"))) label->setText(qs(item.detail.value_or("")));
      break;
    case HomeItem::Kind::pane:
    case HomeItem::Kind::note:
      fillSlot(item);
      break;
    case HomeItem::Kind::section:
    case HomeItem::Kind::row:
      break;
  }
}

void RelayHomePage::placeRows() {
  std::vector<QWidget*> rows;
  // Walks the model and not the map, as the map knows nothing of screen order: if B is new between
  // A and C, the section gets A, B, C.
  for (const HomeItem& item : _model.items) {
    if (!isRowKind(item.kind)) continue;
    if (QWidget* w = this->item(item.key)) rows.push_back(w);
  }
  _section->setRows(std::move(rows));
  // A row made later (one that came with a new state) would otherwise come
  // last in the Tab order, whatever its place: Tab follows the screen. The
  // rows make their controls when they meet the theme, once placed.
  QTimer::singleShot(0, this, [this, alive = QPointer<RelayHomePage>(this)] {
    if (alive) orderTabs();
  });
}

bool RelayHomePage::focusNextPrevChild(bool next) {
  // Qt's own order is the fallback for when the visual move answers false.
  return moveFocusInVisualOrder(_page, next) || Styled::focusNextPrevChild(next);
}

void RelayHomePage::orderTabs() {
  if (!_section) return;
  std::vector<QWidget*> tabs;
  for (QWidget* row : _section->rows()) {
    // The row itself comes before the controls inside it.
    if (row->focusPolicy() & Qt::TabFocus) tabs.push_back(row);
    for (QWidget* c : row->findChildren<QWidget*>()) {
      if (c->focusPolicy() & Qt::TabFocus) tabs.push_back(c);
    }
  }
  // Chains neighbours: three stops a, b, c give a to b, then b to c. With none or one the loop
  // does not run.
  for (std::size_t i = 1; i < tabs.size(); ++i) QWidget::setTabOrder(tabs[i - 1], tabs[i]);
}

void RelayHomePage::fillSlot(const HomeItem& item) {
  if (_slotContent) {
    // Stays the slot's child until it goes, so it never outlives the page.
    _slotContent->hide();
    _slot->layout()->removeWidget(_slotContent);
    // Deleted later because the old content may be the sender of the signal that led here.
    _slotContent->deleteLater();
  }
  _slotContent = nullptr;
  if (item.kind == HomeItem::Kind::note) {
    brimsel::PaneSectionConfig config;
    config.title = qs(item.title);
    config.lead = wrapped(qs(item.detail.value_or("")));
    config.lead->setObjectName(QStringLiteral("slot-note"));
    auto* note = new brimsel::PaneSection(std::move(config), _slot);
    note->setObjectName(QStringLiteral("slot-note-section"));
    _slotContent = note;
  } else {
    // The maker may be unset or answer null; an empty named widget then holds the place, so the
    // slot always has content to lay out.
    _slotContent = _paneMaker ? _paneMaker() : nullptr;
    if (!_slotContent) {
      _slotContent = new QWidget;
      _slotContent->setObjectName(QStringLiteral("host-relay-pane"));
    }
    _slotContent->setParent(_slot);
  }
  _slot->layout()->addWidget(_slotContent);
  // A child added to a parent that is already on screen stays hidden until it is shown.
  _slotContent->show();
}

}  // namespace orvane_relay
