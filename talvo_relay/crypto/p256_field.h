#pragma once
// Fixed-size arithmetic modulo the P-256 field prime p and the group order n:
// four 64-bit limbs, least significant first. `Mont<M>` works in Montgomery
// form (a * 2^256 mod m); its add, sub, mul and pow run in time that does not
// depend on the values, so signing can use them on secrets.

#include "talvo_relay/crypto/p256_field_x86.h"
#include "talvo_relay/crypto/p256_limbs.h"

namespace talvo_relay::p256_detail {

template <class Mod>
struct Mont {
  static constexpr Limbs m = Mod::m;
  // The assembly has p's form or n's limbs built in.
  static_assert(Mod::special ? m == ModP::m : m == ModN::m);

  // -m^-1 mod 2^64, by Newton's iteration.
  static constexpr u64 n0 = [] {
    u64 inv = 1;
    for (int i = 0; i < 7; ++i) inv *= 2 - m[0] * inv;
    return 0 - inv;
  }();

  // t + hi * 2^256, known to be below 2m, brought below m.
  static constexpr Limbs reduceOnce(const Limbs& t, u64 hi) {
    u64 borrow = 0;
    Limbs d;
    for (int i = 0; i < 4; ++i) d[i] = subBorrow(t[i], m[i], borrow);
    subBorrow(hi, 0, borrow);
    u64 keep = 0 - borrow;  // t + hi 2^256 < m
    return select(keep, t, d);
  }

  static constexpr Limbs add(const Limbs& a, const Limbs& b) {
    u64 carry = 0;
    Limbs s;
    for (int i = 0; i < 4; ++i) s[i] = addCarry(a[i], b[i], carry);
    return reduceOnce(s, carry);
  }

  static constexpr Limbs sub(const Limbs& a, const Limbs& b) {
    u64 borrow = 0;
    Limbs d;
    for (int i = 0; i < 4; ++i) d[i] = subBorrow(a[i], b[i], borrow);
    u64 mask = 0 - borrow;
    u64 carry = 0;
    for (int i = 0; i < 4; ++i) d[i] = addCarry(d[i], m[i] & mask, carry);
    return d;
  }

  static constexpr Limbs neg(const Limbs& a) { return sub(Limbs{}, a); }

  // a / 2: a, or a + m when a is odd, shifted right one bit.
  static constexpr Limbs half(const Limbs& a) {
    u64 mask = 0 - (a[0] & 1);
    u64 carry = 0;
    Limbs s;
    for (int i = 0; i < 4; ++i) s[i] = addCarry(a[i], m[i] & mask, carry);
    for (int i = 0; i < 3; ++i) s[i] = (s[i] >> 1) | (s[i + 1] << 63);
    s[3] = (s[3] >> 1) | (carry << 63);
    return s;
  }

  // a * b / 2^256 mod m; needs a * b < m * 2^256, so one factor below m.
  static constexpr Limbs mul(const Limbs& a, const Limbs& b) {
#if defined(__x86_64__)
    if (!std::is_constant_evaluated()) {
      if constexpr (Mod::special) {
        return kHasAdx ? mulModPAdx(a, b) : mulModPAsm(a, b);
      } else {
        Wide w = mulModNAsm(a, b);
        return reduceOnce(w.low, w.top);
      }
    }
#endif
    return mulPortable(a, b);
  }

  // a^2 / 2^256 mod m, for a below m.
  static constexpr Limbs sqr(const Limbs& a) {
#if defined(__x86_64__)
    if (!std::is_constant_evaluated()) {
      if constexpr (Mod::special) {
        return sqrModPAsm(a);
      } else {
        return sqrModNAsm(a);
      }
    }
#endif
    return sqrPortable(a);
  }

  static constexpr Limbs sqrPortable(const Limbs& a) {
    u64 t[8];
    squareOf(a, t);
    return reduceWide(t);
  }

