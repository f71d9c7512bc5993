/*
 * Draws the relay's dashboard as a column of sections, each kept in a slot beside a signature
 * string of what it shows. Host notices and model callbacks lead to refresh(), usually through
 * redrawSoon(), which joins requests; refreshSections() then builds a fresh view from the host's
 * facts and the model's state and offers each slot its new signature. A slot whose signature is
 * equal keeps its widget, while the top, tiles, traffic and limit editors take changed values in
 * place. The section makers read the shared _view, so it must be filled before put() calls them.
 * Presses that may replace the pressed control wait for the next event loop turn.
 */
#include "orvane_relay/host_dashboard_widget.h"

#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QKeyEvent>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "brimsel/components/pill.h"
#include "brimsel/components/switch.h"
#include "brimsel/components/toast.h"
#include "brimsel/core/token_names.h"
#include "brimsel/core/words.h"
#include "brimsel/field/text_field.h"
#include "brimsel/settings/pane.h"
#include "brimsel/settings/setting_row.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "orvane_icons/phosphor_icon.h"
#include "orvane_relay/choice_sheet_widget.h"
#include "orvane_relay/dashboard_glance.h"
#include "orvane_relay/focus_order.h"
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

// Takes a section off the page now but deletes it later, because the control whose handler is
// still running may be inside it. Until then it remains a hidden child of the dashboard, which is
// why searches by name also test visibility.
void drop(QWidget* w) {
  if (!w) return;
  w->hide();
  if (auto* parent = w->parentWidget(); parent && parent->layout()) parent->layout()->removeWidget(w);
  w->deleteLater();
}

// The key becomes the object name, and refresh() uses that name to give focus back to the button's
// successor when its section is made anew. An empty icon name is passed as a null pointer.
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
  // Reached only with a value outside the four tones above; such a pill is drawn neutral.
  return brimsel::BrimselPillTone::neutral;
}

// Signatures: what a section shows, so an equal one is left as it is.
std::string sigOf(const hm::Row& r) {
  // An absent detail, value or pill is written as "~", so absent and empty text differ. A row with
  // key k, icon eye, title T, none of those three, its switch on and room r gives
  // "k|eye|T|~|~|~|s1|r" and a line break.
  std::string s = r.key.value_or("") + "|" + r.icon + "|" + r.title + "|" + r.detail.value_or("~") + "|" +
                  r.value.value_or("~") + "|" + (r.pill ? r.pill->word : "~") + "|" + (r.hasSwitch ? "s" : "") +
                  (r.switchOn ? "1" : "0") + "|" + r.room + "\n";
  return s;
}

// The flags follow the icon as letters: a primary, enabled button with key a, label B and icon
// check gives "a|B|checkpe", and "a|B|checkp" once disabled. Enabling a button is therefore enough
// to make its section anew.
std::string sigOf(const hm::InkButtonView& b) {
  return b.key + "|" + b.label + "|" + b.icon + (b.primary ? "p" : "") + (b.enabled ? "e" : "") + "\n";
}

std::string sigOf(const hm::KindChip& c) { return c.icon + "|" + c.label + "|" + c.value + "\n"; }

using hm::kDirectDetail;
using hm::kDirectTitle;

