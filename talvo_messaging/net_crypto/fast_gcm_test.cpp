// Sealing and key derivation against published vectors (Wycheproof, NIST
// CAVP) and OpenSSL, on every engine the CPU offers.

#include "talvo_messaging/net_crypto/fast_gcm.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "talvo_messaging/net_crypto/net_crypto.h"
#include "talvo_relay/crypto/crypto_test_util.h"
#include "talvo_relay/crypto/labels.h"
#include "tests/util/build_paths_test_util.h"

namespace talvo_messaging {
namespace {

using talvo_test::unhex;

std::string vectorPath(const std::string& name) {
  return talvo_test::sourceDir() + "/tests/vectors/wycheproof/" + name;
}

// Takes the first argument by value, so the caller's copy stays intact. The vector tests use it to
// join ciphertext and tag in the order seal writes them.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each value picks one engine through the force switches: clmul is the 128-bit form and wide the
// 512-bit one.
enum class Path { tables, clmul, wide };

// Runs each test body once per engine. The switches are process-wide and act on encryptors made
// afterwards, so a test has to construct its FastGcm inside the body, after SetUp has set them.
class GcmTest : public testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    if (GetParam() != Path::tables && !fast_gcm_detail::cpuHasClmul()) {
      GTEST_SKIP() << "this CPU has no AES and carry-less multiply instructions";
    }
    if (GetParam() == Path::wide && !fast_gcm_detail::cpuHasWide()) {
      GTEST_SKIP() << "this CPU has no 512-bit AES and carry-less multiply";
    }
    fast_gcm_detail::forcePortable(GetParam() == Path::tables);
    fast_gcm_detail::forceNarrow(GetParam() == Path::clmul);
    // All engines give the same bytes, so a switch that did nothing would go unnoticed in the
    // results. These asserts prove that the intended engine is in force; usingClmul is expected to
    // hold for wide as well.
    ASSERT_EQ(fast_gcm_detail::usingClmul(), GetParam() != Path::tables);
    ASSERT_EQ(fast_gcm_detail::usingWide(), GetParam() == Path::wide);
  }
  // GoogleTest calls this even when SetUp skipped or failed, so a forced engine doesn't leak into
  // later tests.
  void TearDown() override {
    fast_gcm_detail::forcePortable(false);
    fast_gcm_detail::forceNarrow(false);
  }
};

// The lambda gives each instance a readable, unique suffix, as in
// Paths/GcmTest.EdgesOfLength/Wide, instead of an index.
INSTANTIATE_TEST_SUITE_P(Paths, GcmTest, testing::Values(Path::tables, Path::clmul, Path::wide),
                         [](const testing::TestParamInfo<Path>& info) {
                           return info.param == Path::tables  ? std::string("Tables")
                                  : info.param == Path::clmul ? std::string("Clmul")
                                                              : std::string("Wide");
                         });

// Lets a unique_ptr own the context, so it is freed on each way out, including the early returns
// of opensslOpen.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Sizes other than 16 and 24 fall through to AES-256, so callers must pass a valid AES key size.
const EVP_CIPHER* gcmOf(std::size_t keySize) {
  return keySize == 16 ? EVP_aes_128_gcm() : keySize == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
}

// OpenSSL's AES-GCM: ciphertext || tag.
Bytes opensslSeal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  // No nonce length is set, so OpenSSL uses its GCM default of 12 bytes; a nonce of another size
  // would be misread here.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), gcmOf(key.size()), nullptr, key.data(), nonce.data()), 1);
  int length = 0;
  // A null output pointer tells OpenSSL that the input is data to authenticate, not to encrypt.
  // This has to come before the plaintext.
  if (!aad.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad.data(), int(aad.size())), 1);
  }
  // GCM ciphertext is as long as the plaintext, so the tag starts at plain.size().
  Bytes out(plain.size() + 16);
  if (!plain.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &length, plain.data(), int(plain.size())), 1);
  }
  // Finalizing writes no bytes in GCM but completes the tag, so it must come before the tag is
  // fetched.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + plain.size(), &length), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()), 1);
  return out;
}