  // The same as mul and sqr, in C++ on every machine.
  static constexpr Limbs mulPortable(const Limbs& a, const Limbs& b) {
    u64 t[8];
    productOf(a, b, t);
    return reduceWide(t);
  }

 private:
  // Column sums of the 512-bit product go through a three-limb accumulator.
  struct Column {
    u64 c0 = 0, c1 = 0, c2 = 0;
    constexpr void add(u64 x, u64 y) {
      u128 p = static_cast<u128>(x) * y;
      u64 carry = 0;
      c0 = addCarry(c0, static_cast<u64>(p), carry);
      c1 = addCarry(c1, static_cast<u64>(p >> 64), carry);
      c2 += carry;
    }
    constexpr void addTwice(u64 x, u64 y) {
      u128 p = static_cast<u128>(x) * y;
      u64 lo = static_cast<u64>(p), hi = static_cast<u64>(p >> 64);
      c2 += hi >> 63;
      hi = (hi << 1) | (lo >> 63);
      lo <<= 1;
      u64 carry = 0;
      c0 = addCarry(c0, lo, carry);
      c1 = addCarry(c1, hi, carry);
      c2 += carry;
    }
    constexpr u64 next() {
      u64 out = c0;
      c0 = c1;
      c1 = c2;
      c2 = 0;
      return out;
    }
  };

  // The 512-bit product of a and b.
  static constexpr void productOf(const Limbs& a, const Limbs& b, u64 t[8]) {
    Column c;
    c.add(a[0], b[0]);
    t[0] = c.next();
    c.add(a[0], b[1]);
    c.add(a[1], b[0]);
    t[1] = c.next();
    c.add(a[0], b[2]);
    c.add(a[1], b[1]);
    c.add(a[2], b[0]);
    t[2] = c.next();
    c.add(a[0], b[3]);
    c.add(a[1], b[2]);
    c.add(a[2], b[1]);
    c.add(a[3], b[0]);
    t[3] = c.next();
    c.add(a[1], b[3]);
    c.add(a[2], b[2]);
    c.add(a[3], b[1]);
    t[4] = c.next();
    c.add(a[2], b[3]);
    c.add(a[3], b[2]);
    t[5] = c.next();
    c.add(a[3], b[3]);
    t[6] = c.next();
    t[7] = c.c0;
  }

  // a^2, with each cross product computed once and added twice.
  static constexpr void squareOf(const Limbs& a, u64 t[8]) {
    Column c;
    c.add(a[0], a[0]);
    t[0] = c.next();
    c.addTwice(a[0], a[1]);
    t[1] = c.next();
    c.addTwice(a[0], a[2]);
    c.add(a[1], a[1]);
    t[2] = c.next();
    c.addTwice(a[0], a[3]);
    c.addTwice(a[1], a[2]);
    t[3] = c.next();
    c.addTwice(a[1], a[3]);
    c.add(a[2], a[2]);
    t[4] = c.next();
    c.addTwice(a[2], a[3]);
    t[5] = c.next();
    c.add(a[3], a[3]);
    t[6] = c.next();
    t[7] = c.c0;
  }

