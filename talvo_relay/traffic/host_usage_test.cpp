#include "talvo_relay/traffic/host_usage.h"

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talvo_relay/traffic/traffic_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

TEST(HostUsage, RoomHashIsSha256HexOfTheId) {
  // FIPS 180-2 example "abc".
  EXPECT_EQ(roomHashOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(roomHashOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HostUsage, WrittenWithoutWhiteSpaceInItsKeyOrder) {
  HostUsage u("2026-03");
  u.up = 1;
  u.down = 2;
  u.room("zz") = {3, 4, 5};
  u.room("aa").disk = 6;
  u.room("zz").up += 10;
  EXPECT_EQ(u.toJson().dump(),
            R"({"month":"2026-03","up":1,"down":2,"byRoom":{"zz":{"up":13,"down":4,"disk":5},)"
            R"("aa":{"up":0,"down":0,"disk":6}}})");
  auto back = HostUsage::decode(u.toJson().dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->toJson(), u.toJson());
}

TEST(HostUsage, Reading) {
  struct Case {
    std::string text;
    std::optional<std::string> want;  // the usage written back, or none
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"not json", std::nullopt},
      {"[]", std::nullopt},
      {R"({"up":1})", std::nullopt},
      {R"({"month":202603})", std::nullopt},
      // Labels that no later step could read count as no usage at all.
      {R"({"month":"2026-13"})", std::nullopt},
      {R"({"month":"2026-00"})", std::nullopt},
      {R"({"month":"2026-3"})", std::nullopt},
      {R"({"month":"26-03-01"})", std::nullopt},
      {R"({"month":"2026-03"})", R"({"month":"2026-03","up":0,"down":0,"byRoom":{}})"},
      {R"({"month":"2026-03","up":-5,"down":"7","byRoom":[1]})",
       R"({"month":"2026-03","up":0,"down":0,"byRoom":{}})"},
      {R"({"month":"2026-03","up":1.9,"down":1e19,"byRoom":{"a":1,"b":{"up":2,"down":-1,"disk":3.5},"c":{}}})",
       R"({"month":"2026-03","up":1,"down":0,"byRoom":{"b":{"up":2,"down":0,"disk":3},"c":{"up":0,"down":0,"disk":0}}})"},
      // A key given twice keeps its first place and its last value.
      {R"({"month":"2026-03","byRoom":{"b":{"up":1},"a":{"up":2},"b":{"up":3}}})",
       R"({"month":"2026-03","up":0,"down":0,"byRoom":{"b":{"up":3,"down":0,"disk":0},"a":{"up":2,"down":0,"disk":0}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = HostUsage::decode(c.text);
    ASSERT_EQ(u.has_value(), c.want.has_value());
    if (u) {
      EXPECT_EQ(u->toJson().dump(), *c.want);
    }
  }
}

// "r" and a number (appended: g++ 12 -O3 warns falsely on "r" + text).
std::string roomName(int n) {
  std::string s = "r";
  s += std::to_string(n);
  return s;
}

TEST(HostUsage, ReadingKeepsTheFirst5000Rooms) {
  // Unsorted keys, so that the file's order is not also the sorted order.
  // The object is built by appending (an ordered map's insert searches).
  nlohmann::ordered_json rooms = nlohmann::ordered_json::object();
  auto& list = static_cast<std::vector<std::pair<const std::string, nlohmann::ordered_json>>&>(
      rooms.get_ref<nlohmann::ordered_json::object_t&>());
  list.emplace_back("skipped", "not an object");
  for (int i = 0; i < 6000; ++i) {
    list.emplace_back(roomName((i * 7919) % 6000),
                      nlohmann::ordered_json{{"up", i}, {"down", 0}, {"disk", 0}});
  }
  nlohmann::ordered_json j = {{"month", "2026-03"}, {"up", 0}, {"down", 0}};
  j["byRoom"] = std::move(rooms);
  const std::string text = j.dump();
  // From text and from a JSON object alike.
  for (auto u : {HostUsage::decode(text), HostUsage::fromJson(j)}) {
    ASSERT_TRUE(u);
    ASSERT_EQ(u->size(), HostUsage::kMaxRooms);
    EXPECT_EQ(u->byRoom().front().first, "r0");
    const std::string last = roomName((4999 * 7919) % 6000);
    EXPECT_EQ(u->byRoom().back().first, last);
    EXPECT_EQ(u->find(last)->up, 4999);
    EXPECT_EQ(u->find(roomName((5000 * 7919) % 6000)), nullptr);
  }
}

TEST(HostUsage, NextResetRefusesWhatIsNotAMonth) {
  for (const char* bad : {"", "2026-13", "2026-1", "2026/01", "abcd-01", "2026-011"}) {
    EXPECT_THROW(HostUsage::nextReset(bad, 1), MonthParseError) << bad;
  }
}

// Month labels and next resets against Python's zoneinfo, around the local
// midnights of reset days in zones on both sides of the date line, with and
// without summer time.
const char* const kCalendarScript = R"PY(
from datetime import datetime, timedelta
from zoneinfo import ZoneInfo
for zone in ["UTC", "Europe/Berlin", "America/New_York", "Pacific/Auckland", "Asia/Kolkata"]:
    z = ZoneInfo(zone)
    for rd in [1, 5, 15, 28]:
        for y, m in [(2025, 12), (2026, 1), (2026, 2), (2026, 3), (2026, 10), (2026, 11), (2027, 12)]:
            midnight = int(datetime(y, m, rd, tzinfo=z).timestamp())
            for t in [midnight - 1, midnight, midnight + 1, midnight + 86399, midnight - 86400 * 2]:
                d = datetime.fromtimestamp(t, z)
                ly, lm = d.year, d.month
                if d.day < rd:
                    lm -= 1
                    if lm == 0:
                        lm, ly = 12, ly - 1
                ny, nm = (ly + 1, 1) if lm == 12 else (ly, lm + 1)
                nxt = int(datetime(ny, nm, rd, tzinfo=z).timestamp())
                print(zone, t * 1000, rd, "%04d-%02d" % (ly, lm), nxt * 1000)
)PY";

TEST(HostUsage, MonthLabelsAndResetsMatchPython) {
  auto out = talvo_test::runPython(kCalendarScript);
  ASSERT_TRUE(out) << "python3 failed";
  talvo_test::PinnedZone zone("UTC");
  std::istringstream in(*out);
  std::string name, current, label;
  std::int64_t t = 0, next = 0;
  int rd = 0, lines = 0;
  while (in >> name >> t >> rd >> label >> next) {
    if (name != current) zone.set(current = name);
    SCOPED_TRACE(name + " " + std::to_string(t) + " resetDay " + std::to_string(rd));
    EXPECT_EQ(HostUsage::monthOf(t, rd), label);
    EXPECT_EQ(HostUsage::nextReset(label, rd), next);
    ++lines;
  }
  EXPECT_EQ(lines, 5 * 4 * 7 * 5);
}

TEST(HostUsage, MonthOfBeforeAndOnTheResetDay) {
  talvo_test::PinnedZone zone("UTC");
  const std::int64_t jan3 = 1'798'934'400'000;  // 2027-01-03 00:00 UTC
  EXPECT_EQ(HostUsage::monthOf(jan3, 5), "2026-12");
  EXPECT_EQ(HostUsage::monthOf(jan3 + 2 * 86'400'000 - 1, 5), "2026-12");
  EXPECT_EQ(HostUsage::monthOf(jan3 + 2 * 86'400'000, 5), "2027-01");
  EXPECT_EQ(HostUsage::monthOf(jan3, 1), "2027-01");
  // Just before the epoch the second is the one before.
  EXPECT_EQ(HostUsage::monthOf(-1, 1), "1969-12");
  EXPECT_EQ(HostUsage::nextReset("2026-12", 7), 1'799'280'000'000);  // 2027-01-07 00:00 UTC
}

}  // namespace
}  // namespace talvo_relay
