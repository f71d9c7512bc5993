#include "orvane_relay/host_relay_pane.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "brimsel/components/pressable.h"
#include "brimsel/components/switch.h"
#include "brimsel/components/toast.h"
#include "brimsel/core/token_names.h"
#include "brimsel/core/words.h"
#include "brimsel/field/text_field.h"
#include "brimsel/field/text_selection.h"
#include "brimsel/settings/pane.h"
#include "brimsel/settings/setting_row.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/text_style.h"
#include "orvane_icons/phosphor_icon.h"
#include "orvane_relay/focus_order.h"
#include "orvane_relay/host_dashboard_widget.h"
#include "orvane_relay/ink_button.h"
#include "orvane_relay/limit_boxes.h"
#include "orvane_relay/scroll_hold.h"
#include "talvo_relay/base/log.h"

namespace orvane_relay {

using namespace pane_parts;
using talvo_messaging::HostLimits;
namespace hm = host_model;

namespace {

double space(const QWidget* w, int step) {
  auto t = brimsel::tokensAt(w);
  return t ? t->space(step) : step * 4.0;
}

// The five progress bars under the step title.
class StepBars final : public QWidget {
 public:
  explicit StepBars(int step) : _step(step) { setFixedHeight(4); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const double gap = space(this, 1);
    const double w = (width() - gap * (hm::kSteps - 1)) / hm::kSteps;
    for (int i = 0; i < hm::kSteps; ++i) {
      p.setBrush(hm::WizardModel::barDone(i, _step) ? colourAt(this, brimsel::token::appInk, Qt::black)
                                                    : colourAt(this, brimsel::token::appPaper3, Qt::lightGray));
      p.drawRoundedRect(QRectF(i * (w + gap), 0, w, 4), 2, 2);
    }
  }

