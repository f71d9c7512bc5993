#include "talvo_relay/crypto/p256_point.h"

#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace talvo_relay::p256_detail {

namespace {

constexpr Limbs bMont = Fp::toMont(curveB);
inline Limbs twice(const Limbs& a) { return Fp::add(a, a); }

// ---- Jacobian, for public values -------------------------------------------

Jacobian infinity() { return {Fp::one, Fp::one, Limbs{}}; }

// a = -3 doubling: with gamma = Y^2, delta = Z^2, beta = X gamma and
// alpha = 3 (X - delta)(X + delta): X3 = alpha^2 - 8 beta,
// Y3 = alpha (4 beta - X3) - 8 gamma^2, Z3 = 2 Y Z, arranged to need few
// additions.
Jacobian doubleJ(const Jacobian& p) {
  if (isZero(p.z) || isZero(p.y)) return infinity();
  Limbs delta = Fp::sqr(p.z);
  Limbs y2 = twice(p.y);
  Limbs s = Fp::sqr(y2);  // 4 gamma
  Jacobian r;
  r.z = Fp::mul(y2, p.z);
  Limbs alpha = Fp::mul(Fp::add(p.x, delta), Fp::sub(p.x, delta));
  alpha = Fp::add(alpha, twice(alpha));
  Limbs gamma2x8 = Fp::half(Fp::sqr(s));
  s = Fp::mul(s, p.x);  // 4 beta
  r.x = Fp::sub(Fp::sqr(alpha), twice(s));
  r.y = Fp::sub(Fp::mul(alpha, Fp::sub(s, r.x)), gamma2x8);
  return r;
}

// A point with its Z^2 and Z^3 kept, for adding it many times.
struct Cached {
  Jacobian p;
  Limbs zz, zzz;
};

Cached cache(const Jacobian& q) {
  Limbs zz = Fp::sqr(q.z);
  return {q, zz, Fp::mul(zz, q.z)};
}

Jacobian addCached(const Jacobian& p, const Cached& q) {
  if (isZero(p.z)) return q.p;
  if (isZero(q.p.z)) return p;
  Limbs z1z1 = Fp::sqr(p.z);
  Limbs u1 = Fp::mul(p.x, q.zz);
  Limbs u2 = Fp::mul(q.p.x, z1z1);
  Limbs s1 = Fp::mul(p.y, q.zzz);
  Limbs s2 = Fp::mul(q.p.y, Fp::mul(p.z, z1z1));
  Limbs h = Fp::sub(u2, u1);
  Limbs r = Fp::sub(s2, s1);
  if (isZero(h)) return isZero(r) ? doubleJ(p) : infinity();
  Limbs hh = Fp::sqr(h);
  Limbs hhh = Fp::mul(h, hh);
  Limbs v = Fp::mul(u1, hh);
  Jacobian out;
  out.x = Fp::sub(Fp::sub(Fp::sqr(r), hhh), twice(v));
  out.y = Fp::sub(Fp::mul(r, Fp::sub(v, out.x)), Fp::mul(s1, hhh));
  out.z = Fp::mul(Fp::mul(p.z, q.p.z), h);
  return out;
}

Jacobian addJ(const Jacobian& p, const Jacobian& q) { return addCached(p, cache(q)); }

// P + (qx, qy) without branches, usable on secret values: p must not be the point
// at infinity, and p and the affine point must be neither equal nor opposite
// (the caller rules those out).
Jacobian addMixedSecret(const Jacobian& p, const Limbs& qx, const Limbs& qy) {
  Limbs z1z1 = Fp::sqr(p.z);
  Limbs u2 = Fp::mul(qx, z1z1);
  Limbs s2 = Fp::mul(qy, Fp::mul(p.z, z1z1));
  Limbs h = Fp::sub(u2, p.x);
  Limbs r = Fp::sub(s2, p.y);
  Limbs hh = Fp::sqr(h);
  Limbs hhh = Fp::mul(h, hh);
  Limbs v = Fp::mul(p.x, hh);
  Jacobian out;
  out.x = Fp::sub(Fp::sub(Fp::sqr(r), hhh), twice(v));
  out.y = Fp::sub(Fp::mul(r, Fp::sub(v, out.x)), Fp::mul(p.y, hhh));
  out.z = Fp::mul(p.z, h);
  return out;
}

Jacobian addMixed(const Jacobian& p, const Limbs& qx, const Limbs& qy) {
  if (isZero(p.z)) return {qx, qy, Fp::one};
  Jacobian out = addMixedSecret(p, qx, qy);
  // Z3 = Z1 H is zero only when both have the same x: the same point or
  // opposite ones.
  if (!isZero(out.z)) return out;
  return Fp::mul(qy, Fp::mul(p.z, Fp::sqr(p.z))) == p.y ? doubleJ(p) : infinity();
}

// ---- Projective (X/Z, Y/Z) with complete addition, for secret values ------

struct Projective {
  Limbs x, y, z;
};

// Complete addition for a = -3 of a projective point and an affine one (x2,
// y2), which must not be the point at infinity (Renes, Costello and Batina,
// 2016, algorithm 5): one formula for every other pair of inputs, the point
// at infinity as the first and doubling included, so it has no branch to
// leak through.
Projective addCompleteAffine(const Projective& p, const Limbs& x2, const Limbs& y2) {
  Limbs t0 = Fp::mul(p.x, x2);
  Limbs t1 = Fp::mul(p.y, y2);
  Limbs t3 = Fp::add(x2, y2);
  Limbs t4 = Fp::add(p.x, p.y);
  t3 = Fp::mul(t3, t4);
  t4 = Fp::add(t0, t1);
  t3 = Fp::sub(t3, t4);
  t4 = Fp::mul(y2, p.z);
  t4 = Fp::add(t4, p.y);
  Limbs y3 = Fp::mul(x2, p.z);
  y3 = Fp::add(y3, p.x);
  Limbs z3 = Fp::mul(bMont, p.z);
  Limbs x3 = Fp::sub(y3, z3);
  z3 = Fp::add(x3, x3);
  x3 = Fp::add(x3, z3);
  z3 = Fp::sub(t1, x3);
  x3 = Fp::add(t1, x3);
  y3 = Fp::mul(bMont, y3);
  t1 = Fp::add(p.z, p.z);
  Limbs t2 = Fp::add(t1, p.z);
  y3 = Fp::sub(y3, t2);
  y3 = Fp::sub(y3, t0);
  t1 = Fp::add(y3, y3);
  y3 = Fp::add(t1, y3);
  t1 = Fp::add(t0, t0);
  t0 = Fp::add(t1, t0);
  t0 = Fp::sub(t0, t2);
  t1 = Fp::mul(t4, y3);
  t2 = Fp::mul(t0, y3);
  y3 = Fp::mul(x3, z3);
  y3 = Fp::add(y3, t2);
  x3 = Fp::mul(t3, x3);
  x3 = Fp::sub(x3, t1);
  z3 = Fp::mul(t4, z3);
  t1 = Fp::mul(t3, t0);
  z3 = Fp::add(z3, t1);
  return {x3, y3, z3};
}

// ---- The comb of G ---------------------------------------------------------
//
// Row i holds j * 2^(7i) G for j = 1..64, affine. A scalar below n is cut into
// 37 signed digits d_i in [-64, 64] (Booth recoding of 7-bit windows) with
// sum d_i 2^(7i) = k, so k G is a sum of 37 table entries and no doubling.

constexpr int kWindowBits = 7;
constexpr int kRows = 37;
constexpr int kRowSize = 64;

using CombTable = std::vector<Affine>;  // kRows * kRowSize

CombTable buildComb() {
  std::vector<Jacobian> points;
  points.reserve(kRows * kRowSize);
  Jacobian base{Fp::toMont(baseX), Fp::toMont(baseY), Fp::one};
  for (int row = 0; row < kRows; ++row) {
    Jacobian multiple = base;
    points.push_back(multiple);
    for (int j = 2; j <= kRowSize; ++j) {
      multiple = addJ(multiple, base);
      points.push_back(multiple);
    }
    base = doubleJ(multiple);  // 128 times the row's base
  }
  // To affine with one inversion for the whole table (Montgomery's trick).
  // No entry is at infinity: j 2^(7i) is never a multiple of the prime n.
  std::vector<Limbs> prefix(points.size());
  Limbs acc = Fp::one;
  for (std::size_t i = 0; i < points.size(); ++i) {
    prefix[i] = acc;
    acc = Fp::mul(acc, points[i].z);
  }
  Limbs inv = invModP(acc);
  CombTable table(points.size());
  for (std::size_t i = points.size(); i-- > 0;) {
    Limbs zi = Fp::mul(inv, prefix[i]);
    inv = Fp::mul(inv, points[i].z);
    Limbs zi2 = Fp::sqr(zi);
    table[i].x = Fp::mul(points[i].x, zi2);
    table[i].y = Fp::mul(points[i].y, Fp::mul(zi2, zi));
  }
  return table;
}

const CombTable& comb() {
  static const CombTable table = buildComb();
  return table;
}

// Booth digit of window `row`: bits 7row-1 .. 7row+6 of k.
struct Digit {
  u64 magnitude;  // 0..64
  u64 negative;   // all ones when the digit is below zero
};

Digit boothDigit(const Limbs& k, int row) {
  u64 v;
  int pos = kWindowBits * row - 1;
  if (pos < 0) {
    v = (k[0] << 1) & 0xff;
  } else {
    int limb = pos / 64, off = pos % 64;
    v = k[limb] >> off;
    if (off > 56 && limb < 3) v |= k[limb + 1] << (64 - off);
    v &= 0xff;
  }
  std::int64_t low = static_cast<std::int64_t>(v & 1);
  std::int64_t a = static_cast<std::int64_t>(v >> 1);
  std::int64_t d = a + low - ((a >> 6) << 7);
  u64 negative = static_cast<u64>(d >> 63);
  u64 magnitude = (static_cast<u64>(d) ^ negative) - negative;
  return {magnitude, negative};
}

// Reads a whole row of the comb, keeping entry magnitude - 1 (zeros for
// magnitude 0): every entry is loaded whatever the digit.
Affine readRowPortable(const Affine* entries, u64 magnitude) {
  Affine out{};
  for (int j = 0; j < kRowSize; ++j) {
    u64 hit = maskEq(magnitude, static_cast<u64>(j + 1));
    out.x = select(hit, entries[j].x, out.x);
    out.y = select(hit, entries[j].y, out.y);
  }
  return out;
}

#if defined(__x86_64__)
// The same on 256-bit registers: one compare and two masked merges an entry.
__attribute__((target("avx2"))) Affine readRowAvx2(const Affine* entries, u64 magnitude) {
  static_assert(sizeof(Affine) == 64);
  const __m256i want = _mm256_set1_epi64x(static_cast<long long>(magnitude));
  const __m256i step = _mm256_set1_epi64x(1);
  __m256i index = step;
  __m256i x = _mm256_setzero_si256(), y = _mm256_setzero_si256();
  for (int j = 0; j < kRowSize; ++j) {
    const __m256i hit = _mm256_cmpeq_epi64(index, want);
    const auto* entry = reinterpret_cast<const __m256i*>(&entries[j]);
    x = _mm256_or_si256(x, _mm256_and_si256(hit, _mm256_loadu_si256(entry)));
    y = _mm256_or_si256(y, _mm256_and_si256(hit, _mm256_loadu_si256(entry + 1)));
    index = _mm256_add_epi64(index, step);
  }
  Affine out;
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.x.data()), x);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.y.data()), y);
  return out;
}

