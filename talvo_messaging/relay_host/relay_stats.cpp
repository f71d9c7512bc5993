/*
 * Turns a relay's counters, activity log and link state into JSON and English sentences, and reads
 * the log back. A stats snapshot is a shared, immutable object: StatsValue swaps in a new one
 * first and tells its listeners afterwards. StatsMemory compares each reading with the one before
 * and reports the changes as events. Log entries carry events by name, and the reader drops
 * entries it can't understand.
 */
#include "talvo_messaging/relay_host/relay_stats.h"

#include <nlohmann/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <limits>

#include "talvo_messaging/relay_host/relay_host.h"
#include "talvo_relay/store/json_numbers.h"

namespace talvo_messaging {

using json = nlohmann::ordered_json;

namespace {

// The hub takes at most this many member sockets.
constexpr int kMostSockets = 200;

// Indexed by the numeric value of RelayEvent, so the order here must match the enum. The same
// strings are written to the log: renaming one makes entries already written under the old name
// unreadable.
constexpr const char* kEventNames[] = {"started",   "paused",     "capReached",    "monthStarted",
                                       "diskLow",   "diskOk",     "limitsChanged", "circleOn",
                                       "circleOff", "offNetwork", "backOnNetwork", "fileSetAside"};

// Each pair becomes a two-element array, up first: {3, 5} gives [3,5]. An empty list gives [] and
// not null, because the result starts as an array.
json pairs(const std::vector<UpDown>& list) {
  json out = json::array();
  for (const auto& p : list) out.push_back(json::array({p.up, p.down}));
  return out;
}

json mapOf(const std::map<std::string, std::int64_t>& m) {
  json out = json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// A key missing from the map counts as zero: {a: 5, b: 7} summed over {a, c} gives 5.
std::int64_t sumOver(const std::map<std::string, std::int64_t>& m, const std::set<std::string>& keys) {
  std::int64_t sum = 0;
  for (const auto& key : keys) {
    auto it = m.find(key);
    if (it == m.end()) continue;
    // Byte counts: saturate rather than wrap.
    sum = it->second > std::numeric_limits<std::int64_t>::max() - sum ? std::numeric_limits<std::int64_t>::max()
                                                                      : sum + it->second;
  }
  return sum;
}

}  // namespace

// ---- RelayStats

std::int64_t RelayStats::diskOf(const std::set<std::string>& keys) const { return sumOver(diskByRoom, keys); }

std::int64_t RelayStats::trafficOf(const std::set<std::string>& keys) const { return sumOver(trafficByRoom, keys); }

// Optional values without a reading are left out instead of written as null, so a consumer must
// test for the key. The ordered json type keeps the keys in the order they are set here.
json RelayStats::toJson() const {
  json j = json::object();
  j["up"] = up;
  j["down"] = down;
  j["minute"] = pairs(minute);
  j["hour"] = pairs(hour);
  j["day"] = pairs(day);
  j["month"] = month;
  j["monthUp"] = monthUp;
  j["monthDown"] = monthDown;
  j["monthCap"] = monthCap;
  if (resets) j["resets"] = *resets;
  j["messages"] = messages;
  j["files"] = files;
  j["hops"] = hops;
  j["history"] = history;
  j["given"] = given;
  j["historyBytes"] = historyBytes;
  j["filesBytes"] = filesBytes;
  j["heldBytes"] = heldBytes;
  if (oldestKept) j["oldestKept"] = *oldestKept;
  j["diskByRoom"] = mapOf(diskByRoom);
  j["trafficByRoom"] = mapOf(trafficByRoom);
  j["hopsNow"] = hopsNow;
  j["hopsAll"] = hopsAll;
  if (driveFree) j["driveFree"] = *driveFree;
  if (driveTotal) j["driveTotal"] = *driveTotal;
  j["diskLow"] = diskLow;
  j["capped"] = capped;
  j["connections"] = connections;
  return j;
}

// Starts with a default snapshot, so there is one to read before the first set().
StatsValue::StatsValue() : _value(std::make_shared<const RelayStats>()) {}

// release() leaves the caller with a bare id, which it must keep to call unlisten() later.
std::uint64_t StatsValue::listen(Listener listener) const { return _listeners.add(std::move(listener)).release(); }

void StatsValue::unlisten(std::uint64_t id) const { _listeners.remove(id); }

void StatsValue::set(std::shared_ptr<const RelayStats> next) {
  _value = std::move(next);
  // This second reference also keeps the snapshot alive through tell() when a nested set()
  // replaces _value.
  const std::shared_ptr<const RelayStats> now = _value;  // a listener may set again
  _listeners.tell(now);
}

// ---- Events and the activity log

const char* nameOf(RelayEvent event) {
  // A value outside the table falls back to the first name instead of reading past the end.
  const auto i = static_cast<std::size_t>(event);
  return i < std::size(kEventNames) ? kEventNames[i] : "started";
}

// The inverse of nameOf: an exact, case-sensitive match whose index becomes the enum value.
std::optional<RelayEvent> relayEventNamed(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kEventNames); ++i) {
    if (name == kEventNames[i]) return static_cast<RelayEvent>(i);
  }
  return std::nullopt;
}

