/*
 * Drives the set-up wizard of a circle relay, from its steps to handing the answers to the host.
 * Pure functions supply texts, keys and the fitting of limits to a drive; WizardModel keeps the
 * step, limits, chosen rooms and drives, and builds the rows to show from them. finish copies the
 * choices into a shared Finish and runs a chain of host callbacks: limits, circles, the phrase if
 * there is one to set, then turning the host on. _busy lets one finish run at a time, and a watch
 * on _alive tells late callbacks that the model has gone.
 */
#include "orvane_relay/host_model/wizard_model.h"

#include <algorithm>
#include <stdexcept>

#include "brimsel/core/words.h"

namespace orvane_relay::host_model {

namespace {

constexpr std::int64_t kGB = 1'000'000'000;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// ---- The pane

PaneScreen paneScreen(bool loaded, bool setUp, bool editing) {
  if (!loaded) return PaneScreen::nothing;
  return setUp && !editing ? PaneScreen::dashboard : PaneScreen::wizard;
}

std::map<std::string, std::set<std::string>> circleRoomsOf(const std::vector<HostCircle>& circles,
                                                           const std::set<std::string>& chosen) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& c : circles) {
    if (chosen.contains(c.room)) out[c.room] = c.rooms;
  }
  return out;
}

// ---- Shared with the dashboard

std::string circleLine(const HostCircle& circle) {
  std::string line = circle.members == 1 ? brimsel::t("1 member")
                                         : brimsel::tf("{n} members", {{"n", groupedNumber(circle.members)}});
  if (circle.mine) {
    line += " \u00b7 " + brimsel::t("Yours");
  } else if (!circle.owner.empty()) {
    line += " \u00b7 " + brimsel::tf("Owned by {name}", {{"name", brimsel::ownWords(circle.owner)}});
  }
  return line;
}

std::string roomKey(std::string_view prefix, const std::string& room) {
  return std::string(prefix) + (room.size() < 9 ? room : room.substr(0, 8));
}

// ---- The wizard's pure parts

HostLimits initialLimits() { return HostLimits{}; }

HostLimits fitTo(const DriveChoice& choice, const HostLimits& limits) {
  // Never below kGB, since std::clamp needs a low bound that is not above the high one. Space
  // already used counts as available: with 5 GB free and 10 GB used, a limit of 20 GB becomes 15
  // GB.
  const std::int64_t most = std::max(choice.free + choice.used, kGB);
  HostLimits::Changes c;
  c.disk = std::clamp(limits.disk, kGB, most);
  // An empty drive stands for the current one, the form selectedDrive looks for.
  c.drive = choice.current ? std::string() : choice.folder;
  return limits.copyWith(c);
}

std::optional<std::size_t> selectedDrive(const std::vector<DriveChoice>& drives, const HostLimits& limits) {
  for (std::size_t i = 0; i < drives.size(); ++i) {
    // The current drive can match in two ways, by an empty setting or by its folder; the first
    // match in list order wins.
    if ((drives[i].current && limits.drive.empty()) || drives[i].folder == limits.drive) return i;
  }
  return std::nullopt;
}

std::optional<std::string> passToHand(std::string_view typed) {
  while (!typed.empty() && isBlank(typed.front())) typed.remove_prefix(1);
  while (!typed.empty() && isBlank(typed.back())) typed.remove_suffix(1);
  if (typed.empty()) return std::nullopt;
  return std::string(typed);
}

std::string stepTitle(int step) {
  static const char* const titles[kSteps] = {"What a circle relay is", "Storage", "Traffic", "Circles", "Ready"};
  return brimsel::t(titles[std::clamp(step, 0, kSteps - 1)]);
}

std::string stepCount(int step) { return brimsel::tf("Step {n} of {all}", {{"n", step + 1}, {"all", kSteps}}); }

std::string stepKey(int step) { return "host-step-" + std::to_string(step); }

std::vector<WhatSection> whatSections() {
  using brimsel::t;
  auto row = [](const char* icon, const char* title, const char* detail) {
    return WhatRow{icon, t(title), t(detail)};
  };
  return {
      {t("What it does for your circles"),
       t("Your computer becomes a relay for the circles you choose, beside Orvane's own."),
       {row("rotate-ccw-clock", "Keeps their history",
            "A month of each circle's chats, so members who were away catch up."),
        row("send", "Carries their messages and files",
            "DMs between members too, and it carries on when Orvane's relays are down."),
        row("hard-drive", "Adds room to their Files spaces", "Members keep using the space as now; it simply holds more."),
        row("shield", "Hides members' addresses",
            "It passes connections on for other members, so no one sees another's IP address.")}},
      {t("What it costs you"),
       std::nullopt,
       {row("database", "The disk space you give it", "Never more than you choose. Pause it, and the space stays yours."),
        row("activity", "Upload and download", "Capped per second and per month, as you choose."),
        row("laptop", "This device kept on", "It runs only while this computer is on. The circle carries on without it.")}},
      {t("What you can and can't see"),
       std::nullopt,
       {row("lock", "Nothing anyone says", "Everything it carries is sealed on the sender's device."),
        row("eye-off", "No one's address", "You never see a member's IP address, and they never see yours."),
        row("gauge", "Only how much each circle uses", "Its share of traffic and storage, never who sent what.")}},
  };
}