bool detectAvx2() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 27))) return false;  // OSXSAVE
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 6) != 6) return false;  // SSE and AVX state saved
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 5));
}
#endif

Affine readRow(const Affine* entries, u64 magnitude) {
#if defined(__x86_64__)
  static const bool avx2 = detectAvx2();
  if (avx2) return readRowAvx2(entries, magnitude);
#endif
  return readRowPortable(entries, magnitude);
}

}  // namespace

std::optional<Affine> decompress(const std::uint8_t* key, std::size_t size) {
  if (size != 33 || (key[0] != 2 && key[0] != 3)) return std::nullopt;
  Limbs x = limbsOfBigEndian(key + 1);
  if (!less(x, ModP::m)) return std::nullopt;
  Limbs xm = Fp::toMont(x);
  Limbs alpha = Fp::add(Fp::sub(Fp::mul(Fp::sqr(xm), xm), Fp::add(xm, twice(xm))), bMont);
  Limbs beta = sqrtCandidateModP(alpha);
  if (Fp::sqr(beta) != alpha) return std::nullopt;
  Limbs plain = Fp::fromMont(beta);
  if ((plain[0] & 1) != static_cast<u64>(key[0] & 1)) beta = Fp::neg(beta);
  return Affine{xm, beta};
}

Jacobian mulAddPublic(const Limbs& u1, const Limbs& u2, const Affine& q) {
  // u2 Q by width-5 wNAF over the odd multiples Q, 3Q, .., 15Q and their
  // negatives.
  Cached odd[8], oddNegative[8];
  Jacobian multiple{q.x, q.y, Fp::one};
  Cached twiceQ = cache(doubleJ(multiple));
  for (int i = 0; i < 8; ++i) {
    if (i > 0) multiple = addCached(multiple, twiceQ);
    odd[i] = cache(multiple);
    oddNegative[i] = odd[i];
    oddNegative[i].p.y = Fp::neg(multiple.y);
  }

  int naf[258] = {};
  int length = 0;
  Limbs k = u2;
  while (!isZero(k)) {
    int digit = 0;
    if (k[0] & 1) {
      digit = static_cast<int>(k[0] & 31);
      if (digit >= 16) digit -= 32;
      u64 carry = 0, borrow = 0;
      if (digit > 0) {
        k[0] = subBorrow(k[0], static_cast<u64>(digit), borrow);
        for (int i = 1; i < 4; ++i) k[i] = subBorrow(k[i], 0, borrow);
      } else {
        k[0] = addCarry(k[0], static_cast<u64>(-digit), carry);
        for (int i = 1; i < 4; ++i) k[i] = addCarry(k[i], 0, carry);
      }
    }
    naf[length++] = digit;
    for (int i = 0; i < 3; ++i) k[i] = (k[i] >> 1) | (k[i + 1] << 63);
    k[3] >>= 1;
  }

  Jacobian acc = infinity();
  for (int i = length - 1; i >= 0; --i) {
    acc = doubleJ(acc);
    int digit = naf[i];
    if (digit > 0) {
      acc = addCached(acc, odd[digit / 2]);
    } else if (digit < 0) {
      acc = addCached(acc, oddNegative[-digit / 2]);
    }
  }

  // u1 G from the comb.
  const CombTable& table = comb();
  for (int row = 0; row < kRows; ++row) {
    Digit d = boothDigit(u1, row);
    if (d.magnitude == 0) continue;
    const Affine& t = table[row * kRowSize + static_cast<int>(d.magnitude) - 1];
    acc = addMixed(acc, t.x, d.negative ? Fp::neg(t.y) : t.y);
  }
  return acc;
}

