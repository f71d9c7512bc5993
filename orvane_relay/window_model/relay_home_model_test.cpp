/*
 * Builds page models from hand-made HomeInput values and compares them with expected keys, texts,
 * icons and actions, so a reordered row or a reworded label fails here. The first test walks a
 * table of states and homes; the later ones cover the texts, the taps, the diff between two models
 * and the dispatch of actions to bound calls. The tests share nothing but that constant table.
 * Inputs start from HomeInput's defaults and set only what a test needs, so changing a default in
 * that struct can shift many expectations at once.
 */
#include "orvane_relay/window_model/relay_home_model.h"

#include <gtest/gtest.h>

namespace orvane_relay {
namespace {

using talvo_messaging::RelaySide;
using talvo_messaging::ViaKind;
using Kind = HomeItem::Kind;

// One expected page for a state and home, with the other inputs at their defaults: the messaging
// app is here, there is a tray and the relay was set up before.
struct Case {
  ShellState state;
  RelaySide home;
  std::vector<std::string> keys;      // every item, in order
  std::vector<std::string> disabled;  // rows drawn at half opacity
  Kind slot;
};

// Two patterns hold across the table. "move-back" is listed exactly where the home is the window.
// The slot is the note where the home is the app, except in the nowhere state, where no app holds
// the set-up and the pane is shown for both homes.
const std::vector<Case> kCases = {
    {ShellState::running,
     RelaySide::app,
     {"status", "the-relay", "pause", "autostart", "host-relay-slot"},
     {},
     Kind::note},
    {ShellState::running,
     RelaySide::window,
     {"status", "the-relay", "pause", "move-back", "autostart", "host-relay-slot"},
     {},
     Kind::pane},
    {ShellState::starting, RelaySide::app, {"status", "the-relay", "autostart", "host-relay-slot"}, {}, Kind::note},
    // Starting here: no action row but "Run it in the Orvane app instead", disabled.
    {ShellState::starting,
     RelaySide::window,
     {"status", "the-relay", "move-back", "autostart", "host-relay-slot"},
     {"move-back"},
     Kind::pane},
    {ShellState::paused,
     RelaySide::app,
     {"status", "the-relay", "resume", "autostart", "host-relay-slot"},
     {},
     Kind::note},
    // Living here and switched off: Resume, Run it in the Orvane app instead, the switch, the pane.
    {ShellState::paused,
     RelaySide::window,
     {"status", "the-relay", "resume", "move-back", "autostart", "host-relay-slot"},
     {},
     Kind::pane},
    // The messaging app runs it: Run it here, and the note instead of the pane.
    {ShellState::inOrvane,
     RelaySide::app,
     {"status", "the-relay", "move-here", "autostart", "host-relay-slot"},
     {},
     Kind::note},
    {ShellState::inOrvane,
     RelaySide::window,
     {"status", "the-relay", "move-here", "move-back", "autostart", "host-relay-slot"},
     {},
     Kind::pane},
    // No one runs it: Run it here and the pane.
    {ShellState::nowhere,
     RelaySide::app,
     {"status", "the-relay", "move-here", "autostart", "host-relay-slot"},
     {},
     Kind::pane},
    {ShellState::nowhere,
     RelaySide::window,
     {"status", "the-relay", "move-here", "move-back", "autostart", "host-relay-slot"},
     {},
     Kind::pane},
    {ShellState::failed,
     RelaySide::app,
     {"status", "the-relay", "resume", "autostart", "host-relay-slot"},
     {},
     Kind::note},
    {ShellState::failed,
     RelaySide::window,
     {"status", "the-relay", "resume", "move-back", "autostart", "host-relay-slot"},
     {},
     Kind::pane},
    // Up but letting nobody in: it can be paused like a running one.
    {ShellState::locked,
     RelaySide::window,
     {"status", "the-relay", "pause", "move-back", "autostart", "host-relay-slot"},
     {},
     Kind::pane},
};

TEST(RelayHomeModel, RowsAndEnabledFlagsForEveryStateAndHome) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(nameOf(c.state)) + " / " + talvo_messaging::nameOf(c.home));
    HomeInput in;
    in.state = c.state;
    in.home = c.home;
    HomeModel model = relayHomeModel(in);
    EXPECT_EQ(model.keys(), c.keys);
    // Goes over all items, not just the rows, so the hero, the section and the slot must be
    // enabled too.
    for (const auto& item : model.items) {
      bool off = std::find(c.disabled.begin(), c.disabled.end(), item.key) != c.disabled.end();
      EXPECT_EQ(item.enabled, !off) << item.key;
    }
    EXPECT_EQ(model.find("host-relay-slot")->kind, c.slot);
    EXPECT_EQ(model.find("status")->status, stateWords(c.state));
    // Live is narrower than "can be paused": the locked case has a Pause row, yet its hero must
    // not be live.
    EXPECT_EQ(model.find("status")->live, c.state == ShellState::running || c.state == ShellState::starting);
    // Without a tray the window offers the quit the tray would have.
    in.tray = false;
    std::vector<std::string> keys = c.keys;
    // The new key goes right after "autostart" and before the slot: status, the-relay, pause,
    // autostart, quit, host-relay-slot for the first case. A new case must list "autostart", since
    // the place is found from it without a check for a miss.
    keys.insert(std::find(keys.begin(), keys.end(), "autostart") + 1, "quit");
    model = relayHomeModel(in);
    EXPECT_EQ(model.keys(), keys);
    EXPECT_EQ(model.tap("quit"), HomeAction::quit);
  }
}

