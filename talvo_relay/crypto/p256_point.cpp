#include "talvo_relay/crypto/p256_point.h"

#include <vector>

namespace talvo_relay::p256_detail {

namespace {

constexpr Limbs bMont = Fp::toMont(curveB);
constexpr Limbs sqrtExponent = [] {  // (p + 1) / 4
  Limbs e = ModP::m;
  u64 carry = 1;
  for (int i = 0; i < 4; ++i) e[i] = addCarry(e[i], 0, carry);
  for (int i = 0; i < 4; ++i) e[i] = (e[i] >> 2) | (i < 3 ? e[i + 1] << 62 : carry << 62);
  return e;
}();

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

Jacobian addJ(const Jacobian& p, const Jacobian& q) {
  if (isZero(p.z)) return q;
  if (isZero(q.z)) return p;
  Limbs z1z1 = Fp::sqr(p.z);
  Limbs z2z2 = Fp::sqr(q.z);
  Limbs u1 = Fp::mul(p.x, z2z2);
  Limbs u2 = Fp::mul(q.x, z1z1);
  Limbs s1 = Fp::mul(p.y, Fp::mul(q.z, z2z2));
  Limbs s2 = Fp::mul(q.y, Fp::mul(p.z, z1z1));
  Limbs h = Fp::sub(u2, u1);
  Limbs r = Fp::sub(s2, s1);
  if (isZero(h)) return isZero(r) ? doubleJ(p) : infinity();
  Limbs hh = Fp::sqr(h);
  Limbs hhh = Fp::mul(h, hh);
  Limbs v = Fp::mul(u1, hh);
  Jacobian out;
  out.x = Fp::sub(Fp::sub(Fp::sqr(r), hhh), twice(v));
  out.y = Fp::sub(Fp::mul(r, Fp::sub(v, out.x)), Fp::mul(s1, hhh));
  out.z = Fp::mul(Fp::mul(p.z, q.z), h);
  return out;
}

Jacobian addMixed(const Jacobian& p, const Limbs& qx, const Limbs& qy) {
  if (isZero(p.z)) return {qx, qy, Fp::one};
  Limbs z1z1 = Fp::sqr(p.z);
  Limbs u2 = Fp::mul(qx, z1z1);
  Limbs s2 = Fp::mul(qy, Fp::mul(p.z, z1z1));
  Limbs h = Fp::sub(u2, p.x);
  Limbs r = Fp::sub(s2, p.y);
  if (isZero(h)) return isZero(r) ? doubleJ(p) : infinity();
  Limbs hh = Fp::sqr(h);
  Limbs hhh = Fp::mul(h, hh);
  Limbs v = Fp::mul(p.x, hh);
  Jacobian out;
  out.x = Fp::sub(Fp::sub(Fp::sqr(r), hhh), twice(v));
  out.y = Fp::sub(Fp::mul(r, Fp::sub(v, out.x)), Fp::mul(p.y, hhh));
  out.z = Fp::mul(p.z, h);
  return out;
}

// ---- Projective (X/Z, Y/Z) with complete addition, for secret values ------

struct Projective {
  Limbs x, y, z;
};

// Complete addition for a = -3 (Renes, Costello and Batina, 2016, algorithm
// 4): one formula for every pair of inputs, the point at infinity and
// doubling included, so it has no branch to leak through.
Projective addComplete(const Projective& p, const Projective& q) {
  Limbs t0 = Fp::mul(p.x, q.x);
  Limbs t1 = Fp::mul(p.y, q.y);
  Limbs t2 = Fp::mul(p.z, q.z);
  Limbs t3 = Fp::add(p.x, p.y);
  Limbs t4 = Fp::add(q.x, q.y);
  t3 = Fp::mul(t3, t4);
  t4 = Fp::add(t0, t1);
  t3 = Fp::sub(t3, t4);
  t4 = Fp::add(p.y, p.z);
  Limbs x3 = Fp::add(q.y, q.z);
  t4 = Fp::mul(t4, x3);
  x3 = Fp::add(t1, t2);
  t4 = Fp::sub(t4, x3);
  x3 = Fp::add(p.x, p.z);
  Limbs y3 = Fp::add(q.x, q.z);
  x3 = Fp::mul(x3, y3);
  y3 = Fp::add(t0, t2);
  y3 = Fp::sub(x3, y3);
  Limbs z3 = Fp::mul(bMont, t2);
  x3 = Fp::sub(y3, z3);
  z3 = Fp::add(x3, x3);
  x3 = Fp::add(x3, z3);
  z3 = Fp::sub(t1, x3);
  x3 = Fp::add(t1, x3);
  y3 = Fp::mul(bMont, y3);
  t1 = Fp::add(t2, t2);
  t2 = Fp::add(t1, t2);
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
  // To affine with one inversion for the whole table (Montgomery's trick);
  // no entry is at infinity since n is prime and far above every multiple.
  std::vector<Limbs> prefix(points.size());
  Limbs acc = Fp::one;
  for (std::size_t i = 0; i < points.size(); ++i) {
    prefix[i] = acc;
    acc = Fp::mul(acc, points[i].z);
  }
  Limbs inv = Fp::inv(acc);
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

}  // namespace

std::optional<Affine> decompress(const std::uint8_t* key, std::size_t size) {
  if (size != 33 || (key[0] != 2 && key[0] != 3)) return std::nullopt;
  Limbs x = limbsOfBigEndian(key + 1);
  if (!less(x, ModP::m)) return std::nullopt;
  Limbs xm = Fp::toMont(x);
  Limbs alpha = Fp::add(Fp::sub(Fp::mul(Fp::sqr(xm), xm), Fp::add(xm, twice(xm))), bMont);
  Limbs beta = Fp::pow(alpha, sqrtExponent);
  if (Fp::sqr(beta) != alpha) return std::nullopt;
  Limbs plain = Fp::fromMont(beta);
  if ((plain[0] & 1) != static_cast<u64>(key[0] & 1)) beta = Fp::neg(beta);
  return Affine{xm, beta};
}

Jacobian mulAddPublic(const Limbs& u1, const Limbs& u2, const Affine& q) {
  // u2 Q by width-5 wNAF over the odd multiples Q, 3Q, .., 15Q.
  Jacobian odd[8];
  odd[0] = {q.x, q.y, Fp::one};
  Jacobian q2 = doubleJ(odd[0]);
  for (int i = 1; i < 8; ++i) odd[i] = addJ(odd[i - 1], q2);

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
      acc = addJ(acc, odd[digit / 2]);
    } else if (digit < 0) {
      const Jacobian& t = odd[-digit / 2];
      acc = addJ(acc, Jacobian{t.x, Fp::neg(t.y), t.z});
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
  Projective acc{Limbs{}, Fp::one, Limbs{}};
  for (int row = 0; row < kRows; ++row) {
    Digit d = boothDigit(k, row);
    // Read the whole row, keeping the entry that matches; a zero digit keeps
    // nothing and gives the point at infinity (0 : 1 : 0).
    Limbs x{}, y{};
    const Affine* entries = &table[row * kRowSize];
    for (int j = 0; j < kRowSize; ++j) {
      u64 hit = maskEq(d.magnitude, static_cast<u64>(j + 1));
      x = select(hit, entries[j].x, x);
      y = select(hit, entries[j].y, y);
    }
    u64 none = maskEq(d.magnitude, 0);
    y = select(d.negative, Fp::neg(y), y);
    y = select(none, Fp::one, y);
    Limbs z = select(none, Limbs{}, Fp::one);
    acc = addComplete(acc, Projective{x, y, z});
  }
  if (isZero(acc.z)) return std::nullopt;  // only for k = 0 (mod n)
  Limbs zi = Fp::inv(acc.z);
  return PlainAffine{Fp::fromMont(Fp::mul(acc.x, zi)), Fp::fromMont(Fp::mul(acc.y, zi))};
}

}  // namespace talvo_relay::p256_detail
