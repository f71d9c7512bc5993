#include "talvo_relay/traffic/host_usage.h"

#include <nlohmann/json.hpp>
#include <cstdio>
#include <ctime>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/sha256.h"
#include "talvo_relay/traffic/host_limits.h"

namespace talvo_relay {

std::string roomHashOf(std::string_view roomId) { return hexOf(sha256(viewOf(roomId))); }

void roomHashInto(std::string_view roomId, RoomHash& out) {
  const Digest256 d = sha256(viewOf(roomId));
  putLowerHex(out.data(), d);
}

nlohmann::ordered_json RoomUsage::toJson() const {
  nlohmann::ordered_json j;
  j["up"] = up;
  j["down"] = down;
  j["disk"] = disk;
  return j;
}

RoomUsage& HostUsage::room(std::string_view key) {
  if (RoomUsage* r = find(key)) return *r;
  _index.emplace(std::string(key), _rooms.size());
  _rooms.emplace_back(key, RoomUsage{});
  return _rooms.back().second;
}

RoomUsage* HostUsage::find(std::string_view key) {
  auto it = _index.find(key);
  return it == _index.end() ? nullptr : &_rooms[it->second].second;
}

const RoomUsage* HostUsage::find(std::string_view key) const {
  auto it = _index.find(key);
  return it == _index.end() ? nullptr : &_rooms[it->second].second;
}

nlohmann::ordered_json HostUsage::toJson() const {
  nlohmann::ordered_json j;
  j["month"] = _month;
  j["up"] = up;
  j["down"] = down;
  nlohmann::ordered_json rooms = nlohmann::ordered_json::object();
  // The keys are unique already; appending to the object's list skips the
  // ordered map's search per key, which would make a save quadratic.
  auto& list = static_cast<std::vector<std::pair<const std::string, nlohmann::ordered_json>>&>(
      rooms.get_ref<nlohmann::ordered_json::object_t&>());
  list.reserve(_rooms.size());
  for (const auto& [key, r] : _rooms) list.emplace_back(key, r.toJson());
  j["byRoom"] = std::move(rooms);
  return j;
}

namespace {

using Json = nlohmann::ordered_json;
// The list under an ordered object, to append to without the map's search.
using ObjectList = std::vector<std::pair<const std::string, Json>>;

std::int64_t countAt(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  return json_number::nonNegative(*it).value_or(0);
}

// Builds an ordered JSON value as the library's own parser does (a key given
// twice keeps its first place and its last value), but finds keys through a
// hash index: the ordered map searches its list per insert, which makes
// parsing 5000 rooms quadratic.
class OrderedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Json root;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool b) { return put(Json(b)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    Frame& f = _stack.back();
    auto& list = static_cast<ObjectList&>(f.value->get_ref<Json::object_t&>());
    auto [it, fresh] = f.index.emplace(k, list.size());
    if (fresh) list.emplace_back(std::move(k), nullptr);
    _slot = &list[it->second].second;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Frame {
    Json* value;
    std::unordered_map<std::string, std::size_t> index;
  };

  // Where a value goes. Pointers into a container stay valid: it only grows
  // while its own frame is on top, after its children have closed.
  Json* place(Json&& v) {
    if (_stack.empty()) {
      root = std::move(v);
      return &root;
    }
    Json* parent = _stack.back().value;
    if (parent->is_array()) {
      auto& items = parent->get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *_slot = std::move(v);
    return _slot;
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& v) {
    _stack.push_back({place(std::move(v)), {}});
    return true;
  }
  bool close() {
    _stack.pop_back();
    return true;
  }

  std::vector<Frame> _stack;
  Json* _slot = nullptr;
};

}  // namespace

std::optional<HostUsage> HostUsage::fromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto month = j.find("month");
  // A label that nextReset cannot read would fail every later statistics
  // poll; such a file counts as absent.
  if (month == j.end() || !month->is_string() || !isMonthLabel(month->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  HostUsage u(month->get<std::string>());
  u.up = countAt(j, "up");
  u.down = countAt(j, "down");
  if (auto rooms = j.find("byRoom"); rooms != j.end() && rooms->is_object()) {
    for (const auto& [key, value] : rooms->items()) {
      if (u.size() >= kMaxRooms) break;
      if (!value.is_object()) continue;
      RoomUsage& r = u.room(key);
      r.up = countAt(value, "up");
      r.down = countAt(value, "down");
      r.disk = countAt(value, "disk");
    }
  }
  return u;
}

std::optional<HostUsage> HostUsage::decode(std::string_view text) {
  OrderedBuilder builder;
  if (!Json::sax_parse(text, &builder)) return std::nullopt;
  return fromJson(builder.root);
}

std::string HostUsage::monthOf(std::int64_t timeMs, int resetDay) {
  std::int64_t seconds = timeMs / 1000;
  if (timeMs % 1000 < 0) --seconds;
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr && ::gmtime_r(&t, &tm) == nullptr) tm = std::tm{};
  int year = tm.tm_year + 1900;
  int month = tm.tm_mon + 1;
  if (tm.tm_mday < resetDay) {
    if (--month == 0) {
      month = 12;
      --year;
    }
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d", year, month);
  return buf;
}

bool HostUsage::isMonthLabel(std::string_view m) {
  if (m.size() != 7 || m[4] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6}) {
    if (m[i] < '0' || m[i] > '9') return false;
  }
  const int month = (m[5] - '0') * 10 + (m[6] - '0');
  return month >= 1 && month <= 12;
}

std::int64_t HostUsage::nextReset(std::string_view month, int resetDay) {
  if (!isMonthLabel(month)) throw MonthParseError("not a month");
  int year = (month[0] - '0') * 1000 + (month[1] - '0') * 100 + (month[2] - '0') * 10 + (month[3] - '0');
  int m = (month[5] - '0') * 10 + (month[6] - '0');
  // m is 1-based, so as a 0-based month it names the month after.
  if (m == 12) {
    m = 0;
    ++year;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = m;
  tm.tm_mday = resetDay;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  return static_cast<std::int64_t>(t) * 1000;
}

}  // namespace talvo_relay
