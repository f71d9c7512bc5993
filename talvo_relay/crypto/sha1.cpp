/*
 * Computes SHA-1 of a message held in memory. sha1 runs compress over the whole 64-byte blocks in
 * place, then over a padded tail, and writes the five state words out big-endian. The state
 * carries the result from block to block, so blocks must go in message order.
 */
#include "talvo_relay/crypto/sha1.h"

#include <cstring>

namespace talvo_relay {

namespace {

// n must stay within 1 to 31, since shifting a 32-bit value by 32 is undefined.
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void compress(std::uint32_t state[5], const std::uint8_t* block) {
  std::uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    const std::uint8_t* p = block + 4 * i;
    w[i] = std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
  }
  for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

}  // namespace

Digest160 sha1(ByteView message) {
  std::uint32_t state[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  // Whole blocks straight from the input; the tail and padding in a buffer of
  // at most two blocks.
  const std::size_t whole = message.size() / 64;
  for (std::size_t i = 0; i < whole; ++i) compress(state, message.data() + 64 * i);
  const std::size_t rest = message.size() % 64;
  std::uint8_t tail[128] = {};
  // The guard keeps an empty message, whose pointer may be null, away from memcpy.
  if (rest > 0) std::memcpy(tail, message.data() + 64 * whole, rest);
  tail[rest] = 0x80;
  // The 0x80 byte and the 8-byte length need 9 bytes: a rest of 55 makes 64 and fits one block, 56
  // makes 65 and takes two.
  const std::size_t tailLen = rest < 56 ? 64 : 128;
  const std::uint64_t bits = std::uint64_t(message.size()) * 8;
  // The bit length goes big-endian into the last 8 bytes; a 3-byte message has 24 bits, so
  // tail[63] becomes 0x18.
  for (int i = 0; i < 8; ++i) tail[tailLen - 1 - i] = std::uint8_t(bits >> (8 * i));
  for (std::size_t off = 0; off < tailLen; off += 64) compress(state, tail + off);

  Digest160 out;
  for (int i = 0; i < 5; ++i) {
    out[4 * i] = std::uint8_t(state[i] >> 24);
    out[4 * i + 1] = std::uint8_t(state[i] >> 16);
    out[4 * i + 2] = std::uint8_t(state[i] >> 8);
    out[4 * i + 3] = std::uint8_t(state[i]);
  }
  return out;
}

}  // namespace talvo_relay
