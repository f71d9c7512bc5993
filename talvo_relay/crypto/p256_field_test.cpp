// Field and scalar arithmetic against OpenSSL's big numbers, and the assembly
// multiplication against the portable one.

#include "talvo_relay/crypto/p256_field.h"

#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>

namespace talvo_relay::p256_detail {
namespace TALVO_UNIT {

// Checks modular arithmetic on four-limb 256-bit values by recomputing each result with OpenSSL's
// BIGNUM. bnOf and limbsOf carry values between the two representations through 32 big-endian
// bytes, and samples supplies operands below the modulus under test. The templated checks run for
// both moduli, while separate tests cover the inversion chains, the square root candidate and the
// inverse modulo n. Multiplication here is Montgomery multiplication, a b / 2^256 mod m, so the
// reference values carry an extra factor 2^-256.
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bnOf(const Limbs& a) {
  std::uint8_t bytes[32];
  bigEndianOfLimbs(a, bytes);
  return Bn(BN_bin2bn(bytes, 32, nullptr));
}

// Needs a value below 2^256: BN_bn2binpad pads short numbers with leading zeros and returns -1 for
// one that does not fit.
Limbs limbsOf(const BIGNUM* bn) {
  std::uint8_t bytes[32];
  EXPECT_EQ(BN_bn2binpad(bn, bytes, 32), 32);
  return limbsOfBigEndian(bytes);
}

// Values below m: small ones, ones next to m and to limb edges, random ones.
std::vector<Limbs> samples(const Limbs& m) {
  std::vector<Limbs> out = {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}, {~0ull, 0, 0, 0}, {0, 0, 0, 1ull << 63},
                            {~0ull, ~0ull, ~0ull, 0x7fffffffffffffff}};
  for (u64 k = 1; k <= 3; ++k) {
    Limbs v = m;
    // Cannot borrow from the next limb, because the low limbs of both moduli are far above 3.
    v[0] -= k;
    out.push_back(v);
  }
  // The fixed seed gives the same operands on every run, so an index printed by a failure can be
  // reproduced.
  std::mt19937_64 random(2026);
  for (int i = 0; i < 200; ++i) {
    Limbs v{random(), random(), random(), random()};
    if (less(v, m)) out.push_back(v);
  }
  return out;
}

template <class F>
void checkAgainstBn() {
  std::unique_ptr<BN_CTX, BnFree> ctx(BN_CTX_new());
  Bn m = bnOf(F::m), r(BN_new()), rInv(BN_new()), x(BN_new()), one(BN_new());
  BN_one(one.get());
  BN_lshift(r.get(), one.get(), 256);
  // R = 2^256 is invertible because the modulus is odd.
  ASSERT_NE(BN_mod_inverse(rInv.get(), r.get(), m.get(), ctx.get()), nullptr);
  std::vector<Limbs> values = samples(F::m);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Limbs& a = values[i];
    // Pairs each value with a distant one: i = 0 takes index 3, i = 1 takes index 10.
    const Limbs& b = values[(i * 7 + 3) % values.size()];
    Bn ba = bnOf(a), bb = bnOf(b);
    BN_mod_mul(x.get(), ba.get(), bb.get(), m.get(), ctx.get());
    BN_mod_mul(x.get(), x.get(), rInv.get(), m.get(), ctx.get());
    EXPECT_EQ(F::mul(a, b), limbsOf(x.get())) << i;
    EXPECT_EQ(F::mulPortable(a, b), limbsOf(x.get())) << i;
#if defined(__x86_64__)
    // mulModPAsm and mulModPAdx have p built into their reduction, so they would give wrong
    // results for n.
    if constexpr (F::m == ModP::m) {
      // Both assembly forms, whichever one mul picked on this CPU.
      EXPECT_EQ(mulModPAsm(a, b), limbsOf(x.get())) << i;
      // Without this check, a CPU lacking MULX or ADCX/ADOX would stop on an illegal instruction.
      if (kHasAdx) {
        EXPECT_EQ(mulModPAdx(a, b), limbsOf(x.get())) << i;
      }
    }
#endif
    BN_mod_mul(x.get(), ba.get(), ba.get(), m.get(), ctx.get());
    BN_mod_mul(x.get(), x.get(), rInv.get(), m.get(), ctx.get());
    EXPECT_EQ(F::sqr(a), limbsOf(x.get())) << i;
    EXPECT_EQ(F::sqrPortable(a), limbsOf(x.get())) << i;
    BN_mod_add(x.get(), ba.get(), bb.get(), m.get(), ctx.get());
    EXPECT_EQ(F::add(a, b), limbsOf(x.get())) << i;
    BN_mod_sub(x.get(), ba.get(), bb.get(), m.get(), ctx.get());
    EXPECT_EQ(F::sub(a, b), limbsOf(x.get())) << i;
    if (!isZero(a)) {
      // inv works in Montgomery form: inv(a R) = a^-1 R.
      Limbs am = F::toMont(a);
      // The product of a^-1 R and a R is R after Montgomery reduction, and fromMont turns that
      // into 1.
      EXPECT_EQ(F::fromMont(F::mul(F::inv(am), am)), (Limbs{1, 0, 0, 0})) << i;
    }
  }
}

