/*
 * Converts bytes to padded base64 and back. Encoding reads three bytes as one 24-bit number and
 * splits it into four 6-bit indexes; decoding reverses this through a table built at compile time
 * from the same alphabet, and gives nothing for text the encoder would not produce.
 */
#include "talvo_relay/crypto/base64.h"

#include <array>

namespace talvo_relay {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeValues() {
  std::array<std::int8_t, 256> v{};
  // Marks bytes outside the alphabet, '=' among them, so padding in the wrong place is refused.
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}

constexpr std::array<std::int8_t, 256> kValues = makeValues();

}  // namespace

std::string base64Of(ByteView bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  // Two characters hold 12 bits, so the last 4 are zero: the byte 0x4D becomes "TQ==".
  if (rest == 1) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<Bytes> bytesOfBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // The length is a multiple of four and not zero, so a second-last character exists.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::size_t data = last ? 4 - pad : 4;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::int8_t v = 0;
      if (k < data) {
        v = kValues[static_cast<unsigned char>(text[i + k])];
        if (v < 0) return std::nullopt;
      }
      // Padding shifts in zeros, so n is 24 bits in each group.
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (data >= 3) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (data == 4) out.push_back(static_cast<std::uint8_t>(n));
    // The bits below the last encoded byte must be zero.
    if (data == 2 && (n & 0xFFFF) != 0) return std::nullopt;
    // "TWE=" passes, but "TWF=" leaves 0x40 here and is refused, so two texts cannot decode to the
    // same bytes.
    if (data == 3 && (n & 0xFF) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace talvo_relay
