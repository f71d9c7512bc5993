/*
 * Hashes the key with SHA-256 and renders the first half of the digest as hex.
 */
#include "talvo_relay/crypto/identity.h"

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/sha256.h"

namespace talvo_relay {

std::string identityIdOf(ByteView compressedKey) {
  const Digest256 digest = sha256(compressedKey);
  return hexOf(ByteView(digest.data(), 16));
}

}  // namespace talvo_relay
