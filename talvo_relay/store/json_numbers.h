#pragma once
// Integers read from JSON documents, range-checked before any conversion (a
// double beyond int64 does not convert).

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace talvo_relay {

// The value as a 64-bit integer when it is a JSON integer that fits; never a
// fraction, a bool or a string.
template <class Json>
std::optional<std::int64_t> int64Of(const Json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.template get<std::int64_t>();
  return std::nullopt;
}

// Any JSON number that is a whole number within ±9.2e18 (100, 100.0 and 1e2
// alike); nothing for a fraction or anything else.
template <class Json>
std::optional<std::int64_t> wholeInt64Of(const Json& value) {
  if (value.is_number_integer()) return int64Of(value);
  if (value.is_number_float()) {
    const double d = value.template get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// Any JSON number as a 64-bit integer, a fraction cut off; nothing for
// anything else or a value outside ±9.2e18.
template <class Json>
std::optional<std::int64_t> truncatedInt64Of(const Json& value) {
  if (value.is_number_integer()) return int64Of(value);
  if (value.is_number_float()) {
    const double d = std::trunc(value.template get<double>());
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace talvo_relay
