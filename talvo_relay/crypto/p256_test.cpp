// P-256 against OpenSSL, and the edge cases of keys, signatures and secret
// numbers.

#include "talvo_relay/crypto/p256.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/sha256.h"

namespace talvo_relay {
namespace TALVO_UNIT {

// Checks P256 against OpenSSL as an independent reference, then tries the boundary values where
// reduction modulo p or n, key decoding or a sum at infinity decides the outcome. OsslKey carries
// a generated key in the byte forms P256 takes, while Curve recomputes public keys and signatures
// from OpenSSL's arithmetic, so results can be compared byte for byte. The tests share nothing
// mutable: each builds its own keys, messages and Curve. Numbers travel as big-endian bytes,
// mostly 32 of them.
const std::string kGx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
const std::string kGy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
const std::string kP = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
// The last byte is 51, so tests write n - 1 by replacing it with 50 and n + 1 with 52, without a
// borrow or carry.
const std::string kN = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

Bytes unhex(const std::string& hex) { return bytesOfHex(hex).value(); }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A 32-byte big-endian number with the value in its last byte, so it holds 0 to 255; 256 would
// wrap to zero.
Bytes number(unsigned value) {
  Bytes b(32, 0);
  b[31] = static_cast<std::uint8_t>(value);
  return b;
}
// A 32-byte result is used as a scalar without reducing it first. Zero modulo n, which P256
// refuses, is too unlikely to matter.
Bytes randomBytes(std::size_t size) {
  Bytes b(size);
  EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(size)), 1);
  return b;
}

// ---- OpenSSL as the reference -----------------------------------------------

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Reads big-endian bytes as an unsigned number; empty input gives zero. When the result is a
// temporary in a call, it lives until that full expression ends, so passing its get() is valid
// there.
Owned<BIGNUM> bnOf(const Bytes& b) { return Owned<BIGNUM>(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }
// Pads with leading zeros to keep r, s and scalars at a fixed width even when their top bytes are
// zero. A number above 32 bytes makes the call return -1 and fails the expectation.
Bytes bytesOf32(const BIGNUM* bn) {
  Bytes b(32);
  EXPECT_EQ(BN_bn2binpad(bn, b.data(), 32), 32);
  return b;
}

struct OsslKey {
  Owned<EVP_PKEY> pkey;
  Bytes scalar;        // 32 bytes
  Bytes uncompressed;  // 65 bytes
  // The prefix is 2 plus the parity of y, read from the last byte of the 04 | X | Y form. A y
  // ending in f5 is odd and gives 3. X is bytes 1 to 32.
  Bytes compressed() const {
    Bytes key{static_cast<std::uint8_t>(2 | (uncompressed[64] & 1))};
    return cat(key, Bytes(uncompressed.begin() + 1, uncompressed.begin() + 33));
  }
};

OsslKey opensslKey() {
  OsslKey k;
  k.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  EXPECT_NE(k.pkey, nullptr);
  BIGNUM* priv = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(k.pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv), 1);
  // priv started as null, so OpenSSL allocated the number and the caller must free it. The raw
  // pointer stays usable below while this owner lives.
  Owned<BIGNUM> owned(priv);
  k.scalar = bytesOf32(priv);
  k.uncompressed.resize(65);
  std::size_t length = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(k.pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, k.uncompressed.data(), 65,
                                            &length),
            1);
  // Confirms the uncompressed form: compressed() indexes fixed positions and would misread a
  // 33-byte key.
  EXPECT_EQ(length, 65u);
  return k;
}

// Signs the SHA-256 of the message, then turns OpenSSL's DER signature into the fixed 64 bytes r |
// s that P256 uses.
Bytes opensslSign(EVP_PKEY* pkey, const Bytes& message) {
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey), 1);
  std::size_t length = 0;
  // With no output buffer this call gives an upper bound, since DER integers vary in length. The
  // second call sets length to the bytes really written, which the parser then needs.
  EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()), 1);
  Bytes der(length);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), der.data(), &length, message.data(), message.size()), 1);
  // The parser advances the pointer it is given, so it gets a copy instead of the buffer's own.
  const unsigned char* at = der.data();
  Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(length)));
  // The get0 functions lend numbers that sig still owns; they are copied into bytes before sig is
  // freed.
  return cat(bytesOf32(ECDSA_SIG_get0_r(sig.get())), bytesOf32(ECDSA_SIG_get0_s(sig.get())));
}

