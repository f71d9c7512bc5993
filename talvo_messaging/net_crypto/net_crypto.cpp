/*
 * Provides P-256 signing and checking, AES-GCM sealing, key derivation and the small byte helpers
 * they share. Signing draws its per-signature number from an HMAC generator seeded with the
 * private scalar and the message digest, so equal inputs give equal candidates. Checking can go
 * through a process-wide cache of earlier answers, which evicts in order of insertion. Sealing
 * puts a fresh random nonce in front of what FastGcm writes, while derivation is a single HMAC
 * over a labelled context.
 */
#include "talvo_messaging/net_crypto/net_crypto.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <limits>
#include <unordered_map>

#include "talvo_messaging/net_crypto/fast_gcm.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/hmac.h"
#include "talvo_relay/crypto/identity.h"
#include "talvo_relay/crypto/labels.h"
#include "talvo_relay/crypto/p256.h"
#include "talvo_relay/crypto/sha256.h"

namespace talvo_messaging {

using talvo_relay::P256;

namespace {

// Returns 0 to 15, or -1 for any other character, which unhex turns into a FormatError.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// x mod n for a 32-byte big-endian x < 2^256: at most one subtraction.
Bytes reduceModN(ByteView x) {
  Bytes out(x.begin(), x.end());
  // n is above 2^255, so a 32-byte x is below 2n and one subtraction is enough: n + 5 comes out as
  // 5.
  if (P256::compareWithN(x) == std::strong_ordering::less) return out;
  int borrow = 0;
  // Subtracts from the last, least significant byte upwards. 0x10 - 0x20 gives -16, which is
  // stored as 240 with a borrow of 1 for the next byte.
  for (int i = 31; i >= 0; --i) {
    int d = int(out[i]) - int(P256::n[i]) - borrow;
    borrow = d < 0;
    out[i] = std::uint8_t(d + (borrow ? 256 : 0));
  }
  return out;
}

bool isZero(ByteView x) {
  return std::all_of(x.begin(), x.end(), [](std::uint8_t b) { return b == 0; });
}

// HMAC_DRBG of RFC 6979 section 3.2 for P-256 and SHA-256 (qlen = hlen =
// 256, so bits2int is the identity on 32 bytes).
class Rfc6979 {
 public:
  // Mixes the scalar and the reduced digest into _k and _v in two passes that differ only in the
  // separator byte. The order of the fields and of the two HMACs is fixed by the RFC; changing it
  // changes each number drawn.
  Rfc6979(ByteView scalar, ByteView digest) {
    const Bytes h = reduceModN(digest);
    _k.fill(0x00);
    _v.fill(0x01);
    for (std::uint8_t step : {std::uint8_t(0x00), std::uint8_t(0x01)}) {
      Bytes m(_v.begin(), _v.end());
      m.push_back(step);
      m.insert(m.end(), scalar.begin(), scalar.end());
      m.insert(m.end(), h.begin(), h.end());
      _k = talvo_relay::hmacSha256(_k, m);
      _v = talvo_relay::hmacSha256(_k, _v);
      // The buffer holds a copy of the private scalar, so it is wiped before its memory is
      // released.
      OPENSSL_cleanse(m.data(), m.size());
    }
  }
  ~Rfc6979() {
    OPENSSL_cleanse(_k.data(), _k.size());
    OPENSSL_cleanse(_v.data(), _v.size());
  }

  // The next candidate in [1, n-1].
  Bytes next() {
    for (;;) {
      // The first candidate comes straight from the seeded state. Later ones, whether the caller
      // asked again or the last was out of range, first need this state update, or the sequence
      // would leave the RFC.
      if (_started) {
        Bytes m(_v.begin(), _v.end());
        m.push_back(0x00);
        _k = talvo_relay::hmacSha256(_k, m);
        _v = talvo_relay::hmacSha256(_k, _v);
      }
      _started = true;
      _v = talvo_relay::hmacSha256(_k, _v);
      if (!isZero(_v) && P256::compareWithN(_v) == std::strong_ordering::less) return Bytes(_v.begin(), _v.end());
    }
  }

 private:
  talvo_relay::Digest256 _k;
  talvo_relay::Digest256 _v;
  bool _started = false;
};

// The check cache, keyed on fixed-length fields: key (33) || signature (64)
// || SHA-256 of the data (32), so no crafted key or signature can reach
// another check's entry.
struct CheckCache {
  std::unordered_map<std::string, bool> answers;
  std::deque<std::string> order;  // oldest first
  std::uint64_t misses = 0;
};

// Built on first use and shared by all callers in the process.
CheckCache& checkCache() {
  static CheckCache cache;
  return cache;
}

}  // namespace

NetKeys::NetKeys(ByteView scalar) : _scalar(scalar.begin(), scalar.end()) {
  // The size test comes first, so the comparison with n sees exactly 32 bytes. Accepted scalars
  // run from 1 to n - 1.
  if (scalar.size() != 32 || isZero(scalar) || P256::compareWithN(scalar) != std::strong_ordering::less) {
    throw std::invalid_argument("a private key that is not a P-256 scalar");
  }
  _public = P256::publicOf(_scalar);
}

NetKeys::~NetKeys() { OPENSSL_cleanse(_scalar.data(), _scalar.size()); }

std::string NetKeys::id() const { return NetCrypto::idOf(_public); }

// Calls done before returning; if signing throws, done isn't called.
void KeysSigner::sign(ByteView data, std::function<void(Bytes)> done) const { done(NetCrypto::sign(_keys, data)); }

Bytes NetCrypto::sha256(ByteView bytes) { return talvo_relay::sha256Bytes(bytes); }

std::string NetCrypto::hex(ByteView bytes) { return talvo_relay::hexOf(bytes); }

Bytes NetCrypto::unhex(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  // Reads whole pairs, so an unpaired last character is ignored: "abc" gives the single byte 0xab.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = hexDigit(text[i]);
    const int lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) throw FormatError("not a hex pair: " + std::string(text.substr(i, 2)));
    out.push_back(std::uint8_t(hi << 4 | lo));
  }
  return out;
}