std::string errorText(std::exception_ptr e) {
  // Rethrowing is the way to look inside an exception_ptr. A null pointer, or something not
  // derived from std::exception, falls through to the general text.
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return brimsel::t("Something went wrong.");
}

// ---- WizardModel

WizardModel::WizardModel(std::vector<HostCircle> circles, std::optional<HostLimits> limits,
                         std::set<std::string> hostChosen, bool canCancel)
    : _circles(std::move(circles)),
      _limits(limits ? std::move(*limits) : initialLimits()),
      _chosen(std::move(hostChosen)),
      _canCancel(canCancel) {}

// Marks the watches held by running finishes as gone, so a callback that comes later does not
// touch this object.
WizardModel::~WizardModel() { _alive.end(); }

bool WizardModel::circlesArrived(std::vector<HostCircle> circles) {
  // An equal list returns false, which tells the caller nothing changed. _chosen is left as it is,
  // so a choice outlasts a circle that drops out of the list and comes back.
  if (circles == _circles) return false;
  _circles = std::move(circles);
  return true;
}

void WizardModel::next() { _step = std::min(_step + 1, kSteps - 1); }
void WizardModel::back() { _step = std::max(_step - 1, 0); }

// Works out the buttons from the step, the state of the finish and what is known of the phrase.
// hasPass has three states: kept, none, or not read yet.
StepNav WizardModel::nav(bool hostOn, bool noKeyring, bool passWanted, std::optional<bool> hasPass) const {
  StepNav nav;
  if (_step == 0) {
    nav.back = _canCancel;
    nav.backLabel = brimsel::t("Cancel");
  } else {
    nav.back = true;
    nav.backLabel = brimsel::t("Back");
  }
  if (_step < kSteps - 1) {
    nav.nextLabel = brimsel::t("Next");
  } else {
    // Once a phrase could not be kept the field stays, and starting without
    // one is a button of its own.
    const bool unkept = _held || passWanted;
    // No keyring and no failed attempt: the main button itself then says that the relay starts
    // without a phrase.
    const bool noField = noKeyring && !unkept;
    nav.nextLabel = brimsel::t(hostOn ? "Save" : noField ? kStartWithoutPass : "Start relay");
    nav.play = !hostOn;
    nav.nextEnabled = !_busy;
    // A blank field would start a relay without a phrase where a keyring
    // could keep one: that takes its own press. Left alone are a running
    // relay (saved as it is) and a set-up whose kept phrase is not read yet
    // (a blank field leaves it as it was).
    const bool blankOpens = !noKeyring && !hostOn && hasPass != true && !(_canCancel && !hasPass);
    // In blankOpens, !hasPass tests for "not read yet", not for "no phrase". With a keyring and
    // the host off, a hasPass of false asks, while an unread one asks unless _canCancel is set.
    // After a failed phrase nothing asks, as the separate button is already there.
    nav.blankAsks = !unkept && blankOpens;
    nav.withoutPass = unkept || nav.blankAsks;
  }
  return nav;
}

void WizardModel::choose(const std::string& room, bool on) {
  if (on) {
    _chosen.insert(room);
  } else {
    _chosen.erase(room);
  }
}

// A list with entries settles on a drive: the one the limits name, or else the first, with the
// disk limit fitted to it. An empty list leaves the limits alone.
void WizardModel::drivesArrived(std::vector<DriveChoice> drives) {
  _drives = std::move(drives);
  if (_drives->empty()) return;
  const auto at = selectedDrive(*_drives, _limits);
  _limits = fitTo((*_drives)[at.value_or(0)], _limits);
}

std::optional<DriveChoice> WizardModel::drive() const {
  if (!_drives) return std::nullopt;
  const auto at = selectedDrive(*_drives, _limits);
  if (!at) return std::nullopt;
  return (*_drives)[*at];
}