// Takes r | s and rebuilds the DER form OpenSSL expects. It reads 64 bytes at fixed offsets
// without checking the size, so callers must pass at least that many.
bool opensslVerify(EVP_PKEY* pkey, const Bytes& message, const Bytes& rs) {
  Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
  // set0 hands both numbers over to sig, which frees them; wrapping them in Owned as well would
  // free them twice.
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int length = i2d_ECDSA_SIG(sig.get(), &der);
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  EXPECT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey), 1);
  int ok = EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(length), message.data(), message.size());
  OPENSSL_free(der);
  // Errors can give a negative result, which would count as true if converted to bool directly, so
  // success is compared with 1.
  return ok == 1;
}

// Reference arithmetic on the same curve. The methods share ctx as scratch space, so one Curve
// must not be used from two threads at once.
struct Curve {
  Owned<EC_GROUP> group{EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)};
  Owned<BN_CTX> ctx{BN_CTX_new()};

  // scalar G, compressed; nothing at infinity.
  std::optional<Bytes> publicOf(const Bytes& scalar) {
    Owned<EC_POINT> point(EC_POINT_new(group.get()));
    EXPECT_EQ(EC_POINT_mul(group.get(), point.get(), bnOf(scalar).get(), nullptr, nullptr, ctx.get()), 1);
    // Infinity has no x and so no 33-byte form; it arises when the scalar is a multiple of n.
    if (EC_POINT_is_at_infinity(group.get(), point.get())) return std::nullopt;
    Bytes out(33);
    EXPECT_EQ(EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_COMPRESSED, out.data(), 33, ctx.get()),
              33u);
    return out;
  }

  // OpenSSL also accepts other encodings, such as the 65-byte one, so this is a fair reference
  // just for 33-byte compressed input.
  bool isKey(const Bytes& key) {
    Owned<EC_POINT> point(EC_POINT_new(group.get()));
    return EC_POINT_oct2point(group.get(), point.get(), key.data(), key.size(), ctx.get()) == 1;
  }

  // The textbook signature, computed with OpenSSL's big numbers.
  Bytes sign(const Bytes& d, const Bytes& message, const Bytes& k) {
    Owned<BIGNUM> n(bnOf(unhex(kN))), x(BN_new()), r(BN_new()), e(bnOf(sha256Bytes(message))), s(BN_new()),
        kinv(BN_new());
    Owned<EC_POINT> point(EC_POINT_new(group.get()));
    EC_POINT_mul(group.get(), point.get(), bnOf(k).get(), nullptr, nullptr, ctx.get());
    EC_POINT_get_affine_coordinates(group.get(), point.get(), x.get(), nullptr, ctx.get());
    // x is a field element below p, and p is larger than n, so x may need reducing.
    BN_nnmod(r.get(), x.get(), n.get(), ctx.get());
    BN_mod_mul(s.get(), r.get(), bnOf(d).get(), n.get(), ctx.get());
    BN_mod_add(s.get(), s.get(), e.get(), n.get(), ctx.get());
    BN_mod_inverse(kinv.get(), bnOf(k).get(), n.get(), ctx.get());
    BN_mod_mul(s.get(), s.get(), kinv.get(), n.get(), ctx.get());
    return cat(bytesOf32(r.get()), bytesOf32(s.get()));
  }
};

// ---- Cross-checks ------------------------------------------------------------

TEST(P256, OpenSslSignaturesVerifyHereAndOursThere) {
  for (int i = 0; i < 24; ++i) {
    OsslKey key = opensslKey();
    // Lengths run from 0 to 161 bytes, covering the empty message and messages of more than one
    // 64-byte SHA-256 block.
    Bytes message = randomBytes(static_cast<std::size_t>(i * 7));
    // Stops the test here on a mismatch, since with a wrong public key the signature checks below
    // would tell nothing.
    ASSERT_EQ(hexOf(P256::publicOf(key.scalar)), hexOf(key.compressed()));

    Bytes theirs = opensslSign(key.pkey.get(), message);
    EXPECT_TRUE(P256::verify(key.compressed(), message, theirs));
    Bytes other = message;
    other.push_back(1);
    EXPECT_FALSE(P256::verify(key.compressed(), other, theirs));

    Bytes ours = P256::sign(key.scalar, message, randomBytes(32));
    EXPECT_TRUE(opensslVerify(key.pkey.get(), message, ours));
    EXPECT_TRUE(P256::verify(key.compressed(), message, ours));
    EXPECT_FALSE(opensslVerify(key.pkey.get(), other, ours));
  }
}

