/*
 * Checks the host-relay pane's helpers and the wizard's navigation, drives, circles and ready rows
 * directly, then runs the finish against a scripted host. In the finish tests a fake host records
 * its calls as strings and either answers at once or leaves the callbacks for the test to fire,
 * while a small log collects what the widget is told. Comparing whole call lists checks both the
 * order (limits, circles, pass phrase, on switch) and that a skipped or blocked step made no call.
 * The log is captured by address, so it has to outlive any finish that could still answer.
 */
#include "orvane_relay/host_model/wizard_model.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvane_relay::host_model {
namespace {

// Decimal, not 2^30: the default 20 GB limit therefore appears as 20000000000 in the recorded
// calls below.
constexpr std::int64_t GB = 1'000'000'000;

// The total is fixed at 1,000 GB, which the drive rows print as "1.0 TB". Used bytes start at 0,
// so a test that needs them sets the field afterwards.
DriveChoice driveChoice(std::string drive, std::string folder, std::int64_t free, bool current) {
  return DriveChoice{std::move(drive), std::move(folder), 1'000 * GB, free, 0, current};
}

// The defaults give one member, no owner and not the user's own. The rooms set stays empty, so a
// test about rooms fills it in itself.
HostCircle circle(std::string room, std::string name, std::int64_t members = 1, std::string owner = "",
                  bool mine = false) {
  HostCircle c;
  c.room = std::move(room);
  c.name = std::move(name);
  c.members = members;
  c.owner = std::move(owner);
  c.mine = mine;
  return c;
}

TEST(WizardPieces, FitToDrive) {
  HostLimits l;  // 20 GB
  const auto small = driveChoice("/", "/home/me/relay", 400'000'000, true);
  // With 0.4 GB free and nothing used, the upper bound is max(0.4, 1) = 1 GB, so 20 GB comes down
  // to 1 GB. Without that floor the bound would lie below the 1 GB minimum.
  EXPECT_EQ(fitTo(small, l).disk, GB);
  const auto roomy = driveChoice("/media/big", "/media/big/Orvane Relay", 500 * GB, false);
  HostLimits fitted = fitTo(roomy, l);
  // 20 GB is already within 1 to 500 GB, so moving to a roomier drive does not raise it.
  EXPECT_EQ(fitted.disk, 20 * GB);
  // What is stored is the folder on the drive, not its mount point; selectedDrive later matches on
  // that same folder.
  EXPECT_EQ(fitted.drive, "/media/big/Orvane Relay");
  l.disk = 600 * GB;
  EXPECT_EQ(fitTo(roomy, l).disk, 500 * GB);
  // The relay folder's own drive stores an empty drive.
  l.drive = "/media/big/Orvane Relay";
  // The limits come in naming the other drive's folder, so this shows that moving back to the
  // current drive clears the field and does not merely leave it empty.
  EXPECT_EQ(fitTo(small, l).drive, "");
  // Used bytes count as room: the relay already keeps them there.
  auto used = roomy;
  used.used = 200 * GB;
  // 500 GB free plus 200 GB used gives a bound of 700 GB, so 600 GB is kept here although the same
  // limit was cut to 500 GB above.
  EXPECT_EQ(fitTo(used, l).disk, 600 * GB);
  // Everything else is copied.
  l.up = 5;
  // These fields have nothing to do with the drive; losing one here would reset a user's setting
  // just by picking another disk.
  l.shares = {{"x", 3}};
  l.publicShare = true;
  fitted = fitTo(roomy, l);
  EXPECT_EQ(fitted.up, 5);
  EXPECT_EQ(fitted.shares, l.shares);
  EXPECT_TRUE(fitted.publicShare);
}

TEST(WizardPieces, SelectedDrive) {
  const std::vector<DriveChoice> drives{driveChoice("/", "/home/me/relay", GB, true),
                                        driveChoice("/mnt/x", "/mnt/x/Orvane Relay", GB, false)};
  HostLimits l;
  // Default limits have an empty drive, which selects the entry flagged as current, here index 0.
  EXPECT_EQ(selectedDrive(drives, l), 0u);
  l.drive = "/mnt/x/Orvane Relay";
  EXPECT_EQ(selectedDrive(drives, l), 1u);
  l.drive = "/gone";
  // A folder that matches no entry gives nothing and does not fall back to the current drive, so
  // the caller can tell a lost drive from a chosen one. WizardModel::drivesArrived makes the
  // fallback itself, as the Drives test shows.
  EXPECT_EQ(selectedDrive(drives, l), std::nullopt);
  EXPECT_EQ(selectedDrive({}, l), std::nullopt);
}

TEST(WizardPieces, PassPhraseIsTrimmedAndBlankIsNone) {
  EXPECT_EQ(passToHand(""), std::nullopt);
  // Tabs and newlines count as blank too, so a field holding only whitespace is treated as if
  // nothing was typed.
  EXPECT_EQ(passToHand("   \t\n "), std::nullopt);
  // Trimming touches only the ends: the space between the words belongs to the phrase.
  EXPECT_EQ(passToHand("  open sesame \t"), "open sesame");
  EXPECT_EQ(passToHand("x"), "x");
}

TEST(WizardPieces, PaneScreen) {
  // Being set up does not matter until the load has ended; otherwise the pane could show a screen
  // chosen from limits it has not read yet.
  EXPECT_EQ(paneScreen(false, true, false), PaneScreen::nothing);
  EXPECT_EQ(paneScreen(true, false, false), PaneScreen::wizard);
  EXPECT_EQ(paneScreen(true, true, false), PaneScreen::dashboard);
  // Asking to edit wins over being set up, which is how the wizard opens again from the dashboard.
  EXPECT_EQ(paneScreen(true, true, true), PaneScreen::wizard);
}

TEST(WizardPieces, CircleRoomsOfChosen) {
  auto a = circle("a", "A");
  a.rooms = {"r1", "r2"};
  auto b = circle("b", "B");
  b.rooms = {"r3"};
  // The result is the overlap of both inputs: "b" is noted but not chosen, and "gone" is chosen
  // but not noted, so neither gets an entry.
  const auto map = circleRoomsOf({a, b}, {"a", "gone"});
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("a"), (std::set<std::string>{"r1", "r2"}));
}

TEST(WizardPieces, CircleLine) {
  // Ownership by the user wins over the owner's name: "Ann" is given but not shown.
  EXPECT_EQ(circleLine(circle("r", "n", 1, "Ann", true)), "1 member \u00b7 Yours");
  EXPECT_EQ(circleLine(circle("r", "n", 3, "Ann", false)), "3 members \u00b7 Owned by Ann");
  // With no owner name and not the user's own, the ownership part is dropped together with its
  // separator. Zero takes the plural form.
  EXPECT_EQ(circleLine(circle("r", "n", 0, "", false)), "0 members");
  EXPECT_EQ(circleLine(circle("r", "n", 2, "", false)), "2 members");
  // Counts of a thousand or more are grouped with a comma.
  EXPECT_EQ(circleLine(circle("r", "n", 1234, "", false)), "1,234 members");
}

TEST(WizardPieces, StepAndRoomKeys) {
  for (int i = 0; i < kSteps; ++i) EXPECT_EQ(stepKey(i), "host-step-" + std::to_string(i));
  // Steps count from 0 in code and from 1 in the text, so index 4 reads as step 5.
  EXPECT_EQ(stepCount(0), "Step 1 of 5");
  EXPECT_EQ(stepCount(4), "Step 5 of 5");
  EXPECT_EQ(stepTitle(0), "What a circle relay is");
  EXPECT_EQ(stepTitle(4), "Ready");
  // Rooms of exactly 8, fewer than 8 and 9 characters cover the cut: the first two are kept whole,
  // the third loses its last character.
  EXPECT_EQ(roomKey("host-circle-", "abcdefgh"), "host-circle-abcdefgh");
  EXPECT_EQ(roomKey("host-circle-", "abc"), "host-circle-abc");
  EXPECT_EQ(roomKey("host-circle-", "abcdefghi"), "host-circle-abcdefgh");
  EXPECT_EQ(roomKey("host-circle-", std::string(64, 'f')), "host-circle-ffffffff");
  // The bar of the current step already counts as done; the one after it does not.
  EXPECT_TRUE(WizardModel::barDone(2, 2));
  EXPECT_FALSE(WizardModel::barDone(3, 2));
}

TEST(WizardPieces, WhatItIs) {
  // The lead is optional per section: the first section has one and the second has none.
  const auto sections = whatSections();
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].rows.size(), 4u);
  EXPECT_EQ(sections[0].lead, "Your computer becomes a relay for the circles you choose, beside Orvane's own.");
  EXPECT_EQ(sections[1].rows.size(), 3u);
  EXPECT_FALSE(sections[1].lead);
  EXPECT_EQ(sections[2].rows[2].icon, "gauge");
  EXPECT_EQ(sections[2].rows[2].title, "Only how much each circle uses");
}

