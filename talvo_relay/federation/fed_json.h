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
