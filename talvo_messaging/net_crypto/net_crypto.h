#pragma once
// The messaging side's crypto, shared with the messaging app: hashes, hex,
// identity ids, HMAC, random bytes, deterministic P-256 signatures, cached
// signature checks, key derivation and sealing. Keys, signatures and ids
// have the relay side's forms, so signatures made on either side verify on
// the other.
//
// One thread uses these: the check cache is not locked.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "talvo_relay/crypto/bytes.h"

namespace talvo_messaging {

using talvo_relay::Bytes;
using talvo_relay::ByteView;

// Thrown by `NetCrypto.unhex` on a pair that is not two hex digits.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A key pair of the messaging side: the private scalar (32 bytes, big-endian)
// and the 33-byte compressed public key.
class NetKeys {
 public:
  // Throws std::invalid_argument unless the scalar is 32 bytes in [1, n-1].
  explicit NetKeys(ByteView scalar);
  ~NetKeys();
  NetKeys(const NetKeys&) = default;
  NetKeys& operator=(const NetKeys&) = default;

  const Bytes& publicKey() const { return _public; }
  std::string id() const;

 private:
  friend class NetCrypto;
  Bytes _scalar;
  Bytes _public;
};

class NetCrypto {
 public:
  static constexpr std::size_t kCheckCacheSize = 2048;
  static constexpr std::size_t kKeySize = 33;
  static constexpr std::size_t kSignatureSize = 64;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  static Bytes sha256(ByteView bytes);
  static std::string hex(ByteView bytes);
  // Pairs of hex digits (either case) from the start; a last single
  // character is ignored. Throws FormatError on any other pair, signs
  // included.
  static Bytes unhex(std::string_view text);
  static std::string idOf(ByteView key);
  static Bytes hmac(ByteView key, ByteView data);
  // From the system's secure random source; throws std::runtime_error when
  // it fails.
  static Bytes randomBytes(std::size_t count);

  // r || s with a deterministic secret number (RFC 6979, HMAC-SHA-256); s is
  // left as computed. The same keys and data always give the same bytes.
  static Bytes sign(const NetKeys& keys, ByteView data);
  // Never throws; anything malformed gives false.
  static bool verify(ByteView key, ByteView data, ByteView signature);
  // `verify` through a cache of the last 2048 checks.
  static bool verifyOnce(ByteView key, ByteView data, ByteView signature);

  // HMAC-SHA-256 under key of (derive context + label + 0x01): the first
  // block of HKDF-Expand with info = context + label.
  static Bytes derive(ByteView key, std::string_view label);
  // 12 fresh nonce bytes, the AES-GCM ciphertext and the 16-byte tag, with
  // the fixed seal label as additional data.
  static Bytes seal(ByteView key, ByteView plain);
  // The additional data of `seal`.
  static ByteView sealData();
};

// A signer that holds one key pair. `sign` answers through `done`, which is
// called exactly once (here before `sign` returns).
class KeysSigner {
 public:
  explicit KeysSigner(NetKeys keys) : _keys(std::move(keys)) {}
  virtual ~KeysSigner() = default;
  virtual std::string id() const { return _keys.id(); }
  virtual const Bytes& publicKey() const { return _keys.publicKey(); }
  virtual void sign(ByteView data, std::function<void(Bytes)> done) const;

 private:
  NetKeys _keys;
};

namespace net_crypto_detail {
// How many checks `verifyOnce` passed on to `verify`, for tests of the cache.
std::uint64_t cacheMisses();
// The RFC 6979 secret number for a private scalar and a message hash (both
// 32 bytes); `attempt` 0 is the first candidate, later ones follow it.
Bytes secretNumber(ByteView scalar, ByteView digest, int attempt = 0);
// T(1) of HKDF-Expand (RFC 5869, SHA-256): what `derive` computes with the
// context label in front of its label.
Bytes expandFirstBlock(ByteView prk, ByteView info);
}  // namespace net_crypto_detail

}  // namespace talvo_messaging
