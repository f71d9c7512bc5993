#pragma once
// Test-only helpers of the file store tests: a signing member and spaces
// written to disk by hand.

#include <filesystem>
#include <string>

#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/identity.h"
#include "talvo_relay/crypto/p256.h"
#include "talvo_relay/crypto/sha256.h"
#include "talvo_relay/files/signed_request.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_test {

// A member's key made from a fixed scalar; signs with a fixed secret number
// that differs per message (good enough for tests, never for keys in use).
struct Member {
  explicit Member(std::uint8_t seed) : scalar(32, 0) {
    scalar[31] = seed;
    scalar[0] = 0x11;
    key = talvo_relay::P256::publicOf(scalar);
  }
  talvo_relay::Bytes sign(std::string_view words) const {
    talvo_relay::Digest256 k = talvo_relay::sha256(talvo_relay::viewOf(std::string(words) + "k"));
    return talvo_relay::P256::sign(scalar, talvo_relay::viewOf(words), k);
  }
  talvo_relay::files_detail::SignedHeaders headers(std::string_view method, std::string_view uri, std::int64_t t,
                                                   std::string_view body) const {
    std::string hash = talvo_relay::hexOf(talvo_relay::sha256(talvo_relay::viewOf(body)));
    return {talvo_relay::base64Of(key), talvo_relay::base64Of(sign(talvo_relay::signedWords(method, uri, t, hash))),
            std::to_string(t)};
  }
  std::string id() const { return talvo_relay::identityIdOf(key); }
  std::string keyHex() const { return talvo_relay::hexOf(key); }

  talvo_relay::Bytes scalar;
  talvo_relay::Bytes key;
};

// Writes a space's record (and makes its folders) under a store folder.
inline void writeSpace(const std::filesystem::path& store, const std::string& id, const std::string& meta) {
  std::filesystem::create_directories(store / id / "blobs");
  writeText(store / id / "meta.json", meta);
}

inline std::string simpleMeta(const std::string& day, const std::string& blobs = "[]") {
  return R"({"v":1,"h":")" + std::string(64, 'a') + R"(","o":"","by":"x","c":1,"d":")" + day + R"(","seq":0,"blobs":)" +
         blobs + "}";
}

}  // namespace talvo_test
