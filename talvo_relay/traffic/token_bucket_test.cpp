/*
 * Checks TokenBucket's waits, its burst sizes and its arithmetic near the limits of 64 bits, with
 * time moved by hand on a ManualLoop so that the expected figures are exact. The first test plays
 * tables of steps, each table on a fresh bucket, so an expected wait depends on the steps before
 * it in the same script. The others set rates directly and look at the burst and the tokens left.
 */
#include "talvo_relay/traffic/token_bucket.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talvo_relay/base/manual_loop.h"

namespace talvo_relay {
namespace TALVO_UNIT {

// One step of a script: set a rate, let time pass, or reserve bytes and
// expect a wait.
struct Step {
  enum What { rate, wait, reserve } what;
  // Bytes per second for rate, milliseconds for wait, bytes for reserve.
  std::int64_t value;
  // In microseconds; read for reserve steps only.
  std::int64_t wantUs = 0;
};

struct Script {
  std::string name;
  std::vector<Step> steps;
};

TEST(TokenBucket, Scripts) {
  // In the second script 50,000 bytes at 10,000 a second leave a debt of five seconds; the 5,000
  // ms that follow pay it off, so 10,000 more bytes wait just one second.
  const std::vector<Script> scripts = {
      {"an empty bucket waits n / rate; a debt is waited for by the next one too",
       {{Step::rate, 10'000}, {Step::reserve, 50'000, 5'000'000}, {Step::reserve, 10'000, 6'000'000}}},
      {"the debt is paid by time",
       {{Step::rate, 10'000},
        {Step::reserve, 50'000, 5'000'000},
        {Step::wait, 5'000},
        {Step::reserve, 10'000, 1'000'000}}},
      {"without a rate nothing waits", {{Step::reserve, 1'000'000'000, 0}, {Step::reserve, 1, 0}}},
      {"a reservation that leaves tokens waits nothing",
       {{Step::rate, 100'000}, {Step::wait, 1'000}, {Step::reserve, 25'000, 0}, {Step::reserve, 1, 10}}},
      {"waits round up to whole microseconds", {{Step::rate, 3}, {Step::reserve, 1, 333'334}}},
      {"a quiet bucket fills only to its burst (a quarter second)",
       {{Step::rate, 100'000}, {Step::wait, 60'000}, {Step::reserve, 25'000, 0}, {Step::reserve, 100'000, 1'000'000}}},
      {"the smallest burst is 16,384",
       {{Step::rate, 40'000}, {Step::wait, 60'000}, {Step::reserve, 16'384, 0}, {Step::reserve, 40'000, 1'000'000}}},
      {"a rate of 1 still bursts 16,384",
       {{Step::rate, 1}, {Step::wait, 20'000'000}, {Step::reserve, 16'384, 0}, {Step::reserve, 1, 1'000'000}}},
      {"a lower rate cuts the tokens to its burst",
       {{Step::rate, 100'000}, {Step::wait, 1'000}, {Step::rate, 40'000}, {Step::reserve, 16'384, 0},
        {Step::reserve, 40'000, 1'000'000}}},
      {"no rate, then a rate: the bucket starts empty",
       {{Step::rate, 100'000}, {Step::wait, 1'000}, {Step::rate, 0}, {Step::wait, 1'000}, {Step::rate, 10'000},
        {Step::reserve, 10'000, 1'000'000}}},
      {"a negative rate is no limit", {{Step::rate, -5}, {Step::reserve, 1'000'000, 0}}},
      {"time passed without a rate adds nothing",
       {{Step::wait, 10'000}, {Step::rate, 10'000}, {Step::reserve, 20'000, 2'000'000}}},
  };
  for (const auto& s : scripts) {
    SCOPED_TRACE(s.name);
    ManualLoop loop;
    TokenBucket b(loop);
    int i = 0;
    for (const auto& step : s.steps) {
      SCOPED_TRACE("step " + std::to_string(i++));
      switch (step.what) {
        case Step::rate:
          b.rate(step.value);
          break;
        case Step::wait:
          loop.advance(step.value);
          break;
        case Step::reserve:
          EXPECT_EQ(b.reserve(step.value).count(), step.wantUs);
          break;
      }
    }
  }
}

TEST(TokenBucket, Bursts) {
  ManualLoop loop;
  TokenBucket b(loop);
  // 65,536 / 4 is exactly the least burst; 65,540 is the first rate whose quarter, in whole
  // numbers, passes it.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {0, 0}, {1, 16'384}, {40'000, 16'384}, {65'536, 16'384}, {65'540, 16'385}, {100'000, 25'000}};
  for (auto [rate, burst] : cases) {
    b.rate(rate);
    EXPECT_EQ(b.burst(), burst) << rate;
  }
}

// A high rate after a long idle spell: rate × elapsed alone would pass 64
// bits (UBSan stops the test if it does).
TEST(TokenBucket, LongIdleAtHighRatesFillsToTheBurstOnly) {
  const std::int64_t kHuge = INT64_MAX;
  for (std::int64_t rate : {std::int64_t{1'000'000'000}, std::int64_t{1'000'000'000'000}, kHuge}) {
    SCOPED_TRACE(rate);
    ManualLoop loop;
    TokenBucket b(loop);
    // From empty, a quarter second fills any of these bursts, so refill counts 250,001 µs of the
    // three days.
    b.rate(rate);
    loop.advance(3LL * 24 * 3600 * 1000);  // three days
    EXPECT_EQ(b.reserve(b.burst()).count(), 0);
    EXPECT_EQ(b.tokens(), 0);
  }
  // A debt that no refill can pay within 64 bits either way.
  ManualLoop loop;
  TokenBucket b(loop);
  b.rate(kHuge);
  // Two of these leave about -2^64 tokens, a debt beyond 64 bits, yet at this rate some 2.25
  // seconds refill the bucket to its burst.
  b.reserve(kHuge);
  b.reserve(kHuge);
  loop.advance(10LL * 365 * 24 * 3600 * 1000);
  EXPECT_EQ(b.reserve(1).count(), 0);
  // Doubles this large lie hundreds apart, so the 1 is rounded away on both sides alike.
  EXPECT_EQ(b.tokens(), static_cast<double>(b.burst()) - 1);

  // A wait too long to say is as long as the type holds.
  TokenBucket slow(loop);
  slow.rate(1);
  // The full wait would be about 9.2e24 µs; reserve cuts it to 9.0e18, which fits.
  EXPECT_GT(slow.reserve(kHuge).count(), 8'000'000'000'000'000'000);
}

}  // namespace
}  // namespace talvo_relay
