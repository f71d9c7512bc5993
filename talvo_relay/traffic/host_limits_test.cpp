/*
 * Checks which JSON becomes HostLimits and which is refused, the exact text limits encode to, and
 * how the disk is split. Cases start as JSON text and go through limitsOf, so the parser's choice
 * of number kind is tested along with the range checks. Where one key matters, with() changes it
 * in an otherwise valid object, so a refusal can only come from that key.
 */
#include "talvo_relay/traffic/host_limits.h"

#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

namespace talvo_relay {
namespace TALVO_UNIT {

using nlohmann::ordered_json;

// Parsing without exceptions marks bad text as discarded. The check tells a typo in a test's JSON
// apart from a refusal by fromJson, since both would return nothing.
std::optional<HostLimits> limitsOf(const std::string& text) {
  auto j = ordered_json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << text;
  return HostLimits::fromJson(j);
}

// The required keys, with one of them replaced by `key: value` (or dropped
// when value is empty).
std::string with(const std::string& key, const std::string& value) {
  // Values are raw JSON, so a string must bring its own quotes. The disk, the rates, the month and
  // the reset day sit at their lowest allowed values.
  std::vector<std::pair<std::string, std::string>> base = {
      {"v", "1"}, {"disk", "1000000000"}, {"up", "0"}, {"down", "0"}, {"month", "0"}, {"resetDay", "1"}};
  bool replaced = false;
  for (auto& [k, v] : base) {
    if (k == key) {
      v = value;
      replaced = true;
    }
  }
  // A key outside the base is added at the end, which is how the optional keys are tested.
  if (!replaced) base.emplace_back(key, value);
  std::string out = "{";
  for (const auto& [k, v] : base) {
    if (v.empty()) continue;
    // The length shows whether a pair was already written, so the commas stay right even when "v",
    // the first key, is dropped.
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + v;
  }
  return out + "}";
}

TEST(HostLimits, ReadRulesOfTheNumbers) {
  struct Case {
    std::string key, value;
    std::optional<std::int64_t> want;  // the field read back, or none for a refusal
  };
  // The same amount is written in several forms because each takes another branch of nonNegative:
  // 1000000000 is unsigned, 1e9 a float and -1 signed. 9223372036854775808 still fits an unsigned
  // 64-bit number and fails the signed bound, while 1e19 fails the float bound.
  const std::vector<Case> cases = {
      {"disk", "999999999", std::nullopt},
      {"disk", "1000000000", 1'000'000'000},
      {"disk", "1e9", 1'000'000'000},
      {"disk", "1.5e9", 1'500'000'000},
      {"disk", "-1e9", std::nullopt},
      {"disk", "\"2000000000\"", std::nullopt},
      {"disk", "9223372036854775807", INT64_MAX},
      // Beyond 64 bits: refused rather than converted.
      {"disk", "9223372036854775808", std::nullopt},
      {"disk", "1e19", std::nullopt},
      {"resetDay", "0", std::nullopt},
      {"resetDay", "29", std::nullopt},
      {"resetDay", "28.9", 28},
      {"resetDay", "1", 1},
      {"up", "", std::nullopt},
      {"up", "-1", std::nullopt},
      {"up", "-0.5", std::nullopt},
      {"up", "null", std::nullopt},
      {"up", "true", std::nullopt},
      {"up", "10000.99", 10'000},
      {"down", "", std::nullopt},
      {"down", "0.0", 0},
      {"month", "", std::nullopt},
      {"month", "5e10", 50'000'000'000},
      {"v", "", std::nullopt},
      {"v", "2", std::nullopt},
      {"v", "\"1\"", std::nullopt},
      {"v", "1.0", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value);
    auto l = limitsOf(with(c.key, c.value));
    // Past this line the limits and the wanted value are either both there or both missing, so
    // reading *c.want below is valid.
    ASSERT_EQ(l.has_value(), c.want.has_value());
    if (!l) continue;
    // "v" has no accessor; an accepted version can only be 1, so that stands in for it.
    std::int64_t got = c.key == "disk"       ? l->disk()
                       : c.key == "up"       ? l->up()
                       : c.key == "down"     ? l->down()
                       : c.key == "month"    ? l->month()
                       : c.key == "resetDay" ? l->resetDay()
                                             : 1;
    EXPECT_EQ(got, *c.want);
  }
  EXPECT_FALSE(HostLimits::fromJson(ordered_json::array()));
  EXPECT_FALSE(HostLimits::fromJson(ordered_json(5)));
}

// A wrong type in an optional key leaves its default, where a required key would refuse the whole
// object.
TEST(HostLimits, OtherKeysNeverFail) {
  auto l = limitsOf(with("wifiOnly", "1"));
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->wifiOnly());
  l = limitsOf(with("drive", "5"));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->drive(), "");
  l = limitsOf(with("directWhenDown", "\"true\""));
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->directWhenDown());
  l = limitsOf(with("shares", "[1,2]"));
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->shares().empty());

  // Of the five shares, "c" is negative, "d" is not a number and "e" is beyond 64 bits, so they
  // are skipped; 1.7 is cut to 1. The rest keep the order read, "b" before "a".
  l = limitsOf(R"({"v":1,"disk":2e9,"up":1,"down":2,"month":3,"resetDay":4,"wifiOnly":true,"drive":"/mnt/d",
                 "directWhenDown":true,"public":true,"shares":{"b":2,"c":-1,"d":"x","a":1.7,"e":1e30}})");
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->wifiOnly());
  EXPECT_EQ(l->drive(), "/mnt/d");
  EXPECT_TRUE(l->directWhenDown());
  EXPECT_TRUE(l->publicHost());
  EXPECT_EQ(l->shares(), (ShareAmounts{{"b", 2}, {"a", 1}}));
}

// The input has its keys shuffled and leaves some out, to show that the output order is fixed and
// defaults are written too. "Zed" comes first because upper-case letters have lower byte values
// than lower-case ones.
TEST(HostLimits, EncodingIsTheContract) {
  auto l = limitsOf(R"({"shares":{"zeta":1,"alpha":2,"mid":0,"Zed":3},"resetDay":15,"month":0,"down":7,"up":6,
                       "disk":1000000001,"v":1,"public":true})");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->encode(),
            R"({"v":1,"disk":1000000001,"up":6,"down":7,"month":0,"resetDay":15,"wifiOnly":false,"drive":"",)"
            R"("directWhenDown":false,"public":true,"shares":{"Zed":3,"alpha":2,"mid":0,"zeta":1}})");

  // Read back, the encoding is the same; limits that differ only in the
  // order of their shares are equal and hash alike.
  auto again = HostLimits::fromJson(l->toJson());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->encode(), l->encode());
  EXPECT_EQ(*again, *l);
  EXPECT_EQ(std::hash<HostLimits>()(*again), std::hash<HostLimits>()(*l));
  auto other = limitsOf(with("up", "5"));
  EXPECT_FALSE(*other == *l);
  // The first two are equal, so the set keeps one of them.
  std::unordered_set<HostLimits> set = {*l, *again, *other};
  EXPECT_EQ(set.size(), 2u);
}