TEST(Wizard, StepsAndNavigation) {
  WizardModel first({}, std::nullopt, {}, false);
  EXPECT_EQ(first.step(), 0);
  EXPECT_FALSE(first.nav(false).back);  // a first set-up has no way back
  EXPECT_EQ(first.nav(false).nextLabel, "Next");
  // Back on the first step leaves the step at 0 and does not go negative.
  first.back();
  EXPECT_EQ(first.step(), 0);
  // Ten presses are more than there are steps; next stops at kSteps - 1, which is 4.
  for (int i = 0; i < 10; ++i) first.next();
  EXPECT_EQ(first.step(), 4);
  StepNav nav = first.nav(false);
  EXPECT_TRUE(nav.back);
  EXPECT_EQ(nav.backLabel, "Back");
  EXPECT_EQ(nav.nextLabel, "Start relay");
  EXPECT_TRUE(nav.play);
  EXPECT_TRUE(nav.nextEnabled);
  // With hosting already on there is nothing to start, so the same last step offers to save and
  // drops the play icon.
  nav = first.nav(true);
  EXPECT_EQ(nav.nextLabel, "Save");
  EXPECT_FALSE(nav.play);

  // Opened from the dashboard, the first step has a way out, so back is shown there as "Cancel".
  // One step further on it is an ordinary "Back".
  WizardModel again({}, HostLimits{}, {}, true);
  nav = again.nav(true);
  EXPECT_TRUE(nav.back);
  EXPECT_EQ(nav.backLabel, "Cancel");
  again.next();
  EXPECT_EQ(again.nav(true).backLabel, "Back");
}