TEST(RelayHomeModel, RowTextsIconsAndActions) {
  struct Row {
    const char* key;
    const char* title;
    const char* icon;
    std::optional<std::string> detail;
    HomeAction action;
  };
  // An empty detail is nullopt, not an empty string: Resume must carry no detail at all.
  const std::vector<Row> rows = {
      {"pause", "Pause", "pause", "Stops it at once; its circles carry on without it.", HomeAction::pause},
      {"resume", "Resume", "play", std::nullopt, HomeAction::resume},
      {"move-here", "Run it here", "arrow-right", "Same key and folder: nothing changes for its circles.",
       HomeAction::moveHere},
      {"move-back", "Run it in the Orvane app instead", "undo-2",
       "The Orvane app takes it over while it is open with its relay switched on.", HomeAction::moveBack},
  };
  // No single state shows all four rows, so three are built: running gives Pause, paused gives
  // Resume, nowhere gives "Run it here", and each of them has the move-back row because the home
  // is the window. The vector is complete before the lookups below, so the item pointers into it
  // stay valid.
  std::vector<HomeModel> models;
  for (auto state : {ShellState::running, ShellState::paused, ShellState::nowhere}) {
    HomeInput in;
    in.state = state;
    in.home = RelaySide::window;
    models.push_back(relayHomeModel(in));
  }
  for (const auto& r : rows) {
    const HomeItem* item = nullptr;
    const HomeModel* in = nullptr;
    // Takes the first model that has the key and remembers that model, because the tap below must
    // be asked of the page the row is on. For "move-back" this is the running one. If none has it,
    // item is left null and the assertion stops the test.
    for (const auto& m : models)
      if ((item = m.find(r.key))) {
        in = &m;
        break;
      }
    ASSERT_NE(item, nullptr) << r.key;
    EXPECT_EQ(item->kind, Kind::row);
    EXPECT_EQ(item->title, r.title);
    EXPECT_EQ(item->icon, r.icon);
    EXPECT_EQ(item->detail, r.detail);
    EXPECT_EQ(in->tap(r.key), r.action);
  }
}

TEST(RelayHomeModel, SwitchRowCarriesTheValueAndIgnoresTaps) {
  for (bool on : {false, true}) {
    HomeInput in;
    in.startsWithComputer = on;
    HomeModel model = relayHomeModel(in);
    const HomeItem* row = model.find("autostart");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->kind, Kind::toggle);
    EXPECT_EQ(row->title, "Start with this computer");
    EXPECT_EQ(row->accessibleLabel, "Start with this computer");
    EXPECT_EQ(row->icon, "sunrise");
    // The value is an optional, and an empty one equals neither true nor false, so this also
    // checks that the switch has a value when it is off.
    EXPECT_EQ(row->value, on);
    EXPECT_TRUE(row->enabled);
    // The item names its action although a tap gives none: a tap has no new value to pass on,
    // while the switch hands its own to runHomeAction.
    EXPECT_EQ(row->action, HomeAction::setStartsWithComputer);
    EXPECT_EQ(model.tap("autostart"), HomeAction::none);
  }
}

