/*
 * Feeds hand-made host facts to the dashboard model and checks the words, icons, flags and buttons
 * that come out, then presses its actions against a fake host. For the view, facts go through the
 * fixture's build into DashboardModel::build with a fixed clock, and the returned view is compared
 * field by field. For the actions, the fake host keeps each callback until the test calls it, so
 * the state between the press and the answer can be checked as well as the state after it. Toasts
 * and redraws land in a small log, which must outlive those callbacks.
 */
#include "orvane_relay/host_model/dashboard_model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvane_relay::host_model {
namespace {

// Decimal, so 20 * GB reads as "20 GB" and 1'000 * GB as "1.0 TB". Being 64-bit, it also keeps
// such products from overflowing an int.
constexpr std::int64_t GB = 1'000'000'000;
// Each view here is built at this instant, so ages and dates in the expected words follow from it
// by plain arithmetic.
constexpr std::int64_t kNow = 1'741'348'800'000;  // 2025-03-07 12:00 UTC

// GoogleTest makes a new fixture for each test, so no pending limits, open editors or chosen span
// carry over from one test to the next.
class Dashboard : public ::testing::Test {
 protected:
  // Runs before each test. The words for a date depend on the time zone, so it is pinned here;
  // otherwise the day could shift with the machine that runs the tests.
  void SetUp() override {
    // The last argument replaces a TZ already set. The change holds for the whole process and is
    // not put back.
    setenv("TZ", "UTC", 1);
    // Makes the C library read TZ again; without it, a zone it took up earlier could stay in
    // force.
    tzset();
  }

  // The default lookup is an empty function, and calling one throws std::bad_function_call. A test
  // that fills h.chosen therefore has to pass its own lookup.
  DashboardView build(const HostFacts& h, const std::vector<HostCircle>& circles = {},
                      const StateLookup& stateOf = {}) const {
    return model.build(h, circles, stateOf, kNow);
  }

