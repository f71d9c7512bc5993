/*
 * Derives a 32-byte key by chaining HMAC-SHA-256 and XORing every link into the result; the
 * two-argument form delegates with kPbkdf2Iterations.
 */
#include "talvo_relay/crypto/pbkdf2.h"

#include <stdexcept>

#include "talvo_relay/crypto/hmac.h"

namespace talvo_relay {

Digest256 pbkdf2Sha256(ByteView password, ByteView salt) {
  return pbkdf2Sha256(password, salt, kPbkdf2Iterations);
}

Digest256 pbkdf2Sha256(ByteView password, ByteView salt, std::uint32_t iterations) {
  if (iterations < 1) throw std::invalid_argument("pbkdf2 needs at least one iteration");
  const HmacSha256Key prf(password);
  Bytes first(salt.begin(), salt.end());
  // Block index 1, big-endian: the only block ever asked for.
  first.insert(first.end(), {0x00, 0x00, 0x00, 0x01});
  // This is iteration 1, so the loop starts at 2 and a count of 1 returns it unchanged.
  Digest256 u = prf.mac(first);
  Digest256 out = u;
  for (std::uint32_t i = 2; i <= iterations; ++i) {
    u = prf.mac(u);
    for (std::size_t j = 0; j < out.size(); ++j) out[j] ^= u[j];
  }
  return out;
}

}  // namespace talvo_relay