// What both tops' heroes show: the icon, the title, a wrapped plain
// subtitle (handed back in `subtitle`) and the status.
brimsel::PaneHeroConfig heroOf(const hm::DashboardView& v, QLabel*& subtitle) {
  brimsel::PaneHeroConfig hero;
  hero.icon = orvane_icons::PhosphorIcons::byName(v.hero.icon);
  hero.title = qs(v.hero.title);
  // The same label goes into the config and back to the caller, so makeTop() can name it, hide it
  // when empty and keep it for updateTop() to rewrite.
  subtitle = new QLabel(qs(v.hero.subtitle));
  // Plain text, so a character such as "<" in the words is shown as written and not read as
  // markup.
  subtitle->setTextFormat(Qt::PlainText);
  subtitle->setWordWrap(true);
  hero.subtitle = subtitle;
  if (v.hero.status) hero.status = brimsel::PaneHeroStatus{qs(*v.hero.status), v.hero.live};
  return hero;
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
  // Stands until a theme is found; applyLook() then replaces it with the theme's own step.
  _column->setSpacing(20);
  // The answer about drives may come after the dashboard is gone. The raw model pointer belongs to
  // _model and dies with it, so the callback tests alive before it touches either.
  QPointer<HostDashboardWidget> alive(this);
  hm::DashboardModel* model = _model.get();
  _host->drives([this, alive, model](std::optional<std::vector<talvo_messaging::DriveChoice>> drives) {
    // A failure leaves the list empty.
    if (!alive || !drives) return;
    model->drivesArrived(std::move(*drives));
    redrawSoon();
  });
  // The first drawing uses whatever facts the host has now. When no theme can be found yet,
  // sections fall back to fixed sizes and _drawnBare records that they need another pass.
  refresh();
}

// Ends the watch before the members its callback works on are taken down.
HostDashboardWidget::~HostDashboardWidget() {
  _watch.reset();
}

// Keeps at most one watch: a Show that comes while _watch is set does not subscribe again, Hide
// drops it, and the next Show makes a new one.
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
  // Tried at each Show, since the widget may by then stand under a themed parent. Its redraw
  // request joins the one made above, so both cost a single refresh.
  if (e->type() == QEvent::Show) applyLook();
  return Styled::event(e);
}

// Does nothing unless the last drawing was made without a theme. If there is still none, the flag
// stays set and the next Show tries again.
void HostDashboardWidget::applyLook() {
  if (!_drawnBare) return;
  if (auto t = brimsel::tokensAt(this)) {
    _drawnBare = false;
    _column->setSpacing(int(std::round(t->space(5))));
    // No section builds a signature equal to this mark, so the next refresh replaces every drawn
    // section with one in the theme's sizes. A slot that should hold nothing still stays empty,
    // because its new signature is the empty string.
    for (Slot& s : _slots) s.sig = "\x01";  // all anew
    redrawSoon();
  }
}

bool HostDashboardWidget::focusNextPrevChild(bool next) {
  // Tab goes in the order the page is drawn, whichever parts were made
  // anew and when: the page around the dashboard too, so its rows above
  // and below come in their places.
  QWidget* page = this;
  // The content of the nearest enclosing scroll area counts as the page. Without such an ancestor
  // the order covers the dashboard alone.
  for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
    if (auto* scroll = qobject_cast<QScrollArea*>(w)) {
      if (scroll->widget()) page = scroll->widget();
      break;
    }
  }
  // When the move in drawn order reports that it moved nothing, the base class decides where Tab
  // goes.
  return moveFocusInVisualOrder(page, next) || Styled::focusNextPrevChild(next);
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

// Runs f on the next turn of the event loop, when the handler that asked for it has returned, so f
// may replace the very control that was pressed. A dashboard destroyed in the meantime means f is
// not run.
void HostDashboardWidget::later(std::function<void()> f) {
  QPointer<HostDashboardWidget> alive(this);
  QTimer::singleShot(0, this, [alive, f = std::move(f)] {
    if (alive) f();
  });
}

// Asks for focus on the hero's title. The dashboard holds the focus itself until then, and the
// flag stays set over as many refreshes as it takes for the title to exist.
void HostDashboardWidget::focusState() {
  // The top meets the theme (and builds its title) after it is placed.
  _focusStateWanted = true;
  setFocus(Qt::OtherFocusReason);
  redrawSoon();
}

// Joins requests: three notices that come before the event loop turns lead to one refresh.
void HostDashboardWidget::redrawSoon() {
  if (_redrawQueued) return;
  _redrawQueued = true;
  later([this] {
    // Cleared before the refresh, not after it, so a request made while refreshing queues another
    // pass and is not lost.
    _redrawQueued = false;
    refresh();
  });
}