// OpenSSL opens ciphertext || tag; nothing when the tag is wrong.
std::optional<Bytes> opensslOpen(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& sealed) {
  // Anything shorter than a tag can't be a sealed message, and the subtraction below would wrap
  // around.
  if (sealed.size() < 16) return std::nullopt;
  const std::size_t length = sealed.size() - 16;
  Ctx ctx(EVP_CIPHER_CTX_new());
  EXPECT_EQ(EVP_DecryptInit_ex(ctx.get(), gcmOf(key.size()), nullptr, key.data(), nonce.data()), 1);
  int n = 0;
  if (!aad.empty()) {
    EXPECT_EQ(EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), int(aad.size())), 1);
  }
  Bytes plain(length);
  if (length > 0) {
    EXPECT_EQ(EVP_DecryptUpdate(ctx.get(), plain.data(), &n, sealed.data(), int(length)), 1);
  }
  // A copy, because the control call takes a non-const pointer.
  Bytes tag(sealed.end() - 16, sealed.end());
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()), 1);
  Bytes rest(16);
  // The tag is compared here, after the plaintext has already been decrypted. That plaintext is
  // handed out only if the comparison succeeds.
  if (EVP_DecryptFinal_ex(ctx.get(), rest.data(), &n) != 1) return std::nullopt;
  return plain;
}

// Seals each vector's message again and compares the whole output, which suits a class that can't
// decrypt.
TEST_P(GcmTest, WycheproofVectors) {
  const auto doc = nlohmann::json::parse(talvo_test::readVectorFile(vectorPath("aes_gcm_test.json")));
  int checked = 0;
  for (const auto& group : doc.at("testGroups")) {
    // seal accepts 12-byte nonces and writes full 16-byte tags, so groups with other sizes don't
    // apply.
    if (group.at("ivSize") != 96 || group.at("tagSize") != 128) continue;
    for (const auto& t : group.at("tests")) {
      const Bytes key = unhex(t.at("key")), iv = unhex(t.at("iv")), aad = unhex(t.at("aad"));
      const Bytes msg = unhex(t.at("msg"));
      const Bytes expected = cat(unhex(t.at("ct")), unhex(t.at("tag")));
      FastGcm gcm(key);
      const Bytes sealed = gcm.seal(iv, aad, msg);
      // Invalid cases carry a changed ciphertext or tag: ours must differ.
      if (t.at("result") == "invalid") {
        EXPECT_NE(sealed, expected) << "tcId " << t.at("tcId");
      } else {
        EXPECT_EQ(sealed, expected) << "tcId " << t.at("tcId");
      }
      ++checked;
    }
  }
  // Guards against a filter or a changed file layout that skips everything and lets the test pass
  // without a check.
  EXPECT_GT(checked, 100);
}

TEST_P(GcmTest, CavpEncryptVectors) {
  int checked = 0;
  for (const char* file : {"gcmEncryptExtIV128.rsp", "gcmEncryptExtIV192.rsp", "gcmEncryptExtIV256.rsp"}) {
    for (const auto& r : talvo_test::readVectorRecords(talvo_test::cavpPath(std::string("ciphers/AES/GCM/") + file))) {
      // Records without a key hold nothing to seal.
      if (!r.fields.count("Key")) continue;
      const Bytes iv = unhex(r.at("IV"));
      const Bytes tag = unhex(r.at("Tag"));
      // These files also hold other nonce lengths and shortened tags, which seal can't produce.
      if (iv.size() != 12 || tag.size() != 16) continue;
      FastGcm gcm(unhex(r.at("Key")));
      EXPECT_EQ(gcm.seal(iv, unhex(r.at("AAD")), unhex(r.at("PT"))), cat(unhex(r.at("CT")), tag))
          << file << " Count " << r.at("Count") << " " << r.section;
      ++checked;
    }
  }
  EXPECT_GT(checked, 1000);
}

TEST_P(GcmTest, AgreesWithOpenSslBothWays) {
  // Lengths sit on and beside multiples of the 16-byte block, of eight blocks (128 bytes) and of
  // larger runs, where an off-by-one in the block loops would show.
  const std::size_t lengths[] = {0, 1, 15, 16, 17, 31, 33, 127, 128, 129, 1023, 1024, 1025, 4096 + 7, 65536, 65536 + 13};
  for (std::size_t keySize : {16u, 24u, 32u}) {
    for (std::size_t length : lengths) {
      const Bytes key = NetCrypto::randomBytes(keySize), nonce = NetCrypto::randomBytes(12);
      // The remainder varies the authenticated data along with the length: 0 bytes for length 0, 5
      // for 128 and 18 for 65536.
      const Bytes aad = NetCrypto::randomBytes(length % 41), plain = NetCrypto::randomBytes(length);
      FastGcm gcm(key);
      const Bytes ours = gcm.seal(nonce, aad, plain);
      EXPECT_EQ(ours, opensslSeal(key, nonce, aad, plain)) << keySize << " " << length;
      EXPECT_EQ(opensslOpen(key, nonce, aad, ours), plain) << keySize << " " << length;
      // A reused encryptor starts each tag afresh.
      EXPECT_EQ(gcm.seal(nonce, aad, plain), ours);
      // The flipped bit lands in the tag for short messages and in the ciphertext from 17 bytes
      // on. For length 0 it is byte 8 of the tag; for length 1024 it is byte 520 of the
      // ciphertext. Either way OpenSSL must refuse the message.
      Bytes changed = ours;
      changed[changed.size() / 2] ^= 1;
      EXPECT_EQ(opensslOpen(key, nonce, aad, changed), std::nullopt);
    }
  }
}

