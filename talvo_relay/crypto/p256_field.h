#pragma once
// Fixed-size arithmetic modulo the P-256 field prime p and the group order n:
// four 64-bit limbs, least significant first. `Mont<M>` works in Montgomery
// form (a * 2^256 mod m); its add, sub, mul and pow run in time that does not
// depend on the values, so signing can use them on secrets.

#include <array>
#include <cstdint>
#include <type_traits>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace talvo_relay::p256_detail {

using u64 = std::uint64_t;
__extension__ typedef unsigned __int128 u128;

using Limbs = std::array<u64, 4>;

// Add and subtract with a carry (0 or 1) in and out. On x86-64 the carry flag
// instructions make chains of these three times faster than 128-bit sums.
constexpr u64 addCarry(u64 a, u64 b, u64& carry) {
#if defined(__x86_64__)
  if (!std::is_constant_evaluated()) {
    unsigned long long out;
    carry = _addcarry_u64(static_cast<unsigned char>(carry), a, b, &out);
    return out;
  }
#endif
  u128 s = static_cast<u128>(a) + b + carry;
  carry = static_cast<u64>(s >> 64);
  return static_cast<u64>(s);
}

constexpr u64 subBorrow(u64 a, u64 b, u64& borrow) {
#if defined(__x86_64__)
  if (!std::is_constant_evaluated()) {
    unsigned long long out;
    borrow = _subborrow_u64(static_cast<unsigned char>(borrow), a, b, &out);
    return out;
  }
#endif
  u128 d = static_cast<u128>(a) - b - borrow;
  borrow = static_cast<u64>(d >> 64) & 1;
  return static_cast<u64>(d);
}

// All ones when a == b, else zero, without a branch.
constexpr u64 maskEq(u64 a, u64 b) {
  u64 x = a ^ b;
  return ((x | (0 - x)) >> 63) - 1;
}

constexpr Limbs select(u64 mask, const Limbs& yes, const Limbs& no) {
  return {(yes[0] & mask) | (no[0] & ~mask), (yes[1] & mask) | (no[1] & ~mask),
          (yes[2] & mask) | (no[2] & ~mask), (yes[3] & mask) | (no[3] & ~mask)};
}

constexpr u64 maskZero(const Limbs& a) { return maskEq(a[0] | a[1] | a[2] | a[3], 0); }

// Public-value helpers (may branch).
constexpr bool isZero(const Limbs& a) { return (a[0] | a[1] | a[2] | a[3]) == 0; }
constexpr bool less(const Limbs& a, const Limbs& b) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

