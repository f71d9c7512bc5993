/*
 * Turns bytes into lowercase hex through one shared digit writer, and reads hex of either case
 * back, refusing odd lengths and foreign characters.
 */
#include "talvo_relay/crypto/hex.h"

namespace talvo_relay {

char* putLowerHex(char* out, ByteView bytes) {
  for (std::uint8_t b : bytes) {
    *out++ = kLowerHexDigits[b >> 4];
    *out++ = kLowerHexDigits[b & 0x0f];
  }
  return out;
}

std::string hexOf(ByteView bytes) {
  std::string out(bytes.size() * 2, '0');
  putLowerHex(out.data(), bytes);
  return out;
}

std::optional<Bytes> bytesOfHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(hex[2 * i]);
    int lo = hexValue(hex[2 * i + 1]);
    // hexValue marks a foreign character with -1, so the signs are tested before the digits are
    // joined: "fF" gives 15 << 4 | 15 = 255.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool isLowerHex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace talvo_relay
