/*
 * Seals with AES-GCM on one of three engines, picked once per object: OpenSSL's AES with GHASH
 * tables, AES-NI with carry-less multiplication, or the same on 512-bit registers. The constructor
 * encrypts a zero block to get the hash key H and prepares tables or powers of it. `sealInto` then
 * hashes the additional data, encrypts, hashes the cipher text and the lengths, and masks the
 * result into the tag. The running hash lives in the object, so two threads must not seal with one
 * object at the same time. A nonce must never be used twice under one key.
 */
#include "talvo_messaging/net_crypto/fast_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
// GCC 12 warns inside its own AVX-512 header (the undefined vectors its
// intrinsics start from) once they are inlined here at -O3.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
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

// GHASH takes its blocks as big-endian numbers. Going byte by byte works on any host byte order
// and for pointers of any alignment.
std::uint64_t loadBig(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

void storeBig(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = std::uint8_t(v);
}

// Both switches are read when a `FastGcm` is constructed; changing them later leaves existing
// objects on their engine.
bool gForcePortable = false;
bool gForceNarrow = false;

#ifdef TALVO_CLMUL

// The attribute allows these instructions in single functions without raising the requirements of
// the whole build. Such a function may run only after the matching CPU check, or the program stops
// on an illegal instruction.
#define TALVO_CLMUL_TARGET __attribute__((target("aes,pclmul,sse4.1,ssse3")))
// Contains the whole narrow set, so that the wide code can have the narrow helpers inlined.
#define TALVO_WIDE_TARGET \
  __attribute__((target("aes,pclmul,sse4.1,ssse3,avx2,avx512f,avx512bw,avx512vl,vaes,vpclmulqdq")))

// The carry-less multiply works on blocks with their bytes reversed; the
// 256-bit product is shifted left by one bit (GHASH's reflected bit order)
// and reduced modulo x^128 + x^7 + x^2 + x + 1.
TALVO_CLMUL_TARGET inline __m128i byteOrder() {
  // The arguments go from the highest byte to the lowest, so byte 0 of the result is taken from
  // byte 15.
  return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

TALVO_CLMUL_TARGET inline __m128i reversed(const std::uint8_t* p) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byteOrder());
}

// A 256-bit product not yet reduced, where `mid` overlaps the upper half of `lo` and the lower
// half of `hi`. Since addition is XOR, many products can be summed here before one `reduce`.
struct Wide {
  __m128i lo, mid, hi;
};

