#pragma once
// A circle the messaging app noted in "circles.json" in the relay folder.
// This program only reads that file.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace talvo_messaging {

struct HostCircle {
  std::string room;
  std::string name;
  std::int64_t members = 0;
  std::string owner;  // as the messaging app shows it
  std::set<std::string> rooms;
  bool mine = false;

  // The circles of a "circles.json" text; a wrong shape anywhere gives none.
  static std::vector<HostCircle> readAll(std::string_view text);

  friend bool operator==(const HostCircle&, const HostCircle&) = default;
};

}  // namespace talvo_messaging
