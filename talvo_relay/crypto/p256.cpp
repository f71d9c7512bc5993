#include "talvo_relay/crypto/p256.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>

#include "talvo_relay/crypto/p256_point.h"
#include "talvo_relay/crypto/sha256.h"

namespace talvo_relay {

using namespace p256_detail;

namespace {

// A big-endian number of any length, modulo n. The time depends on the
// length only.
Limbs reduceModN(ByteView bytes) {
  std::size_t head = bytes.size() % 32;
  if (head == 0 && !bytes.empty()) head = 32;
  std::uint8_t chunk[32] = {};
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head), chunk + (32 - head));
  // Every 256-bit number is below 2n, so one conditional subtraction reduces.
  Limbs acc = Fn::reduceOnce(limbsOfBigEndian(chunk), 0);
  for (std::size_t at = head; at < bytes.size(); at += 32) {
    acc = Fn::mul(acc, Fn::r2);  // acc * 2^256
    acc = Fn::add(acc, Fn::reduceOnce(limbsOfBigEndian(bytes.data() + at), 0));
  }
  return acc;
}

Limbs digestModN(ByteView message) {
  Digest256 e = sha256(message);
  return Fn::reduceOnce(limbsOfBigEndian(e.data()), 0);
}

// The point of a key, remembering the last key this thread decompressed: the
// square root costs a tenth of a verification, and a peer signs many messages
// under one key.
std::optional<Affine> keyPoint(ByteView key) {
  struct Last {
    std::array<std::uint8_t, 33> bytes{};
    Affine point{};
    bool set = false;
  };
  thread_local Last last;
  if (last.set && key.size() == last.bytes.size() && std::equal(key.begin(), key.end(), last.bytes.begin())) {
    return last.point;
  }
  std::optional<Affine> q = decompress(key.data(), key.size());
  if (q) {
    std::copy(key.begin(), key.end(), last.bytes.begin());
    last.point = *q;
    last.set = true;
  }
  return q;
}

}  // namespace

bool P256::verify(ByteView key, ByteView message, ByteView signature) noexcept {
  if (signature.size() != 64) return false;
  std::optional<Affine> q = keyPoint(key);
  if (!q) return false;
  Limbs r = limbsOfBigEndian(signature.data());
  Limbs s = limbsOfBigEndian(signature.data() + 32);
  if (isZero(r) || isZero(s) || !less(r, ModN::m) || !less(s, ModN::m)) return false;
  Limbs e = digestModN(message);
  Limbs w = Fn::toMont(invModNPublic(s));
  // Montgomery product of a plain value with w (Montgomery form) is plain.
  Limbs u1 = Fn::mul(e, w);
  Limbs u2 = Fn::mul(r, w);
  Jacobian x = mulAddPublic(u1, u2, *q);
  if (isZero(x.z)) return false;
  // x(X) = X / Z^2 lies below p < 2n, so x mod n = r exactly when x = r or
  // x = r + n; compare without an inversion.
  Limbs zz = Fp::sqr(x.z);
  if (Fp::mul(Fp::toMont(r), zz) == x.x) return true;
  u64 carry = 0;
  Limbs rn;
  for (int i = 0; i < 4; ++i) rn[i] = addCarry(r[i], ModN::m[i], carry);
  if (carry != 0 || !less(rn, ModP::m)) return false;
  return Fp::mul(Fp::toMont(rn), zz) == x.x;
}

Bytes P256::sign(ByteView scalar, ByteView message, ByteView secretNumber) {
  Limbs d = reduceModN(scalar);
  Limbs k = reduceModN(secretNumber);
  if (isZero(k)) throw std::invalid_argument("a secret number of nothing");
  std::optional<PlainAffine> point = mulBaseSecret(k);
  Limbs r = Fn::reduceOnce(point->x, 0);  // x < p < 2n
  Limbs e = digestModN(message);
  Limbs rd = Fn::mul(Fn::toMont(r), d);  // plain r d mod n
  Limbs s = Fn::mul(Fn::inv(Fn::toMont(k)), Fn::add(e, rd));  // plain
  if (isZero(r) || isZero(s)) throw std::invalid_argument("a secret number that signs nothing");
  Bytes out(64);
  bigEndianOfLimbs(r, out.data());
  bigEndianOfLimbs(s, out.data() + 32);
  return out;
}

Bytes P256::publicOf(ByteView scalar) {
  Limbs d = reduceModN(scalar);
  std::optional<PlainAffine> point = isZero(d) ? std::nullopt : mulBaseSecret(d);
  if (!point) throw std::invalid_argument("no public key for a multiple of n");
  Bytes out(33);
  out[0] = static_cast<std::uint8_t>(2 | (point->y[0] & 1));
  bigEndianOfLimbs(point->x, out.data() + 1);
  return out;
}

bool P256::isKey(ByteView bytes) noexcept { return decompress(bytes.data(), bytes.size()).has_value(); }

std::strong_ordering P256::compareNumbers(ByteView a, ByteView b) noexcept {
  auto significant = [](ByteView v) {
    std::size_t lead = 0;
    while (lead < v.size() && v[lead] == 0) ++lead;
    return v.subspan(lead);
  };
  ByteView x = significant(a), y = significant(b);
  if (x.size() != y.size()) return x.size() <=> y.size();
  return std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end());
}

std::strong_ordering P256::compareWithN(ByteView number) noexcept { return compareNumbers(number, n); }

P256::Number P256::nMinus(ByteView s) {
  if (s.size() > 32 || compareWithN(s) == std::strong_ordering::greater) {
    throw std::invalid_argument("not a number from 0 to n");
  }
  Number padded{};
  std::copy(s.begin(), s.end(), padded.begin() + (32 - s.size()));
  Number out{};
  unsigned borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int v = int(n[i]) - int(padded[i]) - int(borrow);
    borrow = v < 0;
    out[i] = static_cast<std::uint8_t>(v + (borrow ? 256 : 0));
  }
  return out;
}

}  // namespace talvo_relay
