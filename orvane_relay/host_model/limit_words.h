#pragma once
// Byte counts and rates in the words the host-relay screens show (decimal
// units: 1 KB = 1,000 bytes), the words of the limit choices, and the disk
// slider's steps.

#include <cstdint>
#include <string>
#include <vector>

#include "talvo_messaging/relay_host/host_limits.h"

namespace orvane_relay::host_model {

using talvo_messaging::HostLimits;

// n / d rounded to the nearest whole number, halves away from zero; d > 0.
std::int64_t divRound(std::int64_t n, std::int64_t d);
// n / d rounded up; n >= 0, d > 0.
std::int64_t divUp(std::int64_t n, std::int64_t d);

// "999 B", "2 KB", "1.0 MB", "10 MB", "1.5 GB", "999 GB", "1.0 TB".
std::string sizeWords(std::int64_t bytes);
// A count with its thousands set apart: "1,234".
std::string groupedNumber(std::int64_t n);
// The size words followed by "/s".
std::string rateWords(std::int64_t bytesPerSecond);
// "Unlimited" for 0, else the rate words.
std::string rateChoice(std::int64_t bytesPerSecond);
// "No cap" for 0, else the size words.
std::string monthChoice(std::int64_t bytes);
// How many circles' history and how much of their files the disk holds.
std::string holdsWords(const HostLimits& limits);
// How many members chatting, or how long one 1 GB file takes, at the
// smaller positive speed cap.
std::string carriesWords(const HostLimits& limits);

// The upload and download choices (bytes a second) and the monthly totals
// (bytes); 0 means no cap.
const std::vector<std::int64_t>& rateChoices();
const std::vector<std::int64_t>& monthChoices();

// The disk slider's steps up to `most`, ascending: 1 to 10 GB, then by 5 to
// 50, by 10 to 200, by 50 to 1,000, by 250 on; the last is `most` itself
// whenever it is at least 1 GB, and there is always one step.
std::vector<std::int64_t> diskSteps(std::int64_t most);

}  // namespace orvane_relay::host_model