// Where a keyring can keep a phrase, a blank field starts nothing unless
// starting would leave the relay as it is: the start button asks, and
// "Start without a pass phrase" is offered beside it.
TEST(Wizard, ABlankFieldAsksBeforeItOpensTheRelay) {
  // One row of the table: the situation in words, the inputs to nav, and the expected answer. An
  // empty hasPass means the host's phrase has not been read yet, which is different from false,
  // where it is known that none is kept.
  struct Case {
    const char* what;
    bool editing, hostOn, noKeyring;
    std::optional<bool> hasPass;
    bool asks;
  };
  // The button asks when the relay is off, a keyring exists and no phrase is kept. While the
  // phrase is unread the two ways in differ: a first set-up asks, but a paused relay does not.
  const Case cases[] = {
      {"first set-up, phrase unread", false, false, false, std::nullopt, true},
      {"first set-up, none kept", false, false, false, false, true},
      {"first set-up, one kept", false, false, false, true, false},
      {"paused, none kept", true, false, false, false, true},
      {"paused, kept one unread", true, false, false, std::nullopt, false},
      {"running without one: saved as it is", true, true, false, false, false},
      {"no keyring: its own button says it", false, false, true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Editing sets two things together, as the dashboard would: limits that already exist and the
    // right to cancel.
    WizardModel w({}, c.editing ? std::optional(HostLimits{}) : std::nullopt, {}, c.editing);
    for (int i = 0; i < kSteps - 1; ++i) w.next();
    const StepNav nav = w.nav(c.hostOn, c.noKeyring, false, c.hasPass);
    EXPECT_EQ(nav.blankAsks, c.asks);
    // The question and the button that answers it go together; asking without offering the button
    // would leave a user who wants no phrase stuck.
    EXPECT_EQ(nav.withoutPass, c.asks);
    // Only the last step asks.
    w.back();
    EXPECT_FALSE(w.nav(c.hostOn, c.noKeyring, false, c.hasPass).blankAsks);
  }
}

TEST(Wizard, StartsFromTheHostsLimitsOrTheInitialOnes) {
  WizardModel first({}, std::nullopt, {}, false);
  // The 20 GB disk is the one limit that starts out non-zero apart from the reset day; 0 for up,
  // down and month stands for no limit, as ReadyRows shows in words.
  const HostLimits& l = first.limits();
  EXPECT_EQ(l.disk, 20 * GB);
  EXPECT_EQ(l.up, 0);
  EXPECT_EQ(l.down, 0);
  EXPECT_EQ(l.month, 0);
  EXPECT_EQ(l.resetDay, 1);
  EXPECT_FALSE(l.wifiOnly);
  EXPECT_EQ(l.drive, "");
  EXPECT_FALSE(l.directWhenDown);
  EXPECT_FALSE(l.publicShare);
  EXPECT_TRUE(l.shares.empty());
  HostLimits saved;
  saved.disk = 7 * GB;
  // Both the limits and the chosen rooms come from the host here, so opening the wizard again
  // shows what is in force and not the defaults.
  WizardModel again({}, saved, {"r"}, true);
  EXPECT_EQ(again.limits().disk, 7 * GB);
  EXPECT_EQ(again.chosen(), (std::set<std::string>{"r"}));
}

TEST(Wizard, Drives) {
  WizardModel w({}, std::nullopt, {}, false);
  // Unset means the host has not answered yet. A failed request is told apart further down, where
  // the list is set but empty.
  EXPECT_FALSE(w.drives());
  EXPECT_TRUE(w.driveRows().empty());
  // One drive: no "Drive" rows, but the disk is fitted to it.
  w.drivesArrived({driveChoice("/", "/home/me/relay", 10 * GB, true)});
  EXPECT_TRUE(w.driveRows().empty());
  // The disk is fitted as soon as the drives arrive, without a pick: the initial 20 GB drops to
  // the 10 GB that are free.
  EXPECT_EQ(w.limits().disk, 10 * GB);
  ASSERT_TRUE(w.drive());
  EXPECT_EQ(w.drive()->drive, "/");
  EXPECT_EQ(w.readyRows()[0].detail, "10 GB on /");

  WizardModel two({}, std::nullopt, {}, false);
  two.drivesArrived({driveChoice("/", "/home/me/relay", 500 * GB, true),
                     driveChoice("/mnt/big", "/mnt/big/Orvane Relay", 900 * GB, false)});
  auto rows = two.driveRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key, "host-drive-0");
  EXPECT_EQ(rows[0].title, "/ (this app's)");
  EXPECT_EQ(rows[0].detail, "500 GB free of 1.0 TB");
  EXPECT_TRUE(rows[0].selected);
  EXPECT_EQ(rows[1].title, "/mnt/big");
  EXPECT_FALSE(rows[1].selected);
  // The index is the position in the list that arrived, the same number that ends the row's key.
  two.pickDrive(1);
  EXPECT_EQ(two.limits().drive, "/mnt/big/Orvane Relay");
  EXPECT_TRUE(two.driveRows()[1].selected);

  // Saved limits on a drive that is no longer listed: the first choice.
  HostLimits saved;
  saved.drive = "/gone/Orvane Relay";
  WizardModel lost({}, saved, {}, true);
  lost.drivesArrived({driveChoice("/", "/home/me/relay", 500 * GB, true)});
  // The saved folder matches nothing, so the drive falls back to the one listed. That one is
  // current, so an empty string is stored.
  EXPECT_EQ(lost.limits().drive, "");

  // Asking failed: no drive, the holds words stand in on the ready step.
  WizardModel failed({}, std::nullopt, {}, false);
  failed.drivesFailed();
  // The list is now set, so the wizard no longer counts as waiting, yet there is no drive to
  // select or to name.
  ASSERT_TRUE(failed.drives());
  EXPECT_TRUE(failed.drives()->empty());
  EXPECT_FALSE(failed.drive());
  EXPECT_EQ(failed.readyRows()[0].detail, "About a month of history for 8 circles, and 14 GB of their files.");
}