 private:
  int _step;
};

// The mark of a one-of-many choice: a ring, filled when chosen.
// A drawing may be inside its own handler when it goes: it goes after this
// turn, and stays a child meanwhile so it never outlives the pane.
void drop(QWidget* w) {
  if (!w) return;
  w->hide();
  if (auto* parent = w->parentWidget(); parent && parent->layout()) parent->layout()->removeWidget(w);
  w->deleteLater();
}

QWidget* inset(QWidget* child, int by) {
  auto* w = new QWidget;
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(by, 0, by, 0);
  l->addWidget(child);
  return w;
}

}  // namespace

HostRelayPane::HostRelayPane(std::shared_ptr<PaneHost> host, QWidget* parent)
    : Styled(parent), _host(std::move(host)) {
  setObjectName(QStringLiteral("host-relay-pane"));
  _pass = new brimsel::BrimselTextController({}, this);
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->addStretch(1);
  QPointer<HostRelayPane> alive(this);
  _host->setOnChanged([this, alive] {
    if (alive) hostChanged();
  });
  _host->load([this, alive] {
    if (!alive) return;
    _loaded = true;
    hostChanged();
  });
}

HostRelayPane::~HostRelayPane() {
  _host->setOnChanged({});
}

bool HostRelayPane::event(QEvent* e) {
  if (e->type() == QEvent::Show) applyLook();
  return Styled::event(e);
}

void HostRelayPane::applyLook() {
  if (_drawnBare && brimsel::tokensAt(this)) {
    _drawnBare = false;
    QTimer::singleShot(0, this, [this, alive = QPointer<HostRelayPane>(this)] {
      if (alive) redraw();
    });
  }
}

QString HostRelayPane::typedPass() const { return _pass->text(); }

void HostRelayPane::hostChanged() {
  const auto& facts = _host->facts();
  if (_loaded) _host->circleRooms(hm::circleRoomsOf(facts.circles, facts.chosen));
  const hm::PaneScreen screen = hm::paneScreen(_loaded, facts.setUp, _editing);
  if (screen == _screen && screen != hm::PaneScreen::wizard) return;
  // The limits kept make it set up half way through a finish: the wizard
  // stays until the finish says how it went, and after a phrase that could
  // not be kept, until the user chooses how to go on.
  if (_wizard && (_wizard->busy() || _wizard->held()) && screen != hm::PaneScreen::wizard) return;
  // Circles noted after the wizard opened (the host reads them once it knows
  // its folder) join its list.
  if (screen == _screen && _wizard) _wizard->circlesArrived(facts.circles);
  if (screen != _screen) {
    _screen = screen;
    if (screen == hm::PaneScreen::wizard) {
      startWizard();
      // A first set-up hears the host's notices (circles noted later among
      // them); nothing runs then, so no statistics redraw it.
      if (!_editing) _watch = _host->watch({});
    } else {
      // Leaving the wizard drops what it held.
      _wizard.reset();
      _watch.reset();
      _pass->wipe();
    }
  }
  redraw();
}

void HostRelayPane::startWizard() {
  const auto& facts = _host->facts();
  _wizard = std::make_unique<hm::WizardModel>(facts.circles, facts.limits, facts.chosen, _editing);
  if (std::exchange(_openAtPass, false)) {
    for (int i = 0; i < hm::kSteps - 1; ++i) _wizard->next();
  }
  QPointer<HostRelayPane> alive(this);
  hm::WizardModel* model = _wizard.get();
  _host->drives([this, alive, model](std::optional<std::vector<talvo_messaging::DriveChoice>> drives) {
    if (!alive || _wizard.get() != model) return;
    if (drives) {
      model->drivesArrived(std::move(*drives));
    } else {
      model->drivesFailed();
    }
    redraw();
  });
}

void HostRelayPane::redraw() {
  // What had focus gets it back in the new drawing, found by its key.
  QString focused;
  if (QWidget* f = focusWidget(); f && isAncestorOf(f)) {
    for (QWidget* w = f; w && w != this; w = w->parentWidget()) {
      if (!w->objectName().isEmpty()) {
        focused = w->objectName();
        break;
      }
    }
  }
  holdScroll(this);
  drop(_content);
  _content = nullptr;
  switch (_screen) {
    case hm::PaneScreen::nothing:
      break;
    case hm::PaneScreen::wizard:
      _content = drawWizard();
      break;
    case hm::PaneScreen::dashboard:
      _content = setUpNote();
      break;
  }
  _drawnBare = !brimsel::tokensAt(this);
  if (!_content) return;
  static_cast<QVBoxLayout*>(layout())->insertWidget(0, _content);
  _content->show();
  // The kit's rows place their controls when they meet the theme, after
  // Back and Next were made: Tab follows what is drawn instead.
  if (_screen == hm::PaneScreen::wizard) tabInVisualOrder(_content);
  if (!focused.isEmpty()) {
    if (auto* w = _content->findChild<QWidget*>(focused)) {
      QWidget* target = w->focusPolicy() != Qt::NoFocus ? w : w->focusProxy();
      if (!target) {
        for (auto* c : w->findChildren<QWidget*>()) {
          if (c->focusPolicy() != Qt::NoFocus) {
            target = c;
            break;
          }
        }
      }
      // The start button is disabled while the finish runs: focus waits on
      // the step's title rather than leaving for a control outside.
      if (target && !target->isEnabled()) {
        if (auto* title = _content->findChild<QWidget*>(QStringLiteral("host-step-title"))) target = title;
      }
      if (target) target->setFocus(Qt::OtherFocusReason);
    } else {
      // What had focus is gone with its screen (the wizard's "Start relay"
      // became the dashboard): focus goes to the new screen, never to a
      // control elsewhere that one stray key would change: the dashboard's
      // state line.
      if (auto* dashboard = dynamic_cast<HostDashboardWidget*>(_content)) {
        dashboard->focusState();
      } else {
        _content->setFocus(Qt::OtherFocusReason);
      }
    }
  }
}

QWidget* HostRelayPane::setUpNote() {
  QPointer<HostRelayPane> alive(this);
  // "Set its limits" opens the wizard over the dashboard.
  auto* dashboard = new HostDashboardWidget(_host, [this, alive] {
    if (!alive) return;
    _editing = true;
    hostChanged();
  });
  // "Set its pass phrase": the wizard at its last step, where the phrase is.
  dashboard->setOnSetPass([this, alive] {
    if (!alive) return;
    _editing = true;
    _openAtPass = true;
    hostChanged();
    focusWizard();
  });
  return dashboard;
}

QWidget* HostRelayPane::drawWizard() {
  const int step = _wizard->step();
  if (step != hm::kSteps - 1) _blankAsked = false;
  auto* w = new QWidget;
  w->setObjectName(qs(hm::stepKey(step)));
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  // Placed first so the kit's pieces find their tokens as they are made.
  w->setParent(this);
  l->addWidget(stepHead(step));
  l->addSpacing(int(std::round(space(this, 4))));
  if (QWidget* c = stepContent(step)) {
    l->addWidget(c);
    l->addSpacing(int(std::round(space(this, 5))));
  }
  l->addWidget(stepNav());
  l->addStretch(1);
  return w;
}

QWidget* HostRelayPane::stepHead(int step) {
  auto* head = new QWidget;
  auto* l = new QVBoxLayout(head);
  const int s2 = int(std::round(space(this, 2)));
  l->setContentsMargins(s2, 0, s2, 0);
  l->setSpacing(0);
  l->addWidget(text(hm::stepCount(step), "sm", brimsel::token::appInk3, "medium", "host-step-count"));
  l->addSpacing(int(std::round(space(this, 1))));
  QWidget* title = text(hm::stepTitle(step), "2xl", brimsel::token::appInk, "semibold", "host-step-title");
  brimsel::giveRole(title, QAccessible::Heading);
  title->setFocusPolicy(Qt::ClickFocus);  // only when given it, while a finish runs
  l->addWidget(title);
  l->addSpacing(int(std::round(space(this, 3))));
  l->addWidget(new StepBars(step));
  return head;
}

hm::StepNav HostRelayPane::nav() const {
  const auto& facts = _host->facts();
  return _wizard->nav(_host->on(), _host->noKeyring(), facts.passWanted, facts.hasPass);
}

QWidget* HostRelayPane::stepNav() {
  const hm::StepNav nav = this->nav();
  auto* bar = new QWidget;
  bar->setObjectName(QStringLiteral("host-nav"));
  auto* l = new QHBoxLayout(bar);
  const int s2 = int(std::round(space(this, 2)));
  l->setContentsMargins(s2, 0, s2, 0);
  QPointer<HostRelayPane> alive(this);
  // Taps come inside the button's own handler: the redraw that drops it
  // runs after.
  auto later = [this, alive](std::function<void()> f) {
    QTimer::singleShot(0, this, [alive, f = std::move(f)] {
      if (alive) f();
    });
  };
  if (nav.back) {
    auto* back = new InkButton(qs(nav.backLabel), nullptr, false);
    back->setObjectName(QStringLiteral("host-back"));
    if (_wizard->step() == 0) {
      back->setEnabledTap([this, later] {
        later([this] {
          _editing = false;
          hostChanged();
        });
      });
    } else {
      back->setEnabledTap([this, later] {
        later([this] {
          if (!_wizard) return;
          _wizard->back();
          redraw();
          showStepHead();
          focusWizard();
        });
      });
    }
    l->addWidget(back);
  }
  l->addStretch(1);
  if (nav.withoutPass) {
    // Once the phrase could not be kept, starting without one is the
    // user's own press, never what an emptied field means.
    auto* open = new InkButton(qs(brimsel::t(hm::kStartWithoutPass)), nullptr, false);
    open->setObjectName(QStringLiteral("host-start-open"));
    if (nav.nextEnabled) {
      open->setEnabledTap([this] { finish(true); });
    } else {
      open->setEnabledTap({});
    }
    l->addWidget(open);
  }
  auto* next = new InkButton(qs(nav.nextLabel), nav.play ? "play" : nullptr, true);
  next->setObjectName(QStringLiteral("host-next"));
  if (!nav.nextEnabled) {
    next->setEnabledTap({});
  } else if (_wizard->step() < hm::kSteps - 1) {
    next->setEnabledTap([this, later] {
      later([this] {
        if (!_wizard) return;
        _wizard->next();
        redraw();
        showStepHead();
        focusWizard();
      });
    });
  } else {
    // Without a keyring the step shows no field and its button says it
    // starts without a phrase.
    const bool without = _host->noKeyring() && !_wizard->held() && !_host->facts().passWanted;
    if (without) {
      next->setEnabledTap([this] { finish(true); });
    } else {
      next->setEnabledTap([this] { startOrAsk(); });
    }
  }
  l->addWidget(next);
  return bar;
}

void HostRelayPane::focusWizard() {
  if (_screen != hm::PaneScreen::wizard || !_content) return;
  // The step's first control, in the order Tab walks, else its Next; on the
  // last step its start button, so that Enter starts rather than goes back.
  QWidget* first = nullptr;
  // Where a blank field would open it to the network, the field: Enter
  // there asks rather than starts.
  if (_wizard && _wizard->step() == hm::kSteps - 1 && nav().blankAsks) {
    if (auto* field = _content->findChild<QWidget*>(QStringLiteral("host-wizard-pass"))) {
      first = field->focusProxy() ? field->focusProxy() : field;
      if (auto* core = qobject_cast<brimsel::BrimselFieldCore*>(field)) first = core->editor();
    }
  }
  if (!first && _wizard && _wizard->step() == hm::kSteps - 1) {
    if (auto* next = _content->findChild<QWidget*>(QStringLiteral("host-next")); next && next->isEnabled()) {
      first = next->focusPolicy() != Qt::NoFocus ? next : next->focusProxy();
    }
  }
  for (QWidget* w = _content->nextInFocusChain(); !first && w && w != _content; w = w->nextInFocusChain()) {
    if (!_content->isAncestorOf(w)) break;
    if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(_content)) {
      first = w;
      break;
    }
  }
  if (!first) return;
  first->setFocus(Qt::OtherFocusReason);
  // In view once the new step has its layout (after the head is shown).
  showInView(first);
}

