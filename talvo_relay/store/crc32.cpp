#include "talvo_relay/store/crc32.h"

#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
// GCC 12 warns inside its own AVX-512 header (the undefined vectors its
// intrinsics start from) once they are inlined here at -O3.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#define TALVO_CRC_FOLD 1
#endif

namespace talvo_relay {

namespace crc_detail {

std::uint32_t crc32Plain(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
  return static_cast<std::uint32_t>(::crc32_z(crc, data, size));
}

#ifdef TALVO_CRC_FOLD

namespace {

inline __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// One 128-bit lane folded forward by the distance in `k`, onto `next`.
__attribute__((target("pclmul,sse4.1"))) inline __m128i foldLane(__m128i acc, __m128i k, __m128i next) {
  const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, next), lo);
}

__attribute__((target("pclmul,sse4.1"))) std::uint32_t finish(__m128i x1, const std::uint8_t* buf,
                                                               std::size_t size);

// Folds `size` bytes (at least 64, a multiple of 16) into the CRC register
// `reg` (the inverted CRC): four lanes of 128 bits folded 64 bytes at a time,
// then into one lane, then Barrett reduction to 32 bits (Gopal et al., "Fast
// CRC Computation for Generic Polynomials Using PCLMULQDQ", bit-reflected
// constants for the gzip polynomial).
__attribute__((target("pclmul,sse4.1"))) std::uint32_t foldRuns(const std::uint8_t* buf, std::size_t size,
                                                                 std::uint32_t reg) {
  alignas(16) static const std::uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const std::uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};

  __m128i x1 = load(buf), x2 = load(buf + 16), x3 = load(buf + 32), x4 = load(buf + 48);
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  buf += 64;
  size -= 64;
  while (size >= 64) {
    const __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    const __m128i x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
    const __m128i x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
    const __m128i x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
    x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
    x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), load(buf));
    x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), load(buf + 16));
    x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), load(buf + 32));
    x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), load(buf + 48));
    buf += 64;
    size -= 64;
  }

  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = foldLane(x1, x0, x2);
  x1 = foldLane(x1, x0, x3);
  x1 = foldLane(x1, x0, x4);
  return finish(x1, buf, size);
}

// Folds the 16-byte blocks left (`size` a multiple of 16) into the lane
// `x1`, then reduces it to the 32-bit register.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t finish(__m128i x1, const std::uint8_t* buf, std::size_t size) {
  alignas(16) static const std::uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const std::uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const std::uint64_t poly[] = {0x01db710641, 0x01f7011641};
  __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  while (size >= 16) {
    x1 = foldLane(x1, x0, load(buf));
    buf += 16;
    size -= 16;
  }

  // 128 bits to 64.
  __m128i t = _mm_clmulepi64_si128(x1, x0, 0x10);
  const __m128i mask = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
  x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  t = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, mask);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, x0, 0x00), t);

  // Barrett reduction to 32 bits.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  t = _mm_and_si128(x1, mask);
  t = _mm_clmulepi64_si128(t, x0, 0x10);
  t = _mm_and_si128(t, mask);
  t = _mm_clmulepi64_si128(t, x0, 0x00);
  x1 = _mm_xor_si128(x1, t);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

// Constants for folding a 128-bit lane forward by D bits: x^(D+32) and
// x^(D-32) mod P, bit-reflected and shifted left by one, as above.
__attribute__((target("avx512f,vpclmulqdq"))) inline __m512i wideConstant(std::uint64_t lo, std::uint64_t hi) {
  return _mm512_broadcast_i32x4(_mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo)));
}

// Each 128-bit lane of `acc` folded forward by the distance in `k`, onto `next`.
__attribute__((target("avx512f,vpclmulqdq"))) inline __m512i foldWideLanes(__m512i acc, __m512i k, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(acc, k, 0x00), _mm512_clmulepi64_epi128(acc, k, 0x11),
                                   next, 0x96);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i foldBy(__m128i acc, std::uint64_t lo, std::uint64_t hi) {
  const __m128i k = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
  return _mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x00), _mm_clmulepi64_si128(acc, k, 0x11));
}

// The same fold with 512-bit carry-less multiplies: four registers of four
// lanes, 256 bytes a turn, then down to one lane for finish(). `size` is at
// least 256 and a multiple of 16.
__attribute__((target("avx512f,avx512vl,vpclmulqdq,pclmul,sse4.1"))) std::uint32_t foldWide(const std::uint8_t* buf,
                                                                                        std::size_t size,
                                                                                        std::uint32_t reg) {
  __m512i x1 = _mm512_loadu_si512(buf), x2 = _mm512_loadu_si512(buf + 64), x3 = _mm512_loadu_si512(buf + 128), x4 = _mm512_loadu_si512(buf + 192);
  x1 = _mm512_xor_si512(x1, _mm512_inserti32x4(_mm512_setzero_si512(), _mm_cvtsi32_si128(static_cast<int>(reg)), 0));
  buf += 256;
  size -= 256;
  const __m512i by2048 = wideConstant(0x011542778a, 0x01322d1430);
  while (size >= 256) {
    x1 = foldWideLanes(x1, by2048, _mm512_loadu_si512(buf));
    x2 = foldWideLanes(x2, by2048, _mm512_loadu_si512(buf + 64));
    x3 = foldWideLanes(x3, by2048, _mm512_loadu_si512(buf + 128));
    x4 = foldWideLanes(x4, by2048, _mm512_loadu_si512(buf + 192));
    buf += 256;
    size -= 256;
  }
  const __m512i by512 = wideConstant(0x0154442bd4, 0x01c6e41596);
  x1 = foldWideLanes(x1, by512, x2);
  x1 = foldWideLanes(x1, by512, x3);
  x1 = foldWideLanes(x1, by512, x4);
  // Four lanes to one: the first lies 384 bits before the last.
  __m128i lane = _mm512_extracti32x4_epi32(x1, 3);
  lane = _mm_xor_si128(lane, foldBy(_mm512_extracti32x4_epi32(x1, 0), 0x3db1ecdc, 0x0174359406));
  lane = _mm_xor_si128(lane, foldBy(_mm512_extracti32x4_epi32(x1, 1), 0xf1da05aa, 0x015a546366));
  lane = _mm_xor_si128(lane, foldBy(_mm512_extracti32x4_epi32(x1, 2), 0x01751997d0, 0x00ccaa009e));
  return finish(lane, buf, size);
}

}  // namespace

bool foldsWide() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return folds() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("vpclmulqdq");
  }();
  return yes;
}

bool folds() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  }();
  return yes;
}

#else

bool folds() { return false; }
bool foldsWide() { return false; }

#endif

std::uint32_t crc32Folded(const std::uint8_t* data, std::size_t size, std::uint32_t crc, bool wide) {
#ifdef TALVO_CRC_FOLD
  if (size >= 64 && folds()) {
    const std::size_t whole = size & ~static_cast<std::size_t>(15);
    crc = ~(wide && whole >= 256 && foldsWide() ? foldWide(data, whole, ~crc) : foldRuns(data, whole, ~crc));
    data += whole;
    size -= whole;
  }
#else
  (void)wide;
#endif
  if (size == 0) return crc;
  return crc32Plain(data, size, crc);
}

}  // namespace crc_detail

std::uint32_t crc32Of(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
  return crc_detail::crc32Folded(data, size, crc, true);
}

}  // namespace talvo_relay