TEST(Wizard, CirclesStep) {
  WizardModel none({}, std::nullopt, {}, false);
  auto rows = none.circleRows();
  // An empty list still gives one placeholder row. It has no key because there is no room behind
  // it.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "You aren't in any circles yet");
  EXPECT_FALSE(rows[0].key);
  EXPECT_EQ(none.circlesFoot(), std::nullopt);
  EXPECT_FALSE(none.sharesShown());
  const auto ready = none.readyRows();
  EXPECT_EQ(ready[5].value, "0");
  EXPECT_EQ(ready[5].detail, "None yet");

  const std::string longRoom(64, 'c');
  // "earlier" is chosen but not among the noted circles, which sets the footer's count apart from
  // the rows that are switched on.
  WizardModel w({circle(longRoom, "Family", 3, "Ann"), circle("short", "Band")}, std::nullopt, {"earlier"}, false);
  EXPECT_EQ(w.circlesFoot(), "Waiting to be offered: 1");  // a room no longer noted still counts
  rows = w.circleRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key, "host-circle-cccccccc");
  EXPECT_EQ(rows[0].detail, "3 members \u00b7 Owned by Ann");
  EXPECT_FALSE(rows[0].on);
  EXPECT_EQ(rows[1].key, "host-circle-short");
  w.choose("earlier", false);
  EXPECT_EQ(w.circlesFoot(), "None chosen yet: you can offer it later from the dashboard.");
  EXPECT_FALSE(w.sharesShown());
  // Chosen in the opposite order to the list, so the checks below show that the order of the
  // presses does not carry over.
  w.choose("short", true);
  w.choose(longRoom, true);
  EXPECT_TRUE(w.sharesShown());
  ASSERT_EQ(w.chosenCircles().size(), 2u);
  EXPECT_EQ(w.chosenCircles()[0].name, "Family");  // in the noted order
  EXPECT_EQ(w.readyRows()[5].value, "2");
  EXPECT_EQ(w.readyRows()[5].detail, "Family, Band");
}

// Circles noted after the wizard opened show up; what was chosen meanwhile
// stays chosen.
TEST(Wizard, CirclesThatArriveLaterAreListed) {
  WizardModel w({}, std::nullopt, {}, false);
  // A room can be chosen before its circle is noted; the choice is held by room and meets the row
  // once the circle arrives.
  w.choose("short", true);
  // Replacing an empty list with an empty one is reported as no change.
  EXPECT_FALSE(w.circlesArrived({}));
  EXPECT_TRUE(w.circlesArrived({circle("long-room", "Family", 3), circle("short", "Band")}));
  const auto rows = w.circleRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].title, "Family");
  EXPECT_FALSE(rows[0].on);
  EXPECT_TRUE(rows[1].on);
  // The list is rebuilt from new objects, so equality here goes by content and an identical list
  // counts as unchanged.
  EXPECT_FALSE(w.circlesArrived({circle("long-room", "Family", 3), circle("short", "Band")}));
}