void HostRelayPane::showStepHead() {
  // A new step starts at its head, not where the last one was scrolled to.
  QPointer<HostRelayPane> alive(this);
  QTimer::singleShot(0, this, [this, alive] {
    if (!alive || !_content) return;
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
      if (auto* scroll = qobject_cast<QScrollArea*>(w)) {
        const int top = _content->mapTo(scroll->widget(), QPoint(0, 0)).y();
        if (top < scroll->verticalScrollBar()->value()) scroll->verticalScrollBar()->setValue(top);
        break;
      }
    }
  });
}

void HostRelayPane::changeLimits(const HostLimits& limits, bool remake) {
  if (!_wizard) return;
  _wizard->setLimits(limits);
  _remakeQueued = _remakeQueued || remake;
  // The editor that asked is still inside its own handler.
  if (_redrawQueued) return;
  _redrawQueued = true;
  QPointer<HostRelayPane> alive(this);
  QTimer::singleShot(0, this, [this, alive] {
    if (!alive) return;
    _redrawQueued = false;
    const bool remake = std::exchange(_remakeQueued, false);
    // The editors show the new limits where they are; only a row that comes
    // or goes (or a new drive or circle) makes the step anew.
    if (!remake && _wizard && _content && refitLimits(_content, _wizard->limits())) return;
    redraw();
  });
}

