// Signing, checking, hex and ids of the messaging side, against RFC 6979's
// published vectors and OpenSSL.

#include "talvo_messaging/net_crypto/net_crypto.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/identity.h"
#include "talvo_relay/crypto/p256.h"

namespace talvo_messaging {
namespace {

using talvo_relay::P256;

// Meant for literals in the tests: value() throws when the text gave no bytes, so a typing slip
// ends the test there.
Bytes hexBytes(const std::string& hex) { return talvo_relay::bytesOfHex(hex).value(); }
// Takes the first part by value and appends to that copy, so the caller's bytes stay as they were
// and calls can be nested.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One deleter with an overload for each OpenSSL type used here, so that the single alias Owned
// serves them all; unique_ptr does not call it for a null pointer.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Left-pads with zeros to 32 bytes. An unpadded number loses its leading zero bytes, about once in
// 256 values, and r || s would then shift.
Bytes bytesOf32(const BIGNUM* bn) {
  Bytes b(32);
  EXPECT_EQ(BN_bn2binpad(bn, b.data(), 32), 32);
  return b;
}

struct OsslKey {
  Owned<EVP_PKEY> pkey;
  Bytes scalar;
};

OsslKey opensslKey() {
  OsslKey k;
  k.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  // Must start as null: OpenSSL then allocates the number itself and the caller has to free it,
  // which `owned` does.
  BIGNUM* priv = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(k.pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv), 1);
  Owned<BIGNUM> owned(priv);
  k.scalar = bytesOf32(priv);
  return k;
}

// OpenSSL takes signatures in DER, so r || s is split at byte 32 and encoded again. `rs` must hold
// at least 64 bytes; the callers see to that.
bool opensslVerify(EVP_PKEY* pkey, const Bytes& message, const Bytes& rs) {
  Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
  // set0 hands both numbers over to `sig`, which frees them; wrapping them in Owned as well would
  // free them twice.
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With a null `der`, the encoder allocates the buffer and points `der` at it, hence the
  // OPENSSL_free below.
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  EXPECT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey), 1);
  const int ok = EVP_DigestVerify(ctx.get(), der, std::size_t(length), message.data(), message.size());
  OPENSSL_free(der);
  // EVP_DigestVerify gives 1 for a match, 0 for a mismatch and may give a negative number on other
  // errors, so only 1 counts as true.
  return ok == 1;
}

Bytes opensslSign(EVP_PKEY* pkey, const Bytes& message) {
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey), 1);
  std::size_t length = 0;
  // The null buffer asks for the largest size the DER form can have. The second call sets `length`
  // to the bytes really written, which can be fewer, so the decoder below is given `length` and
  // not der.size().
  EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()), 1);
  Bytes der(length);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), der.data(), &length, message.data(), message.size()), 1);
  // The decoder moves the pointer it is given past what it read, so it gets this copy.
  const unsigned char* at = der.data();
  Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &at, long(length)));
  // The get0 calls lend pointers into `sig`, so the numbers are not wrapped in Owned; `sig` must
  // live until both are copied.
  return cat(bytesOf32(ECDSA_SIG_get0_r(sig.get())), bytesOf32(ECDSA_SIG_get0_s(sig.get())));
}

TEST(NetCryptoHex, Unhex) {
  // The pair "ab" gives 0xab and the lone "c" is dropped.
  EXPECT_EQ(NetCrypto::unhex("abc"), Bytes{0xab});
  EXPECT_EQ(NetCrypto::unhex(""), Bytes{});
  EXPECT_EQ(NetCrypto::unhex("00fF7a"), (Bytes{0x00, 0xff, 0x7a}));
  // Signs, spaces and prefixes are not hex digits, though a number parser
  // would take some of them.
  for (const char* bad : {"zz", "+f", "-1", " 1", "0x", "g0", "1\n"}) {
    EXPECT_THROW(NetCrypto::unhex(bad), FormatError) << bad;
  }
  EXPECT_EQ(NetCrypto::hex(Bytes{0x00, 0xab, 0x7f}), "00ab7f");
}

