/*
 * Takes limits in from loose fields or JSON, writes them out as JSON with a fixed key order, and
 * divides the disk among shares. fromJson only gathers fields and ends in of, so both ways in pass
 * the same range checks before an object exists. Equality and the hash compare the text from
 * encode, so changing a key, its place or a number's form changes which limits count as equal.
 * shareBytes passes the stored weights to splitByWeight, which relies on of having dropped
 * negative ones.
 */
#include "talvo_relay/traffic/host_limits.h"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cmath>
#include <limits>

namespace talvo_relay {

namespace json_number {

std::optional<std::int64_t> nonNegative(const nlohmann::ordered_json& value) {
  using nlohmann::ordered_json;
  // The library keeps three kinds of number: parsed text gives unsigned for 5, signed for -5 and a
  // float for 5.0 or 5e0, so each kind needs its own range check.
  switch (value.type()) {
    case ordered_json::value_t::number_integer: {
      const auto v = value.get<std::int64_t>();
      if (v < 0) return std::nullopt;
      return v;
    }
    case ordered_json::value_t::number_unsigned: {
      const auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(v);
    }
    case ordered_json::value_t::number_float: {
      // The sign is tested before truncation, so -0.5 is refused instead of becoming 0, while 28.9
      // gives 28.
      const double v = value.get<double>();
      // 2^63 is the first double that no longer fits; converting it would be
      // undefined.
      if (!std::isfinite(v) || v < 0 || v >= 9223372036854775808.0) return std::nullopt;
      return static_cast<std::int64_t>(std::trunc(v));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace json_number

namespace {

// 128-bit products of byte counts and weights.
__extension__ typedef __int128 Wide;

std::optional<std::int64_t> numberAt(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  return json_number::nonNegative(*it);
}

// The type is tested first because get<bool> throws on anything but a boolean; 1 and "true"
// therefore read as false.
bool exactlyTrue(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::optional<HostLimits> HostLimits::of(Fields f) {
  if (f.disk < kMinDisk || f.up < 0 || f.down < 0 || f.month < 0) return std::nullopt;
  if (f.resetDay < kMinResetDay || f.resetDay > kMaxResetDay) return std::nullopt;

  HostLimits l;
  l._disk = f.disk;
  l._up = f.up;
  l._down = f.down;
  l._month = f.month;
  // The day was range-checked as 64 bits above, so narrowing it here loses nothing.
  l._resetDay = static_cast<int>(f.resetDay);
  l._wifiOnly = f.wifiOnly;
  l._drive = std::move(f.drive);
  l._directWhenDown = f.directWhenDown;
  l._public = f.publicHost;
  // A dropped share is not shut out: weightOf then gives it 1. Weight 0 stays, and means no bytes.
  std::erase_if(f.shares, [](const auto& share) { return share.second < 0; });
  l._shares = std::move(f.shares);
  return l;
}

std::optional<HostLimits> HostLimits::fromJson(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return std::nullopt;
  auto v = j.find("v");
  // JSON numbers compare by value across kinds, so 1.0 passes as well as 1.
  if (v == j.end() || !v->is_number() || *v != 1) return std::nullopt;

  auto disk = numberAt(j, "disk");
  auto up = numberAt(j, "up");
  auto down = numberAt(j, "down");
  auto month = numberAt(j, "month");
  auto resetDay = numberAt(j, "resetDay");
  if (!disk || !up || !down || !month || !resetDay) return std::nullopt;

  Fields f;
  f.disk = *disk;
  f.up = *up;
  f.down = *down;
  f.month = *month;
  f.resetDay = *resetDay;
  f.wifiOnly = exactlyTrue(j, "wifiOnly");
  if (auto drive = j.find("drive"); drive != j.end() && drive->is_string()) f.drive = drive->get<std::string>();
  f.directWhenDown = exactlyTrue(j, "directWhenDown");
  f.publicHost = exactlyTrue(j, "public");
  if (auto shares = j.find("shares"); shares != j.end() && shares->is_object()) {
    for (const auto& [name, weight] : shares->items()) {
      // An unusable weight costs only its own entry, not the whole set of limits.
      if (auto w = json_number::nonNegative(weight)) f.shares.emplace_back(name, *w);
    }
  }
  return of(std::move(f));
}

nlohmann::ordered_json HostLimits::toJson() const {
  // ordered_json keeps keys in the order they are first assigned, so the order of these lines is
  // the order in the encoded text.
  nlohmann::ordered_json j;
  j["v"] = 1;
  j["disk"] = _disk;
  j["up"] = _up;
  j["down"] = _down;
  j["month"] = _month;
  j["resetDay"] = _resetDay;
  j["wifiOnly"] = _wifiOnly;
  j["drive"] = _drive;
  j["directWhenDown"] = _directWhenDown;
  j["public"] = _public;
  // std::string compares bytes as unsigned, which for UTF-8 is code point
  // order.
  ShareAmounts sorted = _shares;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  nlohmann::ordered_json shares = nlohmann::ordered_json::object();
  for (const auto& [name, weight] : sorted) shares[name] = weight;
  j["shares"] = std::move(shares);
  return j;
}

std::string HostLimits::encode() const {
  // Bytes that are not valid UTF-8 in the drive or a share name are replaced; the default handler
  // would throw, and comparing or hashing limits comes through here.
  return toJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::int64_t HostLimits::weightOf(const std::string& name) const {
  for (const auto& [n, w] : _shares) {
    if (n == name) return w;
  }
  return 1;
}

ShareAmounts HostLimits::shareBytes(const std::vector<std::string>& keys) const {
  return splitByWeight(_disk, keys, [this](const std::string& name) { return weightOf(name); });
}

ShareAmounts splitByWeight(std::int64_t disk, const std::vector<std::string>& keys,
                           const std::function<std::int64_t(const std::string&)>& weightOf) {
  ShareAmounts out;
  std::vector<std::int64_t> weights;
  Wide total = 0;
  for (const auto& k : keys) {
    bool seen = std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.first == k; });
    if (seen) continue;
    out.emplace_back(k, 0);
    weights.push_back(weightOf(k));
    total += weights.back();
  }
  // With no keys or no weight there is nothing to divide by, and the amounts are still 0.
  if (out.empty() || total == 0) return out;

  // disk × w / W rounded down, without overflow; with weights of at least 0
  // every value is at most disk, so the sum and the remainder fit 64 bits.
  const Wide whole = disk;
  Wide given = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Wide w = weights[i];
    // Splitting the disk into quotient and rest by the total gives the same floor as disk × w /
    // total. For disk 1000000001, total 3 and w 2: 333333333 × 2 + (2 × 2) / 3 = 666666667.
    const Wide share = (whole / total) * w + ((whole % total) * w) / total;
    out[i].second = static_cast<std::int64_t>(share);
    given += share;
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Keys of weight 0 are passed over so that they stay at 0. A nonzero total means some key
    // qualifies.
    if (weights[i] > 0) {
      out[i].second += static_cast<std::int64_t>(whole - given);
      break;
    }
  }
  return out;
}

}  // namespace talvo_relay
