/*
 * Computes HMAC tags by bringing the key to one 64-byte block, XORing it with two pads and hashing
 * twice, inner before outer. The SHA-256 side keeps two hash states that have already taken in
 * their pad block and reuses them for each message. The SHA-1 side lays out each hash input whole
 * in a buffer instead.
 */
#include "talvo_relay/crypto/hmac.h"

#include <algorithm>
#include <array>

namespace talvo_relay {

namespace {

constexpr std::size_t kBlock = 64;

using KeyBlock = std::array<std::uint8_t, kBlock>;

template <typename Hash>
KeyBlock keyBlockOf(ByteView key, Hash hash) {
  // Starting from zeros supplies the padding: a 20-byte SHA-1 digest leaves the last 44 bytes
  // zero.
  KeyBlock block{};
  if (key.size() > kBlock) {
    const auto digest = hash(key);
    std::copy(digest.begin(), digest.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  return block;
}

KeyBlock xorOf(const KeyBlock& key, std::uint8_t pad) {
  KeyBlock out;
  for (std::size_t i = 0; i < kBlock; ++i) out[i] = key[i] ^ pad;
  return out;
}

}  // namespace

HmacSha256Key::HmacSha256Key(ByteView key) {
  const KeyBlock block = keyBlockOf(key, [](ByteView k) { return sha256(k); });
  _inner.add(xorOf(block, 0x36));
  _outer.add(xorOf(block, 0x5c));
}

Digest256 HmacSha256Key::mac(ByteView message) const {
  // The members must stay just past their pad block for the next message, so each call works on
  // copies.
  Sha256 inner = _inner;
  inner.add(message);
  const Digest256 innerDigest = inner.close();
  Sha256 outer = _outer;
  outer.add(innerDigest);
  return outer.close();
}

Digest256 hmacSha256(ByteView key, ByteView message) { return HmacSha256Key(key).mac(message); }

Digest160 hmacSha1(ByteView key, ByteView message) {
  const KeyBlock block = keyBlockOf(key, [](ByteView k) { return sha1(k); });
  Bytes inner(kBlock + message.size());
  const KeyBlock ipad = xorOf(block, 0x36);
  std::copy(ipad.begin(), ipad.end(), inner.begin());
  std::copy(message.begin(), message.end(), inner.begin() + kBlock);
  const Digest160 innerDigest = sha1(inner);
  std::array<std::uint8_t, kBlock + 20> outer;
  const KeyBlock opad = xorOf(block, 0x5c);
  std::copy(opad.begin(), opad.end(), outer.begin());
  std::copy(innerDigest.begin(), innerDigest.end(), outer.begin() + kBlock);
  return sha1(outer);
}

}  // namespace talvo_relay
