#pragma once
// JSON as the federation reads and writes it: key order is part of the
// signed and stored forms, so maps keep it.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "talvo_relay/base/json_depth.h"
#include "talvo_relay/store/json_numbers.h"

namespace talvo_relay {

using FedJson = nlohmann::ordered_json;

// Bounds of the signed statements (moves and home records): a time is a
// whole number JSON keeps exactly; key and signature texts are at most this
// long.
namespace fed_bounds {
inline constexpr std::int64_t kMaxTime = (std::int64_t{1} << 53) - 1;
inline constexpr std::size_t kMaxKeyText = 64;
inline constexpr std::size_t kMaxSignatureText = 128;
}  // namespace fed_bounds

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
inline FedJson parseJson(std::string_view text) { return parseJsonBounded<FedJson>(text); }

}  // namespace talvo_relay