constexpr int hexDigit(char c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// 64 hex digits, most significant first.
constexpr Limbs limbsOfHex(const char (&hex)[65]) {
  Limbs r{};
  for (int i = 0; i < 64; ++i) {
    int limb = 3 - i / 16;
    r[limb] = (r[limb] << 4) | static_cast<u64>(hexDigit(hex[i]));
  }
  return r;
}

constexpr Limbs limbsOfBigEndian(const std::uint8_t* b) {
  Limbs r{};
  for (int i = 0; i < 32; ++i) r[3 - i / 8] = (r[3 - i / 8] << 8) | b[i];
  return r;
}

constexpr void bigEndianOfLimbs(const Limbs& a, std::uint8_t* out) {
  for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(a[3 - i / 8] >> (56 - 8 * (i % 8)));
}

struct ModP {
  static constexpr bool special = true;  // reduced by its own form (Mont::reduceWide)
  static constexpr Limbs m = limbsOfHex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
};
struct ModN {
  static constexpr bool special = false;
  static constexpr Limbs m = limbsOfHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
};

#if defined(__x86_64__)
// a * b / 2^256 mod p, a and b below p, in x86-64 assembly: the compiler's
// code for the portable version carries through flags it keeps reloading.
// Operand-scanning Montgomery multiplication, interleaving each row of
// products with one reduction step that uses p's form (see
// Mont::reduceWide), and a final constant-time subtraction (cmov).
inline Limbs mulModPAsm(const Limbs& a, const Limbs& b) {
  u64 c0, c1, c2, c3, c4, c5, t1, t2, r0, r1;
  __asm__(
      "movq 0(%[b]), %%rax\n\t"
      "mulq 0(%[a])\n\t"
      "movq %%rax, %[c0]\n\t"
      "movq %%rdx, %[c1]\n\t"
      "movq 0(%[b]), %%rax\n\t"
      "mulq 8(%[a])\n\t"
      "addq %%rax, %[c1]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[c2]\n\t"
      "movq 0(%[b]), %%rax\n\t"
      "mulq 16(%[a])\n\t"
      "addq %%rax, %[c2]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[c3]\n\t"
      "movq 0(%[b]), %%rax\n\t"
      "mulq 24(%[a])\n\t"
      "addq %%rax, %[c3]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[c4]\n\t"
      "xorl %k[c5], %k[c5]\n\t"
      "movq %[c0], %[t1]\n\t"
      "shlq $32, %[t1]\n\t"
      "movq %[c0], %[t2]\n\t"
      "shrq $32, %[t2]\n\t"
      "movabsq $0xffffffff00000001, %%rax\n\t"
      "mulq %[c0]\n\t"
      "addq %[t1], %[c1]\n\t"
      "adcq %[t2], %[c2]\n\t"
      "adcq %%rax, %[c3]\n\t"
      "adcq %%rdx, %[c4]\n\t"
      "adcq $0, %[c5]\n\t"
      "xorl %k[c0], %k[c0]\n\t"
      "movq 8(%[b]), %%rax\n\t"
      "mulq 0(%[a])\n\t"
      "addq %%rax, %[c1]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movq 8(%[b]), %%rax\n\t"
      "mulq 8(%[a])\n\t"
      "addq %[t1], %[c2]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c2]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movq 8(%[b]), %%rax\n\t"
      "mulq 16(%[a])\n\t"
      "addq %[t1], %[c3]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c3]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movq 8(%[b]), %%rax\n\t"
      "mulq 24(%[a])\n\t"
      "addq %[t1], %[c4]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c4]\n\t"
      "adcq %%rdx, %[c5]\n\t"
      "adcq $0, %[c0]\n\t"
      "movq %[c1], %[t1]\n\t"
      "shlq $32, %[t1]\n\t"
      "movq %[c1], %[t2]\n\t"
      "shrq $32, %[t2]\n\t"
      "movabsq $0xffffffff00000001, %%rax\n\t"
      "mulq %[c1]\n\t"
      "addq %[t1], %[c2]\n\t"
      "adcq %[t2], %[c3]\n\t"
      "adcq %%rax, %[c4]\n\t"
      "adcq %%rdx, %[c5]\n\t"
      "adcq $0, %[c0]\n\t"
      "xorl %k[c1], %k[c1]\n\t"
      "movq 16(%[b]), %%rax\n\t"
      "mulq 0(%[a])\n\t"
      "addq %%rax, %[c2]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movq 16(%[b]), %%rax\n\t"
      "mulq 8(%[a])\n\t"
      "addq %[t1], %[c3]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c3]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movq 16(%[b]), %%rax\n\t"
      "mulq 16(%[a])\n\t"
      "addq %[t1], %[c4]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c4]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movq 16(%[b]), %%rax\n\t"
      "mulq 24(%[a])\n\t"
      "addq %[t1], %[c5]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c5]\n\t"
      "adcq %%rdx, %[c0]\n\t"
      "adcq $0, %[c1]\n\t"
      "movq %[c2], %[t1]\n\t"
      "shlq $32, %[t1]\n\t"
      "movq %[c2], %[t2]\n\t"
      "shrq $32, %[t2]\n\t"
      "movabsq $0xffffffff00000001, %%rax\n\t"
      "mulq %[c2]\n\t"
      "addq %[t1], %[c3]\n\t"
      "adcq %[t2], %[c4]\n\t"
      "adcq %%rax, %[c5]\n\t"
      "adcq %%rdx, %[c0]\n\t"
      "adcq $0, %[c1]\n\t"
      "xorl %k[c2], %k[c2]\n\t"
      "movq 24(%[b]), %%rax\n\t"
      "mulq 0(%[a])\n\t"
      "addq %%rax, %[c3]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movq 24(%[b]), %%rax\n\t"
      "mulq 8(%[a])\n\t"
      "addq %[t1], %[c4]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c4]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movq 24(%[b]), %%rax\n\t"
      "mulq 16(%[a])\n\t"
      "addq %[t1], %[c5]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c5]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movq 24(%[b]), %%rax\n\t"
      "mulq 24(%[a])\n\t"
      "addq %[t1], %[c0]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c0]\n\t"
      "adcq %%rdx, %[c1]\n\t"
      "adcq $0, %[c2]\n\t"
      "movq %[c3], %[t1]\n\t"
      "shlq $32, %[t1]\n\t"
      "movq %[c3], %[t2]\n\t"
      "shrq $32, %[t2]\n\t"
      "movabsq $0xffffffff00000001, %%rax\n\t"
      "mulq %[c3]\n\t"
      "addq %[t1], %[c4]\n\t"
      "adcq %[t2], %[c5]\n\t"
      "adcq %%rax, %[c0]\n\t"
      "adcq %%rdx, %[c1]\n\t"
      "adcq $0, %[c2]\n\t"
      "movq %[c4], %%rax\n\t"
      "movq %[c5], %%rdx\n\t"
      "movq %[c0], %[t1]\n\t"
      "movq %[c1], %[t2]\n\t"
      "movl $0xffffffff, %k[c3]\n\t"
      "subq $-1, %%rax\n\t"
      "sbbq %[c3], %%rdx\n\t"
      "sbbq $0, %[t1]\n\t"
      "movabsq $0xffffffff00000001, %[c3]\n\t"
      "sbbq %[c3], %[t2]\n\t"
      "sbbq $0, %[c2]\n\t"
      "cmovcq %[c4], %%rax\n\t"
      "cmovcq %[c5], %%rdx\n\t"
      "cmovcq %[c0], %[t1]\n\t"
      "cmovcq %[c1], %[t2]\n\t"
      : [c0] "=&r"(c0), [c1] "=&r"(c1), [c2] "=&r"(c2), [c3] "=&r"(c3), [c4] "=&r"(c4), [c5] "=&r"(c5),
        [t1] "=&r"(t1), [t2] "=&r"(t2), "=&a"(r0), "=&d"(r1)
      : [a] "r"(a.data()), [b] "r"(b.data()), "m"(*reinterpret_cast<const u64(*)[4]>(a.data())),
        "m"(*reinterpret_cast<const u64(*)[4]>(b.data()))
      : "cc");
  return Limbs{r0, r1, t1, t2};
}

// a * b / 2^256 mod n, before the final subtraction: limbs 0..3 and a top
// word, below 2n. The same scheme with the four-multiplication reduction
// step of any odd modulus, n's limbs and -n^-1 mod 2^64 as immediates.
struct Wide {
  Limbs low;
  u64 top;
};
inline Wide mulModNAsm(const Limbs& a, const Limbs& b) {
  u64 c0, c1, c2, c3, c4, c5, t1, q, rax, rdx;
  __asm__(
      "movq 0(%[b]), %%rax\n\t"
      "mulq 0(%[a])\n\t"
      "movq %%rax, %[c0]\n\t"
      "movq %%rdx, %[c1]\n\t"
      "movq 0(%[b]), %%rax\n\t"
      "mulq 8(%[a])\n\t"
      "addq %%rax, %[c1]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[c2]\n\t"
      "movq 0(%[b]), %%rax\n\t"
      "mulq 16(%[a])\n\t"
      "addq %%rax, %[c2]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[c3]\n\t"
      "movq 0(%[b]), %%rax\n\t"
      "mulq 24(%[a])\n\t"
      "addq %%rax, %[c3]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[c4]\n\t"
      "xorl %k[c5], %k[c5]\n\t"
      "movabsq $0xccd1c8aaee00bc4f, %[q]\n\t"
      "imulq %[c0], %[q]\n\t"
      "movabsq $0xf3b9cac2fc632551, %%rax\n\t"
      "mulq %[q]\n\t"
      "addq %%rax, %[c0]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movabsq $0xbce6faada7179e84, %%rax\n\t"
      "mulq %[q]\n\t"
      "addq %[t1], %[c1]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c1]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movabsq $0xffffffffffffffff, %%rax\n\t"
      "mulq %[q]\n\t"
      "addq %[t1], %[c2]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c2]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movabsq $0xffffffff00000000, %%rax\n\t"
      "mulq %[q]\n\t"
      "addq %[t1], %[c3]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c3]\n\t"
      "adcq %%rdx, %[c4]\n\t"
      "adcq $0, %[c5]\n\t"
      "xorl %k[c0], %k[c0]\n\t"
      "movq 8(%[b]), %%rax\n\t"
      "mulq 0(%[a])\n\t"
      "addq %%rax, %[c1]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movq 8(%[b]), %%rax\n\t"
      "mulq 8(%[a])\n\t"
      "addq %[t1], %[c2]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c2]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movq 8(%[b]), %%rax\n\t"
      "mulq 16(%[a])\n\t"
      "addq %[t1], %[c3]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c3]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movq 8(%[b]), %%rax\n\t"
      "mulq 24(%[a])\n\t"
      "addq %[t1], %[c4]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c4]\n\t"
      "adcq %%rdx, %[c5]\n\t"
      "adcq $0, %[c0]\n\t"
      "movabsq $0xccd1c8aaee00bc4f, %[q]\n\t"
      "imulq %[c1], %[q]\n\t"
      "movabsq $0xf3b9cac2fc632551, %%rax\n\t"
      "mulq %[q]\n\t"
      "addq %%rax, %[c1]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movabsq $0xbce6faada7179e84, %%rax\n\t"
      "mulq %[q]\n\t"
      "addq %[t1], %[c2]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c2]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movabsq $0xffffffffffffffff, %%rax\n\t"
      "mulq %[q]\n\t"
      "addq %[t1], %[c3]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c3]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movabsq $0xffffffff00000000, %%rax\n\t"
      "mulq %[q]\n\t"
      "addq %[t1], %[c4]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c4]\n\t"
      "adcq %%rdx, %[c5]\n\t"
      "adcq $0, %[c0]\n\t"
      "xorl %k[c1], %k[c1]\n\t"
      "movq 16(%[b]), %%rax\n\t"
      "mulq 0(%[a])\n\t"
      "addq %%rax, %[c2]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movq 16(%[b]), %%rax\n\t"
      "mulq 8(%[a])\n\t"
      "addq %[t1], %[c3]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c3]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movq 16(%[b]), %%rax\n\t"
      "mulq 16(%[a])\n\t"
      "addq %[t1], %[c4]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c4]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movq 16(%[b]), %%rax\n\t"
      "mulq 24(%[a])\n\t"
      "addq %[t1], %[c5]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c5]\n\t"
      "adcq %%rdx, %[c0]\n\t"
      "adcq $0, %[c1]\n\t"
      "movabsq $0xccd1c8aaee00bc4f, %[q]\n\t"
      "imulq %[c2], %[q]\n\t"
      "movabsq $0xf3b9cac2fc632551, %%rax\n\t"
      "mulq %[q]\n\t"
      "addq %%rax, %[c2]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movabsq $0xbce6faada7179e84, %%rax\n\t"
      "mulq %[q]\n\t"
      "addq %[t1], %[c3]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c3]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movabsq $0xffffffffffffffff, %%rax\n\t"
      "mulq %[q]\n\t"
      "addq %[t1], %[c4]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c4]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movabsq $0xffffffff00000000, %%rax\n\t"
      "mulq %[q]\n\t"
      "addq %[t1], %[c5]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c5]\n\t"
      "adcq %%rdx, %[c0]\n\t"
      "adcq $0, %[c1]\n\t"
      "xorl %k[c2], %k[c2]\n\t"
      "movq 24(%[b]), %%rax\n\t"
      "mulq 0(%[a])\n\t"
      "addq %%rax, %[c3]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movq 24(%[b]), %%rax\n\t"
      "mulq 8(%[a])\n\t"
      "addq %[t1], %[c4]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c4]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movq 24(%[b]), %%rax\n\t"
      "mulq 16(%[a])\n\t"
      "addq %[t1], %[c5]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c5]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movq 24(%[b]), %%rax\n\t"
      "mulq 24(%[a])\n\t"
      "addq %[t1], %[c0]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c0]\n\t"
      "adcq %%rdx, %[c1]\n\t"
      "adcq $0, %[c2]\n\t"
      "movabsq $0xccd1c8aaee00bc4f, %[q]\n\t"
      "imulq %[c3], %[q]\n\t"
      "movabsq $0xf3b9cac2fc632551, %%rax\n\t"
      "mulq %[q]\n\t"
      "addq %%rax, %[c3]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movabsq $0xbce6faada7179e84, %%rax\n\t"
      "mulq %[q]\n\t"
      "addq %[t1], %[c4]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c4]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movabsq $0xffffffffffffffff, %%rax\n\t"
      "mulq %[q]\n\t"
      "addq %[t1], %[c5]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c5]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t1]\n\t"
      "movabsq $0xffffffff00000000, %%rax\n\t"
      "mulq %[q]\n\t"
      "addq %[t1], %[c0]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[c0]\n\t"
      "adcq %%rdx, %[c1]\n\t"
      "adcq $0, %[c2]\n\t"
      : [c0] "=&r"(c0), [c1] "=&r"(c1), [c2] "=&r"(c2), [c3] "=&r"(c3), [c4] "=&r"(c4), [c5] "=&r"(c5),
        [t1] "=&r"(t1), [q] "=&r"(q), "=&a"(rax), "=&d"(rdx)
      : [a] "r"(a.data()), [b] "r"(b.data()), "m"(*reinterpret_cast<const u64(*)[4]>(a.data())),
        "m"(*reinterpret_cast<const u64(*)[4]>(b.data()))
      : "cc");
  return Wide{Limbs{c4, c5, c0, c1}, c2};
}
#endif


template <class Mod>
struct Mont {
  static constexpr Limbs m = Mod::m;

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
        return mulModPAsm(a, b);
      } else {
        static_assert(Mod::m == limbsOfHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"));
        Wide w = mulModNAsm(a, b);
        return reduceOnce(w.low, w.top);
      }
    }
#endif
    return mulPortable(a, b);
  }

  static constexpr Limbs sqr(const Limbs& a) {
#if defined(__x86_64__)
    if (!std::is_constant_evaluated()) return mul(a, a);
#endif
    u64 t[8];
    squareOf(a, t);
    return reduceWide(t);
  }

  // The same as mul, in C++ on every machine.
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

}  // namespace talvo_relay::p256_detail