std::string NetCrypto::idOf(ByteView key) { return talvo_relay::identityIdOf(key); }

Bytes NetCrypto::hmac(ByteView key, ByteView data) {
  const auto tag = talvo_relay::hmacSha256(key, data);
  return Bytes(tag.begin(), tag.end());
}

Bytes NetCrypto::randomBytes(std::size_t count) {
  Bytes out(count);
  std::size_t done = 0;
  while (done < count) {
    // RAND_bytes takes an int length, so larger requests are filled in pieces. A count of 0 makes
    // no call and returns an empty result.
    const int piece = int(std::min<std::size_t>(count - done, std::numeric_limits<int>::max()));
    if (RAND_bytes(out.data() + done, piece) != 1) throw std::runtime_error("the secure random source failed");
    done += std::size_t(piece);
  }
  return out;
}

Bytes NetCrypto::sign(const NetKeys& keys, ByteView data) {
  // The NetKeys constructor admits only 32 bytes, so this catches keys whose scalar has changed
  // since.
  if (keys._scalar.size() != 32) throw std::invalid_argument("an unusable private key");
  const auto digest = talvo_relay::sha256(data);
  // The digest serves only to seed the generator; P256::sign receives the data itself.
  Rfc6979 numbers(keys._scalar, digest);
  for (;;) {
    Bytes k = numbers.next();
    try {
      Bytes signature = P256::sign(keys._scalar, data, k);
      OPENSSL_cleanse(k.data(), k.size());
      return signature;
    } catch (const std::invalid_argument&) {
      // r or s came out 0: the next candidate, as RFC 6979 section 3.4 says.
      OPENSSL_cleanse(k.data(), k.size());
    }
  }
}

bool NetCrypto::verify(ByteView key, ByteView data, ByteView signature) {
  if (signature.size() != kSignatureSize || key.size() != kKeySize) return false;
  try {
    return P256::verify(key, data, signature);
  } catch (...) {
    return false;
  }
}

bool NetCrypto::verifyOnce(ByteView key, ByteView data, ByteView signature) {
  // Malformed sizes are answered before the cache: only fixed-length fields
  // make a cache key.
  if (signature.size() != kSignatureSize || key.size() != kKeySize) return false;
  CheckCache& cache = checkCache();
  std::string id;
  id.reserve(kKeySize + kSignatureSize + 32);
  id.append(reinterpret_cast<const char*>(key.data()), key.size());
  id.append(reinterpret_cast<const char*>(signature.data()), signature.size());
  const auto digest = talvo_relay::sha256(data);
  id.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  // A hit skips the curve arithmetic but not the hash of the data. It also leaves the entry's
  // place in the eviction order unchanged.
  if (auto it = cache.answers.find(id); it != cache.answers.end()) return it->second;
  if (cache.answers.size() >= kCheckCacheSize) {
    // The map entry goes first, because its key is read from the queue's front, which pop_front
    // destroys.
    cache.answers.erase(cache.order.front());
    cache.order.pop_front();
  }
  ++cache.misses;
  const bool ok = verify(key, data, signature);
  // Failed checks are remembered too. The map takes its copy of id before the next line moves it
  // away, keeping map and queue in step.
  cache.answers.emplace(id, ok);
  cache.order.push_back(std::move(id));
  return ok;
}

// The fixed prefix separates these keys from other uses of the same key, and the label separates
// them from each other.
Bytes NetCrypto::derive(ByteView key, std::string_view label) {
  Bytes info = talvo_relay::bytesOf(talvo_relay::labels::kDerive);
  info.insert(info.end(), label.begin(), label.end());
  return net_crypto_detail::expandFirstBlock(key, info);
}

ByteView NetCrypto::sealData() { return talvo_relay::viewOf(talvo_relay::labels::kSeal); }

Bytes NetCrypto::seal(ByteView key, ByteView plain) {
  Bytes out = randomBytes(kNonceSize);
  FastGcm gcm(key);
  // The resize keeps the nonce but may move the buffer, so pointers into it are taken afterwards.
  // Five plain bytes give 12 + 5 + 16 = 33.
  out.resize(kNonceSize + plain.size() + kTagSize);
  gcm.sealInto(ByteView(out.data(), kNonceSize), sealData(), plain, out.data() + kNonceSize);
  return out;
}

namespace net_crypto_detail {

std::uint64_t cacheMisses() { return checkCache().misses; }

// First block of HKDF-Expand: the previous block is empty, so the message is info followed by the
// counter byte 1. The result is 32 bytes.
Bytes expandFirstBlock(ByteView prk, ByteView info) {
  Bytes message(info.begin(), info.end());
  message.push_back(0x01);
  return NetCrypto::hmac(prk, message);
}

// Gives the candidate that signing would use after the given number of rejected ones: attempt 0 is
// the first, attempt 2 the third.
Bytes secretNumber(ByteView scalar, ByteView digest, int attempt) {
  Rfc6979 numbers(scalar, digest);
  Bytes k = numbers.next();
  for (int i = 0; i < attempt; ++i) k = numbers.next();
  return k;
}

}  // namespace net_crypto_detail

}  // namespace talvo_messaging
