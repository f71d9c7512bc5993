#pragma once
// Compact JSON as the messaging app writes signed texts: no white space,
// UTF-8, control characters escaped, everything else as it is.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace talvo_messaging {

// Whether a sorts before b by UTF-16 code units (the messaging app's string
// order); both are UTF-8.
bool codeUnitLess(std::string_view a, std::string_view b);

// The compact text of a value, members in their present order.
std::string compactJson(const nlohmann::ordered_json& value);

// An object's members sorted by key in code-unit order (top level only).
nlohmann::ordered_json sortedMembers(const nlohmann::ordered_json& object);

}  // namespace talvo_messaging
