#pragma once
// A stand-in for the traffic meter in wire tests: plain byte rates per
// direction (0: no limit) paced as a debt that ends at a point in steady
// time, and the bytes it was asked about.

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "talvo_relay/base/loop.h"
#include "talvo_relay/wire/wire_meter.h"

namespace talvo_test {

class RateMeter final : public talvo_relay::WireMeter {
 public:
  RateMeter(talvo_relay::Loop& loop, std::int64_t upRate, std::int64_t downRate)
      : _loop(loop), upRate(upRate), downRate(downRate) {}

  std::chrono::microseconds inWait(std::int64_t n) override {
    down += n;
    return wait(_downEnd, n, downRate);
  }
  std::chrono::microseconds outWait(std::int64_t n) override {
    up += n;
    return wait(_upEnd, n, upRate);
  }

  std::int64_t up = 0;
  std::int64_t down = 0;

 private:
  std::chrono::microseconds wait(std::int64_t& end, std::int64_t n, std::int64_t rate) {
    if (rate <= 0 || n < 1) return std::chrono::microseconds(0);
    const std::int64_t now = _loop.steadyUs();
    end = std::max(end, now) + n * 1'000'000 / rate;
    return std::chrono::microseconds(end - now);
  }

  talvo_relay::Loop& _loop;
  std::int64_t _upEnd = 0;
  std::int64_t _downEnd = 0;

 public:
  std::int64_t upRate;
  std::int64_t downRate;
};

}  // namespace talvo_test