QWidget* HostRelayPane::stepContent(int step) {
  hm::WizardModel& m = *_wizard;
  std::vector<QWidget*> parts;
  auto change = [this](const HostLimits& l) { changeLimits(l); };
  switch (step) {
    case 0:
      for (const hm::WhatSection& s : hm::whatSections()) {
        std::vector<QWidget*> rows;
        for (const hm::WhatRow& r : s.rows) rows.push_back(row({}, r.icon, r.title, r.detail));
        parts.push_back(section(s.title, s.lead ? text(*s.lead) : nullptr, nullptr, std::move(rows)));
      }
      break;
    case 1: {
      const auto driveRows = m.driveRows();
      if (!driveRows.empty()) {
        std::vector<QWidget*> rows;
        for (std::size_t i = 0; i < driveRows.size(); ++i) {
          const hm::DriveRow& d = driveRows[i];
          auto* pick = new brimsel::Pick(d.selected, qs(d.label), [this, i] {
            if (!_wizard) return;
            _wizard->pickDrive(i);
            changeLimits(_wizard->limits(), true);
          });
          pick->setObjectName(qs(d.key + "-pick"));
          rows.push_back(row(d.key, "hard-drive", d.title, d.detail, pick));
        }
        parts.push_back(section(brimsel::t("Drive"), nullptr, nullptr, std::move(rows)));
      }
      parts.push_back(makeDiskBox(m.limits(), m.drive(), change));
      break;
    }
    case 2:
      parts.push_back(makeTrafficBox(m.limits(), change));
      break;
    case 3: {
      std::vector<QWidget*> rows;
      for (const hm::CircleRow& c : m.circleRows()) {
        QWidget* control = nullptr;
        if (c.hasSwitch) {
          auto* s = new brimsel::BrimselSwitch(c.on);
          s->setSize(brimsel::BrimselSwitchSize::md);
          s->setSemanticLabel(qs(c.title));
          const std::string room = c.room;
          s->setOnChanged([this, room](bool on) {
            if (!_wizard) return;
            _wizard->choose(room, on);
            changeLimits(_wizard->limits(), true);
          });
          control = s;
        }
        rows.push_back(row(c.key.value_or(""), c.icon, c.title, c.detail, control));
      }
      const auto foot = m.circlesFoot();
      parts.push_back(section(brimsel::t("Offer it to"),
                              text(brimsel::t("Each circle's owner or an admin accepts it before members use it. "
                                              "Offers go out once you start the relay.")),
                              foot ? text(*foot) : nullptr, std::move(rows)));
      if (m.sharesShown()) {
        if (QWidget* shares = makeSharesBox(m.limits(), m.chosenCircles(), change)) parts.push_back(shares);
      }
      auto* direct = new brimsel::BrimselSwitch(m.limits().directWhenDown);
      direct->setSize(brimsel::BrimselSwitchSize::md);
      const std::string directTitle = hm::kDirectTitle;
      direct->setSemanticLabel(qs(brimsel::t(directTitle)));
      direct->setOnChanged([this](bool on) {
        if (!_wizard) return;
        HostLimits l = _wizard->limits();
        l.directWhenDown = on;
        changeLimits(l);
      });
      onRefit(direct, [direct](const HostLimits& l, const auto*) {
        direct->setValue(l.directWhenDown);
        return true;
      });
      parts.push_back(section(
          std::nullopt, nullptr, nullptr,
          {row("host-direct-when-down", "eye", brimsel::t(directTitle),
               brimsel::t(hm::kDirectDetail),
               direct)}));
      break;
    }
    case 4: {
      std::vector<QWidget*> rows;
      for (const hm::ReadyRow& r : m.readyRows()) {
        rows.push_back(row(r.key.value_or(""), r.icon, r.title, r.detail, nullptr, r.value));
      }
      parts.push_back(section(brimsel::t("Your choices"), nullptr, nullptr, std::move(rows)));
      const bool unkept = m.held() || _host->facts().passWanted;
      if (_host->noKeyring() && !unkept) {
        // No field: a phrase typed here could not be kept.
        auto* note = text(brimsel::t(hm::kNoKeyringText));
        note->setObjectName(QStringLiteral("host-wizard-no-keyring"));
        parts.push_back(section(brimsel::t("Pass phrase"), note, nullptr, {}));
        parts.push_back(inset(text(brimsel::t("It starts at once, and opens its dashboard: everything it does, and "
                                              "every limit, is there.")),
                              int(std::round(space(this, 2)))));
        break;
      }
      // The kit's password input: hidden, kept from the input method's
      // suggestions, padded as the kit's inputs are. Enter starts, as the
      // step's button does.
      brimsel::BrimselInputConfig config;
      config.size = brimsel::BrimselFieldSize::md;
      config.type = brimsel::BrimselInputType::password;
      config.controller = _pass;
      config.placeholder = qs(brimsel::t("A long pass phrase"));
      config.semanticLabel = qs(brimsel::t("The relay's pass phrase"));
      QPointer<HostRelayPane> alive(this);
      config.onSubmitted = [this, alive](const QString&) {
        if (!alive) return;
        QTimer::singleShot(0, this, [this, alive] {
          if (alive) startOrAsk();
        });
      };
      // Pressed blank, the step says what it needs: under the field, and
      // as the field's own description where focus goes.
      const bool asking = _blankAsked && nav().blankAsks;
      if (asking) config.semanticHint = qs(brimsel::t(hm::kPassBlankAsk));
      auto* field = brimsel::brimselInput(config);
      field->setObjectName(QStringLiteral("host-wizard-pass"));
      QWidget* lead = nullptr;
      if (unkept) {
        // Why nothing started and the two ways on, where focus goes after
        // the press, so it is read out.
        const char* why = _host->on() ? hm::kPassUnkeptRunningNote : hm::kPassUnkeptNote;
        lead = text(brimsel::t(why), "sm", brimsel::token::appInk, "medium", "host-wizard-unkept");
        lead->setFocusPolicy(Qt::TabFocus);
        lead->setAccessibleName(qs(brimsel::t(why)));
      } else {
        lead = text(brimsel::t(hm::kPassLead), "sm", brimsel::token::appInk2, "regular", "host-wizard-pass-lead");
      }
      QWidget* ask = nullptr;
      if (asking) ask = text(brimsel::t(hm::kPassBlankAsk), "sm", brimsel::token::appInk, "medium", "host-wizard-blank");
      parts.push_back(section(brimsel::t("Pass phrase"), lead, ask, {new brimsel::SettingRowBox(field)}));
      // Said only of a start: a running relay is already on its dashboard.
      if (!_host->on()) {
        parts.push_back(inset(text(brimsel::t("It starts at once, and opens its dashboard: everything it does, and "
                                              "every limit, is there.")),
                              int(std::round(space(this, 2)))));
      }
      break;
    }
    default:
      return nullptr;
  }
  auto* w = new QWidget;
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(int(std::round(space(this, 5))));
  for (auto* p : parts) l->addWidget(p);
  return w;
}

