#pragma once
// Spans of time in milliseconds, as the relay's clocks count them.

#include <cstdint>

namespace talvo_relay {

inline constexpr std::int64_t kMinuteMs = 60'000;
inline constexpr std::int64_t kHourMs = 60 * kMinuteMs;
inline constexpr std::int64_t kDayMs = 24 * kHourMs;

}  // namespace talvo_relay
