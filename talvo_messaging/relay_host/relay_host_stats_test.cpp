// The relay host's statistics, activity log and operations, on a manual
// loop with counting fake settings.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>

#include "talvo_messaging/relay_host/relay_host.h"
#include "talvo_messaging/relay_host/relay_host_test_util.h"
#include "talvo_relay/files/files.h"
#include "talvo_relay/traffic/host_usage.h"
#include "talvo_relay/traffic/traffic.h"
#include "talvo_relay/base/manual_loop.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_messaging {
namespace TALVO_UNIT {

using namespace relay_host_tests;
using E = RelayEvent;

// Room keys are 64 characters long here because circlesChosen() drops other lengths, as the
// ChosenCircles test shows with 63 and 65.
const std::string kRoomA(64, 'a');
const std::string kRoomB(64, 'b');

// A host on a temporary folder, with settings in maps and a loop the test moves by hand. The
// member order matters: the loop, folder and file access come before the handover and host that
// refer to them, so they are destroyed later. `snapshots` goes before the host, which works
// because a host being destroyed tells no statistics listener. Lambdas hold `this`, so a bench
// must stay where it was made.
struct HostBench {
  talvo_test::TempDir desk;
  // The folder function returns this anew at every ask, so a test can point a living host at
  // another folder by assigning to it.
  fs::path relay = desk / "relay";
  bool folderKnown = true;
  int folderAsks = 0;
  // The door stays shut: tests never listen on every interface.
  std::map<std::string, std::string> plain{
      {host_keys::kOn, "on"}, {host_keys::kVia, "ws://127.0.0.1:9/hub"}, {host_keys::kLan, "off"}};
  // Counts writes even when the value is the same, which comparing `plain` alone would not show.
  std::map<std::string, int> writes;  // per key
  std::map<std::string, std::string> secret;
  bool secretFails = false;
  talvo_relay::ManualLoop loop;
  RelayFolderFn folder = [this]() -> std::optional<fs::path> {
    ++folderAsks;
    if (!folderKnown) return std::nullopt;
    return relay;
  };
  talvo_relay::Worker worker;
  std::unique_ptr<talvo_relay::FileIo> io = talvo_relay::newRealFileIo();
  RelayHandover handover{loop, folder, *io};
  std::unique_ptr<RelayHost> host;
  int notices = 0;
  int hubsBuilt = 0;
  std::vector<std::shared_ptr<const RelayStats>> snapshots;

  HostBench() {
    HostSettings s;
    s.read = [this](const std::string& k) {
      auto it = plain.find(k);
      return it == plain.end() ? std::string() : it->second;
    };
    s.write = [this](const std::string& k, const std::string& v) {
      ++writes[k];
      plain[k] = v;
    };
    // Answers inside the call itself and with no error; a key that is not there is answered as no
    // phrase.
    s.secretAsk = [this](const std::string& k, HostSettings::SecretAnswer answer) {
      auto it = secret.find(k);
      answer(it == secret.end() ? std::nullopt : std::optional(it->second), nullptr);
    };
    s.secretKeep = [this](const std::string& k, const std::string& v) {
      // Thrown before the map is touched, so the phrase kept earlier stays as it was.
      if (secretFails) throw std::runtime_error("the keychain is locked");
      // An empty value removes the key, so a test can tell "no phrase" by the key being absent.
      if (v.empty()) {
        secret.erase(k);
      } else {
        secret[k] = v;
      }
    };
    fs::create_directories(relay);
    // Names the window side as the relay's home; with another home, startFromFolder() would end as
    // away before asking for the lock.
    writeText(relay / "home.json", json({{"v", 1}, {"home", "window"}, {"at", 1}}).dump());
    host = std::make_unique<RelayHost>(loop, s, folder, handover, *io, worker);
    host->listen([this] { ++notices; });
    host->stats().listen([this](const std::shared_ptr<const RelayStats>& s) { snapshots.push_back(s); });
    // build() passes the step "hub" once, so this counts how often a relay was built: 2 after one
    // start and one restart. The step is named before the hub is made.
    host->setStepHook([this](std::string_view step) { hubsBuilt += step == "hub"; });
  }