TEST(RelayHomeModel, DisabledOrMissingRowsRunNothing) {
  HomeInput in;
  in.state = ShellState::starting;
  in.home = RelaySide::window;
  HomeModel model = relayHomeModel(in);
  // The move-back row is on the page but disabled while starting.
  EXPECT_EQ(model.tap("move-back"), HomeAction::none);
  // While starting there is no Pause row at all, so this is the missing-key case.
  EXPECT_EQ(model.tap("pause"), HomeAction::none);
  // The hero and the slot are present and enabled, but have nothing to run.
  EXPECT_EQ(model.tap("status"), HomeAction::none);
  EXPECT_EQ(model.tap("host-relay-slot"), HomeAction::none);
}

TEST(RelayHomeModel, HeroLines) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  talvo_messaging::ViaLink stays{ViaKind::stays, std::nullopt, std::nullopt};
  const std::string via = "wss://hub.example.org/hub";
  struct Line {
    ShellState state;
    std::optional<std::string> id;
    std::optional<std::string> problem;
    std::vector<std::string> lines;
  };
  // The expected words come from viaWords itself, so the table needs no second copy; the check
  // after it pins them once, with only the host name of the URL shown.
  const std::string viaLine = talvo_messaging::viaWords(stays, via);
  EXPECT_EQ(viaLine, "Linked to hub.example.org: friends on other relays reach the people on yours through it.");
  // The lines come in a fixed order: the id cut to eight characters, then the count joined with
  // the link words, then the problem or the state's own sentence. Only running shows the count. A
  // problem shows when running, failed or locked, and is dropped when paused.
  const std::vector<Line> table = {
      {ShellState::running, id, std::nullopt, {"Relay 01234567\u2026", "3 connected \u00b7 " + viaLine}},
      {ShellState::running, std::nullopt, std::nullopt, {"3 connected \u00b7 " + viaLine}},
      {ShellState::running, std::nullopt, "nobody can join", {"3 connected \u00b7 " + viaLine, "nobody can join"}},
      {ShellState::starting, id, std::nullopt, {"Relay 01234567\u2026"}},
      // Without a known relay id and with no line at all: no subtitle.
      {ShellState::starting, std::nullopt, std::nullopt, {}},
      {ShellState::paused, std::nullopt, "ignored while paused", {}},
      {ShellState::failed,
       id,
       "It couldn't start: disk full",
       {"Relay 01234567\u2026", "It couldn't start: disk full"}},
      {ShellState::failed, std::nullopt, std::nullopt, {}},
      // Letting nobody in: why, not the members' count.
      {ShellState::locked, std::nullopt, "its pass phrase can't be read", {"its pass phrase can't be read"}},
      {ShellState::inOrvane, std::nullopt, std::nullopt, {kInOrvaneLine}},
      {ShellState::inOrvane, id, std::nullopt, {"Relay 01234567\u2026", kInOrvaneLine}},
      {ShellState::nowhere, std::nullopt, std::nullopt, {kNowhereLineNoLogin}},
  };
  for (const auto& l : table) {
    HomeInput in;
    in.state = l.state;
    in.relayId = l.id;
    in.problem = l.problem;
    // The count and the link are set for every row, so a row that expects no such line proves that
    // its state leaves them out, not that there was nothing to show.
    in.connections = 3;
    in.viaLink = stays;
    in.via = via;
    SCOPED_TRACE(nameOf(l.state));
    EXPECT_EQ(heroLines(in), l.lines);
    // The model must hand on the same lines as the helper, without adding or dropping one.
    EXPECT_EQ(relayHomeModel(in).find("status")->lines, l.lines);
  }
  // The table compares with the constants themselves, so it would pass whatever they say; these
  // two checks pin the wording.
  EXPECT_EQ(std::string(kInOrvaneLine), "The Orvane app runs it now. Run it here to keep it going with the Orvane app closed.");
  EXPECT_EQ(std::string(kNowhereLine),
            "Run it here and it keeps going with the Orvane app closed, from when the computer starts.");
  // It promises a start with the computer only when start at login is on.
  HomeInput nowhere;
  nowhere.state = ShellState::nowhere;
  EXPECT_EQ(heroLines(nowhere), std::vector<std::string>{kNowhereLineNoLogin});
  nowhere.startsWithComputer = true;
  EXPECT_EQ(heroLines(nowhere), std::vector<std::string>{kNowhereLine});
  // A fresh install: no other program is assumed, and the first control
  // says that its press opens the set-up.
  nowhere.setUp = false;
  EXPECT_EQ(heroLines(nowhere), std::vector<std::string>{kFreshLine});
  const HomeModel fresh = relayHomeModel(nowhere);
  // The key stays "move-here" on a fresh install and only the title and detail differ, so
  // finishing the set-up changes the row in place instead of replacing it.
  const HomeItem* first = fresh.find("move-here");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->title, kFreshRow);
  EXPECT_EQ(first->detail, std::string(kFreshRowDetail));
}