TEST(Wizard, ReadyRows) {
  HostLimits l;
  // Rates are decimal as well: 1,000,000 bytes a second reads as "1.0 MB/s". The download limit is
  // left at 0 and reads as "Unlimited".
  l.up = 1'000'000;
  l.month = 100 * GB;
  l.resetDay = 9;
  l.wifiOnly = true;
  WizardModel w({}, l, {}, true);
  const auto rows = w.readyRows();
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].key, "host-ready-disk");
  EXPECT_EQ(rows[0].value, "20 GB");
  EXPECT_EQ(rows[1].value, "1.0 MB/s");
  EXPECT_EQ(rows[2].value, "Unlimited");
  EXPECT_EQ(rows[3].value, "100 GB");
  EXPECT_EQ(rows[3].detail, "Starts again on day 9");
  EXPECT_EQ(rows[4].value, "On");
  l.month = 0;
  w.setLimits(l);
  EXPECT_EQ(w.readyRows()[3].value, "No cap");
  // Without a monthly cap the reset day means nothing, so the detail goes although resetDay is
  // still 9.
  EXPECT_FALSE(w.readyRows()[3].detail);
}

// ---- The finish

// A host whose answers the test gives when it likes, or at once.
class FakeHost : public WizardHost {
 public:
  std::vector<std::string> calls;
  // The rooms the host reports as chosen. chooseCircle only logs and does not change this set, so
  // a second finish compares against the same start.
  std::set<std::string> had;
  // Set by the test alone: setOn logs the request but leaves this as it is.
  bool isOn = false;
  HostState hostState = HostState::up;
  std::optional<std::string> hostProblem;
  // When true, each answer arrives inside the call itself, so the whole finish can run nested
  // within the first setLimits. When false, the test fires the stored callbacks one by one.
  bool answerAtOnce = true;
  std::optional<std::string> limitsProblem;
  std::function<void(std::exception_ptr)> limitsDone;
  std::function<void(std::exception_ptr)> passDone, onDone;
  bool passThrows = false, onThrows = false, passFails = false, onFails = false;
  bool keyringMissing = false;

  void setLimits(const HostLimits& l, std::function<void(std::exception_ptr)> done) override {
    // Just the disk is logged, enough to show the call was made without tying every expected list
    // to all the limits.
    calls.push_back("setLimits " + std::to_string(l.disk));
    limitsDone = std::move(done);
    // Called through the member because the parameter was moved from on the line before.
    if (answerAtOnce) limitsDone(limitsProblem ? std::make_exception_ptr(std::runtime_error(*limitsProblem)) : nullptr);
  }
  std::set<std::string> circlesChosen() const override { return had; }
  void chooseCircle(const std::string& room, bool on, const std::string& name) override {
    calls.push_back("chooseCircle " + room + (on ? " on " : " off ") + name);
  }
  void setPass(const std::string& text, std::function<void(std::exception_ptr)> done) override {
    // An empty phrase is logged as "setPass " with a trailing space, which tells handing over no
    // phrase from not calling at all.
    calls.push_back("setPass " + text);
    // Throws before the callback is stored, so this failure reaches the finish as an exception and
    // no answer follows. passFails is the other path, reported through the callback.
    if (passThrows) throw std::runtime_error("The keyring is locked.");
    passDone = std::move(done);
    if (answerAtOnce) {
      passDone(passFails ? std::make_exception_ptr(std::runtime_error("The keyring said no.")) : nullptr);
    }
  }
  bool on() const override { return isOn; }
  void setOn(bool on, std::function<void(std::exception_ptr)> done) override {
    calls.push_back(on ? "setOn true" : "setOn false");
    // As in setPass, the throw comes before the callback is stored, so nothing can answer later.
    if (onThrows) throw std::runtime_error("Settings couldn't be kept.");
    onDone = std::move(done);
    if (answerAtOnce) onDone(onFails ? std::make_exception_ptr(std::runtime_error("It fell over.")) : nullptr);
  }
  HostState state() const override { return hostState; }
  std::optional<std::string> problem() const override { return hostProblem; }
  bool noKeyring() const override { return keyringMissing; }
};

// Collects what the finish tells the widget. The callbacks capture this object's address, so it
// must not be copied or destroyed while a finish could still use them.
struct UiLog {
  std::vector<std::string> toasts;
  int redraws = 0;
  int done = 0;
  FinishUi ui() {
    return {[this] { ++redraws; }, [this](const std::string& t) { toasts.push_back(t); }, [this] { ++done; }};
  }
};

