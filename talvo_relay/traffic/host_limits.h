#pragma once
// The limits the relay runs under: what the user allows it (disk, rates, the
// monthly allowance and its reset day, and the weights of the shares), as
// the relay takes them over, checked and fixed. The relay host hands them
// over as JSON (its own record, talvo_messaging::HostLimits, which the user
// edits), so the JSON form below is the contract between the two sides.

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

class HostLimits {
 public:
  static constexpr std::int64_t kMinDisk = 1'000'000'000;
  static constexpr int kMinResetDay = 1;
  static constexpr int kMaxResetDay = 28;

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