TALVO_CLMUL_TARGET inline void mulAdd(Wide& w, __m128i a, __m128i b) {
  // In the selector, 0x00 multiplies the two low halves, 0x11 the two high ones, and 0x10 and 0x01
  // give the cross products.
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
  // The shifts work on separate 32-bit words, so the bit lost by each word is carried into the
  // next by hand. The bit from the top word of `lo` belongs in the lowest word of `hi`.
  __m128i cross = _mm_srli_si128(loCarry, 12);
  hiCarry = _mm_slli_si128(hiCarry, 4);
  loCarry = _mm_slli_si128(loCarry, 4);
  lo = _mm_or_si128(lo, loCarry);
  hi = _mm_or_si128(_mm_or_si128(hi, hiCarry), cross);
  // Fold the low half into the high half.
  __m128i a = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
  // Moving `a` up by 12 bytes keeps just its lowest word. The other three are saved here and added
  // in the second half of the reduction.
  __m128i spill = _mm_srli_si128(a, 4);
  lo = _mm_xor_si128(lo, _mm_slli_si128(a, 12));
  // Right shifts by 1, 2 and 7 stand for the terms x, x^2 and x^7. The left shifts by 31, 30 and
  // 25 above are their complements to 32: they supply the bits that cross a word boundary.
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

// H^16 .. H^1 into powers[0..15], in four rounds of independent products.
TALVO_CLMUL_TARGET void powersClmul(std::uint64_t hh, std::uint64_t hl, std::array<std::uint8_t, 16>* powers) {
  // The index is the exponent, and entry 0 is not used.
  __m128i p[17];
  p[1] = _mm_set_epi64x(std::int64_t(hh), std::int64_t(hl));
  for (int have = 1; have < 16; have *= 2) {
    // With `have` at 4, H^4 times H^1 to H^4 gives H^5 to H^8. No product in a round needs another
    // from the same round.
    for (int i = 1; i <= have; ++i) p[have + i] = multiply(p[have], p[i]);
  }
  // Stored in falling order, H^16 first, so that hashing can walk blocks and powers forward
  // together. The aligned store needs `powers` on a 16-byte boundary.
  for (int i = 1; i <= 16; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(powers[16 - i].data()), p[i]);
}

// Folds count (at most 16) whole blocks into the accumulator with one
// reduction: block i is multiplied by H^(count - i).
TALVO_CLMUL_TARGET inline __m128i ghashBlocks(__m128i acc, const std::array<std::uint8_t, 16>* powers,
                                             const std::uint8_t* p, std::size_t count) {
  if (count == 0) return acc;
  // For 3 blocks this starts at entry 13, which is H^3, and goes on to H^2 and H^1.
  const std::array<std::uint8_t, 16>* h = powers + (16 - count);
  Wide w{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  // The accumulator joins the first block alone, whose power is the highest. This equals
  // multiplying by H after each block in turn.
  mulAdd(w, _mm_xor_si128(reversed(p), acc), _mm_load_si128(reinterpret_cast<const __m128i*>(h[0].data())));
  for (std::size_t i = 1; i < count; ++i) {
    mulAdd(w, reversed(p + 16 * i), _mm_load_si128(reinterpret_cast<const __m128i*>(h[i].data())));
  }
  return reduce(w);
}

TALVO_CLMUL_TARGET inline __m128i loadAcc(std::uint64_t high, std::uint64_t low) {
  return _mm_set_epi64x(std::int64_t(high), std::int64_t(low));
}

TALVO_CLMUL_TARGET inline void storeAcc(__m128i acc, std::uint64_t& high, std::uint64_t& low) {
  low = std::uint64_t(_mm_cvtsi128_si64(acc));
  high = std::uint64_t(_mm_extract_epi64(acc, 1));
}

// Folds bytes, the last block padded with zeros, sixteen blocks per reduction.
TALVO_CLMUL_TARGET void ghashClmul(std::uint64_t& accHigh, std::uint64_t& accLow,
                                   const std::array<std::uint8_t, 16>* powers, const std::uint8_t* p,
                                   std::size_t length) {
  __m128i acc = loadAcc(accHigh, accLow);
  for (; length >= 256; length -= 256, p += 256) acc = ghashBlocks(acc, powers, p, 16);
  const std::size_t whole = length / 16;
  // At most 15 blocks are left here, within what one reduction takes.
  acc = ghashBlocks(acc, powers, p, whole);
  // For 20 bytes, one whole block is followed by 4 bytes and 12 zeros. The padding becomes part of
  // the hash, so a length that is not a multiple of 16 may occur only at the end of a section.
  if (const std::size_t rest = length % 16) {
    alignas(16) std::uint8_t last[16] = {};
    std::memcpy(last, p + 16 * whole, rest);
    acc = ghashBlocks(acc, powers, last, 1);
  }
  storeAcc(acc, accHigh, accLow);
}

// ---- AES on the AES-NI instructions ----------------------------------------

// SubWord of FIPS-197 on a little-endian word: AESKEYGENASSIST applies the
// S-box to its source's word 1 and leaves it in word 0.
TALVO_CLMUL_TARGET inline std::uint32_t subWord(std::uint32_t w) {
  return std::uint32_t(_mm_cvtsi128_si32(_mm_aeskeygenassist_si128(_mm_set_epi32(0, 0, int(w), 0), 0)));
}

// The FIPS-197 key expansion for 16, 24 or 32 byte keys; gives the round
// count. Words are kept as little-endian loads of the key bytes, so the
// schedule is laid out as the AES instructions read it.
TALVO_CLMUL_TARGET int expandKey(const std::uint8_t* key, std::size_t size, std::array<std::uint8_t, 16>* out) {
  // A 16 byte key gives 4 words, 10 rounds and a schedule of 44 words; a 32 byte key gives 8, 14
  // and 60, which fills `w` exactly.
  const int nk = int(size / 4), rounds = nk + 6, total = 4 * (rounds + 1);
  std::uint32_t w[60];
  std::memcpy(w, key, size);
  std::uint32_t rcon = 1;
  for (int i = nk; i < total; ++i) {
    std::uint32_t t = w[i - 1];
    if (i % nk == 0) {
      // In a little-endian word, moving the first key byte to the end is a rotation to the right
      // by 8.
      t = subWord((t >> 8) | (t << 24)) ^ rcon;
      // Doubling in the AES field: after 0x80 comes 0x100 ^ 0x1b, cut to the byte 0x1b.
      rcon = ((rcon << 1) ^ ((rcon & 0x80) ? 0x1b : 0)) & 0xff;
    } else if (nk > 6 && i % nk == 4) {
      // Reached for 32 byte keys alone, where `nk` is 8: one extra substitution halfway through
      // each group of eight words.
      t = subWord(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  std::memcpy(out, w, std::size_t(total) * 4);
  // `OPENSSL_cleanse` is used because a plain memset just before the return could be optimized
  // away.
  OPENSSL_cleanse(w, sizeof w);
  return rounds;
}

// Encrypts N blocks in place, interleaved round by round.
template <int N>
TALVO_CLMUL_TARGET inline void aesBlocks(__m128i* b, const std::array<std::uint8_t, 16>* keys, int rounds) {
  auto key = [keys](int r) { return _mm_load_si128(reinterpret_cast<const __m128i*>(keys[r].data())); };
  const __m128i k0 = key(0);
  for (int i = 0; i < N; ++i) b[i] = _mm_xor_si128(b[i], k0);
  for (int r = 1; r < rounds; ++r) {
    const __m128i k = key(r);
    // One AES round takes several cycles, but another can start before it ends, so working on N
    // independent blocks keeps the unit busy.
    for (int i = 0; i < N; ++i) b[i] = _mm_aesenc_si128(b[i], k);
  }
  const __m128i last = key(rounds);
  // The last AES round has no MixColumns step and so needs its own instruction.
  for (int i = 0; i < N; ++i) b[i] = _mm_aesenclast_si128(b[i], last);
}

// Counter block `counter` under the nonce (whose last word is zero).
TALVO_CLMUL_TARGET inline __m128i counterBlock(__m128i nonce, std::uint32_t counter) {
  // GCM counts in the last four bytes, big-endian: counter 2 becomes 00 00 00 02.
  return _mm_insert_epi32(nonce, int(__builtin_bswap32(counter)), 3);
}

// Eight counter blocks from `counter` on, XORed onto 128 bytes of in.
TALVO_CLMUL_TARGET inline void ctrEight(const std::array<std::uint8_t, 16>* keys, int rounds, __m128i nonce,
                                       std::uint32_t counter, const std::uint8_t* in, std::uint8_t* out) {
  __m128i b[8];
  for (int i = 0; i < 8; ++i) b[i] = counterBlock(nonce, counter + std::uint32_t(i));
  aesBlocks<8>(b, keys, rounds);
  // The key stream is complete before any output is written and each block is read before it is
  // stored, so `in` and `out` may be the same buffer.
  for (int i = 0; i < 8; ++i) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm_xor_si128(x, b[i]));
  }
}

// ---- Sixteen blocks at a time on 512-bit registers -------------------------

TALVO_WIDE_TARGET inline __m128i foldLanes(__m512i z) {
  // XORs the four 128-bit lanes into one. Each lane holds a part of the same sum, so it does not
  // matter that they are added last.
  const __m256i t = _mm256_xor_si256(_mm512_castsi512_si256(z), _mm512_extracti64x4_epi64(z, 1));
  return _mm_xor_si128(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
}

// Counter mode and GHASH over `groups` runs of 256 bytes; the accumulator
// and the next counter are carried in and out.
TALVO_WIDE_TARGET void sealWide(const std::array<std::uint8_t, 16>* keys, int rounds,
                                const std::array<std::uint8_t, 16>* powers, __m128i nonce, std::uint32_t& counter,
                                std::uint64_t& accHigh, std::uint64_t& accLow, const std::uint8_t* in,
                                std::uint8_t* out, std::size_t groups) {
  // Room for the longest schedule, 14 rounds and the initial key.
  __m512i rk[15];
  for (int r = 0; r <= rounds; ++r) {
    rk[r] = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(keys[r].data())));
  }
  __m512i h[4];
  // Four powers per register, in block order: lane 0 of `h[0]` is H^16 and lane 3 of `h[3]` is
  // H^1.
  for (int g = 0; g < 4; ++g) h[g] = _mm512_loadu_si512(powers + 4 * g);
  const __m512i reverse = _mm512_broadcast_i32x4(byteOrder());
  // Counters sit little-endian in word 3 of each lane; this puts them big-endian.
  const __m512i counterOrder = _mm512_broadcast_i32x4(_mm_set_epi8(12, 13, 14, 15, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
  const __m512i four = _mm512_broadcast_i32x4(_mm_set_epi32(4, 0, 0, 0));
  // The lanes start at `counter`, +1, +2 and +3, and each later register is four further on. The
  // additions stay within word 3, so the nonce is never touched.
  __m512i ctr = _mm512_add_epi32(_mm512_broadcast_i32x4(_mm_insert_epi32(nonce, int(counter), 3)),
                                 _mm512_set_epi32(3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0));
  __m128i acc = loadAcc(accHigh, accLow);
  for (std::size_t n = 0; n < groups; ++n, in += 256, out += 256) {
    __m512i b[4];
    for (int g = 0; g < 4; ++g) {
      b[g] = _mm512_xor_si512(_mm512_shuffle_epi8(ctr, counterOrder), rk[0]);
      ctr = _mm512_add_epi32(ctr, four);
    }
    for (int r = 1; r < rounds; ++r) {
      for (int g = 0; g < 4; ++g) b[g] = _mm512_aesenc_epi128(b[g], rk[r]);
    }
    for (int g = 0; g < 4; ++g) {
      b[g] = _mm512_aesenclast_epi128(b[g], rk[rounds]);
      b[g] = _mm512_xor_si512(b[g], _mm512_loadu_si512(in + 64 * g));
      _mm512_storeu_si512(out + 64 * g, b[g]);
    }
    // The accumulator goes into lane 0, the first block of the group. The zero-extending form
    // matters: a plain cast would leave the other lanes undefined.
    __m512i x = _mm512_xor_si512(_mm512_shuffle_epi8(b[0], reverse), _mm512_zextsi128_si512(acc));
    __m512i lo = _mm512_clmulepi64_epi128(x, h[0], 0x00);
    __m512i hi = _mm512_clmulepi64_epi128(x, h[0], 0x11);
    __m512i mid = _mm512_xor_si512(_mm512_clmulepi64_epi128(x, h[0], 0x01), _mm512_clmulepi64_epi128(x, h[0], 0x10));
    for (int g = 1; g < 4; ++g) {
      x = _mm512_shuffle_epi8(b[g], reverse);
      lo = _mm512_xor_si512(lo, _mm512_clmulepi64_epi128(x, h[g], 0x00));
      hi = _mm512_xor_si512(hi, _mm512_clmulepi64_epi128(x, h[g], 0x11));
      // 0x96 is the truth table of a three-way XOR, so one instruction adds both cross products.
      mid = _mm512_ternarylogic_epi64(mid, _mm512_clmulepi64_epi128(x, h[g], 0x01),
                                      _mm512_clmulepi64_epi128(x, h[g], 0x10), 0x96);
    }
    acc = reduce(Wide{foldLanes(lo), foldLanes(mid), foldLanes(hi)});
  }
  // Sixteen blocks per group, so one group takes the counter from 2 to 18 and the narrow code can
  // go on from there.
  counter += std::uint32_t(16 * groups);
  storeAcc(acc, accHigh, accLow);
}

bool detectClmul() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // A CPU without this leaf makes the call answer 0, which counts as not having the instructions.
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool pclmul = c & (1u << 1);
  const bool ssse3 = c & (1u << 9);
  const bool sse41 = c & (1u << 19);
  const bool aes = c & (1u << 25);
  return pclmul && ssse3 && sse41 && aes;
}

bool detectWide() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // This bit must be tested before `xgetbv` below, which faults where the system has not enabled
  // it.
  if (!detectClmul() || !__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 27))) return false;  // OSXSAVE
  // The operating system must save the SSE, AVX and AVX-512 state (XCR0 bits 1, 2, 5, 6, 7).
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 0xe6) != 0xe6) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool avx2 = b & (1u << 5), f = b & (1u << 16), bw = b & (1u << 30), vl = b & (1u << 31);
  const bool vaes = c & (1u << 9), vpclmul = c & (1u << 10);
  return avx2 && f && bw && vl && vaes && vpclmul;
}

