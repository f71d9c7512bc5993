#pragma once
// 256-bit numbers as four 64-bit limbs, least significant first; carries,
// masks, conversions, and the two moduli of P-256 (the field prime p and the
// group order n).

#include <array>
#include <cstdint>
#include <type_traits>

#include "talvo_relay/crypto/hex.h"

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

// 64 hex digits, most significant first.
constexpr Limbs limbsOfHex(const char (&hex)[65]) {
  Limbs r{};
  for (int i = 0; i < 64; ++i) {
    int limb = 3 - i / 16;
    r[limb] = (r[limb] << 4) | static_cast<u64>(hexValue(hex[i]));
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

}  // namespace talvo_relay::p256_detail