  // t / 2^256 mod m for t < m 2^256 (Montgomery reduction, one limb at a
  // time). The low four limbs give r <= m; the high four (below m) are then
  // added, staying below 2m.
  static constexpr Limbs reduceWide(const u64 t[8]) {
    u64 r0 = t[0], r1 = t[1], r2 = t[2], r3 = t[3];
    for (int k = 0; k < 4; ++k) {
      u64 q = r0 * n0;
      if constexpr (Mod::special) {
        // p = 2^256 - 2^224 + 2^192 + 2^96 - 1 and -p^-1 = 1 mod 2^64: adding
        // q p clears the low limb and adds q 2^96, plus q * 0xffffffff00000001
        // at limb 3, so one multiplication does.
        u128 qp = static_cast<u128>(q) * m[3];
        u64 carry = 0;
        r0 = addCarry(r1, q << 32, carry);
        r1 = addCarry(r2, q >> 32, carry);
        r2 = addCarry(r3, static_cast<u64>(qp), carry);
        r3 = static_cast<u64>(qp >> 64) + carry;
      } else {
        u128 c = static_cast<u128>(q) * m[0] + r0;
        c = static_cast<u128>(q) * m[1] + r1 + static_cast<u64>(c >> 64);
        r0 = static_cast<u64>(c);
        c = static_cast<u128>(q) * m[2] + r2 + static_cast<u64>(c >> 64);
        r1 = static_cast<u64>(c);
        c = static_cast<u128>(q) * m[3] + r3 + static_cast<u64>(c >> 64);
        r2 = static_cast<u64>(c);
        r3 = static_cast<u64>(c >> 64);
      }
    }
    u64 carry = 0;
    r0 = addCarry(r0, t[4], carry);
    r1 = addCarry(r1, t[5], carry);
    r2 = addCarry(r2, t[6], carry);
    r3 = addCarry(r3, t[7], carry);
    return reduceOnce(Limbs{r0, r1, r2, r3}, carry);
  }

 public:

  // 2^512 mod m, by doubling 1 five hundred and twelve times.
  static constexpr Limbs r2 = [] {
    Limbs x{1, 0, 0, 0};
    for (int i = 0; i < 512; ++i) x = add(x, x);
    return x;
  }();

  static constexpr Limbs toMont(const Limbs& a) { return mul(a, r2); }
  static constexpr Limbs fromMont(const Limbs& a) { return mul(a, Limbs{1, 0, 0, 0}); }
  static constexpr Limbs one = toMont(Limbs{1, 0, 0, 0});

  // a^e for a public exponent e, with 4-bit fixed windows; the time depends
  // on e only.
  static constexpr Limbs pow(const Limbs& a, const Limbs& e) {
    Limbs table[16];
    table[0] = one;
    for (int i = 1; i < 16; ++i) table[i] = mul(table[i - 1], a);
    Limbs r = one;
    bool started = false;
    for (int nib = 63; nib >= 0; --nib) {
      unsigned digit = static_cast<unsigned>(e[nib / 16] >> (4 * (nib % 16))) & 15;
      if (started) {
        for (int k = 0; k < 4; ++k) r = sqr(r);
      }
      if (digit != 0) {
        r = started ? mul(r, table[digit]) : table[digit];
        started = true;
      }
    }
    return r;
  }

  static constexpr Limbs mMinus2 = [] {
    u64 borrow = 0;
    Limbs r;
    Limbs two{2, 0, 0, 0};
    for (int i = 0; i < 4; ++i) r[i] = subBorrow(m[i], two[i], borrow);
    return r;
  }();