#else

// On other processors both answers are false, so the constructor always picks the tables.
bool detectClmul() { return false; }
bool detectWide() { return false; }

#endif

// Eight bytes at a time through memcpy, which permits any alignment; 20 bytes take two words and
// four single bytes. `out` may equal `a`, as each part is read before it is written.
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
  // The CPU is asked once and the answer kept. The force switches are tested outside this value,
  // so they can still change the outcome.
  static const bool has = detectClmul();
  return has;
}
bool cpuHasWide() {
  static const bool has = detectWide();
  return has;
}
bool usingClmul() { return !gForcePortable && cpuHasClmul(); }
// Built on `usingClmul`, so forcing the portable engine turns the wide one off too.
bool usingWide() { return usingClmul() && !gForceNarrow && cpuHasWide(); }
void forcePortable(bool on) { gForcePortable = on; }
void forceNarrow(bool on) { gForceNarrow = on; }
}  // namespace fast_gcm_detail

FastGcm::FastGcm(ByteView key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    throw std::invalid_argument("an AES key of 16, 24 or 32 bytes");
  }
  _engine = fast_gcm_detail::usingWide()    ? Engine::wide
            : fast_gcm_detail::usingClmul() ? Engine::narrow
                                            : Engine::tables;
  Block h{};
#ifdef TALVO_CLMUL
  if (_engine != Engine::tables) {
    _rounds = expandKey(key.data(), key.size(), _roundKeys.data());
    __m128i b = _mm_setzero_si128();
    aesBlocks<1>(&b, _roundKeys.data(), _rounds);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h.data()), b);
  }