TEST(WizardFinish, CallsInOrder) {
  auto host = std::make_shared<FakeHost>();
  host->had = {"b", "elsewhere"};
  // The wizard starts with the host's own set, so the calls that follow come from the two changes
  // below: "a" goes on and "b" off. "c" was not chosen before or after and "elsewhere" stays
  // chosen, so neither causes a call.
  WizardModel w({circle("a", "A"), circle("b", "B"), circle("c", "C")}, std::nullopt, host->had, false);
  w.choose("a", true);
  w.choose("b", false);
  UiLog log;
  w.finish(host, "  secret  ", log.ui());
  EXPECT_EQ(host->calls, (std::vector<std::string>{"setLimits 20000000000", "chooseCircle a on A",
                                                   "chooseCircle b off B", "setPass secret", "setOn true"}));
  EXPECT_FALSE(w.busy());
  EXPECT_EQ(log.toasts, (std::vector<std::string>{"Your circle relay is running"}));
  EXPECT_EQ(log.done, 1);
}

TEST(WizardFinish, BlankPassAndHostingOnSkipThoseCalls) {
  auto host = std::make_shared<FakeHost>();
  host->isOn = true;
  WizardModel w({}, HostLimits{}, {}, true);
  UiLog log;
  // The blank field leaves the phrase alone and hosting is already on, so storing the limits is
  // the whole finish. It still reports done.
  w.finish(host, "   ", log.ui());
  EXPECT_EQ(host->calls, (std::vector<std::string>{"setLimits 20000000000"}));
  EXPECT_EQ(log.done, 1);
}

// Without a keyring a blank phrase is the user's choice of none, handed to
// the host as such (it cannot find "none" in a keyring that is not there);
// the last step's button says that is what it does.
TEST(WizardFinish, WithoutAKeyringNoPhraseIsChosenOutright) {
  auto host = std::make_shared<FakeHost>();
  host->keyringMissing = true;
  WizardModel w({}, std::nullopt, {}, false);
  for (int i = 0; i < kSteps - 1; ++i) w.next();
  EXPECT_EQ(w.nav(false, true).nextLabel, kStartWithoutPass);
  EXPECT_EQ(w.nav(false, false).nextLabel, "Start relay");
  EXPECT_EQ(w.nav(true, true).nextLabel, "Save");
  UiLog log;
  // The last argument marks the choice of no phrase; an empty text by itself would skip setPass,
  // as the blank test above shows.
  w.finish(host, "", log.ui(), true);
  EXPECT_EQ(host->calls, (std::vector<std::string>{"setLimits 20000000000", "setPass ", "setOn true"}));
  EXPECT_EQ(log.toasts, (std::vector<std::string>{"Your circle relay is running"}));
}

// A keyring that answers but cannot keep the phrase: nothing is switched
// on, the wizard is held on its last step with the field and a button of
// its own to start without one; an empty field never counts as that
// choice, only the button does.
TEST(WizardFinish, APhraseThatCannotBeKeptHoldsTheWizard) {
  auto host = std::make_shared<FakeHost>();
  host->passFails = true;
  WizardModel w({}, std::nullopt, {}, false);
  for (int i = 0; i < kSteps - 1; ++i) w.next();
  UiLog log;
  w.finish(host, "open sesame", log.ui());
  // The limits were stored before the phrase failed and stay stored; what is held back is the on
  // switch.
  EXPECT_EQ(host->calls, (std::vector<std::string>{"setLimits 20000000000", "setPass open sesame"}));
  EXPECT_TRUE(w.held());
  EXPECT_EQ(w.step(), kSteps - 1);
  EXPECT_EQ(log.done, 0);
  EXPECT_TRUE(log.toasts.empty());  // the held step says why
  // The keyring now seen as unable to keep: the field stays, and both ways.
  const StepNav nav = w.nav(false, true);
  // The missing keyring would normally turn this button into "Start without a pass phrase". While
  // held, the two choices stay on separate buttons, so the phrase can be tried again.
  EXPECT_EQ(nav.nextLabel, "Start relay");
  EXPECT_TRUE(nav.withoutPass);

  // "Start relay" with the field emptied: the phrase wanted stays wanted.
  host->calls.clear();
  host->passFails = false;
  w.finish(host, "  ", log.ui());
  // No setPass call: the blank field hands nothing over, so the host is not told that the user
  // wants no phrase.
  EXPECT_EQ(host->calls, (std::vector<std::string>{"setLimits 20000000000", "setOn true"}));
  EXPECT_FALSE(w.held());

  // The button: none, chosen outright.
  WizardModel held({}, std::nullopt, {}, false);
  auto failing = std::make_shared<FakeHost>();
  failing->passFails = true;
  held.finish(failing, "open sesame", log.ui());
  ASSERT_TRUE(held.held());
  failing->passFails = false;
  failing->calls.clear();
  // The explicit choice wins over the field: "open sesame" is still typed, yet an empty phrase is
  // handed over.
  held.finish(failing, "open sesame", log.ui(), true);
  EXPECT_EQ(failing->calls, (std::vector<std::string>{"setLimits 20000000000", "setPass ", "setOn true"}));
  EXPECT_FALSE(held.held());
  // Both wizards share this log: one done comes from the second finish of the first wizard, the
  // other from this one.
  EXPECT_EQ(log.done, 2);
}

