/*
 * Turns a snapshot of the relay's state into the items of the home page, and turns presses on them
 * back into calls. homeInputOf gathers the snapshot from the shell, relayHomeModel builds the
 * items from the snapshot alone, and homeDiff tells which keys differ between two models. A press
 * goes through tap to a HomeAction, which runHomeAction maps to a callback; homeActionsOf binds
 * such callbacks to the shell. Items are looked up by key, so a key must be unique within a model.
 */
#include "orvane_relay/window_model/relay_home_model.h"

#include <algorithm>

#include "orvane_relay/shell/relay_shell.h"

namespace orvane_relay {

using talvo_messaging::RelaySide;

namespace {

// The first n code points of a UTF-8 text (a relay id is hex, but the id is
// read from a file and must not be cut inside a character).
std::string leading(const std::string& text, std::size_t n) {
  // Each round steps over one lead byte and the continuation bytes (10xxxxxx) behind it. With n =
  // 2, "aéb" gives its first 3 bytes; a text shorter than n comes back whole.
  std::size_t i = 0;
  while (i < text.size() && n > 0) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    --n;
  }
  return text.substr(0, i);
}

HomeItem row(const char* key, const char* title, const char* icon, std::optional<std::string> detail, bool enabled,
             HomeAction action) {
  HomeItem item;
  item.key = key;
  item.kind = HomeItem::Kind::row;
  item.title = title;
  item.icon = icon;
  item.detail = std::move(detail);
  item.enabled = enabled;
  item.action = action;
  return item;
}

}  // namespace

// The lines come in a fixed order: id, connections, problem, then where the relay stands. A part
// that does not apply adds nothing, so the list may be empty.
std::vector<std::string> heroLines(const HomeInput& in) {
  std::vector<std::string> lines;
  if (in.relayId && !in.relayId->empty()) lines.push_back("Relay " + leading(*in.relayId, 8) + "\u2026");
  if (in.state == ShellState::running)
    lines.push_back(std::to_string(in.connections) + " connected \u00b7 " +
                    talvo_messaging::viaWords(in.viaLink, in.via));
  // A running relay can have a problem too, shown below its connections. In states not listed
  // here, such as paused or starting, a problem is not shown.
  if ((in.state == ShellState::failed || in.state == ShellState::running || in.state == ShellState::locked ||
       in.state == ShellState::unreachable) &&
      in.problem && !in.problem->empty())
    lines.push_back(*in.problem);
  if (in.state == ShellState::inOrvane) lines.push_back(kInOrvaneLine);
  if (in.state == ShellState::nowhere) {
    // A relay not yet set up gets kFreshLine whatever the start setting says; that setting only
    // chooses between the other two.
    lines.push_back(!in.setUp ? kFreshLine : in.startsWithComputer ? kNowhereLine : kNowhereLineNoLogin);
  }
  return lines;
}

// nullopt means no network item at all. With the LAN open but no address, both running and
// unreachable give kNoLanLine; addresses themselves are listed only while running.
std::optional<std::string> networkLine(const HomeInput& in) {
  const bool up = in.state == ShellState::running || in.state == ShellState::unreachable;
  if (up && in.lanOpen && in.lanUrls.empty()) {
    return std::string(kNoLanLine);
  }
  if (in.state != ShellState::running || in.lanUrls.empty()) return std::nullopt;
  std::string text = "On this network: ";
  for (std::size_t i = 0; i < in.lanUrls.size(); ++i) {
    if (i > 0) text += ", ";
    text += in.lanUrls[i];
  }
  return text;
}

bool slotShowsPane(const HomeInput& in) { return in.home == RelaySide::window || in.state == ShellState::nowhere; }