#endif
  if (_engine == Engine::tables) {
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                               : key.size() == 24 ? EVP_aes_192_ecb()
                                                  : EVP_aes_256_ecb();
    _aes = EVP_CIPHER_CTX_new();
    if (!_aes || EVP_EncryptInit_ex(_aes, cipher, nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(_aes, 0) != 1) {
      // The destructor does not run for an object whose constructor throws, so the context is
      // freed here first; freeing null does nothing.
      EVP_CIPHER_CTX_free(_aes);
      throw std::runtime_error("the AES engine could not be set up");
    }
    encryptBlocks(h.data(), 1);
  }
  const std::uint64_t vh = loadBig(h.data()), vl = loadBig(h.data() + 8);
  // H is key material, so the block that held it is wiped as soon as its two halves are read.
  OPENSSL_cleanse(h.data(), h.size());
  if (_engine == Engine::tables) {
    buildTables(vh, vl);
  } else {
#ifdef TALVO_CLMUL
    powersClmul(vh, vl, _powers.data());
#endif
  }
}

FastGcm::~FastGcm() {
  EVP_CIPHER_CTX_free(_aes);
  // Round keys, tables and powers all derive from the key, so they are wiped whichever engine
  // filled them.
  OPENSSL_cleanse(_roundKeys.data(), sizeof _roundKeys);
  OPENSSL_cleanse(_low.data(), sizeof _low);
  OPENSSL_cleanse(_high.data(), sizeof _high);
  OPENSSL_cleanse(_powers.data(), sizeof _powers);
}

