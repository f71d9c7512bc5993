#include "talvo_messaging/net_crypto/fast_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TALVO_CLMUL 1
#endif

namespace talvo_messaging {

namespace {

using talvo_relay::Bytes;
using talvo_relay::ByteView;

// Counter blocks encrypted per OpenSSL call.
constexpr std::size_t kBatch = 64;
// SP 800-38D: at most 2^32 - 2 blocks of plain text, so that inc32 never
// comes back to J0.
constexpr std::uint64_t kMostPlain = (std::uint64_t(1) << 36) - 32;

// GHASH reduction values for the 4-bit method, indexed by the 4 bits shifted
// out of the product.
constexpr std::uint64_t kLast4[16] = {0x0000, 0x1C20, 0x3840, 0x2460, 0x7080, 0x6CA0, 0x48C0, 0x54E0,
                                      0xE100, 0xFD20, 0xD940, 0xC560, 0x9180, 0x8DA0, 0xA9C0, 0xB5E0};

std::uint64_t loadBig(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

void storeBig(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = std::uint8_t(v);
}

bool gForcePortable = false;

#ifdef TALVO_CLMUL

#define TALVO_CLMUL_TARGET __attribute__((target("pclmul,sse4.1,ssse3")))

// The carry-less multiply works on blocks with their bytes reversed; the
// 256-bit product is shifted left by one bit (GHASH's reflected bit order)
// and reduced modulo x^128 + x^7 + x^2 + x + 1.
TALVO_CLMUL_TARGET inline __m128i reversed(const std::uint8_t* p) {
  const __m128i order = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), order);
}

struct Wide {
  __m128i lo, mid, hi;
};

TALVO_CLMUL_TARGET inline void mulAdd(Wide& w, __m128i a, __m128i b) {
  w.lo = _mm_xor_si128(w.lo, _mm_clmulepi64_si128(a, b, 0x00));
  w.hi = _mm_xor_si128(w.hi, _mm_clmulepi64_si128(a, b, 0x11));
  w.mid = _mm_xor_si128(w.mid, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01)));
}

TALVO_CLMUL_TARGET inline __m128i reduce(const Wide& w) {
  __m128i lo = _mm_xor_si128(w.lo, _mm_slli_si128(w.mid, 8));
  __m128i hi = _mm_xor_si128(w.hi, _mm_srli_si128(w.mid, 8));
  // Shift the 256-bit hi:lo left by one bit.
  __m128i loCarry = _mm_srli_epi32(lo, 31);
  __m128i hiCarry = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  __m128i cross = _mm_srli_si128(loCarry, 12);
  hiCarry = _mm_slli_si128(hiCarry, 4);
  loCarry = _mm_slli_si128(loCarry, 4);
  lo = _mm_or_si128(lo, loCarry);
  hi = _mm_or_si128(_mm_or_si128(hi, hiCarry), cross);
  // Fold the low half into the high half.
  __m128i a = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
  __m128i spill = _mm_srli_si128(a, 4);
  lo = _mm_xor_si128(lo, _mm_slli_si128(a, 12));
  __m128i b = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
  b = _mm_xor_si128(b, spill);
  lo = _mm_xor_si128(lo, b);
  return _mm_xor_si128(hi, lo);
}

