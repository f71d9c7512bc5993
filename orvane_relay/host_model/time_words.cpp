/*
 * Words moments and lengths of time for display. Moments come in as milliseconds since 1970, while
 * lengths are in microseconds; microsBetween converts between the two, and whenWords uses it
 * before choosing minutes, hours or, from one day on, the date from dayWords.
 */
#include "orvane_relay/host_model/time_words.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "brimsel/core/words.h"

namespace orvane_relay::host_model {

namespace {

__extension__ typedef __int128 Wide;

constexpr std::int64_t kMinute = 60'000'000;
constexpr std::int64_t kHour = 3'600'000'000;
constexpr std::int64_t kDay = 86'400'000'000;

}  // namespace

std::int64_t microsBetween(std::int64_t fromMs, std::int64_t toMs) {
  constexpr Wide kMost = INT64_MAX / 1'000;
  // The difference is taken in 128 bits and limited so that the multiplication by 1,000 still fits
  // 64 bits.
  const Wide ms = std::clamp<Wide>(static_cast<Wide>(toMs) - fromMs, -kMost, kMost);
  return static_cast<std::int64_t>(ms * 1'000);
}

std::string whenWords(std::int64_t atMs, std::int64_t nowMs) {
  const std::int64_t d = microsBetween(atMs, nowMs);
  // A moment in the future gives a negative length and also reads "now".
  if (d / kMinute < 1) return brimsel::t("now");
  if (d / kHour < 1) return brimsel::tf("{n} min ago", {{"n", d / kMinute}});
  if (d / kDay >= 1) return dayWords(atMs);
  return brimsel::tf("{n} h ago", {{"n", d / kHour}});
}

std::string dayWords(std::int64_t atMs) {
  // Whole seconds, rounded down also before 1970.
  const std::time_t secs = static_cast<std::time_t>(atMs / 1'000 - (atMs % 1'000 < 0 ? 1 : 0));
  std::tm tm{};
  // A time that cannot be expressed as a calendar date gives an empty string.
  if (localtime_r(&secs, &tm) == nullptr) return {};
  // Read as a date, not a code: "7 Mar 2025".
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return std::to_string(tm.tm_mday) + " " + brimsel::t(months[tm.tm_mon]) + " " + std::to_string(tm.tm_year + 1900);
}

std::string forWords(std::int64_t d) {
  if (d / kMinute < 1) return brimsel::t("less than a minute");
  if (d / kHour < 1) return brimsel::tf("{n} min", {{"n", d / kMinute}});
  if (d / kDay >= 1) return brimsel::tf("{n} days", {{"n", d / kDay}});
  const std::int64_t h = d / kHour;
  // Takes the whole hours off the minutes: 95 minutes reads "1 h 35 min".
  return brimsel::tf("{h} h {m} min", {{"h", h}, {"m", d / kMinute - 60 * h}});
}

}  // namespace orvane_relay::host_model