void FastGcm::buildTables(std::uint64_t vh, std::uint64_t vl) {
  // The table holds H times each 4-bit value. In GHASH's bit order the top bit of the four is the
  // lowest power, so H itself is entry 8, and 4, 2 and 1 are H times x, x^2 and x^3.
  _high[8] = vh;
  _low[8] = vl;
  _high[0] = _low[0] = 0;
  for (int i = 4; i > 0; i >>= 1) {
    const std::uint64_t out = vl & 1;
    vl = (vh << 63) | (vl >> 1);
    // Multiplying by x is a shift to the right here. A bit falling out at the bottom is folded
    // back in at the top as 0xE1.
    vh = (vh >> 1) ^ (out ? std::uint64_t(0xE1) << 56 : 0);
    _high[i] = vh;
    _low[i] = vl;
  }
  for (int i = 2; i <= 8; i *= 2) {
    for (int j = 1; j < i; ++j) {
      // The remaining entries are sums: entry 5 is entry 4 XOR entry 1, and entry 15 is entry 8
      // XOR entry 7.
      _high[i + j] = _high[i] ^ _high[j];
      _low[i + j] = _low[i] ^ _low[j];
    }
  }
}

// Replaces the accumulator with (accumulator XOR block) times H, taking four bits at a time from
// the last byte to the first.
void FastGcm::multiplyTables(const std::uint8_t* block) {
  std::uint8_t z[16];
  storeBig(z, _accHigh);
  storeBig(z + 8, _accLow);
  for (int i = 0; i < 16; ++i) z[i] ^= block[i];
  std::uint8_t index = z[15] & 0x0f;
  std::uint64_t zh = _high[index], zl = _low[index];
  auto step = [&](std::uint8_t nibble) {
    // The four bits about to be shifted out select the value that reduces them, which is XORed
    // into the top 16 bits.
    const std::uint8_t r = std::uint8_t(zl & 0x0f);
    zl = (zh << 60) | (zl >> 4);
    zh = (zh >> 4) ^ (kLast4[r] << 48);
    zh ^= _high[nibble];
    zl ^= _low[nibble];
  };
  for (int i = 15; i >= 0; --i) {
    // The low half of byte 15 is already the starting value, so 32 half bytes need 31 steps.
    if (i != 15) step(z[i] & 0x0f);
    step(z[i] >> 4);
  }
  _accHigh = zh;
  _accLow = zl;
}

