#pragma once
// The limits the relay runs under: what the user allows it (disk, rates, the
// monthly allowance and its reset day, and the weights of the shares), as
// the relay takes them over, checked and fixed. They come from "limits.json"
// (`fromJson`) or field by field from the relay host's own record
// (talvo_messaging::HostLimits, which the user edits) through `of`; both
// check the same bounds.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace talvo_relay {

// Share name and bytes (or weight), in a meaningful order.
using ShareAmounts = std::vector<std::pair<std::string, std::int64_t>>;

// `disk` split over the keys in proportion to their weights, in the keys'
// order (a key given twice counts once): each gets its floor and the first
// key of weight above 0 the remainder, so that the shares add up to disk.
// All 0 when the weights add up to 0.
ShareAmounts splitByWeight(std::int64_t disk, const std::vector<std::string>& keys,
                           const std::function<std::int64_t(const std::string&)>& weightOf);

class HostLimits {
 public:
  static constexpr std::int64_t kMinDisk = 1'000'000'000;
  static constexpr int kMinResetDay = 1;
  static constexpr int kMaxResetDay = 28;

  // The limits as given, unchecked.
  struct Fields {
    std::int64_t disk = 0;
    std::int64_t up = 0;
    std::int64_t down = 0;
    std::int64_t month = 0;
    std::int64_t resetDay = kMinResetDay;
    bool wifiOnly = false;
    std::string drive;
    bool directWhenDown = false;
    bool publicHost = false;
    ShareAmounts shares;
  };

  // The limits of these fields, or nothing when disk is below kMinDisk, up,
  // down or month below 0, or the reset day out of its range. A share of
  // negative weight is left out, as reading JSON skips it.
  static std::optional<HostLimits> of(Fields f);

  // The limits of a JSON object, or nothing when "v", "disk", "up", "down",
  // "month" or "resetDay" is missing or out of bounds.
  static std::optional<HostLimits> fromJson(const nlohmann::ordered_json& j);

  // "v" 1 first, shares sorted by name.
  nlohmann::ordered_json toJson() const;
  std::string encode() const;

  // The share's weight; 1 for a name that has none.
  std::int64_t weightOf(const std::string& name) const;
  // `disk` split over the keys in proportion to their weights, in the keys'
  // order; a key given twice counts once.
  ShareAmounts shareBytes(const std::vector<std::string>& keys) const;

  std::int64_t disk() const { return _disk; }
  std::int64_t up() const { return _up; }
  std::int64_t down() const { return _down; }
  std::int64_t month() const { return _month; }
  int resetDay() const { return _resetDay; }
  bool wifiOnly() const { return _wifiOnly; }
  const std::string& drive() const { return _drive; }
  bool directWhenDown() const { return _directWhenDown; }
  // The relay is a public host ("public" in JSON; a keyword in C++).
  bool publicHost() const { return _public; }
  // Weights in the order read.
  const ShareAmounts& shares() const { return _shares; }

  // Equal when the encodings are.
  friend bool operator==(const HostLimits& a, const HostLimits& b) { return a.encode() == b.encode(); }

 private:
  HostLimits() = default;

  std::int64_t _disk = 0;
  std::int64_t _up = 0;
  std::int64_t _down = 0;
  std::int64_t _month = 0;
  int _resetDay = 1;
  bool _wifiOnly = false;
  std::string _drive;
  bool _directWhenDown = false;
  bool _public = false;
  ShareAmounts _shares;
};

namespace json_number {
// A JSON number that is finite and at least 0, truncated toward zero; nothing
// for anything else, and for values beyond a 64-bit integer.
std::optional<std::int64_t> nonNegative(const nlohmann::ordered_json& value);
}  // namespace json_number

}  // namespace talvo_relay

template <>
struct std::hash<talvo_relay::HostLimits> {
  std::size_t operator()(const talvo_relay::HostLimits& l) const { return std::hash<std::string>()(l.encode()); }
};