std::optional<PlainAffine> mulBaseSecret(const Limbs& k) {
  const CombTable& table = comb();
  // Every row but the last goes through the cheaper mixed Jacobian addition.
  // Its exceptional inputs cannot arise there: before row j < 36 the sum is
  // s G with 0 < |s| < 2^(7j) (or the point at infinity, tracked by `empty`),
  // and the entry is d 2^(7j) G with 1 <= |d| <= 64, so s -+ d 2^(7j) lies
  // strictly between 0 and n in size and the two are never equal or opposite.
  Jacobian acc{Fp::one, Fp::one, Fp::one};  // meaningless while empty
  u64 empty = ~u64{0};
  for (int row = 0; row < kRows - 1; ++row) {
    Digit d = boothDigit(k, row);
    Affine picked = readRow(&table[row * kRowSize], d.magnitude);
    Limbs y = select(d.negative, Fp::neg(picked.y), picked.y);
    // A zero digit adds nothing: add anyway, so that the work is the same,
    // and keep the old sum.
    u64 none = maskEq(d.magnitude, 0);
    Jacobian sum = addMixedSecret(acc, picked.x, y);
    sum.x = select(empty, picked.x, sum.x);
    sum.y = select(empty, y, sum.y);
    sum.z = select(empty, Fp::one, sum.z);
    acc.x = select(none, acc.x, sum.x);
    acc.y = select(none, acc.y, sum.y);
    acc.z = select(none, acc.z, sum.z);
    empty &= none;
  }
  // The last row may meet its own entry (k near a multiple of 2^253): the
  // complete addition, on the projective form (X Z, Y, Z^3) of the sum.
  Projective p{Fp::mul(acc.x, acc.z), acc.y, Fp::mul(Fp::sqr(acc.z), acc.z)};
  p.x = select(empty, Limbs{}, p.x);
  p.y = select(empty, Fp::one, p.y);
  p.z = select(empty, Limbs{}, p.z);
  {
    const int row = kRows - 1;
    Digit d = boothDigit(k, row);
    const Affine* entries = &table[row * kRowSize];
    Affine picked = readRow(entries, d.magnitude);
    Limbs x = picked.x, y = select(d.negative, Fp::neg(picked.y), picked.y);
    u64 none = maskEq(d.magnitude, 0);
    x = select(none, entries[0].x, x);
    y = select(none, entries[0].y, y);
    Projective sum = addCompleteAffine(p, x, y);
    p.x = select(none, p.x, sum.x);
    p.y = select(none, p.y, sum.y);
    p.z = select(none, p.z, sum.z);
  }
  if (isZero(p.z)) return std::nullopt;  // only for k = 0 (mod n)
  Limbs zi = invModP(p.z);
  return PlainAffine{Fp::fromMont(Fp::mul(p.x, zi)), Fp::fromMont(Fp::mul(p.y, zi))};
}

}  // namespace talvo_relay::p256_detail