// Adds one section to the running hash, padding its last block with zeros. A section may be split
// over several calls provided each part but the last is a multiple of 16 bytes; length 0 changes
// nothing.
void FastGcm::absorb(const std::uint8_t* bytes, std::size_t length) {
  if (_engine != Engine::tables) {
#ifdef TALVO_CLMUL
    ghashClmul(_accHigh, _accLow, _powers.data(), bytes, length);
#endif
    return;
  }
  const std::size_t whole = length / 16;
  for (std::size_t i = 0; i < whole; ++i) multiplyTables(bytes + 16 * i);
  if (const std::size_t rest = length % 16) {
    Block last{};
    std::memcpy(last.data(), bytes + 16 * whole, rest);
    multiplyTables(last.data());
  }
}

// Encrypts in place, each block on its own, since the counter blocks are made by the callers. They
// pass at most `kBatch` blocks, 1024 bytes, so the byte count fits an int.
void FastGcm::encryptBlocks(std::uint8_t* blocks, std::size_t count) {
  int written = 0;
  if (EVP_EncryptUpdate(_aes, blocks, &written, blocks, int(count * 16)) != 1 || written != int(count * 16)) {
    throw std::runtime_error("the AES engine failed");
  }
}

// Gives the cipher text followed by the 16 byte tag; an empty plain text gives the tag alone.
Bytes FastGcm::seal(ByteView nonce, ByteView data, ByteView plain) {
  if (nonce.size() != 12) throw std::invalid_argument("a 96-bit nonce");
  Bytes out(plain.size() + 16);
  sealInto(nonce, data, plain, out.data());
  return out;
}

