#pragma once
// This month's usage: bytes up and down, and per-room records (the content of
// "usage.json"). Month labels follow the user's reset day on the local
// calendar.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace talvo_relay {

// The record key of a room: lowercase hex of SHA-256 of the room id's bytes.
std::string roomHashOf(std::string_view roomId);

// The same into a buffer, for lookups that must not allocate.
using RoomHash = std::array<char, 64>;
void roomHashInto(std::string_view roomId, RoomHash& out);

// Hashing for maps keyed by std::string that are searched with views.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// A month label that is not of the form YYYY-MM.
class MonthParseError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct RoomUsage {
  std::int64_t up = 0;    // bytes this month
  std::int64_t down = 0;  // bytes this month
  std::int64_t disk = 0;  // bytes kept now

  nlohmann::ordered_json toJson() const;
};

class HostUsage {
 public:
  // Records beyond this many are refused by the meter and skipped on reading.
  static constexpr std::size_t kMaxRooms = 5000;

  using Entry = std::pair<const std::string, RoomUsage>;
  using Rooms = std::vector<Entry>;

  explicit HostUsage(std::string month) : _month(std::move(month)) {}

  const std::string& month() const { return _month; }
  std::int64_t up = 0;
  std::int64_t down = 0;

  // The key's record, made with zeros when absent. Callers keep the count at
  // kMaxRooms (see `size`).
  RoomUsage& room(std::string_view key);
  // The key's record, or null.
  RoomUsage* find(std::string_view key);
  const RoomUsage* find(std::string_view key) const;
  // Records in the order they were made.
  const Rooms& byRoom() const { return _rooms; }
  // The records' numbers may change; the set of keys only through `room`.
  std::span<Entry> byRoom() { return _rooms; }
  std::size_t size() const { return _rooms.size(); }

  nlohmann::ordered_json toJson() const;
  // Nothing when the object has no "month" of the form YYYY-MM.
  static std::optional<HostUsage> fromJson(const nlohmann::ordered_json& j);
  // Nothing for anything that is not such a JSON text.
  static std::optional<HostUsage> decode(std::string_view text);

  // The label of the month of usage that `timeMs` (since the epoch) falls
  // in: before the reset day, the previous calendar month.
  static std::string monthOf(std::int64_t timeMs, int resetDay);
  // Local midnight (ms since the epoch) of the reset day in the month after
  // the label's. Throws MonthParseError for a label not of the form YYYY-MM.
  static std::int64_t nextReset(std::string_view month, int resetDay);
  // Four digits, a hyphen, two digits from 01 to 12.
  static bool isMonthLabel(std::string_view month);

 private:
  std::string _month;
  Rooms _rooms;
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> _index;
};

}  // namespace talvo_relay
