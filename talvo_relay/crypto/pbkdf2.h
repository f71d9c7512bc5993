#pragma once
// PBKDF2 (RFC 8018) with HMAC-SHA-256 and one 32-byte output block.

#include <cstdint>

#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/crypto/sha256.h"

namespace talvo_relay {

// Iterations of the hub's pass-phrase key.
inline constexpr std::uint32_t kPbkdf2Iterations = 20000;

Digest256 pbkdf2Sha256(ByteView password, ByteView salt);
// The same with another iteration count (at least 1, else
// std::invalid_argument).
Digest256 pbkdf2Sha256(ByteView password, ByteView salt, std::uint32_t iterations);

}  // namespace talvo_relay