HomeModel relayHomeModel(const HomeInput& in) {
  HomeModel model;
  auto& items = model.items;
  const bool starting = in.state == ShellState::starting;

  HomeItem hero;
  hero.key = home_keys::kStatus;
  hero.kind = HomeItem::Kind::hero;
  hero.title = kHomeTitle;
  hero.icon = "globe";
  hero.status = stateWords(in.state);
  hero.live = in.state == ShellState::running || starting;
  hero.lines = heroLines(in);
  items.push_back(std::move(hero));

  HomeItem section;
  section.key = home_keys::kSection;
  section.kind = HomeItem::Kind::section;
  section.title = kSectionTitle;
  items.push_back(std::move(section));

  // Pause, resume and move-here cover separate states, so at most one of these three rows appears,
  // and none of them while starting.
  if (in.state == ShellState::running || in.state == ShellState::locked || in.state == ShellState::unreachable)
    items.push_back(row(home_keys::kPause, "Pause", "pause", "Stops it at once; its circles carry on without it.", true,
                        HomeAction::pause));
  if (in.state == ShellState::paused || in.state == ShellState::failed)
    items.push_back(row(home_keys::kResume, "Resume", "play", std::nullopt, !starting, HomeAction::resume));
  // Never set up, the press opens the set-up first: the row says so.
  const bool fresh = in.state == ShellState::nowhere && !in.setUp;
  if (in.state == ShellState::inOrvane || in.state == ShellState::nowhere)
    items.push_back(row(home_keys::kMoveHere, fresh ? kFreshRow : "Run it here", "arrow-right",
                        fresh ? kFreshRowDetail : "Same key and folder: nothing changes for its circles.", !starting,
                        HomeAction::moveHere));
  // This row depends on the home and not on the state, so it can stand beside one of the rows
  // above. While starting it is shown but disabled.
  if (in.home == RelaySide::window && in.appHere)
    items.push_back(row(home_keys::kMoveBack, "Run it in the Orvane app instead", "undo-2",
                        "The Orvane app takes it over while it is open with its relay switched on.", !starting,
                        HomeAction::moveBack));

  HomeItem autostart;
  autostart.key = home_keys::kAutostart;
  autostart.kind = HomeItem::Kind::toggle;
  autostart.title = "Start with this computer";
  autostart.icon = "sunrise";
  autostart.value = in.startsWithComputer;
  autostart.accessibleLabel = "Start with this computer";
  autostart.action = HomeAction::setStartsWithComputer;
  items.push_back(std::move(autostart));

  // Without a tray, closing the window would leave no way to quit.
  if (!in.tray)
    items.push_back(row(home_keys::kQuit, "Quit Orvane Relay", "circle-x", "Stops the relay and ends the program.", true,
                        HomeAction::quit));

  if (auto line = networkLine(in)) {
    HomeItem network;
    network.key = home_keys::kNetwork;
    network.kind = HomeItem::Kind::network;
    network.detail = std::move(line);
    items.push_back(std::move(network));
  }

  // The slot keeps one key in both forms, so homeDiff reports a switch between pane and note as a
  // change, not as a removal and an addition.
  HomeItem slot;
  slot.key = home_keys::kSlot;
  if (slotShowsPane(in)) {
    slot.kind = HomeItem::Kind::pane;
  } else {
    slot.kind = HomeItem::Kind::note;
    slot.title = kNoteTitle;
    slot.detail = kNoteText;
  }
  items.push_back(std::move(slot));
  return model;
}

// The pointer leads into items, so it is good only until that vector changes or the model is gone.
const HomeItem* HomeModel::find(std::string_view key) const {
  auto it = std::find_if(items.begin(), items.end(), [&](const HomeItem& item) { return item.key == key; });
  return it == items.end() ? nullptr : &*it;
}

std::vector<std::string> HomeModel::keys() const {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(item.key);
  return out;
}

HomeAction HomeModel::tap(std::string_view key) const {
  const HomeItem* item = find(key);
  // The toggle carries an action too, but a tap on it gives none: its action needs the new on
  // value, which a tap does not have.
  if (!item || !item->enabled || item->kind != HomeItem::Kind::row) return HomeAction::none;
  return item->action;
}

// removed follows the old model's order, added and changed the new one's. Items are matched by
// key, so a change of position alone is not reported.
HomeDiff homeDiff(const HomeModel& before, const HomeModel& after) {
  HomeDiff diff;
  for (const auto& item : before.items)
    if (!after.find(item.key)) diff.removed.push_back(item.key);
  for (const auto& item : after.items) {
    const HomeItem* was = before.find(item.key);
    if (!was)
      diff.added.push_back(item.key);
    else if (!(*was == item))
      diff.changed.push_back(item.key);
  }
  return diff;
}

// The callbacks hold the shell by reference, so it must outlive them. quit is left empty here, and
// runHomeAction does nothing for it until it is filled in.
HomeActions homeActionsOf(RelayShell& shell) {
  HomeActions a;
  a.pause = [&shell] { shell.pause(); };
  a.resume = [&shell] { shell.resume(); };
  a.moveHere = [&shell] { shell.moveHere(); };
  a.moveBack = [&shell] { shell.moveBack(); };
  a.setStartsWithComputer = [&shell](bool on) { shell.setStartsWithComputer(on); };
  return a;
}

void runHomeAction(const HomeActions& actions, HomeAction action, bool on) {
  // An unset callback is skipped, since calling an empty std::function throws.
  auto call = [](const std::function<void()>& f) {
    if (f) f();
  };
  switch (action) {
    case HomeAction::none:
      return;
    case HomeAction::pause:
      return call(actions.pause);
    case HomeAction::resume:
      return call(actions.resume);
    case HomeAction::moveHere:
      return call(actions.moveHere);
    case HomeAction::moveBack:
      return call(actions.moveBack);
    case HomeAction::quit:
      return call(actions.quit);
    case HomeAction::setStartsWithComputer:
      if (actions.setStartsWithComputer) actions.setStartsWithComputer(on);
      return;
  }
}

HomeInput homeInputOf(const RelayShell& shell, const talvo_messaging::ViaLink& viaLink, std::string via,
                      std::vector<std::string> lanUrls) {
  HomeInput in;
  in.state = shell.state();
  in.home = shell.home();
  in.relayId = shell.relayId();
  in.problem = shell.problem();
  in.connections = shell.host().connections;
  in.viaLink = viaLink;
  in.via = std::move(via);
  in.lanUrls = std::move(lanUrls);
  in.startsWithComputer = shell.startsWithComputer();
  in.setUp = shell.host().setUp;
  // A running app or at least one circle is enough to count as the app being here, which the
  // move-back row needs.
  in.appHere = shell.host().appRuns || !shell.host().circles.empty();
  return in;
}

}  // namespace orvane_relay
