/*
 * Checks the app's limits record at its edges: what reading accepts, cuts down or refuses, how the
 * disk is split by weight, and what ends up in the file. Where the relay has the same rule, one
 * table of records goes through both paths, field by field and by JSON, and the results must
 * agree, so a change on one side alone fails here. The file case writes into a temporary folder
 * through the real file calls.
 */
#include "talvo_messaging/relay_host/host_limits.h"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/util/temp_dir_test_util.h"

namespace talvo_messaging {
namespace TALVO_UNIT {

using json = nlohmann::ordered_json;

// The least record that decodes, with the optional fields left out. Cases change or drop one key
// of it, so a refusal can be laid to that key.
json base() { return json::parse(R"({"v":1,"disk":1000000000,"up":0,"down":0,"month":0,"resetDay":1})"); }

// The required fields must be JSON numbers: text and null refuse the whole record, as does 1e30,
// which no 64-bit integer holds. A fraction is accepted and cut, so day 3.7 becomes 3.
TEST(AppHostLimits, BoundsOfTheRecord) {
  struct Case {
    const char* key;
    json value;
    bool ok;
  } cases[] = {
      {"disk", 999'999'999, false},  {"disk", 1'000'000'000, true},
      {"disk", "2000000000", false}, {"resetDay", 0, false},
      {"resetDay", 29, false},       {"resetDay", 28, true},
      {"resetDay", 3.7, true},       {"up", -1, false},
      {"month", 1e30, false},        {"v", 2, false},
      {"down", nullptr, false},
  };
  for (const auto& c : cases) {
    json j = base();
    j[c.key] = c.value;
    EXPECT_EQ(HostLimits::fromJson(j).has_value(), c.ok) << c.key << " " << c.value.dump();
  }
  json noUp = base();
  noUp.erase("up");
  EXPECT_FALSE(HostLimits::fromJson(noUp));
  json day = base();
  day["resetDay"] = 3.7;
  EXPECT_EQ(HostLimits::fromJson(day)->resetDay, 3);
  EXPECT_FALSE(HostLimits::fromJson(json::array()));
  EXPECT_FALSE(HostLimits::decode(""));
  EXPECT_FALSE(HostLimits::decode("{not json"));
}

// Unlike the required numbers, a bad optional field does not refuse the record. Shares -1 and "x"
// are dropped, 1.5 is cut to 1, and a drive that is a number becomes the empty string.
TEST(AppHostLimits, FieldsSharesAndJsonForm) {
  json j = base();
  j["shares"] = json::parse(R"({"a":-1,"b":2,"c":"x","d":1.5})");
  j["wifiOnly"] = "true";  // only exactly true counts
  j["public"] = true;
  j["drive"] = 7;
  auto l = HostLimits::fromJson(j);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->shares, (std::map<std::string, std::int64_t>{{"b", 2}, {"d", 1}}));
  EXPECT_FALSE(l->wifiOnly);
  EXPECT_TRUE(l->publicShare);
  EXPECT_EQ(l->drive, "");
  EXPECT_EQ(l->encode(),
            R"({"v":1,"disk":1000000000,"up":0,"down":0,"month":0,"resetDay":1,"wifiOnly":false,"drive":"",)"
            R"("directWhenDown":false,"public":true,"shares":{"b":2,"d":1}})");
  EXPECT_EQ(HostLimits::decode(l->encode()), l);

  // ordered_json keeps the order of the text, so these two differ until the shares pass through
  // the sorted map. Both must then give one encoding, or equal records would hash apart.
  auto x = HostLimits::decode(R"({"v":1,"disk":1e9,"up":0,"down":0,"month":0,"resetDay":1,"shares":{"z":1,"a":2}})");
  auto y = HostLimits::decode(R"({"v":1,"disk":1e9,"up":0,"down":0,"month":0,"resetDay":1,"shares":{"a":2,"z":1}})");
  ASSERT_TRUE(x && y);
  EXPECT_EQ(*x, *y);
  EXPECT_EQ(std::hash<HostLimits>()(*x), std::hash<HostLimits>()(*y));

  // The relay side reads the same form with the same result.
  ASSERT_TRUE(l->forRelay());
  EXPECT_EQ(l->forRelay()->encode(), l->encode());
  // A field set in memory skips the checks of fromJson, so forRelay has to check the bounds
  // itself.
  HostLimits bad;
  bad.disk = 5;
  EXPECT_FALSE(bad.forRelay());

  HostLimits::Changes c;
  c.disk = 3'000'000'000;
  c.shares = std::map<std::string, std::int64_t>{};
  auto copy = l->copyWith(c);
  EXPECT_EQ(copy.disk, 3'000'000'000);
  EXPECT_TRUE(copy.shares.empty());
  EXPECT_TRUE(copy.publicShare);
}

TEST(AppHostLimits, FilesBytesAndShareBytes) {
  HostLimits l;
  l.disk = 1'000'000'000;
  // The hub's two caps grow with the disk until they reach their fixed tops. At 1'000'000'000 they
  // take 300'000'000 together; at 2'000'000'000'000 they are kKeptCap plus kHeldCap,
  // 150'000'000'000.
  EXPECT_EQ(l.filesBytes(), 700'000'000);
  l.disk = 2'000'000'000'000;
  EXPECT_EQ(l.filesBytes(), 1'850'000'000'000);
  l.disk = INT64_MAX;  // the percentages must not overflow
  EXPECT_EQ(l.filesBytes(), INT64_MAX - 150'000'000'000);

  using Split = std::vector<std::pair<std::string, std::int64_t>>;
  auto split = [&](std::map<std::string, std::int64_t> shares) {
    HostLimits r;
    r.disk = 1000;
    r.shares = std::move(shares);
    return r.shareBytes({"a", "b", "c", "a"});
  };
  // A key without a share weighs 1, and the repeated "a" counts once. Three equal weights of 1000
  // give 333 each, and the byte left over goes to the first key.
  EXPECT_EQ(split({}), (Split{{"a", 334}, {"b", 333}, {"c", 333}}));
  EXPECT_EQ(split({{"a", 0}, {"c", 0}}), (Split{{"a", 0}, {"b", 1000}, {"c", 0}}));
  EXPECT_EQ(split({{"a", 0}, {"b", 0}, {"c", 0}}), (Split{{"a", 0}, {"b", 0}, {"c", 0}}));
  // Large disks and weights stay exact.
  HostLimits big;
  // The product of disk and weight needs about 126 bits here. Rounded down, a gets INT64_MAX - 1
  // and b gets 0, its part being just under one byte. The byte left over goes to a, the first key,
  // though b lost the larger fraction.
  big.disk = INT64_MAX;
  big.shares = {{"a", INT64_MAX}, {"b", 1}};
  auto b = big.shareBytes({"a", "b"});
  EXPECT_EQ(b[0].second + b[1].second, INT64_MAX);
  EXPECT_EQ(b[1].second, 0);
  HostLimits r;
  r.disk = 1'000'000'000;
  EXPECT_TRUE(r.shareBytes({}).empty());
}

// The relay's record made field by field is the one its JSON reading makes
// of the app's JSON form, refusals included, and both split the disk alike.
TEST(AppHostLimits, ForRelayIsTheRelayReadingOfTheJsonForm) {
  using Shares = std::map<std::string, std::int64_t>;
  struct Case {
    const char* name;
    std::function<void(HostLimits&)> change;
  };
  const std::vector<Case> cases = {
      {"wizard record", [](HostLimits&) {}},
      {"disk just under the least", [](HostLimits& l) { l.disk = HostLimits::kMinDisk - 1; }},
      {"disk the least", [](HostLimits& l) { l.disk = HostLimits::kMinDisk; }},
      {"disk the most", [](HostLimits& l) { l.disk = INT64_MAX; }},
      {"disk negative", [](HostLimits& l) { l.disk = INT64_MIN; }},
      {"up negative", [](HostLimits& l) { l.up = -1; }},
      {"down negative", [](HostLimits& l) { l.down = -1; }},
      {"month negative", [](HostLimits& l) { l.month = -1; }},
      {"rates and month the most",
       [](HostLimits& l) {
         l.up = INT64_MAX;
         l.down = 7;
         l.month = INT64_MAX;
       }},
      {"reset day 0", [](HostLimits& l) { l.resetDay = 0; }},
      {"reset day 1", [](HostLimits& l) { l.resetDay = 1; }},
      {"reset day 28", [](HostLimits& l) { l.resetDay = 28; }},
      {"reset day 29", [](HostLimits& l) { l.resetDay = 29; }},
      {"reset day negative", [](HostLimits& l) { l.resetDay = -5; }},
      {"flags and drive",
       [](HostLimits& l) {
         l.wifiOnly = true;
         l.directWhenDown = true;
         l.publicShare = true;
         l.drive = "/media/d\xc3\xa9 \xff";  // bytes kept as they are, valid UTF-8 or not
       }},
      {"shares, zero and huge",
       [](HostLimits& l) { l.shares = Shares{{"zeta", 1}, {"Zed", 0}, {"a", INT64_MAX}, {"public", 3}}; }},
      {"shares of negative weight",
       [](HostLimits& l) { l.shares = Shares{{"a", -1}, {"b", 2}, {"c", INT64_MIN}}; }},
      {"out of bounds with shares",
       [](HostLimits& l) {
         l.resetDay = 29;
         l.shares = Shares{{"a", 2}};
       }},
  };
  const std::vector<std::string> keys = {"public", "a", "b", "Zed", "zeta", "a", "none"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostLimits app;
    c.change(app);
    const auto viaJson = talvo_relay::HostLimits::fromJson(app.toJson());
    const auto direct = app.forRelay();
    ASSERT_EQ(direct.has_value(), viaJson.has_value());
    if (!direct) continue;
    EXPECT_EQ(direct->encode(), viaJson->encode());
    EXPECT_EQ(direct->disk(), viaJson->disk());
    EXPECT_EQ(direct->up(), viaJson->up());
    EXPECT_EQ(direct->down(), viaJson->down());
    EXPECT_EQ(direct->month(), viaJson->month());
    EXPECT_EQ(direct->resetDay(), viaJson->resetDay());
    EXPECT_EQ(direct->wifiOnly(), viaJson->wifiOnly());
    EXPECT_EQ(direct->drive(), app.drive);
    EXPECT_EQ(direct->drive(), viaJson->drive());
    EXPECT_EQ(direct->directWhenDown(), viaJson->directWhenDown());
    EXPECT_EQ(direct->publicHost(), viaJson->publicHost());
    EXPECT_EQ(direct->shares(), viaJson->shares());  // in order, not only as a set
    EXPECT_EQ(direct->shareBytes(keys), viaJson->shareBytes(keys));
    // A negative weight is dropped on the way to the relay, which then counts that key as 1, so
    // the app's own split is compared only where no weight is negative.
    const bool weighed = std::all_of(app.shares.begin(), app.shares.end(), [](const auto& s) { return s.second >= 0; });
    if (weighed) {
      EXPECT_EQ(app.shareBytes(keys), direct->shareBytes(keys));
    }
  }
  // The relay leaves out what it cannot weigh; the app still splits by it.
  HostLimits app;
  app.disk = 3'000'000'000;
  app.shares = Shares{{"a", -1}, {"b", 2}};
  ASSERT_TRUE(app.forRelay());
  EXPECT_EQ(app.forRelay()->shares(), (talvo_relay::ShareAmounts{{"b", 2}}));
  // With its share dropped, a weighs 1 against b's 2, so 3'000'000'000 splits into one third and
  // two thirds.
  EXPECT_EQ(app.forRelay()->shareBytes({"a", "b"}),
            (talvo_relay::ShareAmounts{{"a", 1'000'000'000}, {"b", 2'000'000'000}}));
}

// Works on raw JSON, so it has to give an amount even for records that fromJson would refuse. A
// disk that is missing, zero or not whole gives one fixed fallback. "public" at 1 beside x at 3
// gets 1000 / 4 = 250; left out beside x at 1 it still weighs 1 and gets 500. An empty share list
// gives 350, not the whole disk.
TEST(AppHostLimits, PublicDisk) {
  struct Case {
    const char* raw;
    std::int64_t want;
  } cases[] = {
      {"{}", 375'809'638},
      {R"({"disk":1000,"shares":{"x":1}})", 500},
      {R"({"disk":1000,"shares":{"x":3,"public":1}})", 250},
      {R"({"disk":1000,"shares":{"public":0}})", 0},
      {R"({"disk":1000,"shares":{"x":"heavy"}})", 500},
      {R"({"disk":1000,"shares":{}})", 350},
      {R"({"disk":1000.5})", 375'809'638},
      {R"({"disk":0})", 375'809'638},
      {R"({"disk":9223372036854775807,"shares":{"public":1}})", 9223372036854775807},
      {"[]", 375'809'638},
  };
  for (const auto& c : cases) EXPECT_EQ(publicDiskOf(json::parse(c.raw)), c.want) << c.raw;
}

TEST(AppHostLimits, TheFile) {
  talvo_test::TempDir dir;
  const auto relay = dir / "deep" / "relay";
  // Neither folder exists yet: reading takes that as no record, and the write below has to create
  // both levels.
  EXPECT_FALSE(readRelayLimits(relay, talvo_relay::realFileIo()));
  HostLimits l;
  l.shares["public"] = 2;
  writeRelayLimits(relay, l, talvo_relay::realFileIo());
  EXPECT_EQ(readRelayLimits(relay, talvo_relay::realFileIo()), l);
  EXPECT_EQ(relayUsageFile(relay), relay / "usage.json");

  talvo_test::writeText(relayLimitsFile(relay), R"({"v":2,"disk":1e12})");
  EXPECT_FALSE(readRelayLimits(relay, talvo_relay::realFileIo()));

  // A write that fails leaves the old file whole.
  writeRelayLimits(relay, l, talvo_relay::realFileIo());
  // Without write permission on the folder no new file can be made in it, so the write has to
  // fail. Root is not held by the mode, so the expectation is skipped for it.
  ASSERT_EQ(::chmod(relay.c_str(), 0500), 0);
  HostLimits other = l;
  other.disk = 5'000'000'000;
  if (::geteuid() != 0) {
    EXPECT_ANY_THROW(writeRelayLimits(relay, other, talvo_relay::realFileIo()));
    EXPECT_EQ(readRelayLimits(relay, talvo_relay::realFileIo()), l);
  }
  ::chmod(relay.c_str(), 0700);
}

}  // namespace
}  // namespace talvo_messaging