// Up, but with a problem (the door's port taken): the notice is the
// problem, never "running" alone.
TEST(WizardFinish, UpWithAProblemSaysTheProblem) {
  auto host = std::make_shared<FakeHost>();
  host->hostProblem = "Devices on this network can't reach it: port 7787 is taken by another program.";
  WizardModel w({}, std::nullopt, {}, false);
  UiLog log;
  w.finish(host, "", log.ui());
  EXPECT_EQ(log.toasts, (std::vector<std::string>{*host->hostProblem}));
}

TEST(WizardFinish, NotUpSaysTheProblem) {
  auto host = std::make_shared<FakeHost>();
  host->hostState = HostState::failed;
  host->hostProblem = "It couldn't start: no room";
  WizardModel w({}, std::nullopt, {}, false);
  UiLog log;
  w.finish(host, "", log.ui());
  EXPECT_EQ(log.toasts, (std::vector<std::string>{"It couldn't start: no room"}));
  // Done although the relay did not come up: no step failed, so the finish ends and the notice
  // carries the bad news.
  EXPECT_EQ(log.done, 1);
  host->hostProblem.reset();
  WizardModel again({}, std::nullopt, {}, false);
  UiLog log2;
  again.finish(host, "", log2.ui());
  // With no problem text from the host, a fixed sentence stands in so that the notice is not
  // empty.
  EXPECT_EQ(log2.toasts, (std::vector<std::string>{"It couldn't start"}));
}

TEST(WizardFinish, LimitsProblemStopsAndMayBeTriedAgain) {
  auto host = std::make_shared<FakeHost>();
  host->limitsProblem = "Its limits couldn't be kept: disk full";
  WizardModel w({circle("a", "A")}, std::nullopt, {}, false);
  w.choose("a", true);
  UiLog log;
  w.finish(host, "pass", log.ui());
  // Neither the circle nor the phrase was passed on: later steps must not act on limits the host
  // did not keep.
  EXPECT_EQ(host->calls, (std::vector<std::string>{"setLimits 20000000000"}));
  EXPECT_EQ(log.toasts, (std::vector<std::string>{"Its limits couldn't be kept: disk full"}));
  EXPECT_FALSE(w.busy());
  EXPECT_EQ(log.done, 0);
  host->limitsProblem.reset();
  // Trying again starts from the top, so the limits are sent once more before anything else.
  w.finish(host, "pass", log.ui());
  EXPECT_EQ(log.done, 1);
  EXPECT_EQ(host->calls.back(), "setOn true");
}

TEST(WizardFinish, BusyBetweenPressAndEnd) {
  auto host = std::make_shared<FakeHost>();
  // Holding the answers back makes the states between the steps visible; with immediate answers
  // the finish would be over before it returned.
  host->answerAtOnce = false;
  WizardModel w({}, std::nullopt, {}, false);
  for (int i = 0; i < 4; ++i) w.next();
  UiLog log;
  w.finish(host, "p", log.ui());
  EXPECT_TRUE(w.busy());
  EXPECT_FALSE(w.nav(false).nextEnabled);
  // The press redraws at once, so the disabled button shows while the host is still working.
  EXPECT_EQ(log.redraws, 1);
  // A second press while busy does nothing.
  w.finish(host, "p", log.ui());
  EXPECT_EQ(host->calls.size(), 1u);
  // Back stays usable.
  w.back();
  EXPECT_EQ(w.step(), 3);
  // Each answer starts the next step, and busy lasts until the on switch has answered. Clearing it
  // sooner would allow a second finish to overlap this one.
  host->limitsDone(nullptr);
  EXPECT_TRUE(w.busy());
  host->passDone(nullptr);
  EXPECT_TRUE(w.busy());
  host->onDone(nullptr);
  EXPECT_FALSE(w.busy());
  EXPECT_TRUE(w.nav(false).nextEnabled);
  EXPECT_EQ(log.done, 1);
}

TEST(WizardFinish, ChoicesAreTakenAtThePress) {
  auto host = std::make_shared<FakeHost>();
  host->answerAtOnce = false;
  WizardModel w({circle("a", "A")}, std::nullopt, {}, false);
  UiLog log;
  w.finish(host, "", log.ui());
  w.choose("a", true);  // moved back and switched on meanwhile
  host->limitsDone(nullptr);
  // No chooseCircle call: the set was copied at the press, so a later switch cannot slip into a
  // finish under way. It stays in the model for the next one.
  EXPECT_EQ(host->calls, (std::vector<std::string>{"setLimits 20000000000", "setOn true"}));
}