// A standard exception thrown while the notice is shown is logged and stops here, so the work that
// wanted to report something is not cut short by it.
void HostDashboardWidget::toast(const std::string& text) {
  try {
    brimsel::BrimselToast::of(this).showNotice(qs(text));
  } catch (const std::exception& e) {
    talvo_relay::logf("host dashboard: a notice could not be shown: %s", e.what());
  }
}

// Brings one slot in line with its signature. An equal signature keeps the widget, an empty one
// removes it, and another has make() build a replacement. What a section shows must therefore be
// in its signature or be set in place afterwards, or it goes stale on screen.
void HostDashboardWidget::put(SlotName name, const std::string& sig, const std::function<QWidget*()>& make) {
  Slot& slot = _slots[name];
  if (slot.w && slot.sig == sig) return;
  // Where it goes: after every earlier slot that holds a drawing.
  int at = 0;
  // The slot's number gives its place, but empty slots take no room in the layout. With drawings
  // in slots 0 and 1 and none in slot 2, slot 3 is inserted at index 2. The slot's own old widget
  // is not counted, as it leaves before the insertion.
  for (int i = 0; i < name; ++i) {
    if (_slots[i].w) ++at;
  }
  QWidget* old = slot.w;
  // Called before anything is built or removed, while the page still has its old height.
  holdScroll(this);
  slot.w = sig.empty() ? nullptr : make();
  slot.sig = sig;
  // A remake has already stored the new pointer inside make(), so these two lines take effect only
  // when the slot is emptied. Left set, the pointers would have refreshSections() write into a
  // widget that is about to be deleted.
  if (old == _tileGrid && old) _tileGrid = nullptr;
  if (old == _traffic && old) _traffic = nullptr;
  drop(old);
  if (!slot.w) return;
  // Qt hides a widget when its parent is set, hence the explicit show() at the end.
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
  // isVisibleTo() asks whether the child would be seen if w were shown, so the choice is the same
  // while the whole window is hidden.
  for (QWidget* c : w->findChildren<QWidget*>()) {
    if ((c->focusPolicy() & Qt::TabFocus) && c->isVisibleTo(w)) return c;
  }
  return nullptr;
}