// Every split between the sixteen-block, eight-block and tail stages, with
// and without data to authenticate, against OpenSSL.
TEST_P(GcmTest, AgreesWithOpenSslOnRandomLengths) {
  std::uint8_t draw[2];
  for (int round = 0; round < 150; ++round) {
    const Bytes seed = NetCrypto::randomBytes(sizeof draw);
    std::copy(seed.begin(), seed.end(), draw);
    // Two random bytes give a length from 0 to 4096: 0x12 and 0x34 make 4660, which leaves 563.
    const std::size_t length = (std::size_t(draw[0]) << 8 | draw[1]) % 4097;
    // Cycles through 16, 24 and 32 bytes. Since authenticated data alternates by round, six rounds
    // cover each key size both with and without it.
    const std::size_t keySize = 16 + 8 * std::size_t(round % 3);
    const Bytes key = NetCrypto::randomBytes(keySize), nonce = NetCrypto::randomBytes(12);
    // Odd rounds get an even number of bytes from 0 to 510, often not a whole number of blocks, so
    // the zero padding is exercised too.
    const Bytes aad = NetCrypto::randomBytes(round % 2 ? std::size_t(draw[1]) * 2 : 0);
    const Bytes plain = NetCrypto::randomBytes(length);
    FastGcm gcm(key);
    EXPECT_EQ(gcm.seal(nonce, aad, plain), opensslSeal(key, nonce, aad, plain))
        << "key " << keySize << " length " << length << " aad " << aad.size();
  }
}

TEST_P(GcmTest, EdgesOfLength) {
  const Bytes key(32, 0x42), nonce(12, 0x07);
  FastGcm gcm(key);
  // With nothing to encrypt, the output is the tag alone.
  EXPECT_EQ(gcm.seal(nonce, {}, {}).size(), 16u);
  // 17 bytes take two counter blocks, the second for one byte.
  const Bytes plain(17, 0xaa);
  const Bytes sealed = gcm.seal(nonce, NetCrypto::sealData(), plain);
  EXPECT_EQ(sealed.size(), 33u);
  const Bytes ref = opensslSeal(key, nonce, Bytes(NetCrypto::sealData().begin(), NetCrypto::sealData().end()), plain);
  EXPECT_EQ(sealed, ref);
}

TEST_P(GcmTest, BadNoncesAndKeys) {
  FastGcm gcm(Bytes(32, 1));
  for (std::size_t n : {0u, 8u, 11u, 13u, 16u}) {
    // The message text is compared, not just the type, because the same exception type also
    // reports a bad key or an excessive length.
    try {
      gcm.seal(Bytes(n, 0), {}, Bytes(5, 0));
      ADD_FAILURE() << n;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "a 96-bit nonce");
    }
  }
  // 0, 15 and 33 lie outside the valid range, while 20 lies between two valid sizes.
  for (std::size_t k : {0u, 15u, 20u, 33u}) EXPECT_THROW(FastGcm(Bytes(k, 1)), std::invalid_argument) << k;
  // Past 2^32 - 2 blocks the 32-bit counter would come back to J0: refused
  // before any byte is read.
  const std::uint8_t one = 0;
  // The largest message is 2^32 - 2 blocks, or 2^36 - 32 bytes, and this view claims one byte
  // more. It covers a single real byte and the output is null, so the test relies on the length
  // being refused before either is touched.
  const ByteView huge(&one, (std::size_t(1) << 36) - 31);
  EXPECT_THROW(gcm.sealInto(Bytes(12, 0), {}, huge, nullptr), std::invalid_argument);
}

