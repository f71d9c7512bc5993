#pragma once
// What the screens read of a running relay: a statistics snapshot taken
// every 2 s, the activity log of the moments worth telling, the state of the
// link to the via hub, and the lines that put the host's state and that link
// into words.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/listeners.h"

namespace talvo_messaging {

class RelayHost;
enum class HostState;

// Bytes sent (up) and received (down).
struct UpDown {
  std::int64_t up = 0;
  std::int64_t down = 0;
  friend bool operator==(const UpDown&, const UpDown&) = default;
};

// An immutable snapshot; published as shared_ptr<const RelayStats>.
struct RelayStats {
  std::int64_t up = 0;  // bytes a second, now
  std::int64_t down = 0;
  std::vector<UpDown> minute;  // one a second, oldest first
  std::vector<UpDown> hour;    // one a minute
  std::vector<UpDown> day;     // one a quarter hour
  std::string month;           // usage month, "YYYY-MM"
  std::int64_t monthUp = 0;
  std::int64_t monthDown = 0;
  std::int64_t monthCap = 0;           // 0: no allowance
  std::optional<std::int64_t> resets;  // ms since the epoch
  std::int64_t messages = 0;
  std::int64_t files = 0;
  std::int64_t hops = 0;
  std::int64_t history = 0;
  std::int64_t given = 0;  // the limits' disk
  std::int64_t historyBytes = 0;
  std::int64_t filesBytes = 0;
  std::int64_t heldBytes = 0;
  // Mail held again after a connection whose transport could not tell
  // what the member had: it may reach the member twice.
  std::uint64_t mayArriveTwice = 0;
  std::optional<std::int64_t> oldestKept;             // ms since the epoch
  std::map<std::string, std::int64_t> diskByRoom;     // usage key -> bytes, only above 0
  std::map<std::string, std::int64_t> trafficByRoom;  // usage key -> bytes this month, only above 0
  std::int64_t hopsNow = 0;
  std::int64_t hopsAll = 0;
  std::optional<std::int64_t> driveFree;
  std::optional<std::int64_t> driveTotal;
  bool diskLow = false;
  bool capped = false;
  std::int64_t connections = 0;

  // Sums over the given usage keys; a missing key counts 0.
  std::int64_t diskOf(const std::set<std::string>& keys) const;
  std::int64_t trafficOf(const std::set<std::string>& keys) const;

  // Keys in field order; pairs as [up, down]; absent times and drive
  // figures left out.
  nlohmann::ordered_json toJson() const;

  friend bool operator==(const RelayStats&, const RelayStats&) = default;
};

// The snapshot the host publishes, and those who listen for each new one.
class StatsValue {
 public:
  using Listener = std::function<void(const std::shared_ptr<const RelayStats>&)>;

  StatsValue();
  const std::shared_ptr<const RelayStats>& value() const { return _value; }
  // Listening changes nothing of the value: those who only read it (they
  // hold it const) may listen.
  std::uint64_t listen(Listener listener) const;
  void unlisten(std::uint64_t id) const;
  // Replaces the snapshot and tells every listener, also when it is equal.
  void set(std::shared_ptr<const RelayStats> next);

 private:
  std::shared_ptr<const RelayStats> _value;
  mutable common::Listeners<const std::shared_ptr<const RelayStats>&> _listeners;
};

enum class RelayEvent {
  started,
  paused,
  capReached,
  monthStarted,
  diskLow,
  diskOk,
  limitsChanged,
  circleOn,
  circleOff,
  offNetwork,
  backOnNetwork,
  // A kept file was found damaged and set aside; the comment names it.
  fileSetAside,
};

// The comment of a "paused" entry made as the program quit.
inline constexpr const char* kQuitComment = "quit";

// The stored name ("started", "capReached", ...).
const char* nameOf(RelayEvent event);
std::optional<RelayEvent> relayEventNamed(std::string_view name);

// One entry of the activity log.
struct RelayActivity {
  static constexpr std::size_t kMost = 50;

  std::int64_t at = 0;  // ms since the epoch
  RelayEvent event = RelayEvent::started;
  std::optional<std::string> comment;

  // {"at":..., "e":..., "c":...}; "c" only with a comment.
  nlohmann::ordered_json toJson() const;
  // Nothing unless a map with an integer "at" and a known "e"; a "c" that is
  // not text reads as no comment.
  static std::optional<RelayActivity> fromJson(const nlohmann::ordered_json& j);
  // The entries of a JSON list that read; anything else gives none.
  static std::vector<RelayActivity> readAll(std::string_view text);
  // The JSON text of the first 50 entries.
  static std::string writeAll(const std::vector<RelayActivity>& entries);

  friend bool operator==(const RelayActivity&, const RelayActivity&) = default;
};

// What the statistics remember from one look to the next, so that a change
// is logged once. Kept by the host for as long as it lives, across stops.
class StatsMemory {
 public:
  // The events that the meter's flags and month give since the last look.
  std::vector<RelayEvent> look(bool capped, bool driveLow, const std::string& month);

 private:
  bool _capped = false;
  bool _driveLow = false;
  std::string _month;
};

enum class ViaKind { off, linking, stays, linkedOnly, refused, down };

const char* nameOf(ViaKind kind);

struct ViaLink {
  ViaKind kind = ViaKind::off;
  std::optional<std::string> reason;  // the via hub's refusal
  std::optional<std::int64_t> next;   // ms since the epoch of the next try
  friend bool operator==(const ViaLink&, const ViaLink&) = default;
};

// The line for the host's state.
std::string hostStateWords(HostState state, bool on, std::int64_t connections,
                           const std::optional<std::string>& problem);
std::string hostStateWords(const RelayHost& host);

// The line for the via link; the hub is named by the host part of its URL.
// Without a via hub (an empty URL) the relay serves its local network only.
inline constexpr const char* kNoViaWords = "No via hub set: reachable on this network only";
std::string viaWords(const ViaLink& link, std::string_view hubUrl);

}  // namespace talvo_messaging