  // `extra` goes behind the fixed keys and may repeat one of them, as the JSON parser lets the
  // last value win: with ,"month":10000 the cap is 10000, not 0.
  static std::string limitsText(const std::string& extra = "") {
    return R"({"v":1,"disk":1000000000,"up":0,"down":0,"month":0,"resetDay":1)" + extra + "}";
  }
  void limits(const std::string& extra = "") { writeText(relay / "limits.json", limitsText(extra)); }
  // Tests read the state right after this, so the run also has to carry out the part of the start
  // that is deferred.
  void start() {
    loop.run([&] { host->start(); });
  }
  void stop() {
    loop.run([&] { host->stop(); });
  }

  // Newest first, like the log itself: a started and then stopped relay gives paused, started.
  std::vector<RelayEvent> events() const {
    std::vector<RelayEvent> out;
    for (const auto& a : host->activity()) out.push_back(a.event);
    return out;
  }
  std::optional<std::string> setLimits(const HostLimits& l) {
    // Begins as a problem, so that a `done` that is not called cannot pass for success, which is
    // nullopt.
    std::optional<std::string> problem = "not answered";
    loop.run([&] { host->setLimits(l, [&](std::optional<std::string> p) { problem = std::move(p); }); });
    return problem;
  }
};

// Throws on text that does not decode, so a mistyped limits text fails the test instead of giving
// other limits.
HostLimits limitsOf(const std::string& text) { return HostLimits::decode(text).value(); }

TEST(RelayHostStats, SnapshotEveryTwoSecondsAndEmptyAfterStop) {
  HostBench b;
  b.limits(R"(,"month":5000000,"resetDay":3)");
  b.start();
  ASSERT_EQ(b.host->state(), HostState::up) << b.host->problem().value_or("");
  EXPECT_TRUE(b.snapshots.empty());
  (void)b.host->traffic()->inWait(3'000);

  // One millisecond short of the tick nothing may come; the next millisecond brings the first
  // snapshot. Starting the relay makes none by itself.
  b.loop.advance(RelayHost::kWatchMs - 1);
  EXPECT_TRUE(b.snapshots.empty());
  b.loop.advance(1);
  ASSERT_EQ(b.snapshots.size(), 1u);
  // The reference is still used after the stop. It stays valid because b.snapshots shares the
  // ownership when later ticks replace the value.
  const RelayStats& s = *b.host->stats().value();
  // The listener gets the very object that value() returns, not a copy.
  EXPECT_EQ(b.snapshots.back().get(), &s);
  EXPECT_EQ(s.month, b.host->traffic()->usage().month());
  EXPECT_EQ(s.monthDown, 3'000);
  EXPECT_EQ(s.monthCap, 5'000'000);
  EXPECT_EQ(s.given, 1'000'000'000);
  // The reset day is 3, since the later "resetDay" in the text replaces the 1 before it.
  EXPECT_EQ(s.resets, talvo_relay::HostUsage::nextReset(s.month, 3));
  EXPECT_EQ(s.messages, 3'000);
  ASSERT_FALSE(s.minute.empty());
  EXPECT_EQ(s.minute.front(), (UpDown{0, 3'000}));
  EXPECT_FALSE(s.capped);

  b.loop.advance(3 * RelayHost::kWatchMs);
  // One snapshot from before and three more ticks make 4.
  EXPECT_EQ(b.snapshots.size(), 4u);

  b.stop();
  // The fifth comes from the teardown, which publishes the resting snapshot.
  ASSERT_EQ(b.snapshots.size(), 5u);
  // Stopped, it keeps the month's use under its cap; nothing else.
  RelayStats resting;
  resting.month = s.month;
  resting.monthDown = 3'000;
  resting.monthCap = 5'000'000;
  resting.given = 1'000'000'000;
  resting.resets = s.resets;
  // Comparing whole snapshots proves that rates, series and kinds are back at their defaults,
  // without naming each of them.
  EXPECT_EQ(*b.snapshots.back(), resting);
  b.loop.advance(10 * RelayHost::kWatchMs);
  // Ten more intervals add nothing, so the stop has ended the watch.
  EXPECT_EQ(b.snapshots.size(), 5u);
  EXPECT_EQ(b.events(), (std::vector<RelayEvent>{E::paused, E::started}));
}

TEST(RelayHostStats, WithoutLimitsOnlyConnections) {
  HostBench b;
  b.start();
  ASSERT_EQ(b.host->state(), HostState::up);
  b.loop.advance(5 * RelayHost::kWatchMs);
  ASSERT_EQ(b.snapshots.size(), 5u);
  // Without a meter look() fills in only the connections. Nobody is connected, so the snapshot
  // equals an empty one.
  EXPECT_EQ(*b.snapshots.back(), RelayStats());
  b.stop();
  EXPECT_EQ(b.events(), (std::vector<RelayEvent>{E::paused, E::started}));
}

TEST(RelayHostStats, TheLogKeepsTheNewestFifty) {
  HostBench b;
  std::vector<RelayActivity> old;
  // Stored newest first with times 50 down to 1, as the log expects it.
  for (int i = 50; i >= 1; --i) old.push_back({i, RelayEvent::diskOk, "old " + std::to_string(i)});
  json stored = json::parse(RelayActivity::writeAll(old));
  stored.insert(stored.begin() + 1, json({{"at", "soon"}, {"e", "paused"}}));  // skipped on reading
  // Has to be set before the first look at the activity, since the host reads the setting once and
  // then keeps the list.
  b.plain[host_keys::kActivity] = stored.dump();

  b.start();
  const auto& log = b.host->activity();
  ASSERT_EQ(log.size(), 50u);
  EXPECT_EQ(log.front().event, E::started);
  EXPECT_EQ(log.front().at, b.loop.nowMs());
  // The new entry pushes the old ones down by one: times 50 to 2 fill the other 49 places and time
  // 1 is dropped.
  EXPECT_EQ(log[1].at, 50);
  EXPECT_EQ(log.back().at, 2);  // the oldest went
  // The setting and the list in memory must agree after the broken entry was skipped.
  EXPECT_EQ(RelayActivity::readAll(b.plain[host_keys::kActivity]), log);
}

// A held mail segment that the store cannot read is set aside, and the
// activity the dashboard shows says so, once, while the relay runs on.
TEST(RelayHostStats, ADamagedHeldFileShowsInTheActivity) {
  HostBench b;
  b.limits();
  // The limits name no drive, so the storage is the relay folder and the hub's held mail lies in
  // its "held" folder.
  fs::create_directories(b.relay / "held");
  writeText(b.relay / "held" / "seg-00000001.log", "not a held store file");
  b.start();
  ASSERT_EQ(b.host->state(), HostState::up) << b.host->problem().value_or("");
  // The damaged file stands below "started" in a list that is newest first: it was found while the
  // relay was being built, before the start was logged.
  EXPECT_EQ(b.events(), (std::vector<RelayEvent>{E::started, E::fileSetAside}));
  const RelayActivity& set = b.host->activity()[1];
  EXPECT_EQ(set.comment, "held mail segment 1 (kept as seg-00000001.log.bad)");
  EXPECT_EQ(RelayActivity::readAll(b.plain[host_keys::kActivity]), b.host->activity());

  // A clean store at the next start tells nothing.
  b.stop();
  // Takes away the copy that was set aside as well, so the second start finds no store files at
  // all.
  fs::remove_all(b.relay / "held");
  b.start();
  // The single fileSetAside is the one from the first start.
  EXPECT_EQ(b.events(), (std::vector<RelayEvent>{E::started, E::paused, E::started, E::fileSetAside}));
}

TEST(RelayHostStats, MonthRollAndCapAreLoggedOnce) {
  HostBench b;
  b.limits(R"(,"month":10000)");
  b.start();
  // One look before any traffic, to read the month's label from its snapshot.
  b.loop.advance(RelayHost::kWatchMs);
  const std::string first = b.host->stats().value()->month;

  (void)b.host->traffic()->inWait(20'000);
  b.loop.advance(3 * RelayHost::kWatchMs);
  EXPECT_TRUE(b.host->stats().value()->capped);
  EXPECT_EQ(b.events(), (std::vector<RelayEvent>{E::capReached, E::started}));

  // A new month: the count starts again, so the cap is lifted.
  b.loop.setWallMs(talvo_relay::HostUsage::nextReset(first, 1) + 3'600'000);
  b.loop.advance(3 * RelayHost::kWatchMs);
  EXPECT_NE(b.host->stats().value()->month, first);
  EXPECT_FALSE(b.host->stats().value()->capped);
  // The cap being lifted has no entry of its own; the new month tells it.
  EXPECT_EQ(b.events(), (std::vector<RelayEvent>{E::monthStarted, E::capReached, E::started}));

  // A month that turns while the relay is stopped shows at the first look
  // after the next start.
  const std::string second = b.host->stats().value()->month;
  b.stop();
  b.loop.setWallMs(talvo_relay::HostUsage::nextReset(second, 1) + 3'600'000);
  b.start();
  b.loop.advance(2 * RelayHost::kWatchMs);
  // The second monthStarted lies above the second "started", as it is only noticed by the watch
  // and not by the start.
  EXPECT_EQ(b.events(), (std::vector<RelayEvent>{E::monthStarted, E::started, E::paused, E::monthStarted, E::capReached,
                                                 E::started}));
}

TEST(RelayHostStats, RoomUsageShowsByUsageKey) {
  HostBench b;
  b.limits();
  b.start();
  ASSERT_NE(b.host->files(), nullptr);
  b.loop.advance(RelayHost::kWatchMs);
  // Nothing is kept yet: no key is shown.
  EXPECT_TRUE(b.host->stats().value()->diskByRoom.empty());
  // Recorded by the room's name but shown under its hash, with both directions added: 10 and 5
  // give 15.
  b.host->traffic()->room("some room", 10, 5);
  b.loop.advance(RelayHost::kWatchMs);
  EXPECT_EQ(b.host->stats().value()->trafficByRoom,
            (std::map<std::string, std::int64_t>{{talvo_relay::roomHashOf("some room"), 15}}));
}

TEST(RelayHostOps, EqualLimitsChangeNothing) {
  HostBench b;
  // Equal to the record, though not written the way it would write it.
  const std::string spaced = R"({ "v": 1, "disk": 1000000000, "up": 0, "down": 0, "month": 0, "resetDay": 1 })";
  // Extra spaces make the text differ from what the host would write, so any rewriting would show
  // in the comparison below.
  writeText(b.relay / "limits.json", spaced);
  b.start();
  const int notices = b.notices;
  EXPECT_EQ(b.setLimits(limitsOf(HostBench::limitsText())), std::nullopt);
  EXPECT_EQ(readText(b.relay / "limits.json"), spaced);
  EXPECT_EQ(b.events(), (std::vector<RelayEvent>{E::started}));
  EXPECT_EQ(b.hubsBuilt, 1);
  // Equal limits must not even reach the listeners: no entry, no new hub and no notice.
  EXPECT_EQ(b.notices, notices);
}

TEST(RelayHostOps, NewRatesApplyWithoutARestart) {
  HostBench b;
  b.limits();
  b.start();
  HostLimits next = limitsOf(HostBench::limitsText());
  // Only a rate and the month's cap differ. These the running meter can take over, while a new
  // disk size or drive needs the relay built again.
  next.up = 5'000;
  next.month = 7'000'000'000;
  const std::size_t looks = b.snapshots.size();
  EXPECT_EQ(b.setLimits(next), std::nullopt);
  EXPECT_EQ(b.hubsBuilt, 1);
  EXPECT_EQ(b.host->state(), HostState::up);
  EXPECT_EQ(b.host->traffic()->limits().up(), 5'000);
  EXPECT_EQ(b.host->traffic()->limits().month(), 7'000'000'000);
  // The loop was not moved on by a tick, so this snapshot comes from setting the limits and the
  // screens need not wait for the watch.
  EXPECT_EQ(b.snapshots.size(), looks + 1);  // looked at once
  EXPECT_EQ(b.host->stats().value()->monthCap, 7'000'000'000);
  // The new limits have to be in three places: the running meter, the file and the host's memory.
  EXPECT_EQ(readRelayLimits(b.relay, talvo_relay::realFileIo()), next);
  EXPECT_EQ(b.host->limits(), next);
  EXPECT_EQ(b.events(), (std::vector<RelayEvent>{E::limitsChanged, E::started}));
}

TEST(RelayHostOps, NewDiskOrDriveRestarts) {
  for (const bool drive : {false, true}) {
    SCOPED_TRACE(drive);
    HostBench b;
    b.limits();
    b.start();
    HostLimits next = limitsOf(HostBench::limitsText());
    if (drive) {
      // This folder does not exist yet. The restart has to make it, which is checked at the end.
      next.drive = (b.desk / "elsewhere").string();
    } else {
      next.disk = 2'000'000'000;
    }
    EXPECT_EQ(b.setLimits(next), std::nullopt);
    // One build for the start and one for the restart.
    EXPECT_EQ(b.hubsBuilt, 2);
    EXPECT_EQ(b.host->state(), HostState::up);
    EXPECT_EQ(b.host->traffic()->limits().disk(), next.disk);
    // A restart is no pause: newest first, started again after the change.
    EXPECT_EQ(b.events(), (std::vector<RelayEvent>{E::started, E::limitsChanged, E::started}));
    if (drive) {
      EXPECT_TRUE(fs::is_directory(b.desk / "elsewhere"));
    }
  }
}

TEST(RelayHostOps, FirstLimitsWhileRunningBringTheFileStoreUp) {
  HostBench b;
  b.start();
  // Without limits build() makes neither a meter nor a file store, so the first limits need a
  // second build to get them.
  ASSERT_EQ(b.host->files(), nullptr);
  EXPECT_EQ(b.setLimits(limitsOf(HostBench::limitsText())), std::nullopt);
  EXPECT_EQ(b.hubsBuilt, 2);
  EXPECT_NE(b.host->files(), nullptr);
  EXPECT_NE(b.host->traffic(), nullptr);
  // No earlier limits: nothing changed, so nothing of that is logged.
  EXPECT_EQ(b.events(), (std::vector<RelayEvent>{E::started, E::started}));
}

TEST(RelayHostOps, LimitsThatCannotBeKept) {
  HostBench b;
  b.limits();
  b.start();
  const HostLimits earlier = *b.host->limits();
  // A plain file where a folder would have to be: nothing can be made below it, whatever rights
  // the test runs with.
  writeText(b.desk / "blocker", "x");
  // Changed only after the start, so the relay runs on with its earlier folder while the new
  // limits fail to be written.
  b.relay = b.desk / "blocker" / "relay";  // the folder can no longer be made
  HostLimits next = earlier;
  next.up = 1;
  const auto problem = b.setLimits(next);
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->rfind("Its limits couldn't be kept: ", 0), 0u);
  // The screens show the problem as one line, so further lines of the error must be cut off.
  EXPECT_EQ(problem->find('\n'), std::string::npos);
  // After a failed write both the host's limits and the running meter keep the earlier values.
  EXPECT_EQ(b.host->limits(), earlier);
  EXPECT_EQ(b.host->traffic()->limits().up(), 0);
  EXPECT_EQ(b.events(), (std::vector<RelayEvent>{E::started}));
}

// Limits the relay cannot take leave the running meter's as they were, and
// a relay built again with them fails to start, saying why.
TEST(RelayHostOps, LimitsOutOfTheRelaysBounds) {
  HostBench b;
  b.limits();
  b.start();
  HostLimits next = *b.host->limits();
  next.up = -1;
  // Keeping the limits succeeds, since only the relay checks the bounds: the host then holds -1
  // while the meter stays at 0.
  EXPECT_EQ(b.setLimits(next), std::nullopt);
  EXPECT_EQ(b.host->limits(), next);
  EXPECT_EQ(b.host->state(), HostState::up);
  ASSERT_NE(b.host->traffic(), nullptr);
  EXPECT_EQ(b.host->traffic()->limits().up(), 0);

  // `next` still has the rate of -1, so this time the new relay is made with limits it refuses.
  next.disk = 2'000'000'000;  // a new disk builds the relay again
  (void)b.setLimits(next);
  // The restart is no pause the user chose: the log says the limits
  // changed, never "paused".
  for (RelayEvent e : b.events()) EXPECT_NE(e, RelayEvent::paused);
  EXPECT_EQ(b.host->state(), HostState::failed);
  // failStart() puts the fixed opening words before the first line of the error.
  EXPECT_EQ(b.host->problem(), std::string(RelayHost::kStartProblem) + HostLimits::kOutOfBounds);
}

TEST(RelayHostOps, WithoutARelayFolderLimitsGoToTheSettings) {
  HostBench b;
  b.folderKnown = false;
  const HostLimits l = limitsOf(HostBench::limitsText());
  EXPECT_EQ(b.setLimits(l), std::nullopt);
  // With no folder for "limits.json", the setting holds the same encoded text.
  EXPECT_EQ(b.plain[host_keys::kLimits], l.encode());
  EXPECT_EQ(b.host->limits(), l);
  EXPECT_TRUE(b.host->activity().empty());  // first limits: no change to tell
  HostLimits next = l;
  next.month = 1;
  EXPECT_EQ(b.setLimits(next), std::nullopt);
  EXPECT_EQ(b.events(), (std::vector<RelayEvent>{E::limitsChanged}));
  // One write for the first limits and one for the change.
  EXPECT_EQ(b.writes[host_keys::kLimits], 2);
}

TEST(RelayHostOps, PassPhrase) {
  HostBench b;
  b.secret[host_keys::kPass] = "old";
  b.start();
  // Starts as an error, so that an answer that does not come cannot look like success.
  std::exception_ptr error = std::make_exception_ptr(std::runtime_error("not answered"));
  auto setPass = [&](const std::string& text) {
    // The answer is a problem text or nothing; it is turned into an exception so that the checks
    // below can rethrow it.
    b.loop.run([&] { b.host->setPass(text, [&](const std::optional<std::string>& p) { error = p ? std::make_exception_ptr(std::runtime_error(*p)) : nullptr; }); });
  };

  setPass("  new one \t");
  EXPECT_EQ(error, nullptr);
  // Blanks and tabs at both ends are cut off before the phrase is kept.
  EXPECT_EQ(b.secret[host_keys::kPass], "new one");
  EXPECT_EQ(b.hubsBuilt, 2);  // the hub is made with the pass phrase
  EXPECT_EQ(b.host->state(), HostState::up);

  setPass("   ");
  EXPECT_EQ(error, nullptr);
  // A phrase of blanks only is empty after the trimming: the key is removed and the relay restarts
  // with no phrase.
  EXPECT_FALSE(b.secret.contains(host_keys::kPass));
  EXPECT_EQ(b.hubsBuilt, 3);

  // Running open, a phrase that cannot be kept: the relay restarts letting
  // nobody in, since the phrase wanted cannot be asked for.
  b.secretFails = true;
  setPass("third");
  ASSERT_NE(error, nullptr);
  EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
  // The restart happens although keeping the phrase failed, unlike failed limits, which leave the
  // relay as it is.
  EXPECT_EQ(b.hubsBuilt, 4);
  EXPECT_EQ(b.host->problem(), std::string(RelayHost::kPassWantedUnkept));

  b.secretFails = false;
  b.stop();
  setPass("fourth");
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(b.secret[host_keys::kPass], "fourth");
  EXPECT_EQ(b.hubsBuilt, 4);  // stopped: nothing to restart
}

TEST(RelayHostOps, ChosenCircles) {
  HostBench b;
  struct Case {
    std::string setting;
    std::set<std::string> want;
  } cases[] = {
      {"", {}},
      {"not json", {}},
      {R"({"a":1})", {}},
      {json({kRoomA, std::string(63, 'c'), 5, std::string(65, 'd'), kRoomB}).dump(), {kRoomA, kRoomB}},
  };
  for (const auto& c : cases) {
    // Set again for each case on the same host, which works because circlesChosen() reads the
    // setting at every call.
    b.plain[host_keys::kCircles] = c.setting;
    EXPECT_EQ(b.host->circlesChosen(), c.want) << c.setting;
  }

  // An unreadable setting counts as no circles chosen, and the first choice replaces it.
  b.plain[host_keys::kCircles] = "not json";
  b.writes.clear();
  const int notices = b.notices;
  b.host->chooseCircle(kRoomB, true, "Bees");
  b.host->chooseCircle(kRoomB, true, "Bees");
  b.host->chooseCircle(kRoomA, true, "Ants");
  b.host->chooseCircle(std::string(64, 'e'), false, "Eels");  // never chosen
  // Kept in sorted order, so the room of a's comes first although it was chosen second.
  EXPECT_EQ(b.plain[host_keys::kCircles], json({kRoomA, kRoomB}).dump());
  // Four calls but two writes: choosing a chosen circle again and dropping one that was not chosen
  // change nothing.
  EXPECT_EQ(b.writes[host_keys::kCircles], 2);
  EXPECT_EQ(b.notices, notices + 2);
  b.host->chooseCircle(kRoomB, false, "Bees");
  EXPECT_EQ(b.plain[host_keys::kCircles], json({kRoomA}).dump());
  // Two choices and one removal. The calls without effect left no entry either.
  ASSERT_EQ(b.host->activity().size(), 3u);
  EXPECT_EQ(b.host->activity()[0].event, E::circleOff);
  EXPECT_EQ(b.host->activity()[0].comment, "Bees");
  EXPECT_EQ(b.host->activity()[1].event, E::circleOn);
  EXPECT_EQ(b.host->activity()[1].comment, "Ants");
}

TEST(RelayHostOps, CircleRoomsReachTheMeterNowAndAtEachStart) {
  HostBench b;
  b.limits();
  // Told before there is a meter. The host keeps the rooms, and build() hands them over when it
  // makes one.
  b.host->circleRooms({{kRoomA, {"room 1", "room 2"}}});
  b.start();
  EXPECT_EQ(b.host->traffic()->keyOf("room 1"), kRoomA);
  // A room in no circle is counted under its own hash.
  EXPECT_EQ(b.host->traffic()->keyOf("room 3"), talvo_relay::roomHashOf("room 3"));
  // The new map replaces the old one whole, so "room 1" falls back to its own hash.
  b.host->circleRooms({{kRoomB, {"room 3"}}});
  EXPECT_EQ(b.host->traffic()->keyOf("room 3"), kRoomB);
  EXPECT_EQ(b.host->traffic()->keyOf("room 1"), talvo_relay::roomHashOf("room 1"));
  b.stop();
  b.start();
  // The second start makes a new meter, which gets the latest rooms without being told again.
  EXPECT_EQ(b.host->traffic()->keyOf("room 3"), kRoomB);
}

TEST(RelayHostOps, NotedCirclesOnceTheFolderIsKnown) {
  HostBench b;
  writeText(b.relay / "circles.json", R"({"circles":[{"room":"c1","name":"Climbing","members":3}]})");
  b.folderKnown = false;
  // The call does not wait for the folder: it answers empty, and the folder is asked for in a
  // later turn of the loop.
  EXPECT_TRUE(b.host->notedCircles().empty());
  b.loop.advance(0);
  EXPECT_EQ(b.notices, 0);  // still unknown: no notice
  b.folderKnown = true;
  EXPECT_TRUE(b.host->notedCircles().empty());
  // Two calls before the loop turns still lead to one ask and so to one notice.
  EXPECT_TRUE(b.host->notedCircles().empty());
  EXPECT_EQ(b.notices, 0);
  b.loop.advance(0);
  EXPECT_EQ(b.notices, 1);
  auto list = b.host->notedCircles();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Climbing");
  EXPECT_EQ(list[0].members, 3);
  b.loop.advance(0);
  // With the folder known, reading the list causes no further notice. Otherwise a screen that
  // reads it on each notice would go round without end.
  EXPECT_EQ(b.notices, 1);

  // The file is read at every call: broken or missing, it gives an empty list and not the circles
  // seen before.
  writeText(b.relay / "circles.json", "not json");
  EXPECT_TRUE(b.host->notedCircles().empty());
  fs::remove(b.relay / "circles.json");
  EXPECT_TRUE(b.host->notedCircles().empty());
}

TEST(RelayHostOps, GrantsAreWrittenOnlyWhenTheyChange) {
  HostBench b;
  const fs::path file = b.relay / "grants.json";
  auto inode = [&] {
    // The text would be the same after a second write, so the test compares the inode, which
    // changes when a new file takes the old one's place.
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_ino;
  };
  const std::vector<json> grants{json({{"room", kRoomA}, {"sig", "x"}})};
  int done = 0;
  b.loop.run([&] { b.host->setGrants(grants, [&](const auto&) { ++done; }); });
  EXPECT_EQ(readText(file), R"({"grants":[{"room":")" + kRoomA + R"(","sig":"x"}]})");
  const auto first = inode();
  b.loop.run([&] { b.host->setGrants(grants, [&](const auto&) { ++done; }); });
  EXPECT_EQ(inode(), first);  // not written again
  b.loop.run([&] { b.host->setGrants({}, [&](const auto&) { ++done; }); });
  // No grants leave a file with an empty list; the file is not removed.
  EXPECT_EQ(readText(file), R"({"grants":[]})");
  EXPECT_EQ(done, 3);

  // No folder, or one that cannot be written: nothing, and no failure.
  b.folderKnown = false;
  b.loop.run([&] { b.host->setGrants(grants, [&](const auto&) { ++done; }); });
  b.folderKnown = true;
  writeText(b.desk / "blocker", "x");
  b.relay = b.desk / "blocker";
  b.loop.run([&] { b.host->setGrants(grants, [&](const auto&) { ++done; }); });
  // `done` is called in both cases. What it is told is ignored here; only the count is checked.
  EXPECT_EQ(done, 5);
}

TEST(RelayHostOps, GrantsThatCannotBeWrittenAnswerTheProblem) {
  HostBench b;
  writeText(b.desk / "blocker", "x");
  // The relay folder is itself a plain file here, so nothing can be written into it.
  b.relay = b.desk / "blocker";
  std::optional<std::string> problem;
  b.loop.run([&] { b.host->setGrants({}, [&](std::optional<std::string> p) { problem = std::move(p); }); });
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->rfind("The grants couldn't be written: ", 0), 0u) << *problem;
}

TEST(RelayHostStats, ViaLinkIsOffWhileStopped) {
  HostBench b;
  EXPECT_EQ(b.host->viaLink(), ViaLink{});
  // The relay was not started, yet the words differ by the setting: hosting on but not running is
  // "Stopped", hosting off is "Off".
  EXPECT_EQ(hostStateWords(*b.host), "Stopped");
  b.plain[host_keys::kOn] = "";
  EXPECT_EQ(hostStateWords(*b.host), "Off");
}

}  // namespace
}  // namespace talvo_messaging

namespace talvo_messaging {
namespace TALVO_UNIT {

// With "wifiOnly" the relay pauses while this computer has no LAN address and
// comes back with one; without it the watch ends itself.
TEST(RelayHostStats, NetworkWatchPausesOffTheNetworkAndComesBack) {
  HostBench b;
  b.limits(R"(,"wifiOnly":true)");
  // The look holds this by reference, so a change made here is seen at the next network tick.
  std::vector<std::string> addresses{"10.0.0.2"};
  b.host->setAddressLook([&] { return addresses; });
  b.start();
  ASSERT_EQ(b.host->state(), HostState::up) << b.host->problem().value_or("");

  b.loop.advance(RelayHost::kNetworkWatchMs);
  EXPECT_EQ(b.host->state(), HostState::up);
  addresses.clear();
  b.loop.advance(RelayHost::kNetworkWatchMs);
  // The state goes to off and not to failed, as losing the network is a pause.
  EXPECT_EQ(b.host->state(), HostState::off);
  b.loop.advance(RelayHost::kNetworkWatchMs);  // still off the network: nothing new
  addresses = {"192.168.1.5"};
  b.loop.advance(RelayHost::kNetworkWatchMs);
  EXPECT_EQ(b.host->state(), HostState::up);
  // Read from the end: started, off the network, paused, back on it, started. The second tick
  // without an address added no entry.
  EXPECT_EQ(b.events(), (std::vector<RelayEvent>{E::started, E::backOnNetwork, E::paused, E::offNetwork, E::started}));

  // Limits that no longer ask for it: the watch ends and the relay stays up.
  ASSERT_EQ(b.setLimits(limitsOf(HostBench::limitsText())), std::nullopt);
  addresses.clear();
  b.loop.advance(3 * RelayHost::kNetworkWatchMs);
  EXPECT_EQ(b.host->state(), HostState::up);
}

}  // namespace
}  // namespace talvo_messaging