// Fixing k makes a signature fully determined, so bytes can be compared. An s swapped for its
// equally valid n - s would fail here, though it would pass the verification test above.
TEST(P256, SignaturesEqualTheTextbookFormula) {
  Curve curve;
  for (int i = 0; i < 24; ++i) {
    Bytes d = randomBytes(32), k = randomBytes(32), message = randomBytes(40);
    // k = n - 1 gives the point -G and k = 1 gives G. Both have the same x, so r is gx in either
    // case.
    if (i == 0) k = unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550");  // n - 1
    if (i == 1) d = unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550");
    if (i == 2) k = number(1);
    EXPECT_EQ(hexOf(P256::sign(d, message, k)), hexOf(curve.sign(d, message, k))) << hexOf(d) << " " << hexOf(k);
  }
}

TEST(P256, PublicKeysMatchOpenSsl) {
  Curve curve;
  // Small values sit around the comb's digit limit: boothDigit turns 64 into -64 + 128, 65 into
  // -63 + 128 and 127 into -1 + 128, while 128 leaves row 0 at zero. The values above n must be
  // reduced first: n + 1 has to give G.
  std::vector<Bytes> scalars = {
      number(1), number(2), number(3), number(64), number(65), number(127), number(128),
      unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550"),  // n - 1
      unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552"),  // n + 1
      unhex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"),
      unhex("0000000000000000000000000000000000000000000000000000000000000000ff"),
      // Every comb row but the top one zero, or all but the top and the
      // lowest: the sum reaches the last addition empty or nearly so.
      unhex("1000000000000000000000000000000000000000000000000000000000000000"),
      unhex("f000000000000000000000000000000000000000000000000000000000000000"),
      unhex("8000000000000000000000000000000000000000000000000000000000000001"),
      unhex("f0000000000000000000000000000000000000000000000000000000000000ff"),
      unhex("0fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")};
  for (int i = 0; i < 40; ++i) scalars.push_back(randomBytes(32));
  for (const Bytes& s : scalars) {
    std::optional<Bytes> expected = curve.publicOf(s);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(hexOf(P256::publicOf(s)), hexOf(*expected)) << hexOf(s);
  }
  // Fixed answers that do not depend on OpenSSL: G has an odd y, hence prefix 03, and n - 1 gives
  // -G with the same x and an even y.
  EXPECT_EQ(hexOf(P256::publicOf(number(1))), "03" + kGx);
  EXPECT_EQ(hexOf(P256::publicOf(unhex(kN.substr(0, 62) + "50"))), "02" + kGx);  // -G: gy is odd
}

// ---- Keys ---------------------------------------------------------------------

TEST(P256, KeyForms) {
  Bytes g = unhex("03" + kGx);
  Bytes message = bytesOf("relay hello");
  // The scalar 1 has G as its public key, so this signature is valid for g. Each refusal below
  // therefore comes from the form of the key.
  Bytes sig = P256::sign(number(1), message, number(7));
  ASSERT_TRUE(P256::verify(g, message, sig));
  struct Case {
    const char* name;
    Bytes key;
  };
  // The last three have a correct length and prefix, so x alone is at fault. p + 1 equals 1 in the
  // field; reducing it instead of refusing it would give one point two encodings.
  const Case notKeys[] = {
      {"empty", {}},
      {"uncompressed 65 bytes", unhex("04" + kGx + kGy)},
      {"prefix 04 with 33 bytes", unhex("04" + kGx)},
      {"prefix 00", unhex("00" + kGx)},
      {"prefix 01", unhex("01" + kGx)},
      {"prefix 05", unhex("05" + kGx)},
      {"32 bytes", unhex(kGx)},
      {"34 bytes", unhex("03" + kGx + "00")},
      {"x = p", unhex("02" + kP)},
      {"x = p + 1", unhex("03ffffffff00000001000000000000000000000001000000000000000000000000")},
      {"x = 2^256 - 1", unhex("02" + std::string(64, 'f'))},
  };
  for (const Case& c : notKeys) {
    EXPECT_FALSE(P256::isKey(c.key)) << c.name;
    EXPECT_FALSE(P256::verify(c.key, message, sig)) << c.name;
  }
  EXPECT_TRUE(P256::isKey(g));
  EXPECT_TRUE(P256::isKey(unhex("02" + kGx)));  // -G
}

