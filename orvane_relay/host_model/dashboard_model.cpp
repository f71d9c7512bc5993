/*
 * Turns the host's facts into the view the dashboard draws, and carries the user's changes back to
 * the host. `build` is const: it lays `_pending` over the saved limits, gathers the sections from
 * the helpers above it, and swaps the top for a shorter one when a shared relay is away. Actions
 * go out through `DashboardActions`, whose answers may come after the model has gone, so each
 * callback holds an `_alive` watch and checks it before it touches the model or redraws. A call
 * that throws ends in the same callback as one that answers with a problem.
 */
#include "orvane_relay/host_model/dashboard_model.h"

#include <algorithm>

#include "brimsel/core/words.h"
#include "orvane_relay/host_model/time_words.h"
#include "orvane_relay/host_model/wizard_model.h"

namespace orvane_relay::host_model {

namespace {

using brimsel::t;
using brimsel::tf;

// A plain row: key, icon, title and, where given, a detail and a value.
Row row(std::optional<std::string> key, std::string icon, std::string title,
        std::optional<std::string> detail = std::nullopt, std::optional<std::string> value = std::nullopt) {
  // Sets the five common fields only; `circlesOf` adds the pill, the switch and the room to the
  // Row it gets back.
  Row r;
  r.key = std::move(key);
  r.icon = std::move(icon);
  r.title = std::move(title);
  r.detail = std::move(detail);
  r.value = std::move(value);
  return r;
}

// One static object, so a caller may keep the reference after the call; a local would leave
// `build` holding a dangling one.
const RelayStats& emptyStats() {
  static const RelayStats none;
  return none;
}

// Fills the hero in separate chains, the first match winning in each, so title and status can tell
// of different things: with the phrase unread and a problem set, the title says nobody is let in
// and the status gives the problem. `running` means exactly `up`; a host that is on but not up
// takes its title from `hostStateWords`.
HeroView topOf(const HostFacts& h, const RelayStats& s, std::int64_t nowMs) {
  const bool running = h.state == HostState::up;
  HeroView hero;
  // Its door shut, or open on no address of this computer's, and no via
  // hub: running, but nobody can reach it.
  const bool noAddress = talvo_messaging::noLanAddress(h);
  // A via hub that is set is enough to count as a way in here, whether or not its link holds.
  // `healthOf` is where the link's real state shows.
  const bool unreachable = running && (h.doorShut || noAddress) && !h.viaSet;
  hero.icon = running && !unreachable && !h.passUnread ? "hard-drive"
              : running || h.state == HostState::failed ? "triangle-alert"
                                                        : "pause";
  if (running && h.passUnread) {
    hero.title = t("Letting nobody in");
  } else if (unreachable) {
    hero.title = t("Nobody can reach it");
  } else if (running) {
    hero.title = t("Running");
  } else if (h.on) {
    hero.title = talvo_messaging::hostStateWords(h.state, h.on, s.connections, h.problem);
  } else {
    hero.title = t("Paused");
  }
  // While running, the time wins this line and a problem goes to the status below. A host that is
  // on but not up has its problem told here instead.
  if (running && h.runningSince) {
    hero.subtitle = tf("For {time}", {{"time", forWords(microsBetween(*h.runningSince, nowMs))}});
  } else if (h.on) {
    hero.subtitle = h.problem.value_or("");
  } else {
    hero.subtitle = t("Your circles carry on through Orvane's relays.");
  }
  // Running without a phrase: the state says who can use it, not a green
  // dot that reads as safe.
  const bool open = running && !h.passUnread && h.hasPass == false;
  // Troubles come before the count of connections, and `live` is set in the last branch only, so a
  // problem, an open relay, a reached cap or a low drive keeps it off.
  if (running && h.problem) {
    hero.status = *h.problem;
  } else if (unreachable && noAddress) {
    hero.status = t(talvo_messaging::kNoLanAddressWords);
  } else if (open) {
    // `open` needs a phrase known to be missing: an optional without a value does not equal false,
    // so a host that cannot tell yet is not called open.
    hero.status = t(kOpenWords);
  } else if (s.capped) {
    hero.status = t("Month's cap reached: trickling until it starts again");
  } else if (s.diskLow) {
    hero.status = t("Drive nearly full: no new files");
  } else if (running) {
    hero.status = tf("{n} connected", {{"n", s.connections}});
    hero.live = true;
  }
  // Follows the `on` setting, not the state: a host that is switched on but failed still offers
  // Pause.
  hero.action = h.on ? InkButtonView{"host-pause", t("Pause"), "pause", false, true}
                     : InkButtonView{"host-pause", t("Resume"), "play", true, true};
  return hero;
}

// Pushes the same three chips in the same order, link, reach, disk, whatever the state. The widget
// holds their hover tips by place, so a chip left out or moved would shift the tips.
std::vector<HealthChip> healthOf(const HostFacts& h, const RelayStats& s) {
  const bool running = h.state == HostState::up;
  const ViaKind k = h.viaLink.kind;
  std::vector<HealthChip> chips;
  const char* link = "While it runs.";
  switch (k) {
    case ViaKind::off: link = "While it runs."; break;
    case ViaKind::linking: link = "Linking\u2026"; break;
    case ViaKind::stays: link = "Linked: its circles reach it through them."; break;
    case ViaKind::linkedOnly: link = "Linked, not yet taken as a circle relay."; break;
    case ViaKind::refused: link = "Refused for now."; break;
    case ViaKind::down: link = "Can't reach them just now."; break;
  }
  // Comes after the switch on purpose: without a via hub, the words picked from the link's kind
  // are replaced.
  if (!h.viaSet) link = "No via hub set: it serves this network only. Set one under \"How it's reached\".";
  // The title says what holds the link back: not linked while the via hub
  // cannot be reached or refuses it, linking while it is dialled.
  const bool linked = k == ViaKind::stays || k == ViaKind::linkedOnly;
  const char* linkTitle = !h.viaSet                                      ? "This network only"
                          : linked                                       ? "Linked"
                          : k == ViaKind::linking                        ? "Linking"
                          : k == ViaKind::down || k == ViaKind::refused ? "Not linked"
                                                                         : "Linked";
  // No via hub: what it serves, never with a green dot.
  chips.push_back({"host-health-link", "globe", t(linkTitle), t(link), linked && h.viaSet,
                   h.viaSet && k == ViaKind::linking});
  // "Reachable" only for a way in that is there now: a via link that
  // holds, or the door open on a private address of this computer's.
  const bool noAddress = talvo_messaging::noLanAddress(h);
  // The two ways in are judged apart: the link must hold, while the local network needs at least
  // one address in `lanUrls`. Neither counts unless the relay is up.
  const bool byLink = running && h.viaSet && linked;
  const bool byLan = running && !h.lanUrls.empty();
  // A problem while running (the door's port taken, a phrase unread) is
  // what keeps devices out: the chip says it rather than a green dot.
  const bool blocked = running && h.problem.has_value();
  // First match wins, from what shuts everything out down to the ways in. With the via link
  // holding and one local address, the words name both ways; with the link still being dialled and
  // the same address, they promise the wider reach only once it holds.
  std::string reach;
  if (!running) {
    reach = t("While it runs.");
  } else if (blocked) {
    reach = *h.problem;
  } else if (byLink) {
    reach = t(byLan ? "Through its own link out, and on this network." : "Through its own link out: no port opened on your network.");
    // Added to the sentence rather than put in its place, since the link still brings devices in.
    // Further down the same words stand alone, because no way in holds there.
    if (noAddress) reach += " " + t("Not on this network: ") + t(talvo_messaging::kNoLanAddressWords);
  } else if (byLan) {
    reach = t(h.viaSet ? "On this network; beyond it once its link holds." : "On this network only.");
  } else if (noAddress) {
    reach = t(talvo_messaging::kNoLanAddressWords);
  } else if (h.viaSet) {
    reach = t("Not yet: only through its link out, which doesn't hold yet.");
  } else {
    reach = t("Its local-network door is closed, and it has no link out.");
  }
  // A problem while running overrules both ways in, even with a link that holds, so this flag
  // agrees with the words chosen above.
  const bool reachable = !blocked && (byLink || byLan);
  // Paused, nothing reaches it: never "Reachable".
  chips.push_back({"host-health-reach", "route", t(reachable ? "Reachable" : "Not reachable"), reach, reachable,
                   running && !reachable});
  HealthChip disk{"host-health-disk", "hard-drive", t("Disk"), {}, false, s.diskLow};
  if (s.driveFree) disk.title = tf("{free} free", {{"free", sizeWords(*s.driveFree)}});
  // A low drive wins the detail, but the title above still shows the free space when it is known.
  if (s.diskLow) {
    disk.detail = t("Nearly full: it takes no new files until there is room.");
  } else if (!s.driveFree) {
    disk.detail = t("While it runs.");
  } else {
    disk.detail = tf("{free} free of {total}",
                     {{"free", sizeWords(*s.driveFree)}, {"total", sizeWords(s.driveTotal.value_or(0))}});
  }
  // Needs a measured figure as well as room: with no `driveFree` the chip is not ok, though
  // nothing is known to be wrong.
  disk.ok = s.driveFree.has_value() && !s.diskLow;
  chips.push_back(std::move(disk));
  return chips;
}

// Writes only the hero and the one button into `v`; `build` leaves health, tiles and traffic empty
// beside it. The button's last flag is off while a move is under way, which is how `_moving` shows
// on the page.
void awayTopOf(const HostFacts& h, DashboardView& v, bool moving) {
  const bool there = h.appRuns;
  v.hero.icon = there ? "laptop" : "triangle-alert";
  v.hero.title = t(there ? "Running in Orvane Relay" : "Nothing runs the relay");
  // Orvane is named only when it holds the relay: a fresh computer's
  // relay is nobody's yet.
  v.hero.subtitle = t(there ? "It keeps going with the Orvane app closed. Its counts are in Orvane Relay's window."
                            : "Nothing runs it now. Run it here to start it.");
  if (there) {
    v.hero.status = t("In the menu bar");
    v.hero.live = true;
  }
  // This program never offers to open itself: running it here is the way.
  v.awayButtons.push_back({"host-away-back", t("Run it here"), "undo-2", !there, !moving});
}

// Makes six tiles every time, which fits the counts `tileColumns` gives: one row of six, two of
// three or three of two.
std::vector<Tile> tilesOf(const HostFacts& h, const RelayStats& s) {
  // The running relay's own figure comes first; the kept limit stands in while that is 0. With
  // neither, the 0 makes the storage tile say that no limit is set.
  const std::int64_t given = s.given != 0 ? s.given : h.limits ? h.limits->disk : 0;
  // The same sum as in `driveOf`. Change both together, or the tile and the limit editor will
  // disagree on what is used.
  const std::int64_t stored = s.historyBytes + s.filesBytes + s.heldBytes;
  const std::int64_t month = s.monthUp + s.monthDown;
  std::vector<Tile> tiles;
  tiles.push_back({"host-upload-now", "arrow-up", t("Upload"), rateWords(s.up), t("Now"), std::nullopt, false});
  tiles.push_back({"host-download-now", "arrow-down", t("Download"), rateWords(s.down), t("Now"), std::nullopt, false});
  Tile m{"host-month-used", "calendar-days", t("This month"), sizeWords(month), {}, std::nullopt, s.capped};
  if (s.monthCap > 0) {
    m.foot = tf("of {cap}", {{"cap", sizeWords(s.monthCap)}});
    // The words give the true use, but the fraction stops at full: 120 used of a cap of 100 gives
    // 100 / 100 = 1.0. The branch's test on the cap keeps the division from zero.
    m.fraction = static_cast<double>(std::min(month, s.monthCap)) / static_cast<double>(s.monthCap);
  } else if (s.resets) {
    m.foot = tf("Starts again on {date}", {{"date", dayWords(*s.resets)}});
  } else {
    m.foot = t("No monthly cap");
  }
  tiles.push_back(std::move(m));
  // Running without limits (none kept, or kept ones it could not use).
  tiles.push_back({"host-storage-used", "database", t("Storage"), sizeWords(stored),
                   given > 0 ? tf("of {given}", {{"given", sizeWords(given)}}) : t("No limit set"),
                   given > 0 ? std::min(1.0, static_cast<double>(stored) / static_cast<double>(given)) : 0.0,
                   s.diskLow});
  tiles.push_back({"host-connected", "users", t("Connected"), std::to_string(s.connections), t("Devices signed in"),
                   std::nullopt, false});
  tiles.push_back({"host-hops-now", "route", t("Passed on now"), std::to_string(s.hopsNow),
                   tf("{n} in all", {{"n", s.hopsAll}}), std::nullopt, false});
  return tiles;
}

TrafficSection trafficOf(const std::shared_ptr<const RelayStats>& stats, TrafficView view) {
  TrafficSection sec;
  sec.legend = {{ChartShape::Colour::up, t("Up")}, {ChartShape::Colour::down, t("Down")}};
  sec.spans = {{"minute", t("Minute")}, {"hour", t("Hour")}, {"day", t("Day")}};
  sec.selected = nameOf(view);
  sec.chart = trafficChartOf(stats, view);
  // Without stats the chart gets the null pointer itself, while the kinds are made from the empty
  // stats, so only the chart has to deal with null.
  sec.kinds = kindChipsOf(stats ? *stats : emptyStats());
  return sec;
}

CirclesSection circlesOf(const HostFacts& h, const RelayStats& s, const std::vector<HostCircle>& circles,
                         const StateLookup& stateOf) {
  CirclesSection sec;
  // Pointers into the caller's list, good only for this call. The split keeps the list's order in
  // both halves.
  std::vector<const HostCircle*> chosen, others;
  for (const auto& c : circles) (h.chosen.contains(c.room) ? chosen : others).push_back(&c);
  if (chosen.empty()) {
    // "Below" only where a circle to offer it to is listed.
    sec.rows.push_back(row(std::nullopt, "users", t("Not offered to any circle yet"),
                           t(others.empty() ? "Once you're in a circle, you can offer it here." : "Offer it to one below.")));
  }
  for (const HostCircle* c : chosen) {
    // Without a lookup each circle counts as merely turned on.
    const HostCircleState state = stateOf ? stateOf(c->room) : HostCircleState::chosen;
    Row r = row(roomKey("host-dash-circle-", c->room), stateIcon(state), c->name,
                tf("{traffic} this month \u00b7 {disk} kept",
                   {{"traffic", sizeWords(s.trafficOf(c->rooms))}, {"disk", sizeWords(s.diskOf(c->rooms))}}));
    r.pill = statePillOf(state);
    r.hasSwitch = true;
    // On for a declined circle too: the row is here because its room is in `h.chosen`, and the
    // pill alone tells the circle's answer.
    r.switchOn = true;
    r.room = c->room;
    sec.rows.push_back(std::move(r));
  }
  if (!others.empty()) {
    sec.rows.push_back(
        row("host-offer-more", "plus", t("Offer it to another circle"), tf("{n} more you're in", {{"n", others.size()}})));
    for (const HostCircle* c : others) sec.offers.push_back({c->room, c->name, circleLine(*c)});
  }
  // With no limits kept, the section's own default stays.
  if (h.limits) sec.directWhenDown = h.limits->directWhenDown;
  return sec;
}

std::vector<KindChip> limitChips(const HostLimits& l) {
  // The words the set-up's choices use for the same limits.
  std::vector<KindChip> chips;
  chips.push_back({"hard-drive", t("Disk"), sizeWords(l.disk), std::nullopt});
  chips.push_back({"arrow-up", t("Upload"), rateChoice(l.up), std::nullopt});
  chips.push_back({"arrow-down", t("Download"), rateChoice(l.down), std::nullopt});
  chips.push_back({"calendar-days", t("Month"), monthChoice(l.month), std::nullopt});
  // The other chips show at any value; this one appears only when sharing is on.
  if (l.publicShare) chips.push_back({"globe", t("Everyone"), t("Shared"), std::nullopt});
  return chips;
}

ActivitySection activityOf(const std::vector<RelayActivity>& log, bool showAll, std::int64_t nowMs) {
  ActivitySection sec;
  // Cut twice: first to the most it ever lists, then to the short length unless all are asked for.
  // Were the short length 5, a log of 8 would show 5 rows and offer "Show all 8". That number is
  // counted after the first cut, so it matches the rows that then appear.
  const std::size_t entries = std::min(log.size(), DashboardModel::kActivityMost);
  const std::size_t shown = showAll ? entries : std::min(entries, DashboardModel::kActivityShort);
  if (entries == 0) {
    sec.rows.push_back(row(std::nullopt, "rotate-ccw-clock", t("Nothing yet")));
  }
  // Rows come from the front of the log, and a key names the place in the list, not the entry:
  // once the log changes, the same key may stand for another entry.
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& e = log[i];
    sec.rows.push_back(row("host-activity-" + std::to_string(i), activityIcon(e.event), activityWords(e),
                           std::nullopt, whenWords(e.at, nowMs)));
  }
  if (entries > DashboardModel::kActivityShort) {
    sec.more = showAll ? row("host-activity-more", "chevron-up", t("Show less"))
                       : row("host-activity-more", "chevron-down", tf("Show all {n}", {{"n", entries}}));
  }
  return sec;
}

}  // namespace

