#pragma once
// The relay window's page as data: a pure function from what the shell and
// the relay host say at one redraw to the page's keyed items, in drawing
// order. The widget layer keeps one widget per key (its objectName) and only
// updates it, so focus and edits below survive a notice.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_relay/shell/shell_state.h"
#include "talvo_messaging/relay_host/relay_side.h"
#include "talvo_messaging/relay_host/relay_stats.h"

namespace orvane_relay {

class RelayShell;

// Keys of the page's items.
namespace home_keys {
inline constexpr const char* kStatus = "status";
inline constexpr const char* kSection = "the-relay";
inline constexpr const char* kPause = "pause";
inline constexpr const char* kResume = "resume";
inline constexpr const char* kMoveHere = "move-here";
inline constexpr const char* kMoveBack = "move-back";
inline constexpr const char* kAutostart = "autostart";
inline constexpr const char* kQuit = "quit";
inline constexpr const char* kNetwork = "network";
inline constexpr const char* kSlot = "host-relay-slot";
}  // namespace home_keys

// What the page reads at one redraw.
struct HomeInput {
  ShellState state = ShellState::nowhere;
  talvo_messaging::RelaySide home = talvo_messaging::RelaySide::app;
  std::optional<std::string> relayId;
  std::optional<std::string> problem;  // the host's problem text
  std::int64_t connections = 0;
  talvo_messaging::ViaLink viaLink;
  std::string via;                   // the via hub's URL
  std::vector<std::string> lanUrls;  // the door's "ws://" addresses
  bool lanOpen = false;              // the door listens, with or without addresses
  // The messaging app is on this computer (it runs the relay now, or noted
  // its circles for it): only then is handing the relay to it offered.
  bool appHere = true;
  bool startsWithComputer = false;
  // Whether the desktop has a tray (and with it the tray's quit item).
  bool tray = true;
  // Whether the relay was ever set up (limits kept): before, "Run it here"
  // opens the set-up first, and says so.
  bool setUp = true;
};

// What a tap (or the switch) runs.
enum class HomeAction { none, pause, resume, moveHere, moveBack, setStartsWithComputer, quit };

struct HomeItem {
  enum class Kind {
    hero,     // title, status, live, lines
    section,  // title; the rows follow it
    row,      // title, icon, detail, enabled, action
    toggle,   // a row with a switch: title, icon, value, accessibleLabel
    network,  // detail: "On this network: ..."
    pane,     // the host-relay pane
    note,     // a titled section holding detail, no rows
  };

  std::string key;
  Kind kind = Kind::row;
  // Rows and sections: the word-lookup key (the kit's rows look it up);
  // the hero's title is shown as given.
  std::string title;
  std::string icon;
  std::optional<std::string> detail;
  std::string status;              // hero: the state words
  bool live = false;               // hero: running or starting
  std::vector<std::string> lines;  // hero: subtitle lines; none means no subtitle
  bool enabled = true;
  std::optional<bool> value;  // toggle: the switch's value
  std::string accessibleLabel;
  HomeAction action = HomeAction::none;

  friend bool operator==(const HomeItem&, const HomeItem&) = default;
};

struct HomeModel {
  std::vector<HomeItem> items;  // drawing order

  const HomeItem* find(std::string_view key) const;
  std::vector<std::string> keys() const;
  // What a tap on the item runs: nothing for a missing or disabled item, nor
  // for the switch row (only its switch acts).
  HomeAction tap(std::string_view key) const;

  friend bool operator==(const HomeModel&, const HomeModel&) = default;
};

inline constexpr const char* kHomeTitle = "Orvane Relay";
inline constexpr const char* kSectionTitle = "The relay";
inline constexpr const char* kNoteTitle = "Set up and dashboard";
inline constexpr const char* kNoteText =
    "While the Orvane app runs it, its set-up and dashboard are in that app, under Settings \u203a Host Relay.";
inline constexpr const char* kInOrvaneLine = "The Orvane app runs it now. Run it here to keep it going with the Orvane app closed.";
inline constexpr const char* kNowhereLine =
    "Run it here and it keeps going with the Orvane app closed, from when the computer starts.";
// Without start at login it promises no start with the computer.
inline constexpr const char* kNowhereLineNoLogin = "Run it here and it keeps going with the Orvane app closed.";
// A fresh install: nothing ran it anywhere yet.
inline constexpr const char* kFreshLine = "Not set up yet. Set it up below, and it runs on this computer.";
inline constexpr const char* kFreshRow = "Set it up to run here";
inline constexpr const char* kFreshRowDetail = "Choose its limits below; it starts once they are set.";

// The network line where the door listens but this computer has no private
// address; the dashboard says the rest.
inline constexpr const char* kNoLanLine = "On this network: none (this computer has no private network address)";

// "Run it in the Orvane app instead" asks first: it stops the relay here at once.
inline constexpr const char* kQuitKeepTitle = "Keep the limits you changed?";
inline constexpr const char* kQuitKeep = "Keep them, then quit";
inline constexpr const char* kQuitDrop = "Quit without them";
inline constexpr const char* kQuitStay = "Don't quit";
inline constexpr const char* kMoveBackTitle = "Run it in the Orvane app instead?";
inline constexpr const char* kMoveBackGo = "Stop it here and hand it to the Orvane app";
inline constexpr const char* kMoveBackGoDetail = "It stops here now, and runs only while the Orvane app is open.";
inline constexpr const char* kMoveBackStay = "Keep it running here";
// Without a tray, closing the window would leave an invisible program: the
// first close says this, the next one quits.
inline constexpr const char* kCloseQuitsNotice =
    "This desktop has no tray to keep Orvane Relay in, so closing the window quits it and stops the relay. Close "
    "it again to quit.";

// The hero's subtitle lines, in order; empty when none applies.
std::vector<std::string> heroLines(const HomeInput& in);
// "On this network: " and the addresses; where the door listens with none,
// why; nothing while it does not run.
std::optional<std::string> networkLine(const HomeInput& in);
// Whether the slot holds the host-relay pane (else the note).
bool slotShowsPane(const HomeInput& in);

HomeModel relayHomeModel(const HomeInput& in);

// What changed from one redraw to the next, by key: the widget layer drops
// the removed, makes the added (at their place in `after`) and updates the
// changed; the rest it leaves alone.
struct HomeDiff {
  std::vector<std::string> removed;
  std::vector<std::string> added;
  std::vector<std::string> changed;
  bool empty() const { return removed.empty() && added.empty() && changed.empty(); }
  friend bool operator==(const HomeDiff&, const HomeDiff&) = default;
};
HomeDiff homeDiff(const HomeModel& before, const HomeModel& after);

// What the page's actions call; the switch's action takes its new value.
struct HomeActions {
  std::function<void()> pause, resume, moveHere, moveBack;
  std::function<void(bool on)> setStartsWithComputer;
  // The tray's quit path; the program binds it.
  std::function<void()> quit;
};
HomeActions homeActionsOf(RelayShell& shell);
// Runs one action; `on` is the switch's new value.
void runHomeAction(const HomeActions& actions, HomeAction action, bool on = false);

// Reads the shell (UI thread) and the host's values that the shell does not
// copy, as the caller last saw them.
HomeInput homeInputOf(const RelayShell& shell, const talvo_messaging::ViaLink& viaLink, std::string via,
                      std::vector<std::string> lanUrls);

}  // namespace orvane_relay