// Small and near-p values of x, each with both prefixes, decided as OpenSSL
// decides them; about half of them have no square root.
TEST(P256, KeyXWithAndWithoutSquareRoot) {
  Curve curve;
  Bytes pMinus = unhex(kP);
  // Counts of both outcomes, checked at the end so that the test cannot pass on keys alone or on
  // non-keys alone.
  int keys = 0, nonKeys = 0;
  for (unsigned i = 0; i < 48; ++i) {
    Bytes x = number(i);
    if (i >= 24) {  // p - 1 - (i - 24)
      x = pMinus;
      // The last byte of p is ff, so i = 24 gives fe and i = 47 gives e7; no borrow reaches the
      // other bytes.
      x[31] = static_cast<std::uint8_t>(x[31] - 1 - (i - 24));
    }
    for (std::uint8_t prefix : {2, 3}) {
      Bytes key = cat(Bytes{prefix}, x);
      bool expected = curve.isKey(key);
      EXPECT_EQ(P256::isKey(key), expected) << hexOf(key);
      (expected ? keys : nonKeys)++;
    }
  }
  EXPECT_GT(keys, 10);
  EXPECT_GT(nonKeys, 10);
}

// ---- Signatures ---------------------------------------------------------------

TEST(P256, SignatureForms) {
  OsslKey key = opensslKey();
  Bytes message = bytesOf("room grant");
  Bytes sig = P256::sign(key.scalar, message, randomBytes(32));
  Bytes r(sig.begin(), sig.begin() + 32), s(sig.begin() + 32, sig.end());
  // Negating s negates the summed point, which keeps its x, so r still matches and the pair (r, n
  // - s) verifies too.
  P256::Number twin = P256::nMinus(s);
  Bytes n = unhex(kN), zero(32, 0), ones = unhex(std::string(64, 'f'));
  struct Case {
    const char* name;
    Bytes signature;
    bool valid;
  };
  // Values equal to n or above must be refused, not reduced, and a zero byte at either end must
  // not be trimmed away.
  const Case cases[] = {
      {"as made", sig, true},
      {"s replaced by n - s", cat(r, Bytes(twin.begin(), twin.end())), true},
      {"63 bytes", Bytes(sig.begin(), sig.end() - 1), false},
      {"65 bytes, zero appended", cat(sig, {0}), false},
      {"65 bytes, zero prepended", cat({0}, sig), false},
      {"empty", {}, false},
      {"r = 0", cat(zero, s), false},
      {"s = 0", cat(r, zero), false},
      {"r = n", cat(n, s), false},
      {"s = n", cat(r, n), false},
      {"r = 2^256 - 1", cat(ones, s), false},
      {"s = 2^256 - 1", cat(r, ones), false},
      {"r and s swapped", cat(s, r), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(P256::verify(key.compressed(), message, c.signature), c.valid) << c.name;
    // opensslVerify reads fixed offsets, so the entries of other lengths are checked by P256
    // alone.
    if (c.signature.size() == 64) {
      EXPECT_EQ(opensslVerify(key.pkey.get(), message, c.signature), c.valid) << c.name;
    }
  }
}

// With key G and r = -e mod n, u1 G + u2 G is the point at infinity.
TEST(P256, SumAtInfinityDoesNotVerify) {
  Curve curve;
  Bytes message = bytesOf("infinity");
  Owned<BIGNUM> n(bnOf(unhex(kN))), r(BN_new());
  BN_mod_sub(r.get(), n.get(), bnOf(sha256Bytes(message)).get(), n.get(), curve.ctx.get());
  // The sum is ((e + r) / s) G, and e + r is 0 mod n, so it stays at infinity whatever s is. Other
  // values of s merely change u1 and u2 on the way there.
  for (unsigned s : {1u, 2u, 99u}) {
    EXPECT_FALSE(P256::verify(unhex("03" + kGx), message, cat(bytesOf32(r.get()), number(s))));
  }
}

TEST(P256, SecretNumbers) {
  Bytes d = randomBytes(32), message = bytesOf("home record");
  Bytes n = unhex(kN);
  Bytes nPlusOne = n;
  nPlusOne[31] += 1;
  struct Case {
    const char* name;
    Bytes k;
  };
  // Three spellings of zero modulo n, the empty one included; none has an inverse to sign with.
  const Case nothing[] = {{"zero", Bytes(32, 0)}, {"n", n}, {"empty", {}}};
  for (const Case& c : nothing) {
    // Caught by hand instead of with EXPECT_THROW so that the text can be compared. The failure
    // line is reached when nothing is thrown.
    try {
      P256::sign(d, message, c.k);
      ADD_FAILURE() << c.name << " signed";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "a secret number of nothing") << c.name;
    }
  }
  // Taken modulo n; the same inputs give the same bytes.
  EXPECT_EQ(P256::sign(d, message, nPlusOne), P256::sign(d, message, number(1)));
  Bytes k = randomBytes(32);
  // Nothing random is mixed in beyond the k passed by the caller.
  EXPECT_EQ(P256::sign(d, message, k), P256::sign(d, message, k));
}