// The shown widget of that key inside `root`, not one on its way out.
QWidget* shownByKey(QWidget* root, const QString& key) {
  // For a moment an old and a new widget can share a name, since dropped ones are deleted later.
  // The old one was hidden, so this test picks its successor.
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
    // The focused widget may have no name of its own, such as a switch inside a row. The climb
    // stops at the nearest named widget, and focusable() goes back down from that widget's
    // successor.
    for (QWidget* w = had; w && w != this; w = w->parentWidget()) {
      if (!w->objectName().isEmpty()) {
        focusKey = w->objectName();
        break;
      }
    }
  }
  // Guarded, because the widget may be deleted while the sections are redrawn.
  const QPointer<QWidget> hadFocus(had);
  refreshSections();

  // Takes precedence over restoring the old focus. Without a hero or its title the flag stays set
  // for a later refresh, and the ordinary restoring below goes ahead.
  if (_focusStateWanted) {
    QWidget* title = _topParts.hero ? _topParts.hero->findChild<QWidget*>(QStringLiteral("hero-title")) : nullptr;
    if (title) {
      _focusStateWanted = false;
      // Lets the title hold focus without making it a stop for Tab.
      title->setFocusPolicy(Qt::ClickFocus);
      title->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
  // Nothing to restore when focus was outside the dashboard or its widget is still in place. A
  // dropped widget may still exist here but is hidden, so it does not count as in place.
  if (focusKey.isEmpty() || (hadFocus && hadFocus->isVisibleTo(this))) return;
  QWidget* back = shownByKey(this, focusKey);
  if (!back) back = shownByKey(this, QStringLiteral("host-limits-edit"));
  if (QWidget* target = back ? focusable(back) : nullptr) {
    target->setFocus(Qt::OtherFocusReason);
    // Made anew (Pause becoming Resume), it stays where the eyes are.
    showInView(target);
  }
}

// Updates the sections in page order. _view is replaced first, because both the makers and the
// handlers that run later read it, not a copy of their own.
void HostDashboardWidget::refreshSections() {
  const talvo_messaging::HostSnapshot& facts = _host->facts();
  // Gives every circle the same state, whatever its room.
  auto stateOf = [](const std::string&) { return talvo_messaging::HostCircleState::chosen; };
  _view = _model->build(facts, facts.circles, stateOf, _now());
  // Noted at each drawing, so applyLook() knows whether the sections on screen were sized with a
  // theme.
  _drawnBare = !brimsel::tokensAt(this);
  const hm::DashboardView& v = _view;

  // The top. Its texts change every minute and with each connection, and
  // remaking it would close a chip's hover tip that is showing: only its
  // shape (the state's icon, title and button, whether a status line shows,
  // which chips) makes it anew; the words are set in place.
  std::string top = v.away ? "away\n" : "top\n";
  top += v.hero.icon + "|" + v.hero.title + "|" + (v.hero.status ? "s" : "~") + "\n";
  // updateTop() is skipped for the away top, so its subtitle, status and live mark must be part of
  // the signature for a change in them to show.
  if (v.away) top += v.hero.subtitle + "|" + v.hero.status.value_or("~") + (v.hero.live ? "l" : "") + "\n";
  // A hero not yet built keeps the status it was made with.
  if (v.hero.status && !v.away && (!_topParts.hero || !_topParts.hero->findChild<QLabel*>("hero-status"))) {
    top += *v.hero.status + "\n";
  }
  if (v.hero.action) top += sigOf(*v.hero.action);
  // Only the keys, in their order. A new detail leaves the chips and an open tip alone, while a
  // chip that comes, goes or moves makes the top anew, which keeps updateTop()'s pairing by index
  // right.
  for (const auto& c : v.health) top += c.key + "\n";
  for (const auto& b : v.awayButtons) top += sigOf(b);
  put(SlotName::top, top, [this] { return _view.away ? makeAwayTop() : makeTop(); });
  if (!v.away) updateTop();

  // The signature is a constant, so the grid is built once and setTiles() fills in the numbers at
  // each refresh. The empty signature removes it while the view is away.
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
  // Runs after a fresh build too, and otherwise is what carries new figures into the chart that
  // was kept.
  if (_traffic && v.traffic) _traffic->setSection(*v.traffic);

  std::string circles;
  for (const auto& r : v.circles.rows) circles += sigOf(r);
  for (const auto& o : v.circles.offers) circles += o.room + "|" + o.name + "|" + o.detail + "\n";
  // Three states: "d1" and "d0" for a switch that is on or off, and "d~" when there is no such
  // row.
  circles += v.circles.directWhenDown ? (*v.circles.directWhenDown ? "d1" : "d0") : "d~";
  put(SlotName::circles, circles, [this] { return makeCircles(); });

  const hm::LimitsSection& lim = v.limits;
  // Neither the restart note nor the editors' values are in this signature. The button's handler
  // therefore looks the note up in _view when it is pressed.
  std::string limits = lim.setUpRow ? "setup" : "limits\n";
  if (lim.passRow) limits += "pass|" + lim.passDetail + "\n";
  if (lim.askRow) limits += "ask\n";
  for (const auto& c : lim.chips) limits += sigOf(c);
  if (lim.edit) limits += sigOf(*lim.edit);
  put(SlotName::limits, limits, [this] { return makeLimits(); });

  // The editors show new limits and shares in place, so a control under the
  // pointer stays there; a new drive or circle makes them anew.
  std::string editors;
  if (lim.disk && lim.shown) {
    editors = "editors\n";
    // The drive's numbers are part of the signature, so a change in its free or used space alone
    // makes the editors anew. The limits being edited are left out and reach the kept widget
    // through refitLimits().
    if (lim.drive) {
      editors += lim.drive->folder + "|" + std::to_string(lim.drive->free) + "|" + std::to_string(lim.drive->total) +
                 "|" + std::to_string(lim.drive->used) + "\n";
    }
    for (const auto& c : lim.served) editors += c.room + "|" + c.name + "\n";
  }
  // Remembered so that only editors which outlived put() are refitted; ones made just now already
  // show the current limits.
  QWidget* shownEditors = _slots[SlotName::editors].w;
  put(SlotName::editors, editors, [this] { return makeEditors(); });
  if (QWidget* w = _slots[SlotName::editors].w; w && w == shownEditors) {
    const auto& stats = _host->facts().stats;
    if (!refitLimits(w, *lim.shown, stats ? &stats->diskByRoom : nullptr)) {
      // The editors could not take the new limits in place. The signature itself is equal, so
      // put() would keep the old widget unless the stored one is spoiled first.
      _slots[SlotName::editors].sig = "\x01";
      put(SlotName::editors, editors, [this] { return makeEditors(); });
    }
  }
  // The note is part of the signature, so the row is made anew when the restart words appear,
  // change or go.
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
    // Opening or closing the row changes which rows and fields are listed here, and that is what
    // makes toggleReach() show.
    for (const auto& r : v.reachRows) reach += sigOf(r);
    if (v.reachEdit) reach += v.reachEdit->port + "|" + v.reachEdit->via + "|" + v.reachEdit->restartNote.value_or("~");
  }
  QWidget* reachWas = _slots[SlotName::reach].w;
  put(SlotName::reach, reach, [this] { return makeReach(); });
  // "How it's reached" opens what follows it, and says so to assistive
  // technology; a row made now makes its press once it meets the theme.
  auto markReach = [this] {
    auto* r = dynamic_cast<brimsel::SettingRow*>(shownByKey(this, QStringLiteral("host-reach-more")));
    if (r && r->pressable()) r->pressable()->setExpanded(_model->reachOpen());
  };
  markReach();
  if (_slots[SlotName::reach].w != reachWas) later(markReach);
}