TEST(HostLimits, ShareBytes) {
  struct Case {
    std::string disk;
    std::string shares;
    std::vector<std::string> keys;
    ShareAmounts want;
  };
  // In the first row "a" has no weight and counts as 1 against 2; the floors leave 1 byte over,
  // which goes to "a". In the last row the floors are 0, 4 and 9223372036854775802, and the spare
  // byte passes over "a", whose weight is 0, making "b" 5.
  const std::vector<Case> cases = {
      {"1000000001", R"({"b":2})", {"a", "b"}, {{"a", 333'333'334}, {"b", 666'666'667}}},
      {"1000000001", R"({"a":0,"b":0})", {"a", "b"}, {{"a", 0}, {"b", 0}}},
      {"1000000001", R"({"a":0})", {"a", "b"}, {{"a", 0}, {"b", 1'000'000'001}}},
      {"1000000001", R"({})", {}, {}},
      // A key given twice counts once.
      {"1000000000", R"({})", {"a", "b", "a"}, {{"a", 500'000'000}, {"b", 500'000'000}}},
      // Near the top of 64 bits, figures from Python's integers.
      {"9000000000000000000",
       R"({"a":9223372036854775807,"c":3})",
       {"a", "b", "c"},
       {{"a", 8'999'999'999'999'999'998}, {"b", 0}, {"c", 2}}},
      {"9223372036854775807",
       R"({"a":0,"b":5,"c":9223372036854775807})",
       {"a", "b", "c"},
       {{"a", 0}, {"b", 5}, {"c", 9'223'372'036'854'775'802}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disk + " " + c.shares);
    // The disk is put in as text so that all its digits reach the parser as an integer; a double
    // could not hold the largest ones exactly.
    auto l = limitsOf(R"({"v":1,"disk":)" + c.disk + R"(,"up":0,"down":0,"month":0,"resetDay":1,"shares":)" +
                      c.shares + "}");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->shareBytes(c.keys), c.want);
  }
  auto l = limitsOf(with("shares", R"({"x":4})"));
  EXPECT_EQ(l->weightOf("x"), 4);
  EXPECT_EQ(l->weightOf("y"), 1);
}

}  // namespace
}  // namespace talvo_relay