TALVO_CLMUL_TARGET inline __m128i multiply(__m128i a, __m128i b) {
  Wide w{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  mulAdd(w, a, b);
  return reduce(w);
}

TALVO_CLMUL_TARGET void powersClmul(std::uint64_t hh, std::uint64_t hl, std::array<std::uint8_t, 16>* powers) {
  const __m128i h = _mm_set_epi64x(std::int64_t(hh), std::int64_t(hl));
  __m128i p = h;
  for (int i = 0; i < 8; ++i) {
    _mm_store_si128(reinterpret_cast<__m128i*>(powers[i].data()), p);
    p = multiply(p, h);
  }
}

// Folds whole blocks; eight at a time share one reduction.
TALVO_CLMUL_TARGET void ghashClmul(std::uint64_t& accHigh, std::uint64_t& accLow,
                                   const std::array<std::uint8_t, 16>* powers, const std::uint8_t* p,
                                   std::size_t blocks) {
  __m128i acc = _mm_set_epi64x(std::int64_t(accHigh), std::int64_t(accLow));
  __m128i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(powers[i].data()));
  for (; blocks >= 8; blocks -= 8, p += 128) {
    Wide w{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    mulAdd(w, _mm_xor_si128(reversed(p), acc), h[7]);
    for (int i = 1; i < 8; ++i) mulAdd(w, reversed(p + 16 * i), h[7 - i]);
    acc = reduce(w);
  }
  for (; blocks > 0; --blocks, p += 16) acc = multiply(_mm_xor_si128(reversed(p), acc), h[0]);
  accLow = std::uint64_t(_mm_cvtsi128_si64(acc));
  accHigh = std::uint64_t(_mm_extract_epi64(acc, 1));
}

bool detectClmul() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool pclmul = c & (1u << 1);
  const bool ssse3 = c & (1u << 9);
  const bool sse41 = c & (1u << 19);
  return pclmul && ssse3 && sse41;
}

#else

bool detectClmul() { return false; }
void powersClmul(std::uint64_t, std::uint64_t, std::array<std::uint8_t, 16>*) {}
void ghashClmul(std::uint64_t&, std::uint64_t&, const std::array<std::uint8_t, 16>*, const std::uint8_t*,
                std::size_t) {}

#endif

void xorInto(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    x ^= y;
    std::memcpy(out + i, &x, 8);
  }
  for (; i < n; ++i) out[i] = a[i] ^ b[i];
}

}  // namespace

namespace fast_gcm_detail {
bool cpuHasClmul() {
  static const bool has = detectClmul();
  return has;
}
bool usingClmul() { return !gForcePortable && cpuHasClmul(); }
void forcePortable(bool on) { gForcePortable = on; }
}  // namespace fast_gcm_detail

FastGcm::FastGcm(ByteView key) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                             : key.size() == 24 ? EVP_aes_192_ecb()
                             : key.size() == 32 ? EVP_aes_256_ecb()
                                                : nullptr;
  if (!cipher) throw std::invalid_argument("an AES key of 16, 24 or 32 bytes");
  _aes = EVP_CIPHER_CTX_new();
  if (!_aes || EVP_EncryptInit_ex(_aes, cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(_aes, 0) != 1) {
    EVP_CIPHER_CTX_free(_aes);
    throw std::runtime_error("the AES engine could not be set up");
  }
  Block h{};
  encryptBlocks(h.data(), 1);
  const std::uint64_t vh = loadBig(h.data()), vl = loadBig(h.data() + 8);
  OPENSSL_cleanse(h.data(), h.size());
  _clmul = fast_gcm_detail::usingClmul();
  if (_clmul) {
    powersClmul(vh, vl, _powers.data());
  } else {
    buildTables(vh, vl);
  }
}

FastGcm::~FastGcm() {
  EVP_CIPHER_CTX_free(_aes);
  OPENSSL_cleanse(_low.data(), sizeof _low);
  OPENSSL_cleanse(_high.data(), sizeof _high);
  OPENSSL_cleanse(_powers.data(), sizeof _powers);
}

void FastGcm::buildTables(std::uint64_t vh, std::uint64_t vl) {
  _high[8] = vh;
  _low[8] = vl;
  _high[0] = _low[0] = 0;
  for (int i = 4; i > 0; i >>= 1) {
    const std::uint64_t out = vl & 1;
    vl = (vh << 63) | (vl >> 1);
    vh = (vh >> 1) ^ (out ? std::uint64_t(0xE1) << 56 : 0);
    _high[i] = vh;
    _low[i] = vl;
  }
  for (int i = 2; i <= 8; i *= 2) {
    for (int j = 1; j < i; ++j) {
      _high[i + j] = _high[i] ^ _high[j];
      _low[i + j] = _low[i] ^ _low[j];
    }
  }
}

