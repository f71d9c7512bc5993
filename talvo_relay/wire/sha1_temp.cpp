// SHA-1 (FIPS 180-4) for the handshake's accept value, until the crypto
// module's own lands.
#include <array>
#include <cstdint>

#include "talvo_relay/crypto/bytes.h"

namespace talvo_relay::sha1_temp {

std::array<std::uint8_t, 20> sha1(ByteView message) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  Bytes m(message.begin(), message.end());
  const std::uint64_t bits = static_cast<std::uint64_t>(message.size()) * 8;
  // The marker byte is always added, so a 55-byte message still fits one 64-byte block, while 56
  // bytes pad to 120 and take two.
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  // The bit length, high byte first, fills the last 8 bytes, so the loop below meets whole blocks
  // only.
  for (int s = 56; s >= 0; s -= 8) m.push_back(static_cast<std::uint8_t>(bits >> s));
  // n must stay within 1 to 31, since shifting by 32 is undefined.
  auto rotl = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  for (std::size_t at = 0; at < m.size(); at += 64) {
    std::uint32_t w[80];
    for (int t = 0; t < 16; ++t) {
      const std::uint8_t* p = &m[at + 4 * static_cast<std::size_t>(t)];
      w[t] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    }
    for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
      std::uint32_t f, k;
      if (t < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (t < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      // The sum wraps modulo 2^32, as SHA-1 requires, and is taken before the moves below
      // overwrite its inputs.
      std::uint32_t tmp = rotl(a, 5) + f + e + k + w[t];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = tmp;
    }
    // Adding to the old state, not replacing it, chains this block to those before it.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  std::array<std::uint8_t, 20> out;
  for (int i = 0; i < 5; ++i) {
    // Shifts of 24, 16, 8 and 0 write each word big-endian on any host.
    for (int j = 0; j < 4; ++j) out[static_cast<std::size_t>(4 * i + j)] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
  }
  return out;
}

}  // namespace talvo_relay::sha1_temp
