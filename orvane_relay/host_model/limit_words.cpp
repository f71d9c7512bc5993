/*
 * Puts byte counts, rates and limits into short words, and supplies the fixed choices and disk
 * steps that the editors offer. The longer sentences are built from sizeWords and divRound, so one
 * rounding rule decides both the figure and its unit. Arithmetic that could pass 64 bits goes
 * through a 128-bit type.
 */
#include "orvane_relay/host_model/limit_words.h"

#include <algorithm>

#include "brimsel/core/words.h"

namespace orvane_relay::host_model {

namespace {

__extension__ typedef __int128 Wide;

constexpr std::int64_t kKB = 1'000;
constexpr std::int64_t kMB = 1'000'000;
constexpr std::int64_t kGB = 1'000'000'000;
constexpr std::int64_t kTB = 1'000'000'000'000;

// A count of tenths as "12.3".
std::string tenths(std::int64_t t) { return std::to_string(t / 10) + "." + std::to_string(t % 10); }

}  // namespace

// Division truncates towards zero and the remainder takes the sign of n, so one is added away from
// zero when twice the remainder reaches d: -5 / 2 gives -2 remainder -1, then -3. Doubling the
// remainder could overflow 64 bits.
std::int64_t divRound(std::int64_t n, std::int64_t d) {
  const Wide q = static_cast<Wide>(n) / d;
  const Wide r = static_cast<Wide>(n) % d;
  Wide out = q;
  if (2 * (r < 0 ? -r : r) >= d) out += n < 0 ? -1 : 1;
  return static_cast<std::int64_t>(out);
}

// Adding d - 1 before dividing would be shorter but could overflow for a large n.
std::int64_t divUp(std::int64_t n, std::int64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

std::string sizeWords(std::int64_t n) {
  // The unit follows the figure as rounded, so 999,999 reads "1.0 MB", never
  // "1000 KB", and a rate near a boundary keeps one unit.
  if (n < kKB) return std::to_string(n) + " B";
  if (divRound(n, kKB) < 1'000) return std::to_string(divRound(n, kKB)) + " KB";
  // One decimal is kept below 10.0 of a unit: 9,949,999 is 99 tenths and reads "9.9 MB", while
  // 9,950,000 rounds to 100 tenths and falls through to "10 MB".
  if (divRound(n, kMB / 10) < 100) return tenths(divRound(n, kMB / 10)) + " MB";
  if (divRound(n, kMB) < 1'000) return std::to_string(divRound(n, kMB)) + " MB";
  if (divRound(n, kGB / 10) < 100) return tenths(divRound(n, kGB / 10)) + " GB";
  if (divRound(n, kGB) < 1'000) return std::to_string(divRound(n, kGB)) + " GB";
  return tenths(divRound(n, kTB / 10)) + " TB";
}

std::string groupedNumber(std::int64_t n) {
  std::string digits = std::to_string(n);
  // The sign is cut from the text instead of negating n, because INT64_MIN has no positive
  // counterpart.
  if (n < 0) digits.erase(0, 1);
  // Working from the right keeps the remaining positions valid after each insertion.
  for (int at = int(digits.size()) - 3; at > 0; at -= 3) digits.insert(std::size_t(at), ",");
  return (n < 0 ? "-" : "") + digits;
}

std::string rateWords(std::int64_t n) { return sizeWords(n) + "/s"; }

std::string rateChoice(std::int64_t n) { return n == 0 ? brimsel::t("Unlimited") : rateWords(n); }

std::string monthChoice(std::int64_t n) { return n == 0 ? brimsel::t("No cap") : sizeWords(n); }

std::string holdsWords(const HostLimits& limits) {
  const std::int64_t history = limits.keptCap();
  // One circle is counted per 500 MB of history, and never fewer than one.
  const std::int64_t n = std::max<std::int64_t>(1, history / 500'000'000);
  return brimsel::tf("About a month of history for {n} circles, and {files} of their files.",
                     {{"n", n}, {"files", sizeWords(limits.filesBytes())}});
}

std::string carriesWords(const HostLimits& limits) {
  // 0 stands for no cap found yet; caps of 0 are skipped, so one unlimited direction does not hide
  // the other's cap.
  std::int64_t a = 0;
  for (std::int64_t cap : {limits.up, limits.down}) {
    if (cap > 0 && (a == 0 || cap < a)) a = cap;
  }
  if (a == 0) return brimsel::t("As much as your connection carries.");
  const std::int64_t members = std::max<std::int64_t>(1, a / 25'000);
  // Rounded up, so a cap above 1 GB a second still takes 1 second. Seconds are used below 90 and
  // minutes below 90 minutes: 1 MB/s takes 1,000 seconds, or 17 minutes.
  const std::int64_t s = divUp(kGB, a);
  std::string time;
  if (s < 90) {
    time = brimsel::tf("{n} seconds", {{"n", s}});
  } else if (s < 5'400) {
    time = brimsel::tf("{n} minutes", {{"n", divRound(s, 60)}});
  } else {
    time = brimsel::tf("{n} hours", {{"n", divRound(s, 3'600)}});
  }
  return brimsel::tf("About {members} members chatting, or one 1 GB file in {time}.",
                     {{"members", members}, {"time", time}});
}

const std::vector<std::int64_t>& rateChoices() {
  static const std::vector<std::int64_t> list{0, 1'000'000, 5'000'000, 10'000'000, 25'000'000};
  return list;
}

const std::vector<std::int64_t>& monthChoices() {
  static const std::vector<std::int64_t> list{0, 100 * kGB, 500 * kGB, kTB, 2 * kTB};
  return list;
}

std::vector<std::int64_t> diskSteps(std::int64_t most) {
  std::vector<std::int64_t> steps;
  for (Wide k = 1; k * kGB <= most;) {
    steps.push_back(static_cast<std::int64_t>(k * kGB));
    // The gap depends on the step just added, so 10 is followed by 15 and 50 by 60.
    k += k < 10 ? 1 : k < 50 ? 5 : k < 200 ? 10 : k < 1'000 ? 50 : 250;
  }
  // A top between two steps becomes the last one: 17 GB ends 10, 15, 17. A top below 1 GB gives
  // the single step of 1 GB.
  if (steps.empty() || steps.back() < most) steps.push_back(std::max(most, kGB));
  return steps;
}

}  // namespace orvane_relay::host_model
