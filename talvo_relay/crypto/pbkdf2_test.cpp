/*
 * Checks the key derivation against OpenSSL's PKCS5_PBKDF2_HMAC and against fixed RFC digests. The
 * plain test at the end covers the smallest iteration counts and the refused zero.
 */
#include "talvo_relay/crypto/pbkdf2.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "talvo_relay/crypto/crypto_test_util.h"
#include "talvo_relay/crypto/hex.h"

namespace talvo_relay {
namespace TALVO_UNIT {

// The digest stays uninitialised until OpenSSL fills it, so a failed call has to throw instead of
// returning it.
Digest256 opensslPbkdf2(ByteView password, ByteView salt, int iterations) {
  const std::uint8_t none = 0;  // OpenSSL wants pointers even for empty inputs
  Digest256 out;
  const int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.empty() ? &none : password.data()),
                                   static_cast<int>(password.size()), salt.empty() ? &none : salt.data(),
                                   static_cast<int>(salt.size()), iterations, EVP_sha256(), 32, out.data());
  if (ok != 1) throw std::runtime_error("PKCS5_PBKDF2_HMAC failed");
  return out;
}

class Pbkdf2Test : public talvo_test::EngineTest {};
TALVO_BOTH_ENGINES(Pbkdf2Test);

// The two-argument form runs 20,000 iterations; passwords around the HMAC
// block size check the key handling.
TEST_P(Pbkdf2Test, MatchesOpenSslAtTwentyThousandIterations) {
  EXPECT_EQ(kPbkdf2Iterations, 20000u);
  // A 64-byte password fills the HMAC block exactly and is used as it is, while 65 bytes exceed it
  // and are hashed first. The 100-byte salt makes the first MAC input longer than one SHA-256
  // block.
  struct Case {
    Bytes password, salt;
  } cases[] = {
      {bytesOf("correct horse battery staple"), bytesOf("talvo hub pass v1")},
      {Bytes{}, Bytes{}},
      {Bytes(64, 0x61), Bytes(16, 0x02)},
      {Bytes(65, 0x61), Bytes(100, 0x03)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pbkdf2Sha256(c.password, c.salt), opensslPbkdf2(c.password, c.salt, 20000))
        << "password of " << c.password.size() << " bytes, salt of " << c.salt.size();
  }
}

// RFC 7914 section 11 (first 32 bytes; the first output block is all we make).
TEST_P(Pbkdf2Test, MatchesRfc7914) {
  // With one iteration the result is the first HMAC alone, so this case checks salt and block
  // index without the chain.
  EXPECT_EQ(hexOf(pbkdf2Sha256(viewOf("passwd"), viewOf("salt"), 1)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
  EXPECT_EQ(hexOf(pbkdf2Sha256(viewOf("Password"), viewOf("NaCl"), 80000)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56");
}

TEST(Pbkdf2, FewIterationsMatchOpenSslAndZeroIsRefused) {
  // A count of 1 skips the XOR loop, 2 runs it once, and 3 is the first to feed a loop result back
  // in.
  for (std::uint32_t n : {1u, 2u, 3u}) {
    EXPECT_EQ(pbkdf2Sha256(viewOf("pw"), viewOf("salt"), n), opensslPbkdf2(viewOf("pw"), viewOf("salt"), int(n)));
  }
  EXPECT_THROW(pbkdf2Sha256(viewOf("pw"), viewOf("salt"), 0), std::invalid_argument);
}

}  // namespace
}  // namespace talvo_relay
