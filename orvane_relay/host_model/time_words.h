#pragma once
// The dashboard's words for times: how long ago, which day, for how long.
// Durations are whole microseconds and divide toward zero; days are read in
// local time.

#include <cstdint>
#include <string>

namespace orvane_relay::host_model {

// "now" under a minute (a time in the future included), "{n} min ago"
// under an hour, "{n} h ago" under a day, else the day of `atMs`.
std::string whenWords(std::int64_t atMs, std::int64_t nowMs);
// The local calendar day of a time, "2025-03-07".
std::string dayWords(std::int64_t atMs);
// The microseconds from one time in ms to another; a gap too wide for 64
// bits is held at the widest, which reads the same.
std::int64_t microsBetween(std::int64_t fromMs, std::int64_t toMs);
// "less than a minute", "{n} min", "{h} h {m} min", "{n} days".
std::string forWords(std::int64_t micros);

}  // namespace orvane_relay::host_model
