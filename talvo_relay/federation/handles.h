#pragma once
// The rules for user handles, the names looked up in the directory.

#include <array>
#include <string>
#include <string_view>

namespace talvo_relay {

class Handles {
 public:
  static constexpr std::array<std::string_view, 20> kReserved = {
      "admin",  "administrator", "orvane", "talvo",    "dozevidirararu", "talvo_messaging", "support",
      "help",   "official",      "staff",  "moderator", "mod",           "system",          "root",
      "security", "team",        "everyone", "here",    "null",          "undefined"};

  // Trimmed, lower-cased, every leading "@" removed.
  static std::string tidyName(std::string_view name);
  // The tidied name: 3 to 20 of a-z, 0-9, "." and "_", a letter or digit
  // first, no "..", and not reserved.
  static bool goodName(std::string_view name);
};

}  // namespace talvo_relay