TEST(P256Field, ModPMatchesBigNumbers) { checkAgainstBn<Fp>(); }

TEST(P256Field, ModPChains) {
  std::unique_ptr<BN_CTX, BnFree> ctx(BN_CTX_new());
  Bn p = bnOf(ModP::m), x(BN_new());
  int squares = 0;
  for (const Limbs& a : samples(ModP::m)) {
    Limbs am = Fp::toMont(a);
    if (isZero(a)) {
      // Zero has no inverse; the chain is expected to map it to zero.
      EXPECT_TRUE(isZero(invModP(am)));
      continue;
    }
    ASSERT_NE(BN_mod_inverse(x.get(), bnOf(a).get(), p.get(), ctx.get()), nullptr);
    EXPECT_EQ(Fp::fromMont(invModP(am)), limbsOf(x.get()));
    Limbs root = sqrtCandidateModP(am);
    bool isSquare = BN_mod_sqrt(x.get(), bnOf(a).get(), p.get(), ctx.get()) != nullptr;
    // BN_mod_sqrt queues an error for a non-square, which is an expected outcome here.
    ERR_clear_error();
    // The candidate must square back to the input exactly when a root exists. For a = 1 it does;
    // for a = p - 1 it must not, since p is 3 mod 4 and -1 has no root.
    EXPECT_EQ(Fp::sqr(root) == am, isSquare);
    squares += isSquare;
  }
  // About half of the nonzero residues are squares, so a low count would mean the comparison
  // hardly exercised real roots.
  EXPECT_GT(squares, 20);
}
TEST(P256Field, ModNMatchesBigNumbers) { checkAgainstBn<Fn>(); }

TEST(P256Field, PublicInverseModN) {
  std::unique_ptr<BN_CTX, BnFree> ctx(BN_CTX_new());
  Bn n = bnOf(ModN::m), x(BN_new());
  std::vector<Limbs> values = samples(ModN::m);
  values.push_back({0, 0, 0, 1});       // 2^192: long runs of zeros
  values.push_back({0, 0, 1ull << 62, 0});
  for (const Limbs& a : values) {
    if (isZero(a)) continue;
    ASSERT_NE(BN_mod_inverse(x.get(), bnOf(a).get(), n.get(), ctx.get()), nullptr);
    // invModNPublic takes and returns plain values, so there is no toMont or fromMont around it.
    EXPECT_EQ(invModNPublic(a), limbsOf(x.get()));
  }
}

// Multiplication promises a result below m when only one factor is below m
// and the other is any 256-bit value.
template <class F>
void checkOneFactorBelowModulus() {
  std::unique_ptr<BN_CTX, BnFree> ctx(BN_CTX_new());
  Bn m = bnOf(F::m), r(BN_new()), x(BN_new()), one(BN_new()), rInv(BN_new());
  BN_one(one.get());
  BN_lshift(r.get(), one.get(), 256);
  BN_mod_inverse(rInv.get(), r.get(), m.get(), ctx.get());
  // With F::m as the factor, the result must be 0 and not m, which exercises the final
  // subtraction.
  for (const Limbs& big : {Limbs{~0ull, ~0ull, ~0ull, ~0ull}, F::m}) {
    for (const Limbs& b : samples(F::m)) {
      BN_mod_mul(x.get(), bnOf(big).get(), bnOf(b).get(), m.get(), ctx.get());
      BN_mod_mul(x.get(), x.get(), rInv.get(), m.get(), ctx.get());
      EXPECT_EQ(F::mul(big, b), limbsOf(x.get()));
      EXPECT_EQ(F::mulPortable(big, b), limbsOf(x.get()));
#if defined(__x86_64__)
      if constexpr (F::m == ModP::m) {
        EXPECT_EQ(mulModPAsm(big, b), limbsOf(x.get()));
        if (kHasAdx) {
          EXPECT_EQ(mulModPAdx(big, b), limbsOf(x.get()));
        }
      }
#endif
    }
  }
}

TEST(P256Field, OneFactorBelowModulus) {
  checkOneFactorBelowModulus<Fp>();
  checkOneFactorBelowModulus<Fn>();
}

}  // namespace
}  // namespace talvo_relay::p256_detail