// ---- Free functions

int tileColumns(double width) { return width >= 900 ? 6 : width >= 560 ? 3 : 2; }

// Shares out what the gaps leave: 600 wide with gaps of 12 makes 3 columns and (600 - 24) / 3 =
// 192; 900 wide makes 6 and (900 - 60) / 6 = 140.
double tileWidth(double width, double gap) {
  const int c = tileColumns(width);
  // A window narrower than the gaps would give a negative width.
  return std::max(0.0, (width - (c - 1) * gap) / c);
}

StatePill statePillOf(HostCircleState state) {
  switch (state) {
    // Turned on here; the offer itself is posted in the circle's chat, which
    // the activity tells ("Offered to ..."): "not offered" would contradict it.
    case HostCircleState::chosen: return {t("Turned on"), Tone::neutral};
    case HostCircleState::waiting: return {t("Waiting"), Tone::warning};
    case HostCircleState::accepted: return {t("Accepted"), Tone::success};
    case HostCircleState::declined: return {t("Declined"), Tone::danger};
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new state is not handled.
  return {t("Turned on"), Tone::neutral};
}

const char* stateIcon(HostCircleState state) {
  switch (state) {
    case HostCircleState::chosen: return "users";
    case HostCircleState::waiting: return "hourglass";
    case HostCircleState::accepted: return "circle-check";
    case HostCircleState::declined: return "circle-x";
  }
  return "users";
}

std::string activityWords(const RelayActivity& e) {
  // Shared by the two circle events. An entry without a comment gives an empty name rather than
  // failing.
  const auto circle = [&](const char* key) {
    return tf(key, {{"circle", brimsel::ownWords(e.comment.value_or(""))}});
  };
  switch (e.event) {
    case RelayEvent::started: return t("Started");
    case RelayEvent::paused:
      // An entry with no comment does not equal the quit comment, so it reads as a plain pause.
      return e.comment == talvo_messaging::kQuitComment ? t("Stopped: Orvane Relay quit") : t("Paused");
    case RelayEvent::capReached: return t("Paused live traffic: month's cap reached");
    case RelayEvent::monthStarted: return t("A new month: back to full speed");
    case RelayEvent::diskLow: return t("Drive nearly full: no new files");
    case RelayEvent::diskOk: return t("Room on the drive again");
    // With a comment: kept limits that could not be used, and why.
    case RelayEvent::limitsChanged: return e.comment ? *e.comment : t("Limits changed");
    case RelayEvent::circleOn: return circle("Offered to {circle}");
    case RelayEvent::circleOff: return circle("Turned off for {circle}");
    case RelayEvent::offNetwork: return t("Paused: no Wi-Fi or Ethernet");
    case RelayEvent::backOnNetwork: return t("Back on Wi-Fi or Ethernet");
    case RelayEvent::fileSetAside:
      return tf("A damaged file was set aside: {file}", {{"file", brimsel::ownWords(e.comment.value_or(""))}});
  }
  return {};
}

const char* activityIcon(RelayEvent event) {
  switch (event) {
    case RelayEvent::started: return "play";
    case RelayEvent::paused: return "pause";
    case RelayEvent::capReached: return "triangle-alert";
    case RelayEvent::monthStarted: return "circle-check";
    case RelayEvent::diskLow: return "triangle-alert";
    case RelayEvent::diskOk: return "circle-check";
    case RelayEvent::limitsChanged: return "sliders-horizontal";
    case RelayEvent::circleOn: return "users";
    case RelayEvent::circleOff: return "users";
    case RelayEvent::offNetwork: return "pause";
    case RelayEvent::backOnNetwork: return "circle-check";
    case RelayEvent::fileSetAside: return "triangle-alert";
  }
  return "circle-check";
}

std::optional<DriveChoice> driveOf(const std::vector<DriveChoice>& drives, const HostLimits& limits,
                                   const RelayStats& stats) {
  // An empty `limits.drive` means the drive marked as current; otherwise the folder must match
  // exactly. A kept folder that is no longer listed gives nullopt, and `build` passes that on to
  // `diskBoxOf`.
  auto it = std::find_if(drives.begin(), drives.end(), [&](const DriveChoice& d) {
    return limits.drive.empty() ? d.current : d.folder == limits.drive;
  });
  if (it == drives.end()) return std::nullopt;
  DriveChoice out = *it;
  // Set on the copy, so the list of drives keeps its own figures.
  out.used = stats.historyBytes + stats.filesBytes + stats.heldBytes;
  return out;
}

std::vector<HostCircle> servedCircles(const std::vector<HostCircle>& circles, const std::set<std::string>& chosen,
                                      const StateLookup& stateOf) {
  std::vector<HostCircle> out;
  for (const auto& c : circles) {
    if (!chosen.contains(c.room)) continue;
    // A circle that declined gets no share here, though `circlesOf` still lists it. Without a
    // lookup none is taken as declined.
    if (stateOf && stateOf(c.room) == HostCircleState::declined) continue;
    out.push_back(c);
  }
  return out;
}

// ---- DashboardModel

DashboardModel::~DashboardModel() { _alive.end(); }

void DashboardModel::toggleEditing() {
  _editing = !_editing;
  // Closing this way drops unsaved choices without a word; `done` keeps them and `leave` tells of
  // the loss.
  if (!_editing) _pending.reset();
}

bool limitsRestart(const HostLimits& saved, const HostLimits& next) {
  // Only the disk size and the drive count. A new rate, monthly cap or share is saved without the
  // restart note.
  return saved.disk != next.disk || saved.drive != next.drive;
}

std::string restartWords(std::int64_t connections) {
  // Zero or less reads as no one, so a count below zero never reaches the words.
  if (connections <= 0) return t("Saving restarts the relay at once. No one is connected now.");
  if (connections == 1) return t("Saving restarts the relay at once: the 1 device connected now will reconnect.");
  return tf("Saving restarts the relay at once: the {n} devices connected now will reconnect.",
            {{"n", connections}});
}

std::string restartWho(std::int64_t connections) {
  if (connections <= 0) return t("No one is connected now.");
  if (connections == 1) return t("The 1 device connected now will reconnect.");
  return tf("The {n} devices connected now will reconnect.", {{"n", connections}});
}

// `restarts` only picks the closing toast's words; it makes nothing restart. Choices equal to the
// saved limits close the editors without a call to the host.
void DashboardModel::done(const HostLimits& saved, const std::shared_ptr<DashboardActions>& host, DashboardUi ui,
                          bool restarts) {
  // A "Done" that dropped the choices shown selected would leave the user
  // believing limits that were never kept.
  if (_pending && !(*_pending == saved)) {
    save(saved, host, std::move(ui), restarts);
    return;
  }
  _editing = false;
  _pending.reset();
  if (ui.redraw) ui.redraw();
}

void DashboardModel::leave(const HostLimits& saved, const DashboardUi& ui) {
  // Worked out before the reset below, which would lose the answer. Choices that match the saved
  // limits do not count as dropped.
  const bool dropped = _pending && !(*_pending == saved);
  _editing = false;
  _pending.reset();
  if (ui.redraw) ui.redraw();
  if (dropped && ui.toast) ui.toast(t("Limits left as they were"));
}

void DashboardModel::save(const HostLimits& saved, const std::shared_ptr<DashboardActions>& host, DashboardUi ui,
                          bool restarts, std::function<void(bool kept)> after) {
  // A copy, so later edits cannot alter what is sent. With nothing pending the saved limits are
  // sent again.
  const HostLimits d = _pending.value_or(saved);
  auto alive = _alive.watch();
  DashboardModel* self = this;
  auto done = [self, alive, ui, restarts, after](std::exception_ptr problem) {
    // Told first, even if the model has gone by then, because whoever waits needs an answer. The
    // check below comes after it, as `after` may itself end the model.
    if (after) after(!problem);
    if (alive.gone()) return;
    // Dropped on failure too, but the editors then stay open, showing the saved limits again.
    self->_pending.reset();
    if (!problem) self->_editing = false;
    if (ui.redraw) ui.redraw();
    // Checked once more, since the redraw may have ended the model.
    if (alive.gone() || !ui.toast) return;
    ui.toast(problem      ? errorText(problem)
             : restarts ? t("Its new limits are in place: it restarted to take them")
                        : t("Its new limits are in place"));
  };
  try {
    // `done` goes in as a copy because the catch below needs it as well.
    host->setLimits(d, done);
  } catch (...) {
    done(std::current_exception());
  }
}

void DashboardModel::setDirect(const HostLimits& saved, bool on, const std::shared_ptr<DashboardActions>& host,
                               DashboardUi ui) {
  // Starts from the saved limits, not `_pending`, so flipping the switch does not keep half-made
  // edits from the editors.
  HostLimits next = saved;
  next.directWhenDown = on;
  auto alive = _alive.watch();
  auto done = [alive, ui](std::exception_ptr problem) {
    // Success is silent here. On failure the redraw shows the switch as the kept limits have it,
    // and the toast says why.
    if (!problem || alive.gone()) return;
    if (ui.redraw) ui.redraw();
    if (alive.gone() || !ui.toast) return;
    ui.toast(errorText(problem));
  };
  try {
    host->setLimits(next, done);
  } catch (...) {
    done(std::current_exception());
  }
}

void DashboardModel::setReach(const std::string& port, const std::string& via,
                              const std::shared_ptr<DashboardActions>& host, DashboardUi ui) {
  std::string digits = port;
  while (!digits.empty() && digits.front() == ' ') digits.erase(digits.begin());
  while (!digits.empty() && digits.back() == ' ') digits.pop_back();
  int n = 0;
  // Five digits at most, so `stoi` cannot overflow. " 8080 " is trimmed and passes, "70000" passes
  // here but fails the range test below, and "123456" or "80a" fails at once. `n` stays 0 for
  // those, and nothing is sent.
  const bool number = !digits.empty() && digits.size() <= 5 &&
                      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (number) n = std::stoi(digits);
  if (!number || n < 1 || n > 65535) {
    if (ui.toast) ui.toast(t(kBadPortWords));
    return;
  }
  auto alive = _alive.watch();
  auto done = [alive, ui, n](std::exception_ptr problem) {
    if (alive.gone()) return;
    if (ui.redraw) ui.redraw();
    if (alive.gone() || !ui.toast) return;
    ui.toast(problem ? errorText(problem) : tf("Kept: port {port} on this network", {{"port", n}}));
  };
  try {
    host->setReach(n, via, done);
  } catch (...) {
    done(std::current_exception());
  }
}

void DashboardModel::back(const std::shared_ptr<DashboardActions>& host, DashboardUi ui) {
  // A second press while a move is under way does nothing, so the host gets one call at a time.
  if (_moving) return;
  _moving = true;
  if (ui.redraw) ui.redraw();
  auto alive = _alive.watch();
  DashboardModel* self = this;
  // Ignores the problem: either way the button is freed and the page drawn again from the facts.
  auto done = [self, alive, ui](std::exception_ptr) {
    if (alive.gone()) return;
    self->_moving = false;
    if (ui.redraw) ui.redraw();
  };
  try {
    host->runIn(done);
  } catch (...) {
    done(std::current_exception());
  }
}

// Reads the model and changes nothing, so it can be called for every redraw. An away relay still
// gets its circles and limits; health, tiles, traffic, activity and reach stay empty.
DashboardView DashboardModel::build(const HostFacts& h, const std::vector<HostCircle>& circles,
                                    const StateLookup& stateOf, std::int64_t nowMs) const {
  const RelayStats& s = h.stats ? *h.stats : emptyStats();
  DashboardView v;
  v.away = h.shared && h.away;
  if (v.away) {
    awayTopOf(h, v, _moving);
  } else {
    v.hero = topOf(h, s, nowMs);
    v.health = healthOf(h, s);
    v.tiles = tilesOf(h, s);
    v.traffic = trafficOf(h.stats, _view);
  }
  v.circles = circlesOf(h, s, circles, stateOf);

  LimitsSection& lim = v.limits;
  // Also whenever it runs without one: the way to add it.
  lim.passRow = !v.away && (h.passWanted || h.passUnread || (h.on && h.hasPass == false));
  lim.askRow = !v.away && h.passUnread && h.passLocked;
  lim.passDetail = t(h.passWanted || h.passUnread ? "Give it again once a keyring can keep it, or start it without one."
                                                  : "It has none: anyone on this network can use it directly. Give "
                                                    "it one, and only those you give it to can.");
  if (!h.limits) {
    lim.setUpRow = true;
  } else {
    // `shown` carries the unsaved choices over the saved limits, and `changed` compares the two by
    // value, so setting a limit back to its old value clears it.
    const HostLimits& saved = *h.limits;
    lim.shown = _pending.value_or(saved);
    lim.changed = !(*lim.shown == saved);
    // Made from the saved limits even while editing: the chips tell what is in force, the editors
    // what is chosen.
    lim.chips = limitChips(saved);
    lim.edit = _editing ? InkButtonView{"host-limits-edit", t("Done"), "check", false, true}
                        : InkButtonView{"host-limits-edit", t("Edit"), "sliders-horizontal", false, true};
    if (_editing) {
      lim.drive = driveOf(_drives, *lim.shown, s);
      lim.disk = diskBoxOf(*lim.shown, lim.drive);
      lim.served = servedCircles(circles, h.chosen, stateOf);
      lim.shares = sharesBoxOf(*lim.shown, lim.served, &s.diskByRoom);
      lim.traffic = trafficBoxOf(*lim.shown);
      lim.saveRow = lim.changed;
      // Only a relay that is up has connections to drop, so a stopped one gets no restart note.
      if (lim.changed && h.state == HostState::up && limitsRestart(saved, *lim.shown)) {
        lim.restartNote = restartWords(s.connections);
      }
    }
  }

  if (!v.away) v.activity = activityOf(h.activity, _showAll, nowMs);
  // Shown only for a shared host that is not away; a host that is not shared has no reach row at
  // all.
  if (h.shared && !v.away) {
    // A relay without a pass phrase has none to speak of.
    const bool pass = h.hasPass.value_or(false);
    // Only the ways that are on: Direct only while it is switched on.
    const bool directOn = h.limits && h.limits->directWhenDown;
    v.reach = row("host-reach-more", "network", t("How it's reached"),
                  t(directOn ? (pass ? "The local network, Direct and its pass phrase." : "The local network and Direct.")
                             : (pass ? "The local network and its pass phrase." : "The local network.")));
    if (_reachOpen) {
      std::string lan;
      // Joins the addresses with a comma between them and none in front. An empty result leads to
      // the "not open" or "While it runs." words.
      for (const auto& url : h.lanUrls) lan += (lan.empty() ? "" : ", ") + url;
      v.reachRows.push_back(row("host-reach-lan", "wifi", t("On this network"),
                                !lan.empty()                 ? lan
                                : h.state == HostState::up ? t("Not open on this network.")
                                                             : t("While it runs.")));
      const bool direct = h.limits && h.limits->directWhenDown;
      v.reachRows.push_back(row("host-reach-direct", "eye", t("Direct"),
                                t(direct ? "Its circles may reach it directly while Orvane's relays are down."
                                         : "Off: its circles reach it through Orvane's relays.")));
      ReachEdit edit;
      edit.port = std::to_string(h.port);
      edit.via = h.viaUrl;
      if (h.state == HostState::up) {
        edit.restartNote = t("A new port reopens its door, and a new via hub restarts it: those connected reconnect.");
      }
      v.reachEdit = std::move(edit);
      // Asks whether the answer is known, not whether there is a phrase: a known "none" gets its
      // row, an unknown one gets none.
      if (h.hasPass) {
        v.reachRows.push_back(row("host-reach-pass", "lock", t("Pass phrase"),
                                  t(pass ? "Set: only those you give it to can use it directly."
                                         : "None: anyone who reaches it can use it directly.")));
      }
    }
  }
  return v;
}

}  // namespace orvane_relay::host_model