std::vector<DriveRow> WizardModel::driveRows() const {
  std::vector<DriveRow> rows;
  if (!_drives || _drives->size() < 2) return rows;
  const auto at = selectedDrive(*_drives, _limits);
  for (std::size_t i = 0; i < _drives->size(); ++i) {
    const DriveChoice& d = (*_drives)[i];
    DriveRow row;
    row.key = "host-drive-" + std::to_string(i);
    row.title = d.current ? brimsel::tf("{drive} (this app's)", {{"drive", d.drive}}) : d.drive;
    row.detail = brimsel::tf("{free} free of {total}", {{"free", sizeWords(d.free)}, {"total", sizeWords(d.total)}});
    row.label = d.drive;
    row.selected = at == i;
    rows.push_back(std::move(row));
  }
  return rows;
}

void WizardModel::pickDrive(std::size_t i) {
  // Fits the limits as they now stand: a disk limit cut down for a small drive stays cut when a
  // larger one is picked next.
  if (_drives && i < _drives->size()) _limits = fitTo((*_drives)[i], _limits);
}

std::vector<CircleRow> WizardModel::circleRows() const {
  std::vector<CircleRow> rows;
  if (_circles.empty()) {
    CircleRow row;
    row.title = brimsel::t("You aren't in any circles yet");
    row.detail = brimsel::t("Join or make one, then offer it your relay.");
    rows.push_back(std::move(row));
    return rows;
  }
  for (const auto& c : _circles) {
    CircleRow row;
    row.key = roomKey("host-circle-", c.room);
    row.title = c.name;
    row.detail = circleLine(c);
    row.hasSwitch = true;
    row.on = _chosen.contains(c.room);
    row.room = c.room;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::string> WizardModel::circlesFoot() const {
  if (_circles.empty()) return std::nullopt;
  if (_chosen.empty()) return brimsel::t("None chosen yet: you can offer it later from the dashboard.");
  return brimsel::tf("Waiting to be offered: {n}", {{"n", _chosen.size()}});
}

std::vector<HostCircle> WizardModel::chosenCircles() const {
  std::vector<HostCircle> out;
  for (const auto& c : _circles) {
    if (_chosen.contains(c.room)) out.push_back(c);
  }
  return out;
}

std::vector<ReadyRow> WizardModel::readyRows() const {
  using brimsel::t;
  using brimsel::tf;
  std::vector<ReadyRow> rows;
  // Empty until the drives have arrived, or when the drive in the limits is not among them; the
  // storage row then falls back to holdsWords.
  const auto d = drive();
  const std::string disk = sizeWords(_limits.disk);
  rows.push_back({"host-ready-disk", "database", t("Storage"), disk,
                  d ? tf("{size} on {drive}", {{"size", disk}, {"drive", d->drive}}) : holdsWords(_limits)});
  rows.push_back({std::nullopt, "arrow-up", t("Upload"), rateChoice(_limits.up), std::nullopt});
  rows.push_back({std::nullopt, "arrow-down", t("Download"), rateChoice(_limits.down), std::nullopt});
  rows.push_back({std::nullopt, "calendar-days", t("Each month"), monthChoice(_limits.month),
                  _limits.month != 0 ? std::optional(tf("Starts again on day {n}", {{"n", _limits.resetDay}}))
                                     : std::nullopt});
  rows.push_back({std::nullopt, "wifi", t("Only on Wi-Fi or Ethernet"), t(_limits.wifiOnly ? "On" : "Off"),
                  std::nullopt});
  const auto chosen = chosenCircles();
  std::string names;
  for (const auto& c : chosen) names += (names.empty() ? "" : ", ") + c.name;
  rows.push_back({std::nullopt, "users", t("Circles"), std::to_string(chosen.size()),
                  chosen.empty() ? t("None yet") : names});
  return rows;
}

// ---- The finish

// What a finish carries from step to step. The model's own state is touched
// only while it is alive.
struct WizardModel::Finish {
  WizardModel* self;
  talvo_relay::Alive::Watch alive;
  // Held weakly: a host that keeps a finished callback would otherwise keep
  // itself alive through this finish. Without a host the finish ends, and
  // the wizard is usable again.
  std::weak_ptr<WizardHost> host;
  FinishUi ui;
  std::vector<HostCircle> circles;
  std::set<std::string> chosen;
  // Empty when the field was blank or the start is without a phrase; withoutPass tells the two
  // apart in afterLimits.
  std::optional<std::string> pass;
  bool withoutPass = false;

  // Clears busy and redraws; false when the wizard has gone.
  bool idle() const {
    if (alive.gone()) return false;
    self->_busy = false;
    if (ui.redraw) ui.redraw();
    // The redraw may have destroyed the wizard, so alive is asked again.
    return !alive.gone();
  }
  void toast(const std::string& text) const {
    if (!alive.gone() && ui.toast) ui.toast(text);
  }
};

void WizardModel::finish(std::shared_ptr<WizardHost> host, std::string_view typedPass, FinishUi ui,
                         bool withoutPass) {
  // A second press while a finish runs is dropped, so two chains never interleave.
  if (_busy || !host) return;
  _busy = true;
  _held = false;
  // What the user chose at the press; moving back meanwhile changes nothing
  // in this finish.
  auto f = std::make_shared<Finish>(Finish{this, _alive.watch(), host, std::move(ui), _circles, _chosen,
                                           withoutPass ? std::nullopt : passToHand(typedPass), withoutPass});
  if (f->ui.redraw) f->ui.redraw();
  // The redraw may destroy this model, and _limits is read next.
  if (f->alive.gone()) return;
  // setLimits can fail by throwing or through its callback; both ways clear _busy and show the
  // error.
  try {
    host->setLimits(_limits, [f](std::exception_ptr problem) { afterLimits(f, problem); });
  } catch (...) {
    failed(f, std::current_exception());
  }
}

void WizardModel::afterLimits(const std::shared_ptr<Finish>& f, std::exception_ptr problem) {
  // A wizard closed while the limits were being set ends the finish here, before the circles, the
  // phrase and the start.
  if (f->alive.gone()) return;
  if (problem) {
    if (f->idle()) f->toast(errorText(problem));
    return;
  }
  const auto host = f->host.lock();
  if (!host) {
    f->idle();
    return;
  }
  try {
    // Sends the differences alone: with a and b chosen before and b and c wanted, a goes off, c
    // goes on and b is not touched. Rooms outside the listed circles keep their state.
    const auto had = host->circlesChosen();
    for (const auto& c : f->circles) {
      const bool wanted = f->chosen.contains(c.room);
      if (wanted != had.contains(c.room)) host->chooseCircle(c.room, wanted, c.name);
    }
    // An empty field leaves the phrase as it was; starting without one is
    // said on its own button, and the host keeps that choice (without a
    // keyring it cannot keep the absence of a phrase there).
    if (!f->pass && !f->withoutPass) {
      turnOn(f);
      return;
    }
    // Reached with a phrase to set, or with withoutPass. In the second case a failure goes to
    // failed below, since there is no typed phrase to hold the step for.
    host->setPass(f->pass.value_or(""), [f](std::exception_ptr e) {
      if (!e) {
        turnOn(f);
        return;
      }
      // The limits are kept, so the host is set up: the wizard stays where
      // it is, saying why, until the user chooses how to go on.
      if (!f->alive.gone() && f->pass) {
        // The step says why, where focus goes; a notice over it would say
        // it again.
        f->self->_held = true;
        // _held is set before this redraw, so nav already offers the button for starting without a
        // phrase.
        f->idle();
        return;
      }
      failed(f, e);
    });
  } catch (...) {
    failed(f, std::current_exception());
  }
}

// Does not ask alive: once the phrase step has succeeded, the host is turned on even if the wizard
// has closed meanwhile. In that case end does nothing more, as idle reports the wizard gone.
void WizardModel::turnOn(const std::shared_ptr<Finish>& f) {
  const auto host = f->host.lock();
  if (!host) {
    f->idle();
    return;
  }
  try {
    // A host that is already on needs no second start, so a save goes straight to the end.
    if (host->on()) {
      end(f);
      return;
    }
    host->setOn(true, [f](std::exception_ptr e) {
      if (e) {
        failed(f, e);
      } else {
        end(f);
      }
    });
  } catch (...) {
    failed(f, std::current_exception());
  }
}

void WizardModel::end(const std::shared_ptr<Finish>& f) {
  const auto host = f->host.lock();
  // idle comes first in the condition, so _busy is cleared even when the host has gone.
  if (!f->idle() || !host) return;
  if (host->state() == HostState::up) {
    // Running with a problem (a port taken, a phrase unread): the problem.
    f->toast(host->problem().value_or(brimsel::t("Your circle relay is running")));
  } else {
    f->toast(host->problem().value_or(brimsel::t("It couldn't start")));
  }
  // The toast may have closed the wizard, hence the new check. done comes last, as nothing here
  // needs the model after it.
  if (!f->alive.gone() && f->ui.done) f->ui.done();
}

void WizardModel::failed(const std::shared_ptr<Finish>& f, std::exception_ptr e) {
  // Shows the error without calling done, so the wizard stays on its step and finish can be
  // pressed again.
  if (f->idle()) f->toast(errorText(e));
}

}  // namespace orvane_relay::host_model
