#include "talvo_relay/traffic/traffic.h"

#include <nlohmann/json.hpp>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "talvo_relay/traffic/traffic_test_util.h"
#include "talvo_relay/base/loop_asio.h"
#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/traffic/hung_drive_test_util.h"
#include "tests/util/faulty_file_io_test_util.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using nlohmann::ordered_json;
using talvo_test::readText;
using talvo_test::writeText;

constexpr std::int64_t kJune1Noon = 1'780'315'200'000;  // 2026-06-01 12:00:00 UTC
constexpr std::int64_t kDay = 86'400'000;

// Limits with everything open, then the given keys over it.
HostLimits limitsWith(const std::string& extra = "{}") {
  ordered_json j = {{"v", 1}, {"disk", 1'000'000'000}, {"up", 0}, {"down", 0}, {"month", 0}, {"resetDay", 1}};
  j.update(ordered_json::parse(extra));
  auto l = HostLimits::fromJson(j);
  EXPECT_TRUE(l) << extra;
  return *l;
}

class TrafficTest : public ::testing::Test {
 protected:
  talvo_test::PinnedZone zone{"UTC"};
  ManualLoop loop{kJune1Noon};
  talvo_test::TempDir dir;
  std::filesystem::path usageFile = dir / "usage.json";
};

// One step: count received or sent bytes and expect a wait, let time pass,
// or move the wall clock.
struct Step {
  enum What { in, out, wait, wall } what;
  std::int64_t value;
  std::int64_t wantUs = 0;
  bool cappedAfter = false;
};

TEST_F(TrafficTest, WaitsFollowTheLimitsAndTheMonthsCap) {
  struct Case {
    std::string name, limits;
    std::vector<Step> steps;
  };
  const std::int64_t nextMonth = kJune1Noon + 30 * kDay;
  const std::vector<Case> cases = {
      {"up 10,000: 50,000 bytes wait 5 s, 10,000 more 6 s",
       R"({"up":10000})",
       {{Step::out, 50'000, 5'000'000}, {Step::out, 10'000, 6'000'000}, {Step::in, 1'000'000, 0}}},
      {"no limits: no wait until capped, then 16,384 B/s both ways",
       R"({"month":100000})",
       {{Step::in, 60'000, 0},
        {Step::out, 39'999, 0},
        {Step::in, 1, 62, true},  // 1 byte at 16,384 B/s: 61.03 µs
        {Step::out, 16'384, 1'000'000, true}}},
      {"an allowance of 0 never caps", R"({"month":0})", {{Step::in, 4'000'000'000'000, 0}, {Step::out, 1, 0}}},
      {"usage equal to the allowance caps", R"({"month":100})", {{Step::in, 99, 0}, {Step::out, 1, 62, true}}},
      {"up 10,000 stays 10,000 when capped",
       R"({"up":10000,"month":1000})",
       {{Step::out, 1'000, 100'000, true}, {Step::out, 10'000, 1'100'000, true}}},
      {"up 100,000 is 16,384 while capped and 100,000 after the month rolls",
       R"({"up":100000,"month":1000})",
       {{Step::in, 1'000, 61'036, true},
        {Step::out, 16'384, 1'000'000, true},
        {Step::wait, 1'000},
        {Step::wall, nextMonth},
        {Step::out, 999, 9'990, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualLoop caseLoop{kJune1Noon};
    Traffic t(caseLoop, std::nullopt, limitsWith(c.limits), std::nullopt, talvo_relay::realFileIo());
    int i = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE("step " + std::to_string(i++));
      switch (s.what) {
        case Step::in:
          EXPECT_EQ(t.inWait(s.value).count(), s.wantUs);
          EXPECT_EQ(t.capped(), s.cappedAfter);
          break;
        case Step::out:
          EXPECT_EQ(t.outWait(s.value).count(), s.wantUs);
          EXPECT_EQ(t.capped(), s.cappedAfter);
          break;
        case Step::wait:
          caseLoop.advance(s.value);
          break;
        case Step::wall:
          caseLoop.setWallMs(s.value);
          break;
      }
    }
  }
}

TEST_F(TrafficTest, NothingBelowOneByteIsCounted) {
  Traffic t(loop, std::nullopt, limitsWith(R"({"up":1000,"down":1000})"), std::nullopt, talvo_relay::realFileIo());
  EXPECT_EQ(t.inWait(0).count(), 0);
  EXPECT_EQ(t.outWait(-5).count(), 0);
  t.room("r", 0, 0);
  t.room("r", -1, 0);
  t.kind(TrafficKind::files, 0);
  EXPECT_EQ(t.usage().up + t.usage().down, 0);
  EXPECT_EQ(t.usage().size(), 0u);
  EXPECT_EQ(t.kinds().at(TrafficKind::files), 0);
}

TEST_F(TrafficTest, OutFinishesAfterItsWait) {
  Traffic t(loop, std::nullopt, limitsWith(R"({"up":10000})"), std::nullopt, talvo_relay::realFileIo());
  int done = 0;
  Timer first = t.out(50'000, [&] { ++done; });
  Timer second = t.out(1, [&] { done += 10; });  // waits 5,000,100 µs: 5,001 ms
  Timer dropped = t.out(1, [&] { done += 100; });
  dropped.cancel();
  loop.advance(4'999);
  EXPECT_EQ(done, 0);
  loop.advance(1);
  EXPECT_EQ(done, 1);
  loop.advance(1);
  EXPECT_EQ(done, 11);
  loop.advance(10'000);
  EXPECT_EQ(done, 11);

  // Without a limit the wait is zero: not at once, but on a later turn.
  Traffic open(loop, std::nullopt, limitsWith(), std::nullopt, talvo_relay::realFileIo());
  bool ran = false;
  Timer now = open.out(1'000'000, [&] { ran = true; });
  EXPECT_FALSE(ran);
  loop.advance(0);
  EXPECT_TRUE(ran);
}

TEST_F(TrafficTest, TicksFillTheSeries) {
  Traffic t(loop, std::nullopt, limitsWith(), std::nullopt, talvo_relay::realFileIo());
  EXPECT_EQ(t.rate(), (TrafficPoint{0, 0}));

  t.outWait(7);
  t.inWait(3);
  loop.setWallMs(kJune1Noon + 1'000);
  t.tick();
  EXPECT_EQ(t.series(TrafficSpan::minute), (std::vector<TrafficPoint>{{7, 3}}));
  EXPECT_EQ(t.rate(), (TrafficPoint{7, 3}));

  t.outWait(2);
  loop.setWallMs(kJune1Noon + 2'000);
  t.tick();
  EXPECT_EQ(t.rate(), (TrafficPoint{4, 1}));  // (7+2)/2, (3+0)/2

  // A clock that went back still gives one point.
  t.outWait(9);
  loop.setWallMs(kJune1Noon - 50'000);
  t.tick();
  EXPECT_EQ(t.series(TrafficSpan::minute).size(), 3u);
  EXPECT_EQ(t.rate(), (TrafficPoint{6, 1}));  // (7+2+9)/3, 3/3
  t.tick();
  EXPECT_EQ(t.rate(), (TrafficPoint{3, 0}));  // (2+9+0)/3

  // A jump of two minutes: 59 zeros for the missed seconds, then the
  // counted one.
  t.outWait(500);
  loop.setWallMs(kJune1Noon + 70'000);
  t.tick();
  auto s = t.series(TrafficSpan::minute);
  ASSERT_EQ(s.size(), 60u);
  EXPECT_EQ(s.back(), (TrafficPoint{500, 0}));
  for (std::size_t i = 0; i < 59; ++i) EXPECT_EQ(s[i], (TrafficPoint{0, 0})) << i;
}

TEST_F(TrafficTest, MinutesAndQuartersSumTheirSeconds) {
  Traffic t(loop, std::nullopt, limitsWith(), std::nullopt, talvo_relay::realFileIo());
  t.start();
  std::vector<TrafficPoint> seconds;
  for (int i = 0; i < 15 * 60; ++i) {
    const TrafficPoint p{i % 7 + 1, (i * 13) % 101};
    t.outWait(p.up);
    t.inWait(p.down);
    seconds.push_back(p);
    loop.advance(1'000);
  }
  auto sum = [&](std::size_t from, std::size_t n) {
    TrafficPoint out;
    for (std::size_t i = from; i < from + n; ++i) {
      out.up += seconds[i].up;
      out.down += seconds[i].down;
    }
    return out;
  };
  auto s = t.series(TrafficSpan::minute);
  ASSERT_EQ(s.size(), 60u);
  EXPECT_EQ(s.front(), seconds[14 * 60]);
  EXPECT_EQ(s.back(), seconds.back());
  auto m = t.series(TrafficSpan::hour);
  ASSERT_EQ(m.size(), 15u);
  for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(m[i], sum(i * 60, 60)) << i;
  EXPECT_EQ(t.series(TrafficSpan::day), (std::vector<TrafficPoint>{sum(0, 900)}));

  // A day and more later every series is at its bound; big clock jumps fill
  // it in fewer ticks (each gives 60 points).
  t.close();
  for (int i = 0; i < 25 * 60; ++i) {
    loop.setWallMs(loop.nowMs() + 60'000);
    t.tick();
  }
  EXPECT_EQ(t.series(TrafficSpan::minute).size(), Traffic::kSecondPoints);
  EXPECT_EQ(t.series(TrafficSpan::hour).size(), Traffic::kMinutePoints);
  EXPECT_EQ(t.series(TrafficSpan::day).size(), Traffic::kQuarterPoints);
  EXPECT_EQ(t.series(TrafficSpan::day).back(), (TrafficPoint{0, 0}));
}

TEST_F(TrafficTest, KindsLeaveMessagesWhatTheOthersDoNot) {
  Traffic t(loop, std::nullopt, limitsWith(), std::nullopt, talvo_relay::realFileIo());
  t.inWait(120);
  t.outWait(100);
  t.kind(TrafficKind::files, 100);
  t.kind(TrafficKind::history, 50);
  auto k = t.kinds();
  EXPECT_EQ(k.at(TrafficKind::messages), 70);
  EXPECT_EQ(k.at(TrafficKind::files), 100);
  EXPECT_EQ(k.at(TrafficKind::hops), 0);
  EXPECT_EQ(k.at(TrafficKind::history), 50);
  t.kind(TrafficKind::files, 1'000);
  EXPECT_EQ(t.kinds().at(TrafficKind::messages), 0);
  EXPECT_EQ(t.kinds().size(), 4u);
}

TEST_F(TrafficTest, RoomRecordsAndTheirKeys) {
  Traffic t(loop, std::nullopt, limitsWith(), std::nullopt, talvo_relay::realFileIo());
  const std::string h1 = roomHashOf("r1"), h2 = roomHashOf("r2");
  EXPECT_EQ(t.keyOf("r1"), h1);
  t.circles({{"a", {h1, h2}}, {"b", {h2}}});
  EXPECT_EQ(t.keyOf("r1"), "a");
  EXPECT_EQ(t.keyOf("r2"), "b");  // the later set wins
  EXPECT_EQ(t.keyOf("r3"), roomHashOf("r3"));
  EXPECT_EQ(t.shareKeys(), (std::vector<std::string>{"a", "b"}));

  t.room("r1", 5, 0);
  t.room("r2", 0, 7);
  t.room("r1", 1, 2);
  t.room("r3", 4, 4);
  EXPECT_EQ(t.usage().toJson()["byRoom"].dump(),
            R"({"a":{"up":6,"down":2,"disk":0},"b":{"up":0,"down":7,"disk":0},")" + roomHashOf("r3") +
                R"(":{"up":4,"down":4,"disk":0}})");

  // On a public host a room outside every share counts under "public", which
  // has a quota of its own.
  Traffic pub(loop, std::nullopt, limitsWith(R"({"public":true,"shares":{"public":3}})"), std::nullopt, talvo_relay::realFileIo());
  pub.circles({{"a", {h1}}});
  EXPECT_EQ(pub.keyOf("r1"), "a");
  EXPECT_EQ(pub.keyOf("r3"), "public");
  pub.room("r3", 1, 1);
  EXPECT_EQ(pub.usage().find("public")->up, 1);
  EXPECT_EQ(pub.shares(), (ShareAmounts{{"a", 250'000'000}, {"public", 750'000'000}}));
}

TEST_F(TrafficTest, AtMost5000Records) {
  Traffic t(loop, std::nullopt, limitsWith(), std::nullopt, talvo_relay::realFileIo());
  for (int i = 0; i < 5'000; ++i) t.room("room " + std::to_string(i), 1);
  ASSERT_EQ(t.usage().size(), 5'000u);
  t.room("one too many", 1, 1);
  EXPECT_EQ(t.usage().find(roomHashOf("one too many")), nullptr);
  t.room("room 7", 0, 3);
  EXPECT_EQ(t.usage().find(roomHashOf("room 7"))->down, 3);

  t.roomsKeep({{"room 8", 10}, {"also too many", 99}});
  EXPECT_EQ(t.usage().size(), 5'000u);
  EXPECT_EQ(t.keptAll(), 10);
}

TEST_F(TrafficTest, KeepingWithinSharesAndTheWholeDisk) {
  // disk 1,000,000,000 over a (1) and b (3): quotas 250 M and 750 M.
  Traffic t(loop, std::nullopt, limitsWith(R"({"shares":{"b":3}})"), std::nullopt, talvo_relay::realFileIo());
  t.circles({{"a", {roomHashOf("r1"), roomHashOf("r4")}}, {"b", {roomHashOf("r2")}}});
  t.roomsKeep({{"r1", 150'000'000}, {"r4", 50'000'000}, {"r2", 100'000'000}, {"r3", 400'000'000}});
  EXPECT_EQ(t.keptBy("a"), 200'000'000);  // the rooms of one share add up
  EXPECT_EQ(t.keptBy(roomHashOf("r3")), 400'000'000);
  EXPECT_EQ(t.keptBy("nothing"), 0);
  EXPECT_EQ(t.keptAll(), 700'000'000);

  struct Case {
    std::string id;
    std::int64_t n;
    bool want;
  };
  const std::vector<Case> cases = {
      {"r1", 50'000'000, true},    // exactly the share's quota
      {"r1", 50'000'001, true},    // over it, but the disk has room
      {"r1", 300'000'000, true},   // the whole disk, exactly
      {"r1", 300'000'001, false},  // beyond the whole disk
      {"r3", 300'000'000, true},   // no quota: the whole disk only
      {"r3", 300'000'001, false},
      {"r2", 650'000'000, true},   // within b's quota though beyond the disk
      {"r2", 650'000'001, false},
  };
  for (const auto& c : cases) EXPECT_EQ(t.mayKeep(c.id, c.n), c.want) << c.id << " " << c.n;

  // A new report replaces the old one.
  t.roomsKeep({{"r2", 1}});
  EXPECT_EQ(t.keptAll(), 1);
  EXPECT_EQ(t.keptBy("a"), 0);
}

TEST_F(TrafficTest, SavesEveryTenTicksAndOnClose) {
  const auto file = dir / "deep" / "folder" / "usage.json";
  Traffic t(loop, std::nullopt, limitsWith(), file, talvo_relay::realFileIo());
  t.start();
  t.inWait(10);
  loop.advance(9'000);
  EXPECT_FALSE(std::filesystem::exists(file));
  loop.advance(1'000);
  EXPECT_EQ(readText(file), R"({"month":"2026-06","up":0,"down":10,"byRoom":{}})");

  // Nothing changed: nothing written, also when the kept bytes are told
  // again unchanged; a new figure is written with the next save.
  std::filesystem::remove(file);
  loop.advance(10'000);
  EXPECT_FALSE(std::filesystem::exists(file));
  t.roomsKeep({{"k", 7}});
  loop.advance(10'000);
  ASSERT_TRUE(std::filesystem::exists(file));
  std::filesystem::remove(file);
  for (int i = 0; i < 10; ++i) {
    t.roomsKeep({{"k", 7}});
    loop.advance(2'000);
  }
  EXPECT_FALSE(std::filesystem::exists(file));
  t.roomsKeep({{"k", 8}});
  loop.advance(10'000);
  EXPECT_NE(readText(file).find(R"("disk":8)"), std::string::npos);
  std::filesystem::remove(file);

  t.room("r", 1, 0);
  t.close();
  EXPECT_EQ(readText(file), R"({"month":"2026-06","up":0,"down":10,"byRoom":{")" + roomHashOf("k") +
                                R"(":{"up":0,"down":0,"disk":8},")" + roomHashOf("r") +
                                R"(":{"up":1,"down":0,"disk":0}}})");
  EXPECT_EQ(loop.pendingTimers(), 0u);
  // Still counting after close; only an explicit save writes it.
  t.outWait(5);
  EXPECT_EQ(t.usage().up, 5);
}

// The usage file is written through the disk the meter was given.
TEST_F(TrafficTest, UsageIsSavedThroughTheGivenDisk) {
  talvo_test::FaultyFileIo disk;
  disk.failOpens(ENOSPC);
  Traffic t(loop, std::nullopt, limitsWith(), usageFile, disk);
  t.inWait(3);
  t.save();
  EXPECT_FALSE(std::filesystem::exists(usageFile));
  EXPECT_GT(disk.faults(), 0);
  disk.heal();
  t.inWait(1);
  t.save();
  EXPECT_EQ(readText(usageFile), R"({"month":"2026-06","up":0,"down":4,"byRoom":{}})");
  t.close();
}

TEST_F(TrafficTest, SaveFailuresAreIgnored) {
  writeText(dir / "a-file", "x");
  Traffic t(loop, std::nullopt, limitsWith(), dir / "a-file" / "usage.json", talvo_relay::realFileIo());
  t.inWait(1);
  t.save();
  t.close();
  EXPECT_EQ(t.usage().down, 1);
  EXPECT_EQ(readText(dir / "a-file"), "x");
}

TEST_F(TrafficTest, AnEarlierMonthIsReadThenReplaced) {
  writeText(usageFile, R"({"month":"2026-05","up":5,"down":6,"byRoom":{"a":{"up":1,"down":2,"disk":3}}})");
  Traffic t(loop, std::nullopt, limitsWith(), usageFile, talvo_relay::realFileIo());
  EXPECT_EQ(t.usage().month(), "2026-05");
  EXPECT_EQ(t.usage().up, 5);
  EXPECT_EQ(t.keptBy("a"), 3);
  t.tick();
  EXPECT_EQ(t.usage().month(), "2026-06");
  EXPECT_EQ(t.keptAll(), 0);
  EXPECT_EQ(readText(usageFile), R"({"month":"2026-06","up":0,"down":0,"byRoom":{}})");
}

TEST_F(TrafficTest, UnreadableUsageIsMovedAsideAndAFreshMonthStarts) {
  for (const std::string text : {"{not json", R"({"month":202606})", R"({"month":"2026-13","up":5})"}) {
    SCOPED_TRACE(text);
    writeText(usageFile, text);
    Traffic t(loop, std::nullopt, limitsWith(), usageFile, talvo_relay::realFileIo());
    EXPECT_EQ(t.usage().month(), "2026-06");
    EXPECT_EQ(t.usage().up, 0);
    EXPECT_FALSE(std::filesystem::exists(usageFile));
    EXPECT_EQ(readText(dir / "usage.json.bad"), text);
    // What the relay host shows next is always computable.
    EXPECT_EQ(HostUsage::nextReset(t.usage().month(), t.limits().resetDay()), kJune1Noon - 12 * 3'600'000 + 30 * kDay);
  }
}

TEST_F(TrafficTest, ANewResetDayThatChangesTheLabelStartsAFreshMonth) {
  loop.setWallMs(kJune1Noon + 9 * kDay);  // 10 June
  Traffic t(loop, std::nullopt, limitsWith(R"({"up":100000,"month":1000})"), usageFile, talvo_relay::realFileIo());
  t.inWait(1'000);
  t.kind(TrafficKind::files, 50);
  ASSERT_TRUE(t.capped());
  t.setLimits(limitsWith(R"({"up":100000,"month":1000,"resetDay":5})"));  // same label
  EXPECT_EQ(t.usage().down, 1'000);
  t.setLimits(limitsWith(R"({"up":100000,"month":1000,"resetDay":15})"));
  EXPECT_EQ(t.usage().month(), "2026-05");
  EXPECT_EQ(t.usage().down, 0);
  EXPECT_EQ(t.kinds().at(TrafficKind::files), 0);
  EXPECT_FALSE(t.capped());
  EXPECT_EQ(readText(usageFile), R"({"month":"2026-05","up":0,"down":0,"byRoom":{}})");
  // Not capped any more: the upload rate is the limit's again.
  EXPECT_EQ(t.outWait(999).count(), 9'990);
}

// The instants at which a new month of usage begins, from Python's zoneinfo.
const char* const kResetScript = R"PY(
from datetime import datetime
from zoneinfo import ZoneInfo
for zone, y, m, rd in [("Pacific/Auckland", 2026, 3, 15), ("America/New_York", 2026, 11, 1),
                       ("Europe/Berlin", 2027, 1, 28), ("Asia/Kathmandu", 2026, 7, 5)]:
    print(zone, rd, int(datetime(y, m, rd, tzinfo=ZoneInfo(zone)).timestamp() * 1000), "%04d-%02d" % (y, m))
)PY";

TEST_F(TrafficTest, TheMonthRollsAtLocalMidnightOfTheResetDay) {
  auto out = talvo_test::runPython(kResetScript);
  ASSERT_TRUE(out) << "python3 failed";
  std::istringstream in(*out);
  std::string name, label;
  int rd = 0, cases = 0;
  std::int64_t at = 0;
  while (in >> name >> rd >> at >> label) {
    SCOPED_TRACE(name);
    ++cases;
    zone.set(name);
    talvo_test::TempDir folder;
    const auto file = folder / "usage.json";
    ManualLoop clock(at - 2'500);
    Traffic t(clock, std::nullopt, limitsWith(R"({"resetDay":)" + std::to_string(rd) + "}"), file, talvo_relay::realFileIo());
    t.start();
    t.inWait(100);
    const std::string before = t.usage().month();
    EXPECT_NE(before, label);
    EXPECT_EQ(HostUsage::nextReset(before, rd), at);
    clock.advance(2'000);  // ticks at -1.5 s and -0.5 s
    EXPECT_EQ(t.usage().month(), before);
    EXPECT_EQ(t.usage().down, 100);
    clock.advance(1'000);  // the tick at +0.5 s
    EXPECT_EQ(t.usage().month(), label);
    EXPECT_EQ(t.usage().down, 0);
    EXPECT_EQ(readText(file), R"({"month":")" + label + R"(","up":0,"down":0,"byRoom":{}})");
    t.close();
  }
  EXPECT_EQ(cases, 4);
}

// With nothing moving the tick rests: few wakeups, and yet every minute's
// point, a save of new figures and the month's reset come on time; the next
// byte wakes it.
TEST_F(TrafficTest, TheTickRestsWhileNothingMovesAndWakesForWhatFallsDue) {
  const std::int64_t reset = HostUsage::nextReset("2026-06", 1);
  ManualLoop clock(reset - 20 * 60'000 - 500);
  Traffic t(clock, std::nullopt, limitsWith(), usageFile, talvo_relay::realFileIo());
  t.start();
  t.inWait(100);
  clock.advance(61'000);  // the bytes' point has left the minute
  const std::size_t before = clock.fired();
  clock.advance(600'000);
  EXPECT_LE(clock.fired() - before, 20u);  // a beat a second would be 600
  auto hour = t.series(TrafficSpan::hour);
  ASSERT_EQ(hour.size(), 11u);
  EXPECT_EQ(hour.front(), (TrafficPoint{0, 100}));
  for (std::size_t i = 1; i < hour.size(); ++i) EXPECT_EQ(hour[i], (TrafficPoint{0, 0})) << i;
  EXPECT_EQ(t.series(TrafficSpan::minute), std::vector<TrafficPoint>(Traffic::kSecondPoints));
  EXPECT_EQ(t.rate(), (TrafficPoint{0, 0}));

  // A new kept figure is saved within a save's period.
  std::filesystem::remove(usageFile);
  t.roomsKeep({{"k", 5}});
  clock.advance(Traffic::kSaveEveryTicks * 1'000);
  EXPECT_NE(readText(usageFile).find(R"("disk":5)"), std::string::npos);

  // A byte wakes the beat: its second is a point of its own.
  t.outWait(7);
  clock.advance(1'000);
  EXPECT_EQ(t.series(TrafficSpan::minute).back(), (TrafficPoint{7, 0}));
  EXPECT_EQ(t.series(TrafficSpan::minute).size(), Traffic::kSecondPoints);

  // Resting again, the month still rolls at its reset.
  clock.advance(61'000);
  ASSERT_GT(reset - clock.nowMs(), 1);
  clock.advance(reset - clock.nowMs() - 1);
  EXPECT_EQ(t.usage().month(), "2026-06");
  EXPECT_EQ(t.usage().down, 100);
  clock.advance(1);
  EXPECT_EQ(t.usage().month(), "2026-07");
  EXPECT_EQ(readText(usageFile), R"({"month":"2026-07","up":0,"down":0,"byRoom":{}})");
  t.close();
}

TEST_F(TrafficTest, MeasuresTheDriveAtStartAndEveryThirtyTicks) {
  auto turnUntil = [&](auto ready) { return loop.waitUntil(ready); };
  Traffic t(loop, dir.path() / "not" / "yet", limitsWith(), std::nullopt, talvo_relay::realFileIo());
  EXPECT_FALSE(t.drive());
  EXPECT_FALSE(t.driveLow());
  t.start();
  EXPECT_FALSE(t.drive());  // finishes later, off the loop
  ASSERT_TRUE(turnUntil([&] { return t.drive().has_value(); }));
  auto now = DriveSpace::measure(dir.path(), talvo_relay::realFileIo());
  ASSERT_TRUE(now);
  EXPECT_EQ(t.drive()->mount, now->mount);
  EXPECT_EQ(t.drive()->total, now->total);

  // Counted measures, low on space from the second on.
  std::atomic<int> measures = 0;
  t.driveMeasurer().measureWith(
      [&](const std::filesystem::path&) { return DriveSpace{"/x", 100, ++measures > 1 ? 5 : 50}; }, nullptr);
  loop.advance(29'000);
  ASSERT_TRUE(talvo_test::measuresSettled(loop));
  EXPECT_EQ(measures, 0);
  loop.advance(1'000);
  ASSERT_TRUE(turnUntil([&] { return t.drive()->mount == "/x"; }));
  EXPECT_EQ(measures, 1);
  EXPECT_FALSE(t.driveLow());
  loop.advance(30'000);
  ASSERT_TRUE(turnUntil([&] { return t.driveLow(); }));
  EXPECT_EQ(measures, 2);

  // A measure that ends after close changes nothing; one that ends after the
  // meter is gone is harmless.
  Traffic closed(loop, dir.path(), limitsWith(), std::nullopt, talvo_relay::realFileIo());
  closed.start();
  closed.close();
  ASSERT_TRUE(talvo_test::measuresSettled(loop));
  EXPECT_FALSE(closed.drive());
  {
    Traffic gone(loop, dir.path(), limitsWith(), std::nullopt, talvo_relay::realFileIo());
    gone.start();
  }
  ASSERT_TRUE(talvo_test::measuresSettled(loop));
}

TEST_F(TrafficTest, AHungDriveLeavesTheLastFiguresAndTheTickRunning) {
  auto turnUntil = [&](auto ready) { return loop.waitUntil(ready); };
  Traffic t(loop, dir.path(), limitsWith(), std::nullopt, talvo_relay::realFileIo());
  t.driveMeasurer().measureWith([](const std::filesystem::path&) { return DriveSpace{"/x", 100, 4}; }, nullptr);
  t.start();
  ASSERT_TRUE(turnUntil([&] { return t.drive().has_value(); }));
  EXPECT_TRUE(t.driveLow());

  talvo_test::HungDrive hung;
  t.driveMeasurer().measureWith(hung.one({"/x", 100, 90}), nullptr);
  loop.advance(30'000);
  ASSERT_TRUE(turnUntil([&] { return hung.entered() == 1; }));
  // The tick goes on while the read hangs, past the time limit and past the
  // next measure (which waits behind the hung one and runs out of time too).
  t.kind(TrafficKind::files, 10);
  loop.advance(31'000 + DriveMeasurer::kTimeLimitMs);
  EXPECT_EQ(t.series(TrafficSpan::minute).size(), Traffic::kSecondPoints);
  EXPECT_EQ(t.drive(), (DriveSpace{"/x", 100, 4}));
  EXPECT_TRUE(t.driveLow());
  hung.release();
  ASSERT_TRUE(talvo_test::measuresSettled(loop));
  EXPECT_EQ(hung.entered(), 2);
  EXPECT_EQ(t.drive(), (DriveSpace{"/x", 100, 4}));
  t.close();
}

}  // namespace
}  // namespace talvo_relay