// Sets the words of a kept top without remaking it. Each part is looked up and tested, since the
// hero may not have built its status label or dot yet.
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
  // Chips pair with their widgets by index; the top's signature holds the chip keys in order, so
  // both lists agree. The bound on both sizes covers a list that is shorter.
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
    // Fixed when the button is made, so two quick presses on a running relay both ask for off; the
    // second does not turn it back on.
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
  // Cleared before it is filled again, so no chip of the previous top stays in the list and shifts
  // the pairing.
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
  // This top has no parts to update in place, so the ones of the former top are forgotten.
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
      // An empty handler is how a button is given as disabled; no closure is made for it.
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
      // Copied, because the row belongs to _view, which is replaced at every refresh, while the
      // switch may be pressed much later.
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
      // Read at the press, not when the row was made, so the change starts from the limits saved
      // at that moment. With none saved, nothing is sent.
      const auto& saved = _host->facts().limits;
      if (saved) _model->setDirect(*saved, on, _host, ui());
    });
    rows.push_back(row("host-direct-when-down", "eye", brimsel::t(kDirectTitle),
                       brimsel::t(kDirectDetail),
                       direct));
  }
  return section(brimsel::t("Circles"),
                 text(brimsel::t("Each one you turn on gets an offer in its chat; where you're its owner or an admin "
                                 "it is accepted at once. Turn one off and its members stop using the relay.")),
                 nullptr, std::move(rows), "host-circles");
}