TEST(NetCryptoHex, IdsAndHashes) {
  Bytes scalar(32, 0);
  // The scalar is big-endian, so a 7 in the last byte makes the number 7.
  scalar[31] = 7;
  const Bytes key = P256::publicOf(scalar);
  const Bytes digest = NetCrypto::sha256(key);
  EXPECT_EQ(NetCrypto::idOf(key), talvo_relay::identityIdOf(key));
  // An id is the first 16 of the digest's 32 bytes, written as 32 hex characters.
  EXPECT_EQ(NetCrypto::idOf(key), NetCrypto::hex(Bytes(digest.begin(), digest.begin() + 16)));
  EXPECT_EQ(NetCrypto::hex(NetCrypto::sha256(textBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(NetCryptoHmac, MatchesOpenSsl) {
  // The lengths lie around SHA-256's 64-byte block: HMAC pads a key of up to 64 bytes with zeros,
  // while 65 and 131 bytes are hashed down to 32 first.
  for (std::size_t keyLength : {0u, 20u, 64u, 65u, 131u}) {
    const Bytes key = NetCrypto::randomBytes(keyLength);
    const Bytes data = NetCrypto::randomBytes(77);
    unsigned char tag[32];
    unsigned length = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), data.data(), data.size(), tag, &length);
    EXPECT_EQ(NetCrypto::hmac(key, data), Bytes(tag, tag + 32)) << keyLength;
  }
}

TEST(NetCryptoRandom, FreshBytes) {
  EXPECT_TRUE(NetCrypto::randomBytes(0).empty());
  const Bytes a = NetCrypto::randomBytes(32), b = NetCrypto::randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two equal draws of 32 random bytes have a chance of 1 in 2^256, so equality means a source
  // that repeats itself.
  EXPECT_NE(a, b);
}

// RFC 6979 appendix A.2.5: P-256 with SHA-256.
struct Rfc6979Case {
  const char* message;
  const char* k;
  const char* r;
  const char* s;
};

const char* kRfcScalar = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
// Just x is needed: a compressed key is one byte for the parity of y (02 even, 03 odd) followed by
// x.
const char* kRfcUx = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";

TEST(NetCryptoSign, Rfc6979Vectors) {
  const Rfc6979Case cases[] = {
      {"sample", "a6e3c57dd01abe90086538398355dd4c3b17aa873382b0f24d6129493d8aad60",
       "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
       "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
      {"test", "d16b6ae827f17175e040871a1c7ec3500192c4c92677336ec2537acaee0008e0",
       "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
       "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
  };
  const NetKeys keys(hexBytes(kRfcScalar));
  // Uy of the RFC's key is odd.
  EXPECT_EQ(NetCrypto::hex(keys.publicKey()), std::string("03") + kRfcUx);
  for (const auto& c : cases) {
    const Bytes data = textBytes(c.message);
    // Checked apart from the signature, so a failure tells whether the secret number or the
    // arithmetic after it is wrong. secretNumber wants the hash, while `sign` takes the message
    // and hashes it itself.
    EXPECT_EQ(NetCrypto::hex(net_crypto_detail::secretNumber(hexBytes(kRfcScalar), NetCrypto::sha256(data))), c.k)
        << c.message;
    const Bytes signature = NetCrypto::sign(keys, data);
    EXPECT_EQ(NetCrypto::hex(signature), std::string(c.r) + c.s) << c.message;
    // A random secret number would give a different r on this second call.
    EXPECT_EQ(NetCrypto::sign(keys, data), signature);
    EXPECT_TRUE(NetCrypto::verify(keys.publicKey(), data, signature));
  }
}

TEST(NetCryptoSign, LaterCandidatesAreInRange) {
  // A later candidate (used only when r or s comes out 0) is a fresh number
  // below n.
  const Bytes scalar = hexBytes(kRfcScalar);
  const Bytes digest = NetCrypto::sha256(textBytes("sample"));
  // This is the "sample" number that Rfc6979Vectors compares with the published one, so only k1
  // needs the range check.
  const Bytes k0 = net_crypto_detail::secretNumber(scalar, digest, 0);
  const Bytes k1 = net_crypto_detail::secretNumber(scalar, digest, 1);
  EXPECT_NE(k0, k1);
  EXPECT_EQ(P256::compareWithN(k1), std::strong_ordering::less);
}

// Signatures cross over by verifying and not by comparing bytes, since the signers need not choose
// the same secret number for one message.
TEST(NetCryptoSign, AgreesWithOpenSslBothWays) {
  for (int round = 0; round < 6; ++round) {
    OsslKey ossl = opensslKey();
    const NetKeys keys(ossl.scalar);
    // Lengths run 0, 37, 74, 111, 148 and 185, so the empty message and messages longer than one
    // 64-byte hash block are both covered.
    const Bytes data = NetCrypto::randomBytes(std::size_t(round * 37));
    const Bytes ours = NetCrypto::sign(keys, data);
    // An ASSERT, because opensslVerify reads 64 bytes without looking at the size.
    ASSERT_EQ(ours.size(), 64u);
    EXPECT_TRUE(opensslVerify(ossl.pkey.get(), data, ours));
    EXPECT_TRUE(P256::verify(keys.publicKey(), data, ours));
    const Bytes theirs = opensslSign(ossl.pkey.get(), data);
    EXPECT_TRUE(NetCrypto::verify(keys.publicKey(), data, theirs));
    const Bytes relay = P256::sign(ossl.scalar, data, NetCrypto::randomBytes(32));
    EXPECT_TRUE(NetCrypto::verify(keys.publicKey(), data, relay));
    Bytes changed = data;
    // Appending also works in round 0, where the message is empty and has no byte to alter.
    changed.push_back(0);
    EXPECT_FALSE(NetCrypto::verify(keys.publicKey(), changed, ours));
  }
}

TEST(NetCryptoSign, SignerAndKeys) {
  const NetKeys keys(hexBytes(kRfcScalar));
  KeysSigner signer(keys);
  EXPECT_EQ(signer.id(), NetCrypto::idOf(keys.publicKey()));
  EXPECT_EQ(keys.id(), signer.id());
  int calls = 0;
  // The callback captures locals by reference and `calls` is read right after, which works because
  // KeysSigner answers before it returns.
  signer.sign(textBytes("sample"), [&](Bytes signature) {
    ++calls;
    EXPECT_EQ(signature, NetCrypto::sign(keys, textBytes("sample")));
  });
  EXPECT_EQ(calls, 1);
  // The scalar must lie in [1, n-1]: 0 is just below, n just above, and 31 bytes is the wrong
  // length whatever the value.
  EXPECT_THROW(NetKeys(Bytes(32, 0)), std::invalid_argument);
  EXPECT_THROW(NetKeys(Bytes(P256::n.begin(), P256::n.end())), std::invalid_argument);
  EXPECT_THROW(NetKeys(Bytes(31, 1)), std::invalid_argument);
}

TEST(NetCryptoVerify, MalformedInputIsFalse) {
  const NetKeys keys(hexBytes(kRfcScalar));
  const Bytes data = textBytes("sample");
  const Bytes good = NetCrypto::sign(keys, data);
  const Bytes& key = keys.publicKey();
  // Proves the starting point. Each case below changes one thing in this triple, so a false answer
  // comes from that change.
  ASSERT_TRUE(NetCrypto::verify(key, data, good));
  EXPECT_FALSE(NetCrypto::verify(Bytes(key.begin(), key.begin() + 32), data, good));
  // 33 + 32 = 65 bytes, the length of an uncompressed point, though the prefix is still that of a
  // compressed one.
  EXPECT_FALSE(NetCrypto::verify(cat(key, Bytes(32, 0)), data, good));
  EXPECT_FALSE(NetCrypto::verify(key, data, Bytes(good.begin(), good.begin() + 63)));
  Bytes prefix = key;
  // 0x04 marks an uncompressed point, which cannot fit in 33 bytes.
  prefix[0] = 0x04;
  EXPECT_FALSE(NetCrypto::verify(prefix, data, good));
  Bytes offCurve(33, 0xff);
  offCurve[0] = 0x02;  // x above p
  EXPECT_FALSE(NetCrypto::verify(offCurve, data, good));
  Bytes zeroR = good;
  // ECDSA allows r and s only in [1, n-1]; this takes r just below the range, and the next case
  // takes s just above it.
  std::fill(zeroR.begin(), zeroR.begin() + 32, 0);
  EXPECT_FALSE(NetCrypto::verify(key, data, zeroR));
  Bytes sIsN = good;
  std::copy(P256::n.begin(), P256::n.end(), sIsN.begin() + 32);
  EXPECT_FALSE(NetCrypto::verify(key, data, sIsN));
  // The other s of the same signature is accepted: no rule on its size.
  Bytes highS = good;
  // When (r, s) verifies, so does (r, n - s): the computed point is merely negated, which leaves
  // its x unchanged.
  const auto other = P256::nMinus(Bytes(good.begin() + 32, good.end()));
  std::copy(other.begin(), other.end(), highS.begin() + 32);
  EXPECT_TRUE(NetCrypto::verify(key, data, highS));
}

TEST(NetCryptoVerifyOnce, CachesAndForgetsTheOldest) {
  const NetKeys keys(hexBytes(kRfcScalar));
  const Bytes data = textBytes("cached text");
  const Bytes signature = NetCrypto::sign(keys, data);
  // The counter is shared by the whole process and other tests may have raised it, so the checks
  // count from here.
  const auto before = net_crypto_detail::cacheMisses();
  EXPECT_TRUE(NetCrypto::verifyOnce(keys.publicKey(), data, signature));
  EXPECT_TRUE(NetCrypto::verifyOnce(keys.publicKey(), data, signature));
  EXPECT_EQ(net_crypto_detail::cacheMisses(), before + 1);
  // 2048 further distinct checks (cheap ones: r = 0 fails at once) push it
  // out.
  Bytes bad(64, 0);
  // s = 1 is in range, which leaves r = 0 as the reason for refusal.
  bad[63] = 1;
  for (int i = 0; i < int(NetCrypto::kCheckCacheSize); ++i) {
    // Each text is different, so each call is a miss and takes a place of its own in the cache.
    EXPECT_FALSE(NetCrypto::verifyOnce(keys.publicKey(), textBytes("filler " + std::to_string(i)), bad));
  }
  EXPECT_EQ(net_crypto_detail::cacheMisses(), before + 1 + NetCrypto::kCheckCacheSize);
  EXPECT_TRUE(NetCrypto::verifyOnce(keys.publicKey(), data, signature));
  // The answer is true either way; only the extra miss shows that the entry had been dropped.
  EXPECT_EQ(net_crypto_detail::cacheMisses(), before + 2 + NetCrypto::kCheckCacheSize);
  // False answers are kept too.
  EXPECT_FALSE(NetCrypto::verifyOnce(keys.publicKey(), textBytes("other"), signature));
  // Only the first of the two calls misses, hence 3 and not 4 below.
  EXPECT_FALSE(NetCrypto::verifyOnce(keys.publicKey(), textBytes("other"), signature));
  EXPECT_EQ(net_crypto_detail::cacheMisses(), before + 3 + NetCrypto::kCheckCacheSize);
}

TEST(NetCryptoVerifyOnce, CraftedKeysCannotReachAnotherEntry) {
  // A text key made of key, 0, signature, 0 and data would let these
  // triples share the first one's cached true: each has a zero byte where
  // the separators were.
  const NetKeys keys(hexBytes(kRfcScalar));
  // The leading zero byte is what makes the texts collide: key, 0, signature, 0, then 0 x y reads
  // the same as both triples below once joined with zero separators.
  const Bytes data{0x00, 'x', 'y'};
  const Bytes signature = NetCrypto::sign(keys, data);
  ASSERT_TRUE(NetCrypto::verifyOnce(keys.publicKey(), data, signature));
  const auto before = net_crypto_detail::cacheMisses();
  // key || 0 || signature as the key, no signature, "xy" as the data.
  EXPECT_FALSE(NetCrypto::verifyOnce(cat(cat(keys.publicKey(), Bytes{0}), signature), textBytes("xy"), Bytes{}));
  // key, signature || 0 as the signature, "xy" as the data.
  EXPECT_FALSE(NetCrypto::verifyOnce(keys.publicKey(), textBytes("xy"), cat(signature, Bytes{0})));
  // Refused before the cache: nothing was checked or kept.
  EXPECT_EQ(net_crypto_detail::cacheMisses(), before);
  // The real triple still gives true after the refused ones.
  EXPECT_TRUE(NetCrypto::verifyOnce(keys.publicKey(), data, signature));
}

}  // namespace
}  // namespace talvo_messaging
