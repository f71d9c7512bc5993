#pragma once
// ECDSA over NIST P-256 with SHA-256: verification, signing with a
// caller-supplied secret number, public keys and key checks. Keys are the
// 33-byte compressed form (0x02/0x03 then x), signatures r || s of 32 bytes
// each, big-endian.

#include <array>
#include <compare>
#include <cstdint>

#include "talvo_relay/crypto/bytes.h"

namespace talvo_relay {

class P256 {
 public:
  using Number = std::array<std::uint8_t, 32>;  // big-endian

  // The group order.
  static constexpr Number n = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                               0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                               0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

  // Whether signature (64 bytes) is a valid signature of message under key
  // (33 bytes, compressed). Any malformed input gives false; never throws.
  static bool verify(ByteView key, ByteView message, ByteView signature) noexcept;

  // r || s of message under the private scalar, with the given secret number
  // (taken modulo n). Throws std::invalid_argument "a secret number of
  // nothing" when it is 0 mod n, and "a secret number that signs nothing" when
  // r or s comes out 0. s is left as computed (no low-S rule). Runs in time
  // independent of the scalar and the secret number.
  static Bytes sign(ByteView scalar, ByteView message, ByteView secretNumber);

  // The compressed public key of a private scalar; throws
  // std::invalid_argument for a multiple of n. Constant-time in the scalar.
  static Bytes publicOf(ByteView scalar);

  // Whether bytes are a compressed key of a point on the curve.
  static bool isKey(ByteView bytes) noexcept;

  // Big-endian unsigned comparison with n; any length (leading zero bytes
  // allowed). 0 < k < n holds when compareWithN(k) is less and k is not zero.
  static std::strong_ordering compareWithN(ByteView number) noexcept;

  // n - s for 0 <= s <= n (32 bytes or fewer, big-endian); throws
  // std::invalid_argument otherwise. s lies in the upper half of [1, n-1]
  // exactly when s > n - s.
  static Number nMinus(ByteView s);

  // Big-endian unsigned comparison of two numbers of any lengths.
  static std::strong_ordering compareNumbers(ByteView a, ByteView b) noexcept;
};

}  // namespace talvo_relay
