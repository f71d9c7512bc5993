/*
 * Compares both HMACs with published vectors and with OpenSSL, and pins the rule for keys around
 * the 64-byte block. Each test runs once per SHA-256 engine: the fixture selects the engine before
 * the body and lifts the choice afterwards.
 */
#include "talvo_relay/crypto/hmac.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>
#include <random>

#include "talvo_relay/crypto/crypto_test_util.h"
#include "talvo_relay/crypto/hex.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using talvo_test::readVectorRecords;
using talvo_test::unhex;

// The reference tag from OpenSSL. HMAC stores the digest size in len, so the result is cut to 32
// bytes for SHA-256 and 20 for SHA-1.
Bytes opensslHmac(const EVP_MD* md, ByteView key, ByteView msg) {
  const std::uint8_t none = 0;  // OpenSSL wants a pointer even for an empty key
  std::uint8_t out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(md, key.empty() ? &none : key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out, &len);
  return Bytes(out, out + len);
}

// Brings a fixed-size digest to the type opensslHmac returns, so that the two can be compared.
template <std::size_t N>
Bytes asBytes(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

class HmacTest : public talvo_test::EngineTest {};
TALVO_BOTH_ENGINES(HmacTest);

// RFC 4231 (HMAC-SHA-256) and RFC 2202 (HMAC-SHA-1) cases, full-length
// tags, as shipped with the cryptography vectors.
TEST_P(HmacTest, MatchesRfcCases) {
  auto rfc4231 = readVectorRecords(talvo_test::cavpPath("HMAC/rfc-4231-sha256.txt"));
  for (const auto& r : rfc4231) {
    EXPECT_EQ(hexOf(hmacSha256(unhex(r.at("Key")), unhex(r.at("Msg")))), r.at("MD")) << "Key=" << r.at("Key");
  }
  // A floor on the record count, so that a file cut short does not pass on the few cases left.
  EXPECT_GE(rfc4231.size(), 6u);
  auto rfc2202 = readVectorRecords(talvo_test::cavpPath("HMAC/rfc-2202-sha1.txt"));
  for (const auto& r : rfc2202) {
    EXPECT_EQ(hexOf(hmacSha1(unhex(r.at("Key")), unhex(r.at("Msg")))), r.at("MD")) << "Key=" << r.at("Key");
  }
  EXPECT_GE(rfc2202.size(), 7u);
}

// Tags truncated to the group's tag size; a valid case must match, an
// invalid (modified) tag must not.
TEST_P(HmacTest, MatchesWycheproof) {
  const std::string text = talvo_test::readVectorFile(talvo_test::vectorPath("wycheproof/hmac_sha256_test.json"));
  // With exceptions turned off, malformed text gives a discarded value, which the next line turns
  // into a test failure.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  std::size_t count = 0;
  for (const auto& group : doc.at("testGroups")) {
    // tagSize is in bits: 128 keeps the first 16 of the 32 digest bytes.
    const std::size_t tagBytes = group.at("tagSize").get<std::size_t>() / 8;
    for (const auto& t : group.at("tests")) {
      const Digest256 mac = hmacSha256(unhex(t.at("key")), unhex(t.at("msg")));
      const std::string got = hexOf(ByteView(mac.data(), tagBytes));
      const bool valid = t.at("result") == "valid";
      // Comparing the match with the expected verdict tests both directions: an invalid case fails
      // if its tag equals ours.
      EXPECT_EQ(got == t.at("tag").get<std::string>(), valid) << "tcId " << t.at("tcId");
      ++count;
    }
  }
  // The file states its own total, so cases missed by the loops would show here.
  EXPECT_EQ(count, doc.at("numberOfTests").get<std::size_t>());
}

// Keys up to 64 bytes are used as they are; longer ones are hashed first.
TEST_P(HmacTest, KeyLengthsAroundTheBlockMatchOpenSsl) {
  std::mt19937 rng(9);
  // Lengths 63, 64 and 65 straddle the key rule. Messages of 55 and 56 bytes straddle a padding
  // step of the hash: 55 + 1 + 8 fills a 64-byte block, and one byte more needs another.
  for (std::size_t keyLen : {0, 1, 20, 32, 63, 64, 65, 100, 129}) {
    for (std::size_t msgLen : {0, 1, 55, 56, 64, 200}) {
      Bytes key(keyLen), msg(msgLen);
      for (auto& b : key) b = static_cast<std::uint8_t>(rng());
      for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
      EXPECT_EQ(asBytes(hmacSha256(key, msg)), opensslHmac(EVP_sha256(), key, msg)) << keyLen << "/" << msgLen;
      EXPECT_EQ(asBytes(hmacSha1(key, msg)), opensslHmac(EVP_sha1(), key, msg)) << keyLen << "/" << msgLen;
    }
  }
}

TEST_P(HmacTest, SixtyFourByteKeyIsUsedAsItIsAndLongerIsHashed) {
  const Bytes msg = bytesOf(std::string_view("message"));
  const Bytes key64(64, 0xab), key65(65, 0xab);
  const Digest256 h64 = sha256(key64), h65 = sha256(key65);
  // If a 64-byte key were hashed first, both sides would start from the same padded block and the
  // tags would be equal.
  EXPECT_NE(hmacSha256(key64, msg), hmacSha256(h64, msg));
  EXPECT_EQ(hmacSha256(key65, msg), hmacSha256(h65, msg));
  const Digest160 s64 = sha1(key64), s65 = sha1(key65);
  EXPECT_NE(hmacSha1(key64, msg), hmacSha1(s64, msg));
  EXPECT_EQ(hmacSha1(key65, msg), hmacSha1(s65, msg));
}

TEST_P(HmacTest, PreparedKeyGivesTheSameTagEveryTime) {
  const Bytes key = bytesOf(std::string_view("Jefe"));
  const HmacSha256Key prepared(key);
  // The empty message comes back after a longer one, to show that a call leaves nothing behind in
  // the prepared key.
  for (std::string_view m : {"", "what do ya want for nothing?", "", "x"}) {
    EXPECT_EQ(prepared.mac(viewOf(m)), hmacSha256(key, viewOf(m))) << m;
  }
}

}  // namespace
}  // namespace talvo_relay
