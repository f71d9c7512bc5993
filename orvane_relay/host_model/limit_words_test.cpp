/*
 * Pins the wording and rounding of byte counts, rates and limits at the values where a unit, a
 * decimal or a step size changes. Most tests compare whole strings, so a change in wording fails
 * them just as a change in arithmetic does. The sentences about limits are checked through
 * HostLimits, and therefore also depend on how it divides the disk.
 */
#include "orvane_relay/host_model/limit_words.h"

#include <gtest/gtest.h>

namespace orvane_relay::host_model {
namespace {

constexpr std::int64_t GB = 1'000'000'000;

// The pairs sit on both sides of a switch, such as 1,499 and 1,500. The largest 64-bit value
// checks that rounding does not overflow.
TEST(SizeWords, Edges) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1'000, "1 KB"},
      {1'499, "1 KB"},
      {1'500, "2 KB"},
      {999'499, "999 KB"},
      {999'500, "1.0 MB"},  // the unit follows the rounded figure: never "1000 KB"
      {999'999, "1.0 MB"},
      {1'000'000, "1.0 MB"},
      {1'050'000, "1.1 MB"},  // a half goes up, never to the even tenth
      {9'949'999, "9.9 MB"},
      {10'000'000, "10 MB"},
      {10'500'000, "11 MB"},
      {9'950'000, "10 MB"},
      {999'999'999, "1.0 GB"},
      {999'600'000'000, "1.0 TB"},
      {1'500'000'000, "1.5 GB"},
      {20'000'000'000, "20 GB"},
      {999'000'000'000, "999 GB"},
      {1'000'000'000'000, "1.0 TB"},
      {2'000'000'000'000, "2.0 TB"},
      {1'250'000'000'000, "1.3 TB"},
      {INT64_MAX, "9223372.0 TB"},
  };
  for (const auto& [n, words] : cases) EXPECT_EQ(sizeWords(n), words) << n;
}

// The smallest 64-bit value is included because it cannot be negated.
TEST(GroupedNumber, SetsThousandsApart) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1'000, "1,000"}, {1'234, "1,234"}, {1'234'567, "1,234,567"}, {-1'234, "-1,234"},
      {INT64_MIN, "-9,223,372,036,854,775,808"},
  };
  for (const auto& [n, words] : cases) EXPECT_EQ(groupedNumber(n), words) << n;
}

TEST(SizeWords, RoundsHalvesAwayFromZero) {
  EXPECT_EQ(divRound(5, 2), 3);
  // Halves go away from zero on the negative side too, so -2.5 becomes -3 and not -2.
  EXPECT_EQ(divRound(-5, 2), -3);
  EXPECT_EQ(divRound(45, 10), 5);
  EXPECT_EQ(divRound(44, 10), 4);
  EXPECT_EQ(divRound(-44, 10), -4);
  EXPECT_EQ(divRound(INT64_MAX, 1), INT64_MAX);
}

TEST(RateWords, AreSizeWordsPerSecond) {
  EXPECT_EQ(rateWords(0), "0 B/s");
  EXPECT_EQ(rateWords(1), "1 B/s");
  EXPECT_EQ(rateWords(1'112), "1 KB/s");
}

// Runs each choice through its own wording, so both the values and their order are fixed. The
// leading 0 reads as no limit.
TEST(ChoiceWords, ReadInOrder) {
  std::vector<std::string> rates, months;
  for (auto v : rateChoices()) rates.push_back(rateChoice(v));
  for (auto v : monthChoices()) months.push_back(monthChoice(v));
  EXPECT_EQ(rates, (std::vector<std::string>{"Unlimited", "1.0 MB/s", "5.0 MB/s", "10 MB/s", "25 MB/s"}));
  EXPECT_EQ(months, (std::vector<std::string>{"No cap", "100 GB", "500 GB", "1.0 TB", "2.0 TB"}));
}

// Lets the expected steps be written in whole gigabytes.
std::vector<std::int64_t> gb(std::initializer_list<std::int64_t> list) {
  std::vector<std::int64_t> out;
  for (auto v : list) out.push_back(v * GB);
  return out;
}

TEST(DiskSteps, Edges) {
  EXPECT_EQ(diskSteps(20 * GB), gb({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 20}));
  // After 15 the next step would be 20, which is over the top, so 17 GB itself closes the list.
  auto seventeen = gb({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15});
  seventeen.push_back(17'000'000'000);
  EXPECT_EQ(diskSteps(17'000'000'000), seventeen);
  // Any top up to 1 GB gives the same single step.
  EXPECT_EQ(diskSteps(500'000'000), gb({1}));
  EXPECT_EQ(diskSteps(0), gb({1}));
  EXPECT_EQ(diskSteps(GB), gb({1}));
  const auto hundred = diskSteps(100 * GB);
  EXPECT_EQ(hundred.size(), 23u);
  EXPECT_EQ(hundred.back(), 100 * GB);
  // Past a thousand gigabytes the steps are 250 apart.
  const auto big = diskSteps(2'000 * GB);
  const auto at = std::find(big.begin(), big.end(), 1'000 * GB);
  ASSERT_NE(at, big.end());
  // The step before 1,000 is 50 away and the one after it 250, so the gap changes exactly there.
  EXPECT_EQ(*(at - 1), 950 * GB);
  EXPECT_EQ(*(at + 1), 1'250 * GB);
  EXPECT_EQ(big.back(), 2'000 * GB);
  // A count off the steps still ends on itself.
  EXPECT_EQ(diskSteps(1'000'000'000'000'001).back(), 1'000'000'000'000'001);
}

TEST(HoldsWords, Edges) {
  HostLimits l;
  l.disk = 20 * GB;
  // 20 GB keeps 4 GB of history, which is eight times 500 MB.
  EXPECT_EQ(holdsWords(l), "About a month of history for 8 circles, and 14 GB of their files.");
  l.disk = GB;
  // 1 is the smallest number of circles the sentence can give.
  EXPECT_EQ(holdsWords(l), "About a month of history for 1 circles, and 700 MB of their files.");
}

TEST(CarriesWords, Edges) {
  HostLimits l;
  EXPECT_EQ(carriesWords(l), "As much as your connection carries.");
  l.up = 1'000'000;
  // 1,000,000 / 25,000 is 40 members; 1,000 seconds is 16.7 minutes, rounded to 17.
  EXPECT_EQ(carriesWords(l), "About 40 members chatting, or one 1 GB file in 17 minutes.");
  l.up = 25'000'000;
  EXPECT_EQ(carriesWords(l), "About 1000 members chatting, or one 1 GB file in 40 seconds.");
  l.up = 0;
  l.down = 100'000;
  // 10,000 seconds is past the 90-minute limit, and 2.8 hours rounds to 3.
  EXPECT_EQ(carriesWords(l), "About 4 members chatting, or one 1 GB file in 3 hours.");
  l.down = 12'000'000;
  // 83.3 seconds is rounded up to 84, still under the 90 where minutes begin.
  EXPECT_EQ(carriesWords(l), "About 480 members chatting, or one 1 GB file in 84 seconds.");
  // The smaller positive cap counts.
  l.up = 1'000'000;
  l.down = 25'000'000;
  EXPECT_EQ(carriesWords(l), "About 40 members chatting, or one 1 GB file in 17 minutes.");
  // A tiny cap: fewer than one member still reads as one.
  l.up = 1;
  l.down = 0;
  EXPECT_EQ(carriesWords(l), "About 1 members chatting, or one 1 GB file in 277778 hours.");
}

}  // namespace
}  // namespace orvane_relay::host_model