// A pass phrase or on switch that fails, thrown at once or reported later,
// clears busy and says why (a phrase not kept on the step it holds); the
// wizard stays, and can finish again.
TEST(WizardFinish, ThrowingPassOrOnClearsBusyAndSaysWhy) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*arm)(FakeHost&);
    // Null means no notice is expected.
    const char* toast;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"pass throws", [](FakeHost& h) { h.passThrows = true; }, "The keyring is locked.",
       {"setLimits 20000000000", "setPass p"}},
      // Held on the step that says why: no notice over it.
      {"pass fails", [](FakeHost& h) { h.passFails = true; }, nullptr, {"setLimits 20000000000", "setPass p"}},
      {"on throws", [](FakeHost& h) { h.onThrows = true; }, "Settings couldn't be kept.",
       {"setLimits 20000000000", "setPass p", "setOn true"}},
      {"on fails", [](FakeHost& h) { h.onFails = true; }, "It fell over.",
       {"setLimits 20000000000", "setPass p", "setOn true"}},
  };
  for (const auto& c : cases) {
    auto host = std::make_shared<FakeHost>();
    c.arm(*host);
    WizardModel w({}, std::nullopt, {}, false);
    UiLog log;
    w.finish(host, "p", log.ui());
    EXPECT_EQ(host->calls, c.calls) << c.name;
    EXPECT_FALSE(w.busy()) << c.name;
    EXPECT_EQ(log.toasts, c.toast ? std::vector<std::string>{c.toast} : std::vector<std::string>{}) << c.name;
    EXPECT_EQ(log.done, 0) << c.name;
    *host = FakeHost{};
    // The fake was reset to its defaults first, clearing both the fault and the log. Reaching done
    // proves that busy was released and nothing stale blocks another try.
    w.finish(host, "p", log.ui());
    EXPECT_EQ(log.done, 1) << c.name;
  }
}

TEST(WizardFinish, GoneBeforeTheLimitsAnswerStopsThere) {
  auto host = std::make_shared<FakeHost>();
  host->answerAtOnce = false;
  // Declared outside the block so that it outlives the wizard; otherwise a late callback would
  // write to a destroyed log instead of failing the check.
  UiLog log;
  {
    WizardModel w({circle("a", "A")}, std::nullopt, {}, false);
    w.choose("a", true);
    w.finish(host, "p", log.ui());
  }
  // The answer arrives after the model is destroyed. Nothing has been applied yet, so the finish
  // stops before the circles and the phrase.
  host->limitsDone(nullptr);
  EXPECT_EQ(host->calls, (std::vector<std::string>{"setLimits 20000000000"}));
  // That one redraw came from the press itself, not from the late answer.
  EXPECT_EQ(log.redraws, 1);
  EXPECT_TRUE(log.toasts.empty());
}

TEST(WizardFinish, GoneAfterTheLimitsStillChoosesKeepsAndSwitchesOnSilently) {
  auto host = std::make_shared<FakeHost>();
  host->answerAtOnce = false;
  UiLog log;
  {
    WizardModel w({circle("a", "A")}, std::nullopt, {}, false);
    w.choose("a", true);
    w.finish(host, "p", log.ui());
    // The model is still alive for this answer, so the circle is chosen and setPass goes out here.
    // From this point the finish no longer needs the model, and setOn follows from the phrase's
    // answer below.
    host->limitsDone(nullptr);
  }  // a first set-up: the pane shows the dashboard now
  host->passDone(nullptr);
  host->onDone(nullptr);
  EXPECT_EQ(host->calls, (std::vector<std::string>{"setLimits 20000000000", "chooseCircle a on A", "setPass p",
                                                   "setOn true"}));
  EXPECT_TRUE(log.toasts.empty());
  EXPECT_EQ(log.done, 0);
  // A failure after the wizard went shows nothing either.
  auto failing = std::make_shared<FakeHost>();
  failing->answerAtOnce = false;
  {
    WizardModel w({}, std::nullopt, {}, false);
    w.finish(failing, "p", log.ui());
    failing->limitsDone(nullptr);
  }
  // The failure has no wizard left to hold and no widget to notify, so it ends without a notice.
  failing->passDone(std::make_exception_ptr(std::runtime_error("late")));
  EXPECT_TRUE(log.toasts.empty());
}

TEST(WizardFinish, HostGoneMidwayLeavesTheWizardUsable) {
  auto host = std::make_shared<FakeHost>();
  host->answerAtOnce = false;
  WizardModel w({}, std::nullopt, {}, false);
  UiLog log;
  w.finish(host, "p", log.ui());
  // Copied out because the stored callback is destroyed along with the host on the next line.
  auto answer = host->limitsDone;
  host.reset();
  answer(nullptr);
  // The finish finds its host gone and gives up, but still releases busy; otherwise the wizard's
  // button would stay disabled for good.
  EXPECT_FALSE(w.busy());
  EXPECT_EQ(log.done, 0);
  // No host at all: nothing starts.
  w.finish(nullptr, "p", log.ui());
  EXPECT_FALSE(w.busy());
}

}  // namespace
}  // namespace orvane_relay::host_model