void HostRelayPane::startOrAsk() {
  if (!_wizard || _wizard->busy()) return;
  if (!nav().blankAsks || hm::passToHand(_pass->text().toStdString())) {
    finish();
    return;
  }
  // Nothing starts: the step says why, and the field takes focus with the
  // words as its description.
  _blankAsked = true;
  redraw();
  if (auto* field = _content ? _content->findChild<brimsel::BrimselFieldCore*>(QStringLiteral("host-wizard-pass"))
                             : nullptr) {
    field->editor()->setFocus(Qt::OtherFocusReason);
    // The words under the field, and the field, where the eyes are.
    if (auto* ask = _content->findChild<QWidget*>(QStringLiteral("host-wizard-blank"))) showInView(ask);
    showInView(field->editor());
  }
}

void HostRelayPane::finish(bool withoutPass) {
  if (!_wizard || _wizard->busy()) return;
  QPointer<HostRelayPane> alive(this);
  hm::FinishUi ui;
  ui.redraw = [this, alive] {
    if (!alive) return;
    // The button is pressed from inside its own handler.
    QTimer::singleShot(0, this, [this, alive] {
      if (!alive) return;
      redraw();
      // A phrase that could not be kept: focus on the words saying why.
      if (_wizard && _wizard->held() && _content) {
        if (auto* why = _content->findChild<QWidget*>(QStringLiteral("host-wizard-unkept"))) {
          why->setFocus(Qt::OtherFocusReason);
        }
      }
    });
  };
  ui.toast = [this, alive](const std::string& text) {
    if (alive) toast(text);
  };
  ui.done = [this, alive] {
    if (!alive) return;
    QTimer::singleShot(0, this, [this, alive] {
      if (!alive) return;
      _editing = false;
      hostChanged();
      // Focus goes to the state line, never to a control that one stray
      // key would change.
      if (auto* dashboard = dynamic_cast<HostDashboardWidget*>(_content)) dashboard->focusState();
    });
  };
  _wizard->finish(_host, withoutPass ? std::string() : _pass->text().toStdString(), std::move(ui), withoutPass);
}

void HostRelayPane::toast(const std::string& text) {
  try {
    brimsel::BrimselToast::of(this).showNotice(qs(text));
  } catch (const std::exception& e) {
    talvo_relay::logf("host pane: a notice could not be shown: %s", e.what());
  }
}

}  // namespace orvane_relay
