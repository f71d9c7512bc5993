/*
 * Holds the encoder to fixed vectors and to OpenSSL's output, reads each encoded text back to the
 * bytes it came from, and then feeds the decoder texts that it has to refuse.
 */
#include "talvo_relay/crypto/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

namespace talvo_relay {
namespace TALVO_UNIT {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, coded] : cases) {
    EXPECT_EQ(base64Of(viewOf(plain)), coded);
    EXPECT_EQ(bytesOfBase64(coded), bytesOf(plain)) << coded;
  }
}

TEST(Base64, MatchesOpenSslOnRandomInput) {
  // The fixed seed gives the same bytes on each run, so a failing length can be reproduced.
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 300; ++len) {
    Bytes b(len);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    std::string ours = base64Of(b);
    // EVP_EncodeBlock ends its text with a NUL that its return value leaves out, so the buffer has
    // one extra byte and is cut back afterwards: 4 input bytes need a buffer of 9 and give n = 8.
    std::string theirs(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(theirs.data()), b.data(), static_cast<int>(len));
    theirs.resize(static_cast<std::size_t>(n));
    ASSERT_EQ(ours, theirs);
    ASSERT_EQ(bytesOfBase64(ours), b);
  }
}

TEST(Base64, RefusesAnythingButPaddedStandardText) {
  const char* bad[] = {
      "Zg",        // no padding
      "Zg=",       // short padding
      "Zm9v\n",    // white space
      " Zm9v",     //
      "Zm-_",      // URL-safe alphabet
      "Z===",      // too much padding
      "Zg==Zm9v",  // padding inside
      "Zm=v",      // padding before data
      "Zh==",      // unused bits set
      "Zm9=",      // unused bits set
      "====",      //
  };
  for (const char* b : bad) EXPECT_FALSE(bytesOfBase64(b).has_value()) << b;
  // The explicit length keeps the NUL inside the view; taken from a bare pointer, the text would
  // end after three characters and only the length rule would be tested.
  EXPECT_FALSE(bytesOfBase64(std::string_view("Zm9\0", 4)).has_value());
}

}  // namespace
}  // namespace talvo_relay