  // a^-1 by Fermat (m is prime); zero gives zero.
  static constexpr Limbs inv(const Limbs& a) { return pow(a, mMinus2); }
};

using Fp = Mont<ModP>;
using Fn = Mont<ModN>;

// Powers modulo p by fixed addition chains that follow the bit patterns of
// p - 2 and (p + 1) / 4 (both public), about 60 multiplications fewer than
// the window method. Inputs and results in Montgomery form.
namespace modp_chain {

inline Limbs sqrTimes(Limbs a, int times) {
  for (int i = 0; i < times; ++i) a = Fp::sqr(a);
  return a;
}

// a^(2^30 - 1) and a^(2^32 - 1), with a^3 on the way.
struct Runs {
  Limbs x2, x30, x32;
};
inline Runs runsOf(const Limbs& a) {
  Runs r;
  r.x2 = Fp::mul(Fp::sqr(a), a);
  Limbs x3 = Fp::mul(Fp::sqr(r.x2), a);
  Limbs x6 = Fp::mul(sqrTimes(x3, 3), x3);
  Limbs x12 = Fp::mul(sqrTimes(x6, 6), x6);
  Limbs x15 = Fp::mul(sqrTimes(x12, 3), x3);
  r.x30 = Fp::mul(sqrTimes(x15, 15), x15);
  r.x32 = Fp::mul(sqrTimes(r.x30, 2), r.x2);
  return r;
}

}  // namespace modp_chain

// a^(p-2) = a^-1 mod p (zero gives zero). p - 2 = (2^32 - 1) 2^224 + 2^192 +
// 2^96 - 3.
inline Limbs invModP(const Limbs& a) {
  using namespace modp_chain;
  Runs r = runsOf(a);
  Limbs t = Fp::mul(sqrTimes(r.x32, 32), a);  // (2^32 - 1) 2^32 + 1
  t = sqrTimes(t, 96);
  t = Fp::mul(sqrTimes(t, 32), r.x32);
  t = Fp::mul(sqrTimes(t, 32), r.x32);
  Limbs low = Fp::mul(sqrTimes(r.x30, 2), a);  // 2^32 - 3
  return Fp::mul(sqrTimes(t, 32), low);
}

// a^((p+1)/4), a square root of a when a has one. (p + 1) / 4 =
// (2^32 - 1) 2^222 + 2^190 + 2^94.
inline Limbs sqrtCandidateModP(const Limbs& a) {
  using namespace modp_chain;
  Runs r = runsOf(a);
  Limbs t = Fp::mul(sqrTimes(r.x32, 32), a);
  t = Fp::mul(sqrTimes(t, 96), a);
  return sqrTimes(t, 94);
}

// a^-1 mod n for a public a in [1, n-1], plain (not Montgomery) form, by the
// binary extended Euclidean algorithm: three times faster than Fermat, and
// its time depends on a, so it is for verification only.
inline Limbs invModNPublic(const Limbs& a) {
  const Limbs& n = ModN::m;
  // x / 2^k mod n for x < n and 0 < k < 63: add the multiple of n that clears
  // the low k bits (n0 = -n^-1 mod 2^64), then shift; the result stays below n.
  auto divPow2 = [&](const Limbs& x, int k) {
    u64 q = (x[0] * Fn::n0) & ((u64{1} << k) - 1);
    u128 c = 0;
    Limbs t;
    for (int i = 0; i < 4; ++i) {
      c = static_cast<u128>(q) * n[i] + x[i] + static_cast<u64>(c >> 64);
      t[i] = static_cast<u64>(c);
    }
    u64 top = static_cast<u64>(c >> 64);
    for (int i = 0; i < 3; ++i) t[i] = (t[i] >> k) | (t[i + 1] << (64 - k));
    t[3] = (t[3] >> k) | (top << (64 - k));
    return t;
  };
  auto shiftOutZeros = [](Limbs& v) {  // v even, not zero; gives the shift
    int k = __builtin_ctzll(v[0] | (u64{1} << 62));
    for (int i = 0; i < 3; ++i) v[i] = (v[i] >> k) | (v[i + 1] << (64 - k));
    v[3] >>= k;
    return k;
  };
  auto isOne = [](const Limbs& v) { return v[0] == 1 && (v[1] | v[2] | v[3]) == 0; };
  auto minus = [](const Limbs& x, const Limbs& y) {
    u64 borrow = 0;
    Limbs d;
    for (int i = 0; i < 4; ++i) d[i] = subBorrow(x[i], y[i], borrow);
    return d;
  };
  // Invariants: x1 a = u and x2 a = v (mod n); gcd(u, v) = 1 throughout.
  Limbs u = a, v = n, x1{1, 0, 0, 0}, x2{};
  while (!isOne(u) && !isOne(v)) {
    while ((u[0] & 1) == 0) x1 = divPow2(x1, shiftOutZeros(u));
    while ((v[0] & 1) == 0) x2 = divPow2(x2, shiftOutZeros(v));
    if (!less(u, v)) {
      u = minus(u, v);
      x1 = Fn::sub(x1, x2);
    } else {
      v = minus(v, u);
      x2 = Fn::sub(x2, x1);
    }
  }
  return isOne(u) ? x1 : x2;
}

}  // namespace talvo_relay::p256_detail
