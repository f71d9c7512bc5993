/*
 * Checks the edges at which the time wordings change, and the day, which depends on the zone in
 * force. A fixture sets UTC before each test and puts the process's own TZ back after it, so a
 * test may switch zones midway. whenWords and dayWords take milliseconds while forWords takes
 * microseconds, so the constants for one do not fit the other.
 */
#include "orvane_relay/host_model/time_words.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace orvane_relay::host_model {
namespace {

constexpr std::int64_t kSec = 1'000;  // ms
constexpr std::int64_t kMin = 60 * kSec;
constexpr std::int64_t kHour = 60 * kMin;
constexpr std::int64_t kDayMs = 24 * kHour;

// Local time is read through the TZ variable; each test sets its own zone.
class TimeWords : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) _tz = tz;
    use("UTC");
  }
  void TearDown() override {
    if (_tz) {
      setenv("TZ", _tz->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // setenv and unsetenv change just the variable; tzset makes the C library read it again.
    tzset();
  }
  static void use(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> _tz;
};

// 2025-03-07 12:00:00 UTC.
constexpr std::int64_t kNow = 1'741'348'800'000;

TEST_F(TimeWords, WhenEdges) {
  EXPECT_EQ(whenWords(kNow + 5 * kSec, kNow), "now");  // the clock moved back
  EXPECT_EQ(whenWords(kNow + 3 * kDayMs, kNow), "now");
  EXPECT_EQ(whenWords(kNow, kNow), "now");
  EXPECT_EQ(whenWords(kNow - 59 * kSec, kNow), "now");
  EXPECT_EQ(whenWords(kNow - kMin, kNow), "1 min ago");
  EXPECT_EQ(whenWords(kNow - (59 * kMin + 59 * kSec), kNow), "59 min ago");
  EXPECT_EQ(whenWords(kNow - kHour, kNow), "1 h ago");
  EXPECT_EQ(whenWords(kNow - (kDayMs - 1), kNow), "23 h ago");
  EXPECT_EQ(whenWords(kNow - kDayMs, kNow), "6 Mar 2025");
  // The widest gap there is: nowMs - atMs does not fit 64 bits, yet the answer must still be the
  // day and not "now".
  EXPECT_EQ(whenWords(INT64_MIN, INT64_MAX), dayWords(INT64_MIN));
}

TEST_F(TimeWords, DayIsLocal) {
  EXPECT_EQ(dayWords(kNow), "7 Mar 2025");
  EXPECT_EQ(dayWords(0), "1 Jan 1970");
  EXPECT_EQ(dayWords(-1), "31 Dec 1969");
  // 23:30 UTC on the 7th is already the 8th in Tokyo and still the 7th in
  // New York.
  const std::int64_t lateUtc = kNow + 11 * kHour + 30 * kMin;
  // POSIX zone strings count hours west of Greenwich, so JST-9 is nine hours ahead of UTC: 23:30
  // becomes 08:30 on the 8th. EST5 is five behind, 18:30 on the 7th.
  use("JST-9");
  EXPECT_EQ(dayWords(lateUtc), "8 Mar 2025");
  use("EST5");
  EXPECT_EQ(dayWords(lateUtc), "7 Mar 2025");
  use("UTC");
  EXPECT_EQ(dayWords(lateUtc), "7 Mar 2025");
}

TEST_F(TimeWords, ForEdges) {
  constexpr std::int64_t us = 1'000'000;
  EXPECT_EQ(forWords(0), "less than a minute");
  EXPECT_EQ(forWords(59 * us), "less than a minute");
  EXPECT_EQ(forWords(-5 * us), "less than a minute");
  EXPECT_EQ(forWords(60 * us), "1 min");
  // 3,599 s is 59 min 59 s; the odd seconds are dropped, not rounded up to an hour.
  EXPECT_EQ(forWords(3'599 * us), "59 min");
  EXPECT_EQ(forWords(61 * 60 * us), "1 h 1 min");
  EXPECT_EQ(forWords(23 * 3'600 * us + 59 * 60 * us), "23 h 59 min");
  EXPECT_EQ(forWords(86'400 * us), "1 days");
  EXPECT_EQ(forWords((26 * 3'600) * us), "1 days");  // 1 day and 2 hours
  EXPECT_EQ(forWords(3 * 86'400 * us), "3 days");
}

TEST_F(TimeWords, MicrosBetweenHoldsAtTheWidest) {
  EXPECT_EQ(microsBetween(1, 3), 2'000);
  EXPECT_EQ(microsBetween(3, 1), -2'000);
  EXPECT_GT(microsBetween(INT64_MIN, INT64_MAX), 0);
  EXPECT_LT(microsBetween(INT64_MAX, INT64_MIN), 0);
}

}  // namespace
}  // namespace orvane_relay::host_model