TEST(RelayHomeModel, HeroTitleIconAndZeroConnections) {
  HomeInput in;
  in.state = ShellState::running;
  in.viaLink = {ViaKind::linking, std::nullopt, std::nullopt};
  in.via = "wss://hub.example.org/hub";
  HomeModel model = relayHomeModel(in);
  const HomeItem* hero = model.find("status");
  EXPECT_EQ(hero->title, "Orvane Relay");
  EXPECT_EQ(hero->icon, "globe");
  EXPECT_EQ(hero->status, "Running");
  // Zero members is still said as "0 connected"; the count is not left out when there are none.
  EXPECT_EQ(hero->lines, std::vector<std::string>{"0 connected \u00b7 Linking to hub.example.org\u2026"});
}

TEST(RelayHomeModel, ShortOrOddRelayIdsAreNotCutInsideACharacter) {
  HomeInput in;
  // Paused adds no line of its own, so the id line is the only one to compare.
  in.state = ShellState::paused;
  in.relayId = "abc";
  EXPECT_EQ(heroLines(in), std::vector<std::string>{"Relay abc\u2026"});
  // Nine characters of two bytes each in UTF-8. Eight must remain; counting bytes instead would
  // leave four, and with characters of other lengths could cut through the middle of one.
  in.relayId = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  EXPECT_EQ(heroLines(in), std::vector<std::string>{"Relay \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u2026"});
  // An empty id counts as no id: no line, rather than "Relay" and an ellipsis with nothing between
  // them.
  in.relayId = "";
  EXPECT_TRUE(heroLines(in).empty());
}

TEST(RelayHomeModel, NetworkLineOnlyWhileRunningWithAddresses) {
  HomeInput in;
  in.state = ShellState::running;
  in.home = RelaySide::window;
  // No addresses and the door not open: running alone does not bring the line.
  EXPECT_EQ(relayHomeModel(in).find("network"), nullptr);
  in.lanUrls = {"ws://192.168.1.20:7787/hub", "ws://10.0.0.5:7787/hub"};
  HomeModel model = relayHomeModel(in);
  const HomeItem* line = model.find("network");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->detail, "On this network: ws://192.168.1.20:7787/hub, ws://10.0.0.5:7787/hub");
  // After the rows, before the slot.
  EXPECT_EQ(model.keys(), (std::vector<std::string>{"status", "the-relay", "pause", "move-back", "autostart", "network",
                                                    "host-relay-slot"}));
  // The addresses are still set here, so it is the state that takes the line away.
  for (auto state :
       {ShellState::starting, ShellState::paused, ShellState::failed, ShellState::inOrvane, ShellState::nowhere}) {
    in.state = state;
    EXPECT_EQ(relayHomeModel(in).find("network"), nullptr) << nameOf(state);
  }
  // The door listens, but this computer has no private address: the line
  // stays and says why, running or not reachable.
  in.lanUrls.clear();
  in.lanOpen = true;
  for (auto state : {ShellState::running, ShellState::unreachable}) {
    in.state = state;
    model = relayHomeModel(in);
    // The assignment above replaces the items, so a pointer from the earlier model can't be used
    // and the line is looked up again.
    line = model.find("network");
    ASSERT_NE(line, nullptr) << nameOf(state);
    EXPECT_EQ(line->detail, kNoLanLine);
  }
}

// Handing the relay to the messaging app is offered only where that app is
// on this computer.
TEST(RelayHomeModel, RunItInOrvaneOnlyWhereThatAppIsHere) {
  HomeInput in;
  in.state = ShellState::running;
  in.home = RelaySide::window;
  EXPECT_NE(relayHomeModel(in).find("move-back"), nullptr);
  // State and home stay as they were, so only this flag can take the row away.
  in.appHere = false;
  EXPECT_EQ(relayHomeModel(in).find("move-back"), nullptr);
}