// Takes the offers from _view as it stands when the sheet opens. Each choice keeps its own copy of
// the room and name, since later refreshes replace the view while the sheet may still be open.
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
    rows.push_back(row("host-set-pass", "lock", brimsel::t("Set its pass phrase"), lim.passDetail, nullptr,
                       std::nullopt, false, [this, alive] {
                         // Looked up at the press, so a handler given after the row was made still
                         // works, and the row does nothing while there is none.
                         if (alive && _setPass) later(_setPass);
                       }));
  }
  if (lim.askRow) {
    // The keyring stayed locked: asked again only now, so its prompt comes
    // when the user is ready for it.
    rows.push_back(row("host-pass-ask", "lock", brimsel::t("Unlock the keyring"),
                       brimsel::t("Asks the keyring for its pass phrase; your desktop may ask you to unlock it."),
                       nullptr, std::nullopt, false, [this, alive] {
                         if (alive) later([this] { _host->askKeyring(); });
                       }));
  }
  // Before set-up this row ends the section: no chips or edit button follow, but a pass phrase or
  // keyring row above it is kept.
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
          // "Done" keeps what was chosen, as "Save limits" does; far from
          // the restart words beside that button, it asks first.
          if (_view.limits.restartNote) {
            askRestartThenDone();
          } else {
            finishEditing(true);
          }
          return;
        }
        _model->toggleEditing();
        // Refreshed at once and not queued, because focusEditors() needs the editors to be in
        // their slot already.
        refresh();
        focusEditors();
      });
    });
    line->addWidget(edit, 0, Qt::AlignVCenter);
  }
  rows.push_back(new brimsel::SettingRowBox(body));
  return section(brimsel::t("Limits"), nullptr, nullptr, std::move(rows), "host-limits");
}

// Called only with a non-empty signature, which needs lim.shown, so it can be dereferenced here.
// The boxes share one change handler that records the limits in the model; the queued refresh then
// refits them.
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
  // May give no box, in which case the column holds just the disk and traffic parts.
  if (QWidget* shares = makeSharesBox(*lim.shown, lim.served, change, stats ? &stats->diskByRoom : nullptr)) {
    parts.push_back(shares);
  }
  parts.push_back(makeTrafficBox(*lim.shown, change));
  // The fallback equals the spacing the column starts with, so a drawing without a theme is still
  // evenly spaced.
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
    // Undoing can take this whole row away, so it waits until the button's own handler has
    // returned.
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

// Hands the model a way to ask for a redraw or a notice. The model may call back after its work
// ends, so both check that the dashboard still lives.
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

// With no saved limits there is nothing to compare with, and the answer is false.
bool HostDashboardWidget::unsaved() const {
  const auto& saved = _host->facts().limits;
  return saved && _model->unsaved(*saved);
}

// For a caller that must know how the save ended before it goes on. Without saved limits it is
// told false at once, within this call; otherwise the model receives the callback. An empty
// callback is allowed.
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

// Closes the editors, either keeping the choice or leaving it. Does nothing when they are already
// closed, which matters when the restart sheet is answered after Escape has closed them.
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

void HostDashboardWidget::askRestartThenDone() {
  QPointer<HostDashboardWidget> alive(this);
  Choice keep;
  keep.label = hm::kRestartKeep;
  keep.icon = "check";
  const auto& stats = _host->facts().stats;
  // Without statistics the sentence is made for zero connections.
  keep.detail = hm::restartWho(stats ? stats->connections : 0);
  keep.onTap = [this, alive] {
    if (alive) finishEditing(true);
  };
  Choice stay;
  stay.label = hm::kRestartStay;
  stay.icon = "sliders-horizontal";
  // Changes nothing on purpose: the editors stay open with what was chosen.
  stay.onTap = [] {};
  ChoiceSheetOptions options;
  options.title = hm::kRestartTitle;
  showChoices(this, {std::move(keep), std::move(stay)}, std::move(options));
}

void HostDashboardWidget::focusEditors() {
  // Focus moves into what just opened, not to the top of the page.
  QWidget* editors = _slots[SlotName::editors].w;
  if (!editors) return;
  // Takes the first control that is visible, enabled and reachable by Tab, in the order the
  // children are found. When none qualifies, focus stays where it was.
  for (QWidget* w : editors->findChildren<QWidget*>()) {
    if (w->isVisibleTo(editors) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
      w->setFocus(Qt::TabFocusReason);
      // Below the fold as a rule: an arrow key must never change a limit
      // out of sight.
      showInView(w);
      return;
    }
  }
}

