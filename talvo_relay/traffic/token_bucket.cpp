#include "talvo_relay/traffic/token_bucket.h"

#include <algorithm>
#include <cmath>

#include "talvo_relay/base/loop.h"

namespace talvo_relay {

namespace {
// A wait this long is as good as forever and still fits the type.
constexpr double kLongestWaitUs = 9.0e18;
}  // namespace

TokenBucket::TokenBucket(Loop& loop) : _loop(loop), _at(loop.steadyUs()) {}

void TokenBucket::refill() {
  const std::int64_t now = _loop.steadyUs();
  std::int64_t elapsed = now - _at;
  _at = now;
  if (_rate <= 0 || elapsed <= 0) return;
  const double burst = static_cast<double>(burstOf(_rate));
  // No refill goes past the burst, so time beyond what fills it changes
  // nothing; capping it keeps rate × elapsed small after a long idle spell.
  const double fillUs = std::ceil((burst - _tokens) * 1e6 / static_cast<double>(_rate)) + 1;
  if (fillUs < static_cast<double>(elapsed)) elapsed = static_cast<std::int64_t>(fillUs);
  // Even capped, a deep debt at a high rate may need more than 64 bits.
  __extension__ typedef __int128 Wide;
  const Wide gained = static_cast<Wide>(_rate) * elapsed;
  _tokens = std::min(burst, _tokens + static_cast<double>(gained) / 1e6);
}

void TokenBucket::rate(std::int64_t bytesPerSecond) {
  refill();
  _rate = std::max<std::int64_t>(bytesPerSecond, 0);
  _tokens = std::min(_tokens, static_cast<double>(burstOf(_rate)));
}

std::chrono::microseconds TokenBucket::reserve(std::int64_t n) {
  if (_rate <= 0) return std::chrono::microseconds(0);
  refill();
  _tokens -= static_cast<double>(n);
  if (_tokens >= 0) return std::chrono::microseconds(0);
  const double wait = std::ceil(-_tokens / static_cast<double>(_rate) * 1e6);
  return std::chrono::microseconds(static_cast<std::int64_t>(std::min(wait, kLongestWaitUs)));
}

}  // namespace talvo_relay
