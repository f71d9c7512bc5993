#pragma once
// JSON as the federation reads and writes it: key order is part of the
// signed and stored forms, so maps keep it.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace talvo_relay {

using FedJson = nlohmann::ordered_json;

// The value as a 64-bit integer when it is a JSON integer that fits; never a
// fraction, a bool or a string.
inline std::optional<std::int64_t> int64Of(const FedJson& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The string under key when value is an object holding one there.
inline const std::string* stringAt(const FedJson& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// One line of JSON for files and messages; bad UTF-8 is replaced, never thrown.
inline std::string dumpJson(const FedJson& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Parses without exceptions; a discarded value on error.
inline FedJson parseJson(std::string_view text) { return FedJson::parse(text, nullptr, false); }

}  // namespace talvo_relay
