#include "talvo_relay/traffic/host_usage.h"

#include <cstdio>
#include <ctime>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/sha256.h"
#include "talvo_relay/traffic/host_limits.h"

namespace talvo_relay {

std::string roomHashOf(std::string_view roomId) { return hexOf(sha256(viewOf(roomId))); }

nlohmann::ordered_json RoomUsage::toJson() const {
  nlohmann::ordered_json j;
  j["up"] = up;
  j["down"] = down;
  j["disk"] = disk;
  return j;
}

RoomUsage& HostUsage::room(const std::string& key) {
  if (RoomUsage* r = find(key)) return *r;
  _index.emplace(key, _rooms.size());
  _rooms.emplace_back(key, RoomUsage{});
  return _rooms.back().second;
}

RoomUsage* HostUsage::find(const std::string& key) {
  auto it = _index.find(key);
  return it == _index.end() ? nullptr : &_rooms[it->second].second;
}

const RoomUsage* HostUsage::find(const std::string& key) const {
  auto it = _index.find(key);
  return it == _index.end() ? nullptr : &_rooms[it->second].second;
}

nlohmann::ordered_json HostUsage::toJson() const {
  nlohmann::ordered_json j;
  j["month"] = _month;
  j["up"] = up;
  j["down"] = down;
  nlohmann::ordered_json rooms = nlohmann::ordered_json::object();
  for (const auto& [key, r] : _rooms) rooms[key] = r.toJson();
  j["byRoom"] = std::move(rooms);
  return j;
}

namespace {

std::int64_t countAt(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  return json_number::nonNegative(*it).value_or(0);
}

}  // namespace

std::optional<HostUsage> HostUsage::fromJson(const nlohmann::ordered_json& j) {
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
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return fromJson(j);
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
