#pragma once
// HMAC (RFC 2104) over SHA-256 and SHA-1, block size 64.

#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/crypto/sha1.h"
#include "talvo_relay/crypto/sha256.h"

namespace talvo_relay {

// A key longer than 64 bytes is replaced by its hash first; shorter keys are
// padded with zeros.
Digest256 hmacSha256(ByteView key, ByteView message);
Digest160 hmacSha1(ByteView key, ByteView message);

// HMAC-SHA-256 with the key's padded blocks hashed once, for callers that MAC
// many messages under one key (PBKDF2).
class HmacSha256Key {
 public:
  explicit HmacSha256Key(ByteView key);
  Digest256 mac(ByteView message) const;

 private:
  Sha256 _inner;  // has absorbed key ^ 0x36
  Sha256 _outer;  // has absorbed key ^ 0x5c
};

}  // namespace talvo_relay