// Called only when the view has an activity section, since its signature is empty otherwise. A
// "more" row must carry a key, which is read without a test.
QWidget* HostDashboardWidget::makeActivity() {
  const hm::ActivitySection& sec = *_view.activity;
  QPointer<HostDashboardWidget> alive(this);
  std::vector<QWidget*> rows;
  for (const hm::Row& r : sec.rows) rows.push_back(row(r.key.value_or(""), r.icon, r.title, r.detail, nullptr, r.value));
  if (sec.more) {
    rows.push_back(row(*sec.more->key, sec.more->icon, sec.more->title, std::nullopt, nullptr, std::nullopt, false,
                       [this, alive] {
                         if (!alive) return;
                         // The toggle changes which rows the view lists and so the signature, and
                         // the refresh then replaces the section with the pressed row in it; hence
                         // the wait.
                         later([this] {
                           _model->toggleShowAll();
                           refresh();
                         });
                       }));
  }
  return section(brimsel::t("Activity"), nullptr, nullptr, std::move(rows), "host-activity");
}

QWidget* HostDashboardWidget::makeReachEdit() {
  const hm::ReachEdit& e = *_view.reachEdit;
  QPointer<HostDashboardWidget> alive(this);
  auto t = brimsel::tokensAt(this);
  const int s2 = int(std::round(t ? t->space(2) : 8));
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("host-reach-edit"));
  auto* l = new QVBoxLayout(body);
  l->setContentsMargins(s2, s2, s2, s2);
  l->setSpacing(s2);
  auto field = [&](const char* key, const std::string& title, const std::string& value, const std::string& hint,
                   const std::string& placeholder) {
    l->addWidget(text(title, "sm", brimsel::token::appInk, "medium"));
    brimsel::BrimselInputConfig config;
    config.size = brimsel::BrimselFieldSize::md;
    // Owned by the body, so it outlives this local config and goes away with the fields. The
    // button below reads the typed text through it.
    config.controller = new brimsel::BrimselTextController(qs(value), body);
    config.placeholder = qs(placeholder);
    config.semanticLabel = qs(title);
    config.semanticHint = qs(hint);
    config.spellCheck = false;
    auto* input = brimsel::brimselInput(config);
    input->setObjectName(QString::fromLatin1(key));
    l->addWidget(input);
    l->addWidget(text(hint));
    l->addSpacing(s2);
    return config.controller;
  };
  auto* port = field("host-reach-port", brimsel::t("Port on this network"), e.port,
                     brimsel::t("Devices on this network dial this port. Choose another when a program here holds it."),
                     "7787");
  auto* via = field("host-reach-via", brimsel::t("Via hub"), e.via,
                    brimsel::t("A hub on the internet that it links out to, so friends beyond this network reach it. "
                               "Leave it empty to serve this network only."),
                    "wss://relay.example/hub");
  if (e.restartNote) l->addWidget(text(*e.restartNote, "sm", brimsel::token::appInk2, "medium", "host-reach-restart"));
  auto* keep = new InkButton(qs(brimsel::t("Keep these")), nullptr, true);
  keep->setObjectName(QStringLiteral("host-reach-save"));
  QPointer<brimsel::BrimselTextController> portText(port), viaText(via);
  keep->setEnabledTap([this, alive, portText, viaText] {
    // A press that comes once either field is gone does nothing.
    if (!alive || !portText || !viaText) return;
    // Read before the wait, because the fields may have been replaced by the time the queued call
    // runs. What is typed reaches the model only through this press.
    const std::string p = portText->text().toStdString(), v = viaText->text().toStdString();
    later([this, p, v] { _model->setReach(p, v, _host, ui()); });
  });
  auto* line = new QHBoxLayout;
  line->addStretch(1);
  line->addWidget(keep);
  l->addLayout(line);
  return new brimsel::SettingRowBox(body);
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
  if (_view.reachEdit) rows.push_back(makeReachEdit());
  return section(std::nullopt, nullptr, nullptr, std::move(rows), "host-reach");
}

}  // namespace orvane_relay
