#pragma once
// Points of P-256 (y^2 = x^3 - 3x + b over the field of p), coordinates in
// Montgomery form. Two families of operations:
//  - public data (verification): Jacobian coordinates with early exits for the
//    point at infinity and for doubling, wNAF for the key's multiple;
//  - secret data (signing, public keys): a fixed-base comb of G with
//    constant-time table reads and branch-free additions (mixed Jacobian
//    where no exceptional case can arise, complete projective for the last
//    row), so neither the time nor the memory touched depends on the scalar.

#include <optional>

#include "talvo_relay/crypto/p256_field.h"

namespace talvo_relay::p256_detail {

inline constexpr Limbs curveB =
    limbsOfHex("5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b");
inline constexpr Limbs baseX =
    limbsOfHex("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
inline constexpr Limbs baseY =
    limbsOfHex("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");

// Affine point, Montgomery form; never the point at infinity.
struct Affine {
  Limbs x, y;
};

// Jacobian (X/Z^2, Y/Z^3); Z = 0 is the point at infinity.
struct Jacobian {
  Limbs x, y, z;
};

// The point of a compressed key (33 bytes, prefix 2 or 3, x below p, on the
// curve), or nothing.
std::optional<Affine> decompress(const std::uint8_t* key, std::size_t size);

// u1 G + u2 Q for public u1, u2 below n (variable time).
Jacobian mulAddPublic(const Limbs& u1, const Limbs& u2, const Affine& q);

// Affine coordinates in plain (not Montgomery) form.
struct PlainAffine {
  Limbs x, y;
};

// k G for a secret k below n, in time and memory accesses independent of k;
// nothing for k = 0.
std::optional<PlainAffine> mulBaseSecret(const Limbs& k);

}  // namespace talvo_relay::p256_detail
