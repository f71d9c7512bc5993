#pragma once
// A token bucket that hands out waits instead of refusing: a reservation
// always takes its bytes, and when that leaves a debt the caller waits until
// the refill has paid it. Later reservations queue behind the debt.

#include <chrono>
#include <cstdint>

namespace talvo_relay {

class Loop;

class TokenBucket {
 public:
  // The smallest burst of a limited bucket; also the rate of a capped month.
  static constexpr std::int64_t kMinBurst = 16'384;

  // No limit, no tokens.
  explicit TokenBucket(Loop& loop);

  // Bytes per second; 0 or less means no limit.
  void rate(std::int64_t bytesPerSecond);
  std::int64_t rate() const { return _rate; }

  // Takes n bytes and gives how long the caller waits before they go.
  std::chrono::microseconds reserve(std::int64_t n);

  // The most tokens the bucket holds: a quarter second of its rate, at
  // least kMinBurst; 0 without a limit.
  std::int64_t burst() const { return burstOf(_rate); }
  double tokens() const { return _tokens; }

 private:
  static std::int64_t burstOf(std::int64_t rate) {
    return rate <= 0 ? 0 : (rate / 4 > kMinBurst ? rate / 4 : kMinBurst);
  }
  void refill();

  Loop& _loop;
  std::int64_t _rate = 0;
  double _tokens = 0;
  std::int64_t _at;  // steady µs of the last refill
};

}  // namespace talvo_relay
