/*
 * Checks identity ids against one fixed key and against OpenSSL's SHA-256 over randomly drawn
 * P-256 keys.
 */
#include "talvo_relay/crypto/identity.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <memory>

#include "talvo_relay/crypto/crypto_test_util.h"
#include "talvo_relay/crypto/hex.h"

namespace talvo_relay {
namespace TALVO_UNIT {

TEST(IdentityId, OfTheGeneratorKey) {
  // The P-256 base point in compressed form; the id was worked out apart
  // from this code.
  const Bytes g = talvo_test::unhex("036b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
  EXPECT_EQ(identityIdOf(g), "5baff89de7de5c1d7b6193a1567ceeeb");
}

TEST(IdentityId, MatchesOpenSslKeys) {
  // Each OpenSSL object is tied to its free function, so it is released even when a failed ASSERT
  // returns from the body early.
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                            EC_GROUP_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> scalar(BN_new(), BN_free);
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()), EC_POINT_free);
  ASSERT_TRUE(group && ctx && scalar && point);
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(BN_rand_range(scalar.get(), EC_GROUP_get0_order(group.get())), 1);
    // The scalar goes in as the generator's factor and the second point and factor are null, so
    // point becomes scalar * G, the public key.
    ASSERT_EQ(EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, ctx.get()), 1);
    // A compressed point is one prefix byte and the 32 bytes of x, hence 33; point2oct returns the
    // length written, or 0 on failure.
    Bytes key(33);
    ASSERT_EQ(EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_COMPRESSED, key.data(), key.size(),
                                 ctx.get()),
              33u);
    std::uint8_t digest[32];
    SHA256(key.data(), key.size(), digest);
    const std::string id = identityIdOf(key);
    // Half of the 32 digest bytes go into the id, which gives the 32 digits checked next.
    EXPECT_EQ(id, hexOf(ByteView(digest, 16)));
    EXPECT_TRUE(isLowerHex(id, 32));
  }
}

}  // namespace
}  // namespace talvo_relay