// `out` must have room for the plain text and 16 more bytes, as the tag is written right behind
// the cipher text.
void FastGcm::sealInto(ByteView nonce, ByteView data, ByteView plain, std::uint8_t* out) {
  if (nonce.size() != 12) throw std::invalid_argument("a 96-bit nonce");
  if (plain.size() > kMostPlain) throw std::invalid_argument("a plain text longer than GCM allows");
  // Each seal starts from zero, so nothing remains of an earlier one, even one that ended in an
  // exception.
  _accHigh = _accLow = 0;
  absorb(data.data(), data.size());

  Block tagMask{};
  if (_engine == Engine::tables) {
    sealPortable(nonce, plain, out);
    std::memcpy(tagMask.data(), nonce.data(), 12);
    tagMask[15] = 1;
    encryptBlocks(tagMask.data(), 1);
  } else {
#ifdef TALVO_CLMUL
    // The nonce has 12 bytes; loading 16 straight from it would read past its end.
    alignas(16) std::uint8_t padded[16] = {};
    std::memcpy(padded, nonce.data(), 12);
    const __m128i base = _mm_load_si128(reinterpret_cast<const __m128i*>(padded));
    __m128i j0 = counterBlock(base, 1);
    aesBlocks<1>(&j0, _roundKeys.data(), _rounds);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(tagMask.data()), j0);

    // Counter 1 made the mask of the tag, so the text starts at 2 and no key stream block serves
    // twice.
    std::uint32_t counter = 2;
    const std::uint8_t* in = plain.data();
    std::uint8_t* to = out;
    std::size_t left = plain.size();
    // For 700 bytes, two wide groups take 512 and bring the counter to 34, one run of eight blocks
    // takes 128 and brings it to 42, and the last 60 go through the tail.
    if (_engine == Engine::wide && left >= 256) {
      const std::size_t groups = left / 256;
      sealWide(_roundKeys.data(), _rounds, _powers.data(), base, counter, _accHigh, _accLow, in, to, groups);
      in += 256 * groups;
      to += 256 * groups;
      left -= 256 * groups;
    }
    for (; left >= 128; left -= 128, in += 128, to += 128, counter += 8) {
      ctrEight(_roundKeys.data(), _rounds, base, counter, in, to);
      // GHASH covers the cipher text, so the output is hashed and not the input.
      ghashClmul(_accHigh, _accLow, _powers.data(), to, 128);
    }
    if (left > 0) {
      // The rest (under eight blocks) through a zero-padded copy.
      alignas(16) std::uint8_t tail[128] = {};
      std::memcpy(tail, in, left);
      ctrEight(_roundKeys.data(), _rounds, base, counter, tail, tail);
      std::memcpy(to, tail, left);
      // Behind the first `left` bytes the buffer now holds bare key stream, not zeros. Only the
      // real bytes are passed on, and `absorb` pads them itself.
      absorb(tail, left);
      OPENSSL_cleanse(tail, sizeof tail);
    }
#endif
  }

  Block lengths;
  // The lengths count bits: 20 bytes are entered as 160. They fix where the additional data end
  // and the cipher text begins, which the zero padding alone would not show.
  storeBig(lengths.data(), std::uint64_t(data.size()) * 8);
  storeBig(lengths.data() + 8, std::uint64_t(plain.size()) * 8);
  absorb(lengths.data(), 16);
  std::uint8_t* tag = out + plain.size();
  storeBig(tag, _accHigh);
  storeBig(tag + 8, _accLow);
  // The mask is the encrypted counter block 1, so the bare hash is never given out.
  for (int i = 0; i < 16; ++i) tag[i] ^= tagMask[i];
}

// OpenSSL's AES on counter blocks made here, then GHASH on the tables.
void FastGcm::sealPortable(ByteView nonce, ByteView plain, std::uint8_t* out) {
  alignas(16) std::uint8_t stream[kBatch * 16];
  std::uint32_t counter = 1;
  std::size_t done = 0;
  while (done < plain.size()) {
    const std::size_t left = plain.size() - done;
    // For 1030 bytes, the first pass makes 64 blocks and the second a single one for the remaining
    // 6 bytes.
    const std::size_t blocks = std::min(kBatch, (left + 15) / 16);
    std::uint8_t* p = stream;
    for (std::size_t i = 0; i < blocks; ++i, p += 16) {
      // Raised before use, so the first block of text gets counter 2. The limit checked in
      // `sealInto` keeps it from wrapping.
      ++counter;
      std::memcpy(p, nonce.data(), 12);
      p[12] = std::uint8_t(counter >> 24);
      p[13] = std::uint8_t(counter >> 16);
      p[14] = std::uint8_t(counter >> 8);
      p[15] = std::uint8_t(counter);
    }
    encryptBlocks(stream, blocks);
    const std::size_t length = std::min(left, blocks * 16);
    xorInto(out + done, plain.data() + done, stream, length);
    // Every pass but the last has a multiple of 16 bytes, so zero padding enters the hash just at
    // the end of the text.
    absorb(out + done, length);
    done += length;
  }
  OPENSSL_cleanse(stream, sizeof stream);
}

}  // namespace talvo_messaging
