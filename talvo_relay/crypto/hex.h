#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "talvo_relay/crypto/bytes.h"

namespace talvo_relay {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The value of one hex digit (either case); -1 for any other character.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lowercase hex digits per byte, no separator.
std::string hexOf(ByteView bytes);
// The same written at `out` (room for twice the bytes); returns the end.
char* putLowerHex(char* out, ByteView bytes);

// Bytes of an even-length hex text (either case); nothing for anything else.
std::optional<Bytes> bytesOfHex(std::string_view hex);

// Whether text is exactly `length` lowercase hex digits: the form of ids, keys
// and signatures in hub and link messages.
bool isLowerHex(std::string_view text, std::size_t length);

}  // namespace talvo_relay
