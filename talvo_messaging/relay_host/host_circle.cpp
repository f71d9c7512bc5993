/*
 * Turns the text of "circles.json" into HostCircle values. readAll parses it and passes each entry
 * to circleOf, which throws WrongShape on a value it cannot take. readAll catches that and returns
 * an empty list, so one bad entry drops the good ones before it too.
 */
#include "talvo_messaging/relay_host/host_circle.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "talvo_relay/store/json_numbers.h"

namespace talvo_messaging {

using json = nlohmann::ordered_json;

namespace {

// Thrown and caught in this file alone, so it carries no message.
struct WrongShape {};

// A text value, "" when absent or null; anything else is a wrong shape.
std::string textOr(const json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return "";
  if (!it->is_string()) throw WrongShape{};
  return it->get<std::string>();
}

std::int64_t countOf(const json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return 0;
  auto n = talvo_relay::truncatedInt64Of(*it);
  if (!n) throw WrongShape{};
  return *n;
}

HostCircle circleOf(const json& m) {
  if (!m.is_object()) throw WrongShape{};
  HostCircle c;
  auto room = m.find("room");
  // Room cannot fail a circle by its type: a missing one becomes "null" and the number 5 becomes
  // "5".
  if (room != m.end() && room->is_string()) {
    c.room = room->get<std::string>();
  } else {
    // Another kind of value is written out as text.
    c.room = room == m.end() ? "null" : room->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  c.name = textOr(m, "name");
  c.members = countOf(m, "members");
  c.owner = textOr(m, "owner");
  auto mine = m.find("mine");
  c.mine = mine != m.end() && mine->is_boolean() && mine->get<bool>();
  auto rooms = m.find("rooms");
  if (rooms != m.end() && !rooms->is_null()) {
    if (!rooms->is_array()) throw WrongShape{};
    for (const auto& r : *rooms) {
      if (!r.is_string()) throw WrongShape{};
      c.rooms.insert(r.get<std::string>());
    }
  }
  return c;
}

}  // namespace

std::vector<HostCircle> HostCircle::readAll(std::string_view text) {
  // Exceptions are off: bad JSON gives a discarded value, which is no object and ends at the next
  // check.
  json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) return {};
  auto list = doc.find("circles");
  if (list == doc.end() || !list->is_array()) return {};
  std::vector<HostCircle> out;
  try {
    for (const auto& item : *list) out.push_back(circleOf(item));
  } catch (const WrongShape&) {
    return {};
  }
  return out;
}

}  // namespace talvo_messaging
