#pragma once
// Documents from members and peers are refused past a fixed nesting depth
// before they are parsed, so no later walk of one (echoing it, dumping it,
// copying it) can recurse without bound.

#include <cstdint>
#include <span>
#include <string_view>

namespace talvo_relay {

inline constexpr int kJsonDepthMax = 64;

// True when no array or object in `text` nests deeper than `maxDepth`.
// Brackets inside strings don't count; the text need not be valid JSON.
bool jsonDepthWithin(std::string_view text, int maxDepth = kJsonDepthMax) noexcept;

// Json::parse without exceptions, with deeper documents refused as a parse
// error (a discarded value) is.
template <class Json>
Json parseJsonBounded(std::string_view text, int maxDepth = kJsonDepthMax) {
  if (!jsonDepthWithin(text, maxDepth)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, false);
}

template <class Json>
Json parseJsonBounded(std::span<const std::uint8_t> bytes, int maxDepth = kJsonDepthMax) {
  return parseJsonBounded<Json>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                maxDepth);
}

}  // namespace talvo_relay
