#pragma once
// Byte lists and views shared by every part of the relay.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvo_relay {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView viewOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline std::string textOf(ByteView b) { return std::string(b.begin(), b.end()); }

}  // namespace talvo_relay