void FastGcm::multiplyTables(const std::uint8_t* block) {
  std::uint8_t z[16];
  storeBig(z, _accHigh);
  storeBig(z + 8, _accLow);
  for (int i = 0; i < 16; ++i) z[i] ^= block[i];
  std::uint8_t index = z[15] & 0x0f;
  std::uint64_t zh = _high[index], zl = _low[index];
  auto step = [&](std::uint8_t nibble) {
    const std::uint8_t r = std::uint8_t(zl & 0x0f);
    zl = (zh << 60) | (zl >> 4);
    zh = (zh >> 4) ^ (kLast4[r] << 48);
    zh ^= _high[nibble];
    zl ^= _low[nibble];
  };
  for (int i = 15; i >= 0; --i) {
    if (i != 15) step(z[i] & 0x0f);
    step(z[i] >> 4);
  }
  _accHigh = zh;
  _accLow = zl;
}

void FastGcm::absorb(const std::uint8_t* bytes, std::size_t length) {
  const std::size_t whole = length / 16;
  if (_clmul) {
    ghashClmul(_accHigh, _accLow, _powers.data(), bytes, whole);
  } else {
    for (std::size_t i = 0; i < whole; ++i) multiplyTables(bytes + 16 * i);
  }
  if (const std::size_t rest = length % 16) {
    Block last{};
    std::memcpy(last.data(), bytes + 16 * whole, rest);
    if (_clmul) {
      ghashClmul(_accHigh, _accLow, _powers.data(), last.data(), 1);
    } else {
      multiplyTables(last.data());
    }
  }
}

void FastGcm::encryptBlocks(std::uint8_t* blocks, std::size_t count) {
  int written = 0;
  if (EVP_EncryptUpdate(_aes, blocks, &written, blocks, int(count * 16)) != 1 || written != int(count * 16)) {
    throw std::runtime_error("the AES engine failed");
  }
}

Bytes FastGcm::seal(ByteView nonce, ByteView data, ByteView plain) {
  if (nonce.size() != 12) throw std::invalid_argument("a 96-bit nonce");
  Bytes out(plain.size() + 16);
  sealInto(nonce, data, plain, out.data());
  return out;
}

void FastGcm::sealInto(ByteView nonce, ByteView data, ByteView plain, std::uint8_t* out) {
  if (nonce.size() != 12) throw std::invalid_argument("a 96-bit nonce");
  if (plain.size() > kMostPlain) throw std::invalid_argument("a plain text longer than GCM allows");
  _accHigh = _accLow = 0;
  absorb(data.data(), data.size());

  // The first batch also encrypts J0, for the tag.
  alignas(16) std::uint8_t stream[(kBatch + 1) * 16];
  Block tagMask{};
  std::uint32_t counter = 1;
  std::size_t done = 0;
  bool first = true;
  do {
    const std::size_t left = plain.size() - done;
    const std::size_t blocks = std::min(kBatch, (left + 15) / 16);
    std::uint8_t* p = stream;
    if (first) {
      std::memcpy(p, nonce.data(), 12);
      p[12] = p[13] = p[14] = 0;
      p[15] = 1;
      p += 16;
    }
    for (std::size_t i = 0; i < blocks; ++i, p += 16) {
      ++counter;
      std::memcpy(p, nonce.data(), 12);
      p[12] = std::uint8_t(counter >> 24);
      p[13] = std::uint8_t(counter >> 16);
      p[14] = std::uint8_t(counter >> 8);
      p[15] = std::uint8_t(counter);
    }
    encryptBlocks(stream, blocks + (first ? 1 : 0));
    const std::uint8_t* keys = stream;
    if (first) {
      std::memcpy(tagMask.data(), stream, 16);
      keys += 16;
      first = false;
    }
    const std::size_t length = std::min(left, blocks * 16);
    xorInto(out + done, plain.data() + done, keys, length);
    absorb(out + done, length);
    done += length;
  } while (done < plain.size());
  OPENSSL_cleanse(stream, sizeof stream);

  Block lengths;
  storeBig(lengths.data(), std::uint64_t(data.size()) * 8);
  storeBig(lengths.data() + 8, std::uint64_t(plain.size()) * 8);
  absorb(lengths.data(), 16);
  std::uint8_t* tag = out + plain.size();
  storeBig(tag, _accHigh);
  storeBig(tag + 8, _accLow);
  for (int i = 0; i < 16; ++i) tag[i] ^= tagMask[i];
}

}  // namespace talvo_messaging