// With k = 1, r = gx mod n; the scalar d = -e / r mod n makes s = 0.
TEST(P256, SecretNumberThatSignsNothing) {
  Curve curve;
  Bytes message = bytesOf("statement");
  // s is (r d + e) / k, so r d = -e makes the numerator vanish.
  Owned<BIGNUM> n(bnOf(unhex(kN))), r(BN_new()), d(BN_new()), negE(BN_new()), rinv(BN_new());
  BN_nnmod(r.get(), bnOf(unhex(kGx)).get(), n.get(), curve.ctx.get());
  BN_mod_sub(negE.get(), n.get(), bnOf(sha256Bytes(message)).get(), n.get(), curve.ctx.get());
  BN_mod_inverse(rinv.get(), r.get(), n.get(), curve.ctx.get());
  BN_mod_mul(d.get(), negE.get(), rinv.get(), n.get(), curve.ctx.get());
  try {
    P256::sign(bytesOf32(d.get()), message, number(1));
    ADD_FAILURE() << "signed with s = 0";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "a secret number that signs nothing");
  }
  // k = 2 changes r to the x of 2G, so r d + e no longer cancels. The same scalar and message can
  // then be signed: the refusal belongs to the combination, not to d.
  EXPECT_NO_THROW(P256::sign(bytesOf32(d.get()), message, number(2)));
}

TEST(P256, PublicOfMultipleOfNFails) {
  Bytes n = unhex(kN);
  // The value decides, not the length: empty input counts as zero, and n with a leading zero byte
  // is still n.
  for (const Bytes& scalar : {Bytes(32, 0), n, Bytes{}, cat({0}, n)}) {
    EXPECT_THROW(P256::publicOf(scalar), std::invalid_argument) << hexOf(scalar);
  }
}

// ---- The order n ----------------------------------------------------------------

TEST(P256, OrderHelpers) {
  Bytes n = unhex(kN), nMinusOne = unhex(kN.substr(0, 62) + "50");
  EXPECT_EQ(hexOf(P256::n), kN);
  EXPECT_EQ(P256::compareWithN(n), std::strong_ordering::equal);
  // Compared as numbers, so leading zeros do not count, and 33 bytes holding 2^256 come out
  // greater.
  EXPECT_EQ(P256::compareWithN(cat({0, 0}, n)), std::strong_ordering::equal);
  EXPECT_EQ(P256::compareWithN(nMinusOne), std::strong_ordering::less);
  EXPECT_EQ(P256::compareWithN(Bytes(32, 0)), std::strong_ordering::less);
  EXPECT_EQ(P256::compareWithN(Bytes(32, 0xff)), std::strong_ordering::greater);
  EXPECT_EQ(P256::compareWithN(cat({1}, Bytes(32, 0))), std::strong_ordering::greater);

  EXPECT_EQ(hexOf(P256::nMinus(number(1))), kN.substr(0, 62) + "50");
  // The result is not reduced: n - 0 is n itself, not zero.
  EXPECT_EQ(hexOf(P256::nMinus(Bytes{})), kN);
  EXPECT_EQ(hexOf(P256::nMinus(n)), std::string(64, '0'));
  EXPECT_EQ(hexOf(P256::nMinus(nMinusOne)), std::string(63, '0') + "1");
  // Shorter input is aligned at its low end: 0100 is 256, and 2551 - 0100 = 2451 in hex.
  EXPECT_EQ(hexOf(P256::nMinus(Bytes{0x01, 0x00})), kN.substr(0, 60) + "2451");
  EXPECT_THROW(P256::nMinus(Bytes(32, 0xff)), std::invalid_argument);
  // The value is zero, yet 33 bytes are refused: nMinus limits the length, while compareWithN
  // above takes 34 bytes.
  EXPECT_THROW(P256::nMinus(Bytes(33, 0)), std::invalid_argument);

  // s and n - s: exactly one is above n/2 (n is odd).
  Bytes s = randomBytes(32);
  s[0] &= 0x7f;
  P256::Number twin = P256::nMinus(s);
  EXPECT_EQ(P256::compareNumbers(s, twin), std::strong_ordering::less);
  EXPECT_EQ(P256::compareNumbers(twin, s), std::strong_ordering::greater);
}

}  // namespace
}  // namespace talvo_relay