json RelayActivity::toJson() const {
  json j = json::object();
  j["at"] = at;
  j["e"] = nameOf(event);
  if (comment) j["c"] = *comment;
  return j;
}

// The time and a known event name are required, and without either the whole entry is refused. The
// comment is optional: one that isn't a string is ignored and the entry kept.
std::optional<RelayActivity> RelayActivity::fromJson(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto at = j.find("at");
  auto e = j.find("e");
  if (at == j.end() || e == j.end() || !e->is_string()) return std::nullopt;
  RelayActivity out;
  auto time = talvo_relay::int64Of(*at);
  if (!time) return std::nullopt;
  out.at = *time;
  auto event = relayEventNamed(e->get_ref<const std::string&>());
  if (!event) return std::nullopt;
  out.event = *event;
  auto c = j.find("c");
  if (c != j.end() && c->is_string()) out.comment = c->get<std::string>();
  return out;
}

std::vector<RelayActivity> RelayActivity::readAll(std::string_view text) {
  std::vector<RelayActivity> out;
  // With exceptions turned off, malformed text parses to a discarded value, which is not an array,
  // so the result is an empty log.
  json j = json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& item : j) {
    if (auto entry = fromJson(item)) out.push_back(std::move(*entry));
  }
  return out;
}

// Only the first kMost entries are written, so the ones to keep must be at the front.
std::string RelayActivity::writeAll(const std::vector<RelayActivity>& entries) {
  json list = json::array();
  for (std::size_t i = 0; i < entries.size() && i < kMost; ++i) list.push_back(entries[i].toJson());
  // The replace handler swaps invalid UTF-8 in a comment for a replacement character, where the
  // default would throw.
  return list.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Reports changes, not states: capped readings of false, true, true give capReached once, and the
// cap lifting gives no event. Disk space is reported in both directions.
std::vector<RelayEvent> StatsMemory::look(bool capped, bool driveLow, const std::string& month) {
  std::vector<RelayEvent> out;
  if (capped && !_capped) out.push_back(RelayEvent::capReached);
  // An empty _month means no month has been seen yet, so the first reading doesn't count as a new
  // month.
  if (!_month.empty() && month != _month) out.push_back(RelayEvent::monthStarted);
  if (driveLow != _driveLow) out.push_back(driveLow ? RelayEvent::diskLow : RelayEvent::diskOk);
  // Stored only after all the comparisons, which need the previous reading.
  _capped = capped;
  _driveLow = driveLow;
  _month = month;
  return out;
}

// ---- Words

const char* nameOf(ViaKind kind) {
  switch (kind) {
    case ViaKind::off:
      return "off";
    case ViaKind::linking:
      return "linking";
    case ViaKind::stays:
      return "stays";
    case ViaKind::linkedOnly:
      return "linkedOnly";
    case ViaKind::refused:
      return "refused";
    case ViaKind::down:
      return "down";
  }
  return "off";
}

std::string hostStateWords(HostState state, bool on, std::int64_t connections,
                           const std::optional<std::string>& problem) {
  // The state alone doesn't settle the words: off while still switched on reads "Stopped". When
  // up, 1 connection gives "1 install connected, of 200" and 3 give "3 installs connected, of
  // 200".
  switch (state) {
    case HostState::off:
      return on ? "Stopped" : "Off";
    case HostState::starting:
      return "Starting\u2026";
    case HostState::up:
      return (connections == 1 ? std::string("1 install connected")
                               : std::to_string(connections) + " installs connected") +
             ", of " + std::to_string(kMostSockets);
    case HostState::failed:
      return problem.value_or("It couldn't start");
  }
  return "Off";
}

std::string hostStateWords(const RelayHost& host) {
  return hostStateWords(host.state(), host.on(), host.connections(), host.problem());
}

std::string viaWords(const ViaLink& link, std::string_view hubUrl) {
  if (hubUrl.empty()) return kNoViaWords;
  // The full text stands in as the name when parsing fails, as it does for a bare host name
  // without a scheme. Otherwise only the host is shown, without port or path.
  std::string name(hubUrl);
  auto parsed = boost::urls::parse_uri(boost::urls::string_view(hubUrl.data(), hubUrl.size()));
  // A URL without a host (such as "file:///x") would leave a blank name.
  if (parsed && parsed->has_authority() && !parsed->host_address().empty()) name = parsed->host_address();
  switch (link.kind) {
    case ViaKind::off:
      return "It stays linked to " + name + " while it runs, so friends on other relays can reach its people.";
    case ViaKind::linking:
      return "Linking to " + name + "\u2026";
    case ViaKind::stays:
      return "Linked to " + name + ": friends on other relays reach the people on yours through it.";
    case ViaKind::linkedOnly:
      return "Linked to " + name +
             ", which doesn't let relays hosted from an app stay: friends on other relays can't reach the people on "
             "yours yet.";
    case ViaKind::refused: {
      std::string out = name + " doesn't take links from other relays yet";
      // An empty reason is treated like a missing one, which avoids printing empty quotes.
      if (link.reason && !link.reason->empty()) out += " (it says \"" + *link.reason + "\")";
      return out + ". Until it does, the people on your relay reach only each other. It is asked again by itself.";
    }
    case ViaKind::down:
      return name + " can't be reached just now. It is tried again by itself.";
  }
  return name;
}

}  // namespace talvo_messaging