  // Tests change this through the model's own calls (edit, toggleEditing, setView) and then build
  // again; build is const and leaves it as it was.
  DashboardModel model;
};

// The member count is fixed at 2, which the offer's "2 members" relies on. `rooms` holds the keys
// under which a circle's traffic and disk use are added up; left empty, the circle counts as zero.
HostCircle circle(std::string room, std::string name, std::set<std::string> rooms = {}) {
  HostCircle c;
  c.room = std::move(room);
  c.name = std::move(name);
  c.members = 2;
  c.rooms = std::move(rooms);
  return c;
}

// A tile by its key: the tests name the tile they check.
const Tile& tileOf(const DashboardView& v, std::string_view key) {
  // A tile without a key is passed over, since an empty optional equals no string. The result
  // refers into `v`, so the view has to be a named variable that lives as long as the tile is
  // used.
  for (const Tile& tile : v.tiles) {
    if (tile.key == key) return tile;
  }
  // Throwing makes a missing tile fail the test with its key named; a blank tile handed back
  // instead could pass a check for an empty value.
  throw std::out_of_range("no tile " + std::string(key));
}

// Sets only the disk and leaves the other limits at their defaults, so two results with different
// sizes differ in one thing.
HostLimits limitsOf(std::int64_t disk) {
  HostLimits l;
  l.disk = disk;
  return l;
}

TEST_F(Dashboard, TileColumns) {
  EXPECT_EQ(tileColumns(1200), 6);
  EXPECT_EQ(tileColumns(900), 6);
  // Half a unit under the border already gives 3 columns: the width is compared as it is, not
  // rounded first, and 900 and 560 belong to the wider layout.
  EXPECT_EQ(tileColumns(899.5), 3);
  EXPECT_EQ(tileColumns(560), 3);
  EXPECT_EQ(tileColumns(559), 2);
  EXPECT_EQ(tileColumns(0), 2);
  // n columns have n - 1 gaps between them: 6 columns at 900 leave (900 - 40) / 6, about 143.3,
  // and 2 columns at 559 leave (559 - 8) / 2 = 275.5.
  EXPECT_DOUBLE_EQ(tileWidth(900, 8), (900 - 5 * 8) / 6.0);
  EXPECT_DOUBLE_EQ(tileWidth(560, 8), (560 - 2 * 8) / 3.0);
  EXPECT_DOUBLE_EQ(tileWidth(559, 8), (559 - 8) / 2.0);
  // Narrower than the gaps: no negative widths.
  EXPECT_EQ(tileWidth(4, 8), 0);
  // Two columns would get (0 - 8) / 2 = -4 here, and -2 at a width of 4; both are held at 0.
  EXPECT_EQ(tileWidth(0, 8), 0);
}

// Turned on but not up: the title follows the state, while the button follows `on` and so offers
// Pause. No statistics snapshot is set, and the tiles must still all be there, showing zeros.
TEST_F(Dashboard, StoppedRelay) {
  HostFacts h;
  h.on = true;
  h.limits = limitsOf(20 * GB);
  const auto v = build(h);
  EXPECT_FALSE(v.away);
  EXPECT_EQ(v.hero.icon, "pause");
  EXPECT_EQ(v.hero.title, "Stopped");
  EXPECT_EQ(v.hero.subtitle, "");
  EXPECT_FALSE(v.hero.status);
  // The inner parentheses are needed: the macro would take the commas between the braces as
  // separators of its own arguments.
  EXPECT_EQ(v.hero.action, (InkButtonView{"host-pause", "Pause", "pause", false, true}));

  ASSERT_EQ(v.tiles.size(), 6u);
  EXPECT_EQ(tileOf(v, "host-upload-now").value, "0 B/s");
  EXPECT_EQ(tileOf(v, "host-upload-now").foot, "Now");
  EXPECT_EQ(tileOf(v, "host-download-now").value, "0 B/s");
  // Every tile has its key, so a test finds it by name.
  std::vector<std::string> keys;
  for (const auto& tile : v.tiles) keys.push_back(tile.key.value_or(""));
  EXPECT_EQ(keys, (std::vector<std::string>{"host-upload-now", "host-download-now", "host-month-used",
                                            "host-storage-used", "host-connected", "host-hops-now"}));
  EXPECT_EQ(tileOf(v, "host-month-used").value, "0 B");
  EXPECT_EQ(tileOf(v, "host-month-used").foot, "No monthly cap");
  // No bar at all, because without a cap there is nothing to be a part of. The storage tile below
  // has a limit and so gets a bar, standing at 0 of 20 GB.
  EXPECT_FALSE(tileOf(v, "host-month-used").fraction);
  EXPECT_EQ(tileOf(v, "host-storage-used").value, "0 B");
  EXPECT_EQ(tileOf(v, "host-storage-used").foot, "of 20 GB");
  EXPECT_EQ(tileOf(v, "host-storage-used").fraction, 0.0);
  EXPECT_EQ(tileOf(v, "host-connected").value, "0");
  EXPECT_EQ(tileOf(v, "host-connected").foot, "Devices signed in");
  EXPECT_EQ(tileOf(v, "host-hops-now").value, "0");
  EXPECT_EQ(tileOf(v, "host-hops-now").foot, "0 in all");
  EXPECT_EQ(tileOf(v, "host-upload-now").a11y(), "Upload 0 B/s, Now");

  // The order is fixed as link, reach, disk, and the tests below pick the chips by these
  // positions. While the relay isn't running, ok and warn are both false, so each dot is neutral
  // instead of giving a verdict.
  ASSERT_EQ(v.health.size(), 3u);
  EXPECT_EQ(v.health[0].key, "host-health-link");
  EXPECT_EQ(v.health[0].detail, "While it runs.");
  EXPECT_EQ(v.health[0].dot(), Dot::neutral);
  EXPECT_EQ(v.health[1].detail, "While it runs.");
  EXPECT_EQ(v.health[1].dot(), Dot::neutral);
  EXPECT_EQ(v.health[2].title, "Disk");
  EXPECT_EQ(v.health[2].detail, "While it runs.");
  EXPECT_EQ(v.health[2].label(), "Disk: While it runs.");
  EXPECT_EQ(v.health[2].dot(), Dot::neutral);

  ASSERT_TRUE(v.traffic);
  EXPECT_EQ(v.traffic->chart.caption, "Quiet");
  EXPECT_EQ(v.traffic->selected, "minute");
  // The four kinds are listed even when nothing has passed yet.
  EXPECT_EQ(v.traffic->kinds.size(), 4u);
}

// Running without a pass phrase: the state line says who can use it, never
// a green count, and "Set its pass phrase" is offered for as long as it runs
// so; with a phrase, or paused, neither.
TEST_F(Dashboard, RunningWithoutAPhraseSaysAnyoneCanUseIt) {
  // The facts share this object instead of copying it, so a later change through `s` shows in the
  // next build. A view already built keeps its old words.
  auto s = std::make_shared<RelayStats>();
  s->connections = 2;
  HostFacts h;
  h.state = HostState::up;
  h.on = true;
  h.stats = s;
  h.limits = limitsOf(20 * GB);
  h.hasPass = false;
  auto v = build(h);
  EXPECT_EQ(v.hero.status, kOpenWords);
  // Two devices are connected, yet the line isn't live: the warning takes the place of the count.
  EXPECT_FALSE(v.hero.live);
  EXPECT_TRUE(v.limits.passRow);
  EXPECT_NE(v.limits.passDetail.find("anyone on this network"), std::string::npos);
  h.hasPass = true;
  v = build(h);
  EXPECT_EQ(v.hero.status, "2 connected");
  EXPECT_FALSE(v.limits.passRow);
  h.hasPass = std::nullopt;  // not read yet: nothing claimed either way
  EXPECT_FALSE(build(h).limits.passRow);
  // Put back to false first, so that it is the pause that removes the row and not an unknown pass
  // phrase.
  h.hasPass = false;
  h.on = false;
  h.state = HostState::off;
  EXPECT_FALSE(build(h).limits.passRow);
}

// Walks the top through the states in which nothing is served: paused, failed with a reason,
// failed without one, and starting.
TEST_F(Dashboard, PausedAndFailedTops) {
  HostFacts h;
  auto v = build(h);
  EXPECT_EQ(v.hero.title, "Paused");
  EXPECT_EQ(v.health[1].title, "Not reachable");  // never "Reachable" while paused
  EXPECT_FALSE(v.limits.passRow);
  // A phrase given and never kept: the way to give it again, or go without.
  h.passWanted = true;
  EXPECT_TRUE(build(h).limits.passRow);
  h.passWanted = false;
  // `v` is still the view built from the untouched facts, before passWanted was set, so this
  // checks the plain paused top.
  EXPECT_EQ(v.hero.subtitle, "Your circles carry on through Orvane's relays.");
  // While paused the button turns into Resume and becomes primary, unlike the plain Pause of a
  // relay that is on.
  EXPECT_EQ(v.hero.action, (InkButtonView{"host-pause", "Resume", "play", true, true}));
  h.on = true;
  h.state = HostState::failed;
  h.problem = "It couldn't start: no room";
  // The host's own problem text serves as the title. Once it is cleared below, a general sentence
  // stands in.
  v = build(h);
  EXPECT_EQ(v.hero.icon, "triangle-alert");
  EXPECT_EQ(v.hero.title, "It couldn't start: no room");
  EXPECT_EQ(v.hero.subtitle, "It couldn't start: no room");
  h.problem.reset();
  EXPECT_EQ(build(h).hero.title, "It couldn't start");
  h.state = HostState::starting;
  EXPECT_EQ(build(h).hero.title, "Starting\u2026");
}

// Starts from a healthy running relay and adds one trouble after another, to show which of them
// wins the status line, the title and the chips. Later steps build on facts left by earlier ones,
// so their order matters.
TEST_F(Dashboard, RunningTopAndTiles) {
  auto s = std::make_shared<RelayStats>();
  // 1'500 / 1'000 = 1.5, shown whole as "2 KB/s". The megabytes of the next line keep one decimal:
  // "2.0 MB/s".
  s->up = 1'500;
  s->down = 2'000'000;
  // Up and down count together against the cap: 40 + 20 = 60 GB of 100 GB, a fraction of 0.6.
  s->monthUp = 40 * GB;
  s->monthDown = 20 * GB;
  s->monthCap = 100 * GB;
  // Smaller than the 20 GB in the limits below on purpose, so the storage tile shows which of the
  // two it reads.
  s->given = 10 * GB;
  // History, files and held bytes are added up: 6 + 5 + 1 = 12 GB kept. Against the 10 GB given
  // that is 1.2, which the bar holds at 1.0.
  s->historyBytes = 6 * GB;
  s->filesBytes = 5 * GB;
  s->heldBytes = 1 * GB;
  s->connections = 3;
  s->driveFree = 300 * GB;
  s->driveTotal = 1'000 * GB;
  HostFacts h;
  h.state = HostState::up;
  h.on = true;
  // 26 hours is one whole day and two hours over; the subtitle counts whole days and drops the
  // rest.
  h.runningSince = kNow - (26 * 3'600'000);
  h.viaLink.kind = ViaKind::stays;
  h.stats = s;
  h.limits = limitsOf(20 * GB);
  auto v = build(h);
  EXPECT_EQ(v.hero.icon, "hard-drive");
  EXPECT_EQ(v.hero.title, "Running");
  EXPECT_EQ(v.hero.subtitle, "For 1 days");
  EXPECT_EQ(v.hero.status, "3 connected");
  EXPECT_TRUE(v.hero.live);
  EXPECT_EQ(tileOf(v, "host-upload-now").value, "2 KB/s");
  EXPECT_EQ(tileOf(v, "host-download-now").value, "2.0 MB/s");
  EXPECT_EQ(tileOf(v, "host-month-used").value, "60 GB");
  EXPECT_EQ(tileOf(v, "host-month-used").foot, "of 100 GB");
  // The fraction is the result of a division, so the check allows for rounding in its last bits.
  EXPECT_DOUBLE_EQ(*tileOf(v, "host-month-used").fraction, 0.6);
  EXPECT_EQ(tileOf(v, "host-storage-used").value, "12 GB");
  EXPECT_EQ(tileOf(v, "host-storage-used").foot, "of 10 GB");  // the snapshot's given wins
  EXPECT_EQ(tileOf(v, "host-storage-used").fraction, 1.0);    // above given fills the bar
  EXPECT_EQ(tileOf(v, "host-connected").value, "3");
  EXPECT_EQ(v.health[0].dot(), Dot::ok);
  EXPECT_EQ(v.health[0].detail, "Linked: its circles reach it through them.");
  EXPECT_EQ(v.health[1].dot(), Dot::ok);
  EXPECT_EQ(v.health[2].title, "300 GB free");
  EXPECT_EQ(v.health[2].detail, "300 GB free of 1.0 TB");
  EXPECT_EQ(v.health[2].dot(), Dot::ok);

  // Capped first, then a low disk, take the status line.
  s->monthUp = 200 * GB;
  // The month now stands at 200 + 20 = 220 GB of 100 GB, so its bar stops at 1.0. Both flags are
  // set together to show which one wins; clearing only `capped` further down then brings the
  // disk's words forward.
  s->capped = true;
  s->diskLow = true;
  v = build(h);
  EXPECT_EQ(v.hero.status, "Month's cap reached: trickling until it starts again");
  EXPECT_FALSE(v.hero.live);
  EXPECT_EQ(tileOf(v, "host-month-used").fraction, 1.0);
  EXPECT_TRUE(tileOf(v, "host-month-used").warn);
  EXPECT_TRUE(tileOf(v, "host-storage-used").warn);
  EXPECT_EQ(v.health[2].detail, "Nearly full: it takes no new files until there is room.");
  EXPECT_EQ(v.health[2].dot(), Dot::warn);
  s->capped = false;
  EXPECT_EQ(build(h).hero.status, "Drive nearly full: no new files");
  // A problem of the running relay (a pass phrase it cannot read) comes first.
  const std::string unread =
      "The pass phrase can't be read from the keyring: nobody who needs it can join until it can.";
  // diskLow is still set from above, so this also shows that the host's problem outranks a nearly
  // full drive.
  h.problem = unread;
  h.passUnread = true;
  v = build(h);
  EXPECT_EQ(v.hero.status, unread);
  EXPECT_EQ(v.hero.title, "Letting nobody in");  // never "Running" while it admits nobody
  EXPECT_EQ(v.health[1].dot(), Dot::warn);
  // With passUnread cleared, the next problem is about the door alone, and the title is no longer
  // decided by the pass phrase.
  h.passUnread = false;
  // The door's port taken: no green "Reachable"; the chip names the port.
  const std::string taken = "Devices on this network can't reach it: port 7787 is taken by another program.";
  // The same text appears twice, in the status line and as the detail of the reach chip, so the
  // chip names the cause too.
  h.problem = taken;
  v = build(h);
  EXPECT_EQ(v.hero.status, taken);
  EXPECT_FALSE(v.hero.live);
  EXPECT_EQ(v.health[1].dot(), Dot::warn);
  EXPECT_EQ(v.health[1].detail, taken);
  EXPECT_EQ(v.health[1].title, "Not reachable");
  // With a via hub it is still reached through it: running. Without one,
  // nobody can reach it, and the state word says so.
  h.doorShut = true;
  EXPECT_EQ(build(h).hero.title, "Running");
  // The link's kind still says `stays` here. A hub that isn't set must outweigh it, or the chip
  // would go on claiming a link.
  h.viaSet = false;
  v = build(h);
  EXPECT_EQ(v.hero.title, "Nobody can reach it");
  EXPECT_EQ(v.health[0].title, "This network only");
  EXPECT_NE(v.health[0].dot(), Dot::ok);
  EXPECT_EQ(v.hero.icon, "triangle-alert");
  EXPECT_FALSE(v.hero.live);
  // The door, the hub and the problem go back to those of a healthy relay, so that the checks
  // below don't rest on the troubles above.
  h.doorShut = false;
  h.viaSet = true;
  h.problem.reset();

  // Without a cap the month tile says when it starts again, and has no bar.
  s->monthCap = 0;
  // A cap of 0 means none. The restart lies five whole days after kNow, and the UTC zone set in
  // SetUp keeps its day the same on each machine.
  s->resets = kNow + 5 * 86'400'000LL;
  v = build(h);
  EXPECT_EQ(tileOf(v, "host-month-used").foot, "Starts again on 12 Mar 2025");
  EXPECT_FALSE(tileOf(v, "host-month-used").fraction);

  // Running without a known start: the subtitle falls back.
  h.runningSince.reset();
  // A running relay whose start isn't known shows an empty subtitle, not a time counted from zero.
  EXPECT_EQ(build(h).hero.subtitle, "");
}

TEST_F(Dashboard, LinkChips) {
  HostFacts h;
  h.state = HostState::up;
  const std::pair<ViaKind, const char*> details[] = {
      {ViaKind::off, "While it runs."},
      {ViaKind::linking, "Linking\u2026"},
      {ViaKind::stays, "Linked: its circles reach it through them."},
      {ViaKind::linkedOnly, "Linked, not yet taken as a circle relay."},
      {ViaKind::refused, "Refused for now."},
      {ViaKind::down, "Can't reach them just now."},
  };
  for (const auto& [kind, detail] : details) {
    h.viaLink.kind = kind;
    const auto v = build(h);
    EXPECT_EQ(v.health[0].detail, detail);
    // Only a link that exists is ok, and only one in progress is a warning. `refused` and `down`
    // are neither, so their dot is neutral.
    EXPECT_EQ(v.health[0].ok, kind == ViaKind::stays || kind == ViaKind::linkedOnly);
    EXPECT_EQ(v.health[0].warn, kind == ViaKind::linking);
  }
  // Without a via hub it says so, and never shows a link in progress.
  h.viaSet = false;
  for (ViaKind kind : {ViaKind::off, ViaKind::linking}) {
    h.viaLink.kind = kind;
    const auto v = build(h);
    EXPECT_EQ(v.health[0].detail, "No via hub set: it serves this network only. Set one under \"How it's reached\".");
    EXPECT_EQ(v.health[0].title, "This network only");  // never "Linked" with nothing to link to
    EXPECT_FALSE(v.health[0].warn);
  }
}

// "Reachable" only for a way in that is there: a via link that holds, or
// the door open on one of this computer's private addresses. A door open on
// a computer with none (only 100.64.0.1, or only a public address) says
// why, and with no via hub the state is "Nobody can reach it".
TEST_F(Dashboard, ReachIsSaidOnlyWhereItWasSeen) {
  const std::vector<std::string> lan{"ws://192.168.1.20:7787/hub"};
  // One combination of hub, link, door and addresses, with the verdict of the reach chip and the
  // title expected for it.
  struct Case {
    const char* what;
    bool viaSet;
    ViaKind kind;
    bool lanOpen;
    std::vector<std::string> urls;
    bool reachable;
    std::string hero;
  };
  // The reach chip and the title don't move together. Still linking without a private address, or
  // with the hub down and the door off, the chip says "Not reachable" but the title stays
  // "Running", because a hub is set. Only the last row, with neither hub nor private address,
  // changes the title.
  const Case cases[] = {
      {"linked, door on a private address", true, ViaKind::stays, true, lan, true, "Running"},
      {"linked, no private address", true, ViaKind::stays, true, {}, true, "Running"},
      {"still linking, door on a private address", true, ViaKind::linking, true, lan, true, "Running"},
      {"still linking, no private address", true, ViaKind::linking, true, {}, false, "Running"},
      {"hub down, door off", true, ViaKind::down, false, {}, false, "Running"},
      {"no via hub, door on a private address", false, ViaKind::off, true, lan, true, "Running"},
      {"no via hub, no private address", false, ViaKind::off, true, {}, false, "Nobody can reach it"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure, which would otherwise point at the same line for each row.
    SCOPED_TRACE(c.what);
    HostFacts h;
    h.state = HostState::up;
    h.on = true;
    h.viaSet = c.viaSet;
    h.viaLink.kind = c.kind;
    h.lanOpen = c.lanOpen;
    h.lanUrls = c.urls;
    const auto v = build(h);
    EXPECT_EQ(v.health[1].title, c.reachable ? "Reachable" : "Not reachable");
    EXPECT_EQ(v.health[1].ok, c.reachable);
    // While it runs the reach chip is either ok or a warning, never neutral.
    EXPECT_EQ(v.health[1].warn, !c.reachable);
    EXPECT_EQ(v.hero.title, c.hero);
    // True for three rows, one of them linked: that relay is reachable through its hub, and its
    // chip still says why this network can't use it directly.
    const bool noAddress = c.lanOpen && c.urls.empty();
    // Where no private address is the reason, the words say which
    // networks it answers and why.
    EXPECT_EQ(v.health[1].detail.find("no private network address") != std::string::npos, noAddress);
    if (noAddress && !c.viaSet) {
      EXPECT_EQ(v.hero.status, talvo_messaging::kNoLanAddressWords);
      EXPECT_EQ(v.hero.icon, "triangle-alert");
    }
  }
}

TEST_F(Dashboard, StorageWithNothingGiven) {
  HostFacts h;  // no limits, empty snapshot
  const auto v = build(h);
  // Not "of 0 B": there is no limit to be a part of.
  EXPECT_EQ(tileOf(v, "host-storage-used").foot, "No limit set");
  // Nothing kept of nothing given must come out as 0, not as the NaN that 0 / 0 would give. Unlike
  // the month tile without a cap, this one keeps its bar.
  EXPECT_EQ(tileOf(v, "host-storage-used").fraction, 0.0);
  // Without limits the section offers only the set-up: there is nothing to edit yet, and the
  // direct switch, which is part of the limits, is left out too.
  EXPECT_TRUE(v.limits.setUpRow);
  EXPECT_FALSE(v.limits.edit);
  EXPECT_FALSE(v.circles.directWhenDown);
}

// The away top replaces the usual dashboard: tiles, traffic, activity and reach are gone, and one
// button brings the relay here.
TEST_F(Dashboard, AwayTop) {
  HostFacts h;
  h.away = true;
  auto v = build(h);
  EXPECT_TRUE(v.away);
  EXPECT_EQ(v.hero.title, "Nothing runs the relay");
  // No program named that never claimed it.
  EXPECT_EQ(v.hero.subtitle, "Nothing runs it now. Run it here to start it.");
  EXPECT_EQ(v.hero.icon, "triangle-alert");
  EXPECT_FALSE(v.hero.status);
  EXPECT_FALSE(v.hero.action);
  EXPECT_TRUE(v.tiles.empty());
  EXPECT_FALSE(v.traffic);
  EXPECT_FALSE(v.activity);
  EXPECT_FALSE(v.reach);
  // Never an offer to open this same program.
  ASSERT_EQ(v.awayButtons.size(), 1u);
  EXPECT_EQ(v.awayButtons[0], (InkButtonView{"host-away-back", "Run it here", "undo-2", true, true}));
  h.appRuns = true;
  v = build(h);
  EXPECT_EQ(v.hero.title, "Running in Orvane Relay");
  EXPECT_EQ(v.hero.status, "In the menu bar");
  ASSERT_EQ(v.awayButtons.size(), 1u);
  // The button stays, but it is no longer primary while another program is running the relay.
  EXPECT_FALSE(v.awayButtons[0].primary);
  // Not handed between programs: never away.
  h.shared = false;
  // `away` and `appRuns` are both still true, so it is `shared` alone that turns the away top off.
  // The reach row stays hidden as well.
  v = build(h);
  EXPECT_FALSE(v.away);
  EXPECT_FALSE(v.reach);
}

TEST_F(Dashboard, Circles) {
  auto s = std::make_shared<RelayStats>();
  // Family spans both rooms, so its traffic is 3'000 + 2'000 = 5 KB. Only r1 has disk use; r2 is
  // missing there and adds nothing, leaving 5.0 MB.
  s->trafficByRoom = {{"r1", 3'000}, {"r2", 2'000}};
  s->diskByRoom = {{"r1", 5'000'000}};
  HostFacts h;
  h.stats = s;
  h.limits = limitsOf(20 * GB);
  h.limits->directWhenDown = true;
  // A circle's row key carries only the first eight characters of its room, so this one ends in
  // "aaaaaaaa". A shorter room such as "b" is used whole.
  const std::string longRoom(64, 'a');
  const std::vector<HostCircle> circles{circle(longRoom, "Family", {"r1", "r2"}), circle("b", "Band"),
                                        circle("c", "Club")};
  // No circle to offer it to: nothing is said to be below.
  EXPECT_EQ(build(h, {}).circles.rows[0].detail, "Once you're in a circle, you can offer it here.");
  auto v = build(h, circles);
  // With nothing chosen there are two rows: the one that says so and the one that opens the
  // offers, which counts the three circles.
  ASSERT_EQ(v.circles.rows.size(), 2u);
  EXPECT_EQ(v.circles.rows[0].title, "Not offered to any circle yet");
  EXPECT_EQ(v.circles.rows[0].detail, "Offer it to one below.");
  EXPECT_EQ(v.circles.rows[1].key, "host-offer-more");
  EXPECT_EQ(v.circles.rows[1].detail, "3 more you're in");
  ASSERT_EQ(v.circles.offers.size(), 3u);
  EXPECT_EQ(v.circles.offers[1].detail, "2 members");
  EXPECT_EQ(v.circles.directWhenDown, true);

  h.chosen = {longRoom, "b", "c"};
  const StateLookup chosenOnly = [](const std::string&) { return HostCircleState::chosen; };
  v = build(h, circles, chosenOnly);
  ASSERT_EQ(v.circles.rows.size(), 3u);  // every noted circle chosen: no offer row
  const Row& family = v.circles.rows[0];
  EXPECT_EQ(family.key, "host-dash-circle-aaaaaaaa");
  EXPECT_EQ(family.icon, "users");
  EXPECT_EQ(family.pill->word, "Turned on");
  EXPECT_EQ(family.detail, "5 KB this month \u00b7 5.0 MB kept");
  EXPECT_TRUE(family.hasSwitch);
  EXPECT_TRUE(family.switchOn);
  EXPECT_EQ(v.circles.rows[1].key, "host-dash-circle-b");
  // Band has no rooms in the snapshot, so it shows zeros instead of leaving its detail out.
  EXPECT_EQ(v.circles.rows[1].detail, "0 B this month \u00b7 0 B kept");
  EXPECT_TRUE(v.circles.offers.empty());

  // Gives each circle a different state: Family is waiting, Band declined, Club accepted. The
  // declined one still has its row, so that its answer can be seen.
  const StateLookup mixed = [](const std::string& room) {
    return room == "b" ? HostCircleState::declined : room == "c" ? HostCircleState::accepted : HostCircleState::waiting;
  };
  v = build(h, circles, mixed);
  EXPECT_EQ(v.circles.rows[0].icon, "hourglass");
  EXPECT_EQ(v.circles.rows[0].pill->tone, Tone::warning);
  EXPECT_EQ(v.circles.rows[1].icon, "circle-x");
  EXPECT_EQ(v.circles.rows[1].pill->word, "Declined");
  EXPECT_EQ(v.circles.rows[2].icon, "circle-check");
  EXPECT_EQ(v.circles.rows[2].pill->tone, Tone::success);
  // Declined circles get no share of the disk.
  const auto served = servedCircles(circles, h.chosen, mixed);
  // Family and Club remain. A circle that hasn't answered yet is already served a share; only the
  // refusal takes one away.
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[1].room, "c");
}

TEST_F(Dashboard, ActivityShowAll) {
  HostFacts h;
  EXPECT_EQ(build(h).activity->rows[0].title, "Nothing yet");
  EXPECT_FALSE(build(h).activity->more);

  // Entries run from newest to oldest, one minute apart, so entry 0 reads "now" and entry 3 "3 min
  // ago". The cast keeps the time signed: an unsigned product would make the result unsigned,
  // which the braces refuse as narrowing.
  auto withEntries = [&](std::size_t n) {
    h.activity.clear();
    for (std::size_t i = 0; i < n; ++i) {
      h.activity.push_back({kNow - static_cast<std::int64_t>(i) * 60'000, RelayEvent::started, std::nullopt});
    }
  };
  // Four entries are exactly kActivityShort, so all fit and no "more" row appears; the fifth,
  // below, brings it in.
  withEntries(4);
  // Copied out, because the view that build returns is gone at the end of this line.
  auto a = *build(h).activity;
  EXPECT_EQ(a.rows.size(), 4u);
  EXPECT_FALSE(a.more);

  withEntries(5);
  a = *build(h).activity;
  EXPECT_EQ(a.rows.size(), 4u);
  ASSERT_TRUE(a.more);
  EXPECT_EQ(a.more->key, "host-activity-more");
  EXPECT_EQ(a.more->title, "Show all 5");
  EXPECT_EQ(a.more->icon, "chevron-down");

  // Of 50 entries at most kActivityMost can be shown, so the row promises 12 and not 50.
  withEntries(50);
  a = *build(h).activity;
  EXPECT_EQ(a.rows.size(), 4u);
  EXPECT_EQ(a.more->title, "Show all 12");
  model.toggleShowAll();
  a = *build(h).activity;
  EXPECT_EQ(a.rows.size(), 12u);
  EXPECT_EQ(a.rows[11].key, "host-activity-11");
  EXPECT_EQ(a.more->title, "Show less");
  EXPECT_EQ(a.more->icon, "chevron-up");
  EXPECT_EQ(a.rows[0].value, "now");
  EXPECT_EQ(a.rows[3].value, "3 min ago");
}

// Pairs each event with its words and icon, then checks the comments that change the sentence.
TEST_F(Dashboard, ActivityWords) {
  const std::tuple<RelayEvent, const char*, const char*> table[] = {
      {RelayEvent::started, "Started", "play"},
      {RelayEvent::paused, "Paused", "pause"},
      {RelayEvent::capReached, "Paused live traffic: month's cap reached", "triangle-alert"},
      {RelayEvent::monthStarted, "A new month: back to full speed", "circle-check"},
      {RelayEvent::diskLow, "Drive nearly full: no new files", "triangle-alert"},
      {RelayEvent::diskOk, "Room on the drive again", "circle-check"},
      {RelayEvent::limitsChanged, "Limits changed", "sliders-horizontal"},
      {RelayEvent::circleOn, "Offered to Family", "users"},
      {RelayEvent::circleOff, "Turned off for Family", "users"},
      {RelayEvent::offNetwork, "Paused: no Wi-Fi or Ethernet", "pause"},
      {RelayEvent::backOnNetwork, "Back on Wi-Fi or Ethernet", "circle-check"},
      {RelayEvent::fileSetAside, "A damaged file was set aside: Family", "triangle-alert"},
  };
  for (const auto& [event, words, icon] : table) {
    // A comment on limitsChanged takes the place of its words, so the plain sentence shows only
    // without one. The other events get "Family", which appears only where their sentence has a
    // place for a circle.
    const auto comment = event == RelayEvent::limitsChanged ? std::nullopt : std::optional<std::string>("Family");
    EXPECT_EQ(activityWords({0, event, comment}), words);
    // The icon is a plain C string; EXPECT_EQ would compare the two addresses instead of the
    // letters.
    EXPECT_STREQ(activityIcon(event), icon);
  }
  // Kept limits it could not use: the entry says why.
  EXPECT_EQ(activityWords({0, RelayEvent::limitsChanged, "limits.json was not used (its version is not 1)"}),
            "limits.json was not used (its version is not 1)");
  // Without a comment the circle's place is filled with nothing, which leaves the space at the
  // end.
  EXPECT_EQ(activityWords({0, RelayEvent::circleOn, std::nullopt}), "Offered to ");
  // A quit is not a pause.
  EXPECT_EQ(activityWords({0, RelayEvent::paused, talvo_messaging::kQuitComment}), "Stopped: Orvane Relay quit");
}

TEST_F(Dashboard, LimitsChipsShowTheSavedOnes) {
  HostFacts h;
  h.limits = limitsOf(20 * GB);
  h.limits->down = 5'000'000;
  h.limits->month = GB * 1'000;
  auto v = build(h);
  // The order is disk, up, down, month. Sharing with everyone adds a fifth chip at the end, and
  // only when it is on.
  ASSERT_EQ(v.limits.chips.size(), 4u);
  EXPECT_EQ(v.limits.chips[0].value, "20 GB");
  EXPECT_EQ(v.limits.chips[1].value, "Unlimited");  // as the set-up says it
  EXPECT_EQ(v.limits.chips[2].value, "5.0 MB/s");
  EXPECT_EQ(v.limits.chips[3].value, "1.0 TB");
  EXPECT_EQ(v.limits.edit, (InkButtonView{"host-limits-edit", "Edit", "sliders-horizontal", false, true}));
  // The editor boxes are absent until editing starts, even though the limits are there.
  EXPECT_FALSE(v.limits.disk);
  h.limits->publicShare = true;
  v = build(h);
  ASSERT_EQ(v.limits.chips.size(), 5u);
  EXPECT_EQ(v.limits.chips[4].label, "Everyone");
  EXPECT_EQ(v.limits.chips[4].value, "Shared");

  model.toggleEditing();
  // Starts from a copy of the saved limits, so the edit differs in its disk alone. The chips go on
  // showing the saved 20 GB while the editors show the pending 30 GB.
  HostLimits edited = *h.limits;
  edited.disk = 30 * GB;
  model.edit(edited);
  v = build(h);
  EXPECT_EQ(v.limits.chips[0].value, "20 GB");  // never the pending ones
  EXPECT_EQ(v.limits.shown->disk, 30 * GB);
  EXPECT_EQ(v.limits.disk->shownText, "30 GB");
  EXPECT_EQ(v.limits.edit->label, "Done");
  EXPECT_TRUE(v.limits.saveRow);
}

TEST_F(Dashboard, PendingComparesByValue) {
  HostFacts h;
  h.limits = limitsOf(20 * GB);
  h.limits->shares = {{"a", 2}, {"b", 3}};
  model.toggleEditing();
  // Editing has begun but nothing was handed back yet: the editors show the saved limits, and
  // there is no save row.
  auto v = build(h);
  EXPECT_TRUE(v.limits.disk);
  EXPECT_TRUE(v.limits.traffic);
  EXPECT_TRUE(v.limits.shares);
  EXPECT_FALSE(v.limits.saveRow);
  // A copy built apart, equal in value: nothing to save.
  HostLimits same;
  same.disk = 20 * GB;
  // The shares go in the other way round than above; the order of entry must not count as a
  // change.
  same.shares["b"] = 3;
  same.shares["a"] = 2;
  model.edit(same);
  EXPECT_FALSE(build(h).limits.changed);
  EXPECT_FALSE(build(h).limits.saveRow);
  // One differing field is enough to bring the save row back.
  same.resetDay = 2;
  model.edit(same);
  EXPECT_TRUE(build(h).limits.saveRow);
  // Drops the edit as a whole, so the view compares the saved limits with nothing again.
  model.undo();
  EXPECT_FALSE(model.pending());
  EXPECT_FALSE(build(h).limits.saveRow);
}

TEST_F(Dashboard, DriveOfTheLimitsCarriesWhatIsKept) {
  // What the relay keeps is the sum of the three: 1 + 2 + 3 = 6, which replaces the 0 that each
  // drive in the list carries as used.
  auto s = std::make_shared<RelayStats>();
  s->historyBytes = 1;
  s->filesBytes = 2;
  s->heldBytes = 3;
  const std::vector<DriveChoice> drives{{"/", "/home/me/relay", 100, 50, 0, true},
                                        {"/mnt/x", "/mnt/x/Orvane Relay", 100, 50, 0, false}};
  HostLimits l;
  // The limits name no drive here, and the result is the first entry, the one flagged true.
  auto d = driveOf(drives, l, *s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->drive, "/");
  EXPECT_EQ(d->used, 6);
  // The limits name the folder on the drive, not its mount point, so the match goes by the second
  // field and gives back "/mnt/x".
  l.drive = "/mnt/x/Orvane Relay";
  EXPECT_EQ(driveOf(drives, l, *s)->drive, "/mnt/x");
  l.drive = "/nowhere";
  // A folder that isn't in the list gives no drive; it doesn't fall back to the first one. An
  // empty list gives none either.
  EXPECT_FALSE(driveOf(drives, l, *s));
  EXPECT_FALSE(driveOf({}, HostLimits{}, *s));
}

// Writes down each request and keeps its callback without answering. A test answers by calling it,
// with nullptr for success or an exception for failure. There is one slot for each kind of
// request, so a second one replaces the callback of the first.
class FakeActions : public DashboardActions {
 public:
  std::vector<HostLimits> saved;
  std::function<void(std::exception_ptr)> limitsDone;
  std::function<void(std::exception_ptr)> runDone;
  int runs = 0;
  void setLimits(const HostLimits& l, std::function<void(std::exception_ptr)> done) override {
    saved.push_back(l);
    limitsDone = std::move(done);
  }
  // The count shows whether a second press reached the host at all.
  void runIn(std::function<void(std::exception_ptr)> done) override {
    ++runs;
    runDone = std::move(done);
  }
  std::vector<std::pair<int, std::string>> reaches;
  std::function<void(std::exception_ptr)> reachDone;
  // The port arrives as a number already, so a text the model refuses never gets into `reaches`.
  void setReach(int port, const std::string& via, std::function<void(std::exception_ptr)> done) override {
    reaches.emplace_back(port, via);
    reachDone = std::move(done);
  }
};

// Collects what the model says and how often it asks for a redraw.
struct UiLog {
  std::vector<std::string> toasts;
  int redraws = 0;
  DashboardUi ui() {
    // Both functions hold a pointer to this log, so it must stay in place and outlive each
    // callback the fake host still keeps.
    return {[this] { ++redraws; }, [this](const std::string& t) { toasts.push_back(t); }};
  }
};

// "Save limits" and "Done" both keep the edit: Done must not throw away
// choices shown selected.
TEST_F(Dashboard, SaveAndDoneKeepTheEdit) {
  const HostLimits saved = limitsOf(20 * GB);
  for (bool done : {false, true}) {
    SCOPED_TRACE(done ? "Done" : "Save limits");
    // Hides the fixture's model on purpose: the second round needs closed editors and nothing
    // pending, as toggleEditing would otherwise act on what the first round left.
    DashboardModel model;
    auto host = std::make_shared<FakeActions>();
    model.toggleEditing();
    model.edit(limitsOf(30 * GB));
    UiLog log;
    if (done) {
      model.done(saved, host, log.ui());
    } else {
      model.save(saved, host, log.ui());
    }
    ASSERT_EQ(host->saved.size(), 1u);
    EXPECT_EQ(host->saved[0].disk, 30 * GB);
    // The request is out but not answered, and the editors are still open; they close only once
    // the host confirms.
    EXPECT_TRUE(model.editing());
    host->limitsDone(nullptr);
    EXPECT_FALSE(model.pending());
    EXPECT_FALSE(model.editing());
    EXPECT_EQ(log.toasts, (std::vector<std::string>{"Its new limits are in place"}));
  }
}

TEST_F(Dashboard, DoneWithNothingChangedClosesAndEscapeSaysItKeptNothing) {
  auto host = std::make_shared<FakeActions>();
  const HostLimits saved = limitsOf(20 * GB);
  UiLog log;
  // Done with nothing changed (or changed back) only closes.
  model.toggleEditing();
  // An edit equal to the saved limits counts as no change, so Done sends nothing to the host,
  // drops the edit and stays silent.
  model.edit(limitsOf(20 * GB));
  model.done(saved, host, log.ui());
  EXPECT_TRUE(host->saved.empty());
  EXPECT_FALSE(model.editing());
  EXPECT_FALSE(model.pending());
  EXPECT_TRUE(log.toasts.empty());

  // Escape leaves without keeping and says so; with nothing changed, no word.
  model.toggleEditing();
  model.edit(limitsOf(40 * GB));
  model.leave(saved, log.ui());
  EXPECT_FALSE(model.editing());
  EXPECT_FALSE(model.pending());
  EXPECT_TRUE(host->saved.empty());
  EXPECT_EQ(log.toasts, (std::vector<std::string>{"Limits left as they were"}));
  model.toggleEditing();
  model.leave(saved, log.ui());
  // Still the one toast from the first leave: with nothing pending the second adds none.
  EXPECT_EQ(log.toasts.size(), 1u);
}

TEST_F(Dashboard, SaveFailsDropsPendingButKeepsEditorsOpen) {
  auto host = std::make_shared<FakeActions>();
  model.toggleEditing();
  model.edit(limitsOf(30 * GB));
  UiLog log;
  model.save(limitsOf(20 * GB), host, log.ui());
  // The exception's own text becomes the toast, word for word, so the host has to phrase it for
  // the reader.
  host->limitsDone(std::make_exception_ptr(std::runtime_error("Its limits couldn't be kept: read-only")));
  EXPECT_FALSE(model.pending());
  EXPECT_TRUE(model.editing());
  EXPECT_EQ(log.toasts, (std::vector<std::string>{"Its limits couldn't be kept: read-only"}));
  HostFacts h;
  h.limits = limitsOf(20 * GB);
  EXPECT_EQ(build(h).limits.shown->disk, 20 * GB);  // the editors show the saved limits
}

TEST_F(Dashboard, SaveAnsweredAfterTheDashboardWentDoesNothing) {
  auto host = std::make_shared<FakeActions>();
  UiLog log;
  {
    // The inner scope ends the model while its request is still open. The host and the log live
    // on, so the late answer does arrive, and it must touch neither the dead model nor the screen.
    DashboardModel gone;
    gone.toggleEditing();
    gone.edit(limitsOf(30 * GB));
    gone.save(limitsOf(20 * GB), host, log.ui());
  }
  host->limitsDone(nullptr);
  EXPECT_TRUE(log.toasts.empty());
  EXPECT_EQ(log.redraws, 0);
}

// The "direct when down" switch keeps the saved limits with it changed,
// apart from the editors, and says only a failure.
TEST_F(Dashboard, TheDirectSwitchKeepsTheSavedLimitsAndSaysAFailure) {
  auto host = std::make_shared<FakeActions>();
  UiLog log;
  model.toggleEditing();
  model.edit(limitsOf(30 * GB));
  // The saved limits hold 20 GB and the open edit 30 GB, so the request shows which was sent: the
  // switch must not save a half-finished edit along with it.
  model.setDirect(limitsOf(20 * GB), true, host, log.ui());
  ASSERT_EQ(host->saved.size(), 1u);
  EXPECT_EQ(host->saved[0].disk, 20 * GB);
  EXPECT_TRUE(host->saved[0].directWhenDown);
  host->limitsDone(nullptr);
  EXPECT_TRUE(log.toasts.empty());
  EXPECT_EQ(model.pending()->disk, 30 * GB);  // the editors' choice stays
  EXPECT_TRUE(model.editing());

  model.setDirect(limitsOf(20 * GB), false, host, log.ui());
  ASSERT_EQ(host->saved.size(), 2u);
  EXPECT_FALSE(host->saved[1].directWhenDown);
  host->limitsDone(std::make_exception_ptr(std::runtime_error("Its limits couldn't be kept: read-only")));
  EXPECT_EQ(log.toasts, (std::vector<std::string>{"Its limits couldn't be kept: read-only"}));
  // One redraw in all, so the success above caused none. After a failure the switch has to be
  // drawn again from what was really kept.
  EXPECT_EQ(log.redraws, 1);
  EXPECT_EQ(model.pending()->disk, 30 * GB);

  {
    // The same late answer as with saving: the model is gone before the host replies, so the count
    // of toasts stays at one.
    DashboardModel gone;
    gone.setDirect(limitsOf(20 * GB), true, host, log.ui());
  }
  host->limitsDone(std::make_exception_ptr(std::runtime_error("late")));
  EXPECT_EQ(log.toasts.size(), 1u);
}

// "Keep these" under "How it's reached": a port that is not a whole number
// in range is refused before the host hears of it; the rest goes to the
// host, whose answer is said. The editor shows what is kept, and the
// restart it causes only while it runs.
TEST_F(Dashboard, WhereItIsReachedIsChangedInTheWindow) {
  auto host = std::make_shared<FakeActions>();
  UiLog log;
  // Covers empty text, letters, the values just outside 1 to 65535, too many digits, a sign, and a
  // space between digits.
  for (const char* bad : {"", "abc", "0", "65536", "123456", "-1", "80 80"}) {
    model.setReach(bad, "", host, log.ui());
    EXPECT_TRUE(host->reaches.empty()) << bad;
  }
  EXPECT_EQ(log.toasts.size(), 7u);
  EXPECT_EQ(log.toasts.back(), kBadPortWords);
  log.toasts.clear();
  // Spaces around the number are dropped, unlike the one inside "80 80" above.
  model.setReach(" 7788 ", "wss://hub.example/hub", host, log.ui());
  ASSERT_EQ(host->reaches.size(), 1u);
  EXPECT_EQ(host->reaches[0], (std::pair<int, std::string>{7788, "wss://hub.example/hub"}));
  host->reachDone(nullptr);
  EXPECT_EQ(log.toasts, (std::vector<std::string>{"Kept: port 7788 on this network"}));
  // The model checks the port only, so an unusable hub text still goes to the host, and its
  // refusal is what gets said.
  model.setReach("7788", "nope", host, log.ui());
  host->reachDone(std::make_exception_ptr(std::runtime_error("A via hub's address looks like wss://relay.example/hub.")));
  EXPECT_EQ(log.toasts.back(), "A via hub's address looks like wss://relay.example/hub.");

  HostFacts h;
  h.shared = true;
  h.port = 7787;
  h.viaUrl = "wss://hub.example/hub";
  EXPECT_FALSE(build(h).reachEdit);  // only with reach open
  model.toggleReach();
  auto v = build(h);
  ASSERT_TRUE(v.reachEdit);
  EXPECT_EQ(v.reachEdit->port, "7787");
  EXPECT_EQ(v.reachEdit->via, "wss://hub.example/hub");
  // Nothing is running yet, so there is no restart to announce; the note appears once the state is
  // up.
  EXPECT_FALSE(v.reachEdit->restartNote);
  h.state = HostState::up;
  EXPECT_TRUE(build(h).reachEdit->restartNote);
}

TEST_F(Dashboard, RunItHereOneAtATime) {
  auto host = std::make_shared<FakeActions>();
  HostFacts h;
  h.away = true;
  UiLog log;
  model.back(host, log.ui());
  // From the press to the answer the model counts as moving. That disables the button and makes
  // the second press below do nothing.
  EXPECT_TRUE(model.moving());
  EXPECT_FALSE(build(h).awayButtons[0].enabled);
  model.back(host, log.ui());
  EXPECT_EQ(host->runs, 1);
  // A failure ends the move too, or the button would stay disabled and there would be no second
  // try.
  host->runDone(std::make_exception_ptr(std::runtime_error("no")));
  EXPECT_FALSE(model.moving());
  EXPECT_TRUE(build(h).awayButtons[0].enabled);
}

TEST_F(Dashboard, ReachRowOpensToWhatItNames) {
  HostFacts h;
  h.state = HostState::up;
  h.limits = limitsOf(20 * GB);
  auto v = build(h);
  ASSERT_TRUE(v.reach);
  EXPECT_EQ(v.reach->key, "host-reach-more");
  // No pass phrase known or none set: the row speaks of none; Direct only
  // while it is on.
  EXPECT_EQ(v.reach->detail, "The local network.");
  // A phrase known to be missing reads the same as one not read yet: the row leaves it out in both
  // cases.
  h.hasPass = false;
  EXPECT_EQ(build(h).reach->detail, "The local network.");
  h.hasPass = true;
  EXPECT_EQ(build(h).reach->detail, "The local network and its pass phrase.");
  // Direct and the pass phrase are named apart from each other; the steps below go through the
  // combinations, and the joining words change with them.
  h.limits->directWhenDown = true;
  EXPECT_EQ(build(h).reach->detail, "The local network, Direct and its pass phrase.");
  h.hasPass = false;
  EXPECT_EQ(build(h).reach->detail, "The local network and Direct.");
  h.limits->directWhenDown = false;
  h.hasPass = true;
  EXPECT_TRUE(build(h).reachRows.empty());

  model.toggleReach();
  // Two addresses at once, to show that the row lists both, joined by a comma.
  h.lanUrls = {"ws://10.77.0.1:7787/hub", "ws://192.168.1.4:7787/hub"};
  v = build(h);
  ASSERT_EQ(v.reachRows.size(), 3u);
  EXPECT_EQ(v.reachRows[0].key, "host-reach-lan");
  EXPECT_EQ(v.reachRows[0].detail, "ws://10.77.0.1:7787/hub, ws://192.168.1.4:7787/hub");
  EXPECT_EQ(v.reachRows[1].detail, "Off: its circles reach it through Orvane's relays.");
  EXPECT_EQ(v.reachRows[2].detail, "Set: only those you give it to can use it directly.");
  // An unread pass phrase removes its row altogether, leaving the network and Direct.
  h.hasPass.reset();
  h.lanUrls.clear();
  h.state = HostState::off;
  v = build(h);
  ASSERT_EQ(v.reachRows.size(), 2u);  // nothing said of a pass phrase not yet read
  EXPECT_EQ(v.reachRows[0].detail, "While it runs.");
  model.toggleReach();
  EXPECT_TRUE(build(h).reachRows.empty());
}

// A new disk restarts a running relay: said before the press, with how
// many are connected, and after it; other limits are set in place.
TEST_F(Dashboard, ARestartIsSaidBeforeItHappens) {
  auto s = std::make_shared<RelayStats>();
  s->connections = 3;
  HostFacts h;
  h.stats = s;
  h.state = HostState::up;
  h.limits = limitsOf(20 * GB);
  model.toggleEditing();
  // A copy of the saved limits with only the upload speed changed, which needs no restart. The
  // disk change below is made from a fresh copy, so the two aren't mixed.
  HostLimits up = *h.limits;
  up.up = 5'000'000;
  model.edit(up);
  EXPECT_FALSE(build(h).limits.restartNote);  // a speed is set in place
  HostLimits bigger = *h.limits;
  bigger.disk = 30 * GB;
  model.edit(bigger);
  EXPECT_EQ(build(h).limits.restartNote,
            "Saving restarts the relay at once: the 3 devices connected now will reconnect.");
  // One device takes the singular. With none connected, the sentence about reconnecting is
  // replaced by "No one is connected now."
  EXPECT_EQ(restartWords(1), "Saving restarts the relay at once: the 1 device connected now will reconnect.");
  EXPECT_EQ(restartWho(0), "No one is connected now.");
  EXPECT_EQ(restartWho(3), "The 3 devices connected now will reconnect.");
  EXPECT_EQ(restartWords(0), "Saving restarts the relay at once. No one is connected now.");
  h.state = HostState::off;
  EXPECT_FALSE(build(h).limits.restartNote);  // paused: nothing to restart
  h.state = HostState::up;

  auto host = std::make_shared<FakeActions>();
  UiLog log;
  // The caller says whether this restarts the relay, here by asking if the view shows the note.
  // The model uses that to choose the toast once the host has answered.
  model.done(*h.limits, host, log.ui(), build(h).limits.restartNote.has_value());
  ASSERT_EQ(host->saved.size(), 1u);
  host->limitsDone(nullptr);
  EXPECT_EQ(log.toasts.back(), "Its new limits are in place: it restarted to take them");
}

TEST_F(Dashboard, TrafficSpanFollowsTheView) {
  auto s = std::make_shared<RelayStats>();
  s->day = {{1'000'000, 0}};
  HostFacts h;
  h.stats = s;
  // The span belongs to the model, not to the host's facts, so the same snapshot gives another
  // chart after this call.
  model.setView(TrafficView::day);
  const auto v = build(h);
  EXPECT_EQ(v.traffic->selected, "day");
  EXPECT_EQ(v.traffic->chart.top, 1'112);
  EXPECT_EQ(v.traffic->spans.size(), 3u);
  // The spans run minute, hour, day. `value` is what `selected` is compared with; `label` is the
  // word on the switch.
  EXPECT_EQ(v.traffic->spans[1].value, "hour");
  EXPECT_EQ(v.traffic->spans[1].label, "Hour");
  EXPECT_EQ(v.traffic->legend[0].label, "Up");
  EXPECT_EQ(v.traffic->legend[1].colour, ChartShape::Colour::down);
}

}  // namespace
}  // namespace orvane_relay::host_model