TEST(RelayHomeModel, SlotNoteTexts) {
  HomeInput in;
  // The home is left at its default, the app; with the window as home this state would give the
  // pane.
  in.state = ShellState::inOrvane;
  HomeModel model = relayHomeModel(in);
  const HomeItem* slot = model.find("host-relay-slot");
  EXPECT_EQ(slot->kind, Kind::note);
  EXPECT_EQ(slot->title, "Set up and dashboard");
  EXPECT_EQ(slot->detail,
            "While the Orvane app runs it, its set-up and dashboard are in that app, under Settings \u203a Host Relay.");
  EXPECT_EQ(model.find("the-relay")->title, "The relay");
}

TEST(RelayHomeModel, EqualInputsGiveEqualModels) {
  HomeInput in;
  in.state = ShellState::running;
  in.lanUrls = {"ws://10.0.0.5:7787/hub"};
  EXPECT_EQ(relayHomeModel(in), relayHomeModel(in));
  // One more member changes the hero's text, so the models must differ; if equality missed it, a
  // redraw could not be told from the one before.
  HomeInput other = in;
  other.connections = 1;
  EXPECT_NE(relayHomeModel(in), relayHomeModel(other));
}

}  // namespace
}  // namespace orvane_relay

namespace orvane_relay {
namespace {

TEST(RelayHomeModel, DiffTouchesOnlyWhatChanged) {
  HomeInput in;
  in.state = ShellState::running;
  in.home = talvo_messaging::RelaySide::window;
  in.connections = 2;
  HomeModel a = relayHomeModel(in);
  EXPECT_TRUE(homeDiff(a, a).empty());

  // A notice with one more member only updates the hero.
  in.connections = 3;
  HomeModel b = relayHomeModel(in);
  // HomeDiff lists removed, added and changed in that order. The count sits in the hero's lines,
  // so going from 2 to 3 names "status" alone.
  EXPECT_EQ(homeDiff(a, b), (HomeDiff{{}, {}, {"status"}}));

  // Pausing swaps Pause for Resume; the switch, the move-back row and the
  // pane stay as they are (a typed pass phrase in the pane survives).
  in.state = ShellState::paused;
  HomeModel c = relayHomeModel(in);
  EXPECT_EQ(homeDiff(b, c), (HomeDiff{{"pause"}, {"resume"}, {"status"}}));

  // The addresses come and go with the line under the rows.
  in.state = ShellState::running;
  in.lanUrls = {"ws://10.0.0.5:7787/hub"};
  HomeModel d = relayHomeModel(in);
  // The added keys follow the drawing order of the later model: "pause" among the rows, then
  // "network" below them.
  EXPECT_EQ(homeDiff(c, d), (HomeDiff{{"resume"}, {"pause", "network"}, {"status"}}));

  // The switch flips in place.
  in.startsWithComputer = true;
  EXPECT_EQ(homeDiff(d, relayHomeModel(in)), (HomeDiff{{}, {}, {"autostart"}}));
}

TEST(RelayHomeModel, ActionsReachTheirCalls) {
  std::vector<std::string> calls;
  HomeActions actions;
  // Each call appends its name to one shared list, so the check at the end covers both which calls
  // ran and their order.
  actions.pause = [&] { calls.push_back("pause"); };
  actions.resume = [&] { calls.push_back("resume"); };
  actions.moveHere = [&] { calls.push_back("moveHere"); };
  actions.moveBack = [&] { calls.push_back("moveBack"); };
  actions.setStartsWithComputer = [&](bool on) { calls.push_back(on ? "autostart on" : "autostart off"); };
  actions.quit = [&] { calls.push_back("quit"); };
  // None is run first and must leave no trace: eight runs in all give seven entries.
  for (auto a : {HomeAction::none, HomeAction::pause, HomeAction::resume, HomeAction::moveHere, HomeAction::moveBack,
                 HomeAction::quit})
    runHomeAction(actions, a);
  runHomeAction(actions, HomeAction::setStartsWithComputer, true);
  runHomeAction(actions, HomeAction::setStartsWithComputer, false);
  EXPECT_EQ(calls, (std::vector<std::string>{"pause", "resume", "moveHere", "moveBack", "quit", "autostart on",
                                             "autostart off"}));
  // Calling an empty std::function throws, so this passes only if runHomeAction checks the binding
  // before the call.
  runHomeAction(HomeActions{}, HomeAction::pause);  // nothing bound: nothing runs
}

}  // namespace
}  // namespace orvane_relay