// Goes through NetCrypto::seal, which makes its own FastGcm and so follows the engine chosen in
// SetUp.
TEST_P(GcmTest, SealedMessagesOpenWithAnyStandardDecryptor) {
  const Bytes key = NetCrypto::randomBytes(32);
  const Bytes aad(NetCrypto::sealData().begin(), NetCrypto::sealData().end());
  EXPECT_EQ(std::string(aad.begin(), aad.end()), talvo_relay::labels::kSeal);
  // An empty message still costs 28 bytes: a 12-byte nonce in front and a 16-byte tag behind.
  EXPECT_EQ(NetCrypto::seal(key, {}).size(), 28u);
  for (std::size_t length : {0u, 1u, 100u, 70000u}) {
    const Bytes plain = NetCrypto::randomBytes(length);
    const Bytes a = NetCrypto::seal(key, plain), b = NetCrypto::seal(key, plain);
    ASSERT_EQ(a.size(), length + 28);
    // Each call draws a fresh nonce, so sealing the same plaintext twice must give different
    // bytes, even when it is empty.
    EXPECT_NE(a, b);
    for (const Bytes& sealed : {a, b}) {
      const Bytes nonce(sealed.begin(), sealed.begin() + 12);
      EXPECT_EQ(opensslOpen(key, nonce, aad, Bytes(sealed.begin() + 12, sealed.end())), plain) << length;
    }
  }
}

// Not parameterized, because each round switches engines itself and seals the same input under all
// of them.
TEST(GcmPaths, TablesAndCarrylessMultiplyAgree) {
  if (!fast_gcm_detail::cpuHasClmul()) GTEST_SKIP() << "this CPU has no carry-less multiply";
  // Steps of 7 and 53 share no factor with 16, so the 40 rounds reach every remainder of a block
  // for both inputs, up to 273 and 2067 bytes.
  for (int round = 0; round < 40; ++round) {
    const Bytes key = NetCrypto::randomBytes(32), nonce = NetCrypto::randomBytes(12);
    const Bytes aad = NetCrypto::randomBytes(std::size_t(round * 7)), plain = NetCrypto::randomBytes(std::size_t(round * 53));
    fast_gcm_detail::forcePortable(true);
    // The encryptor is built after the switch is set, since the choice applies to new ones.
    const Bytes tables = FastGcm(key).seal(nonce, aad, plain);
    fast_gcm_detail::forcePortable(false);
    fast_gcm_detail::forceNarrow(true);
    EXPECT_EQ(FastGcm(key).seal(nonce, aad, plain), tables) << round;
    fast_gcm_detail::forceNarrow(false);
    // With both switches off the widest engine available is used; on a CPU without the 512-bit
    // forms this repeats the narrow run.
    EXPECT_EQ(FastGcm(key).seal(nonce, aad, plain), tables) << round;
  }
}

TEST(NetCryptoDerive, WycheproofHkdfFirstBlock) {
  const auto doc = nlohmann::json::parse(talvo_test::readVectorFile(vectorPath("hkdf_sha256_test.json")));
  int checked = 0;
  for (const auto& group : doc.at("testGroups")) {
    for (const auto& t : group.at("tests")) {
      // expandFirstBlock yields exactly 32 bytes, so shorter outputs are left out and longer ones
      // are compared by their first 32 bytes.
      if (t.at("result") != "valid" || t.at("size").get<int>() < 32) continue;
      Bytes salt = unhex(t.at("salt"));
      if (salt.empty()) salt = Bytes(32, 0);  // RFC 5869: a string of HashLen zeros
      // This is the HKDF extract step, which turns the salt and input key into the key that the
      // expand step uses.
      const Bytes prk = NetCrypto::hmac(salt, unhex(t.at("ikm")));
      const Bytes okm = unhex(t.at("okm"));
      EXPECT_EQ(net_crypto_detail::expandFirstBlock(prk, unhex(t.at("info"))), Bytes(okm.begin(), okm.begin() + 32))
          << "tcId " << t.at("tcId");
      ++checked;
    }
  }
  EXPECT_GT(checked, 20);
}

TEST(NetCryptoDerive, EqualsOpenSslHkdfExpandWithTheContext) {
  // The empty label leaves just the fixed prefix as context, and the last one checks that
  // non-ASCII bytes pass through unchanged.
  for (const char* label : {"circle room", "circle key", "", "ünï"}) {
    const Bytes key = NetCrypto::randomBytes(32);
    std::string info = std::string(talvo_relay::labels::kDerive) + label;
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // Expand-only mode uses the key directly as the pseudorandom key, as derive does; the full
    // mode would run an extract step first and give other bytes.
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    // A writable array, because the parameter constructor takes a non-const char pointer.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end()};
    Bytes expected(32);
    EXPECT_EQ(EVP_KDF_derive(ctx, expected.data(), expected.size(), params), 1);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    EXPECT_EQ(NetCrypto::derive(key, label), expected) << label;
    EXPECT_EQ(NetCrypto::derive(key, label), NetCrypto::derive(key, label));
  }
}

}  // namespace
}  // namespace talvo_messaging
