/*
 * Computes SHA-256 over input that arrives at once or in pieces. Sha256 holds a partial block in
 * _block, hands full blocks to sha256_detail::compress, and on close sends the padding through its
 * own add. compress chooses at each call between portable rounds and the x86 SHA instructions.
 * Both take and leave the state as eight words in a to h order, so the choice may change between
 * calls without changing the digest.
 */
#include "talvo_relay/crypto/sha256.h"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TALVO_SHA_NI 1
#endif

namespace talvo_relay {

namespace {

constexpr std::uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

void compressPortable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  std::uint32_t w[64];
  for (; blocks > 0; --blocks, data += 64) {
    for (int i = 0; i < 16; ++i) w[i] = load32(data + 4 * i);
    for (int i = 16; i < 64; ++i) {
      std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      // Both sums read the variables as they stood before this round, so they are formed before
      // the shift below.
      std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
      std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#ifdef TALVO_SHA_NI

// The SHA extensions keep the state as two lanes of words, ABEF and CDGH, and
// run two rounds per instruction. Each group below is four rounds; message
// words for later groups are made from earlier ones (sha256msg1/msg2) in a
// ring of four registers, group g using ring slot g % 4.
#define TALVO_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Runs rounds 4g to 4g + 3. Groups 0 to 3 load their words from the block, groups 1 to 12 begin
// the words of group g + 3, and groups 3 to 14 finish those of group g + 1.
template <int g>
TALVO_SHA_TARGET __attribute__((always_inline)) inline void shaNiGroup(__m128i& abef, __m128i& cdgh, __m128i (&m)[4],
                                                                      const std::uint8_t* data, __m128i order) {
  if constexpr (g < 4) {
    m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), order);
  }
  __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g));
  __m128i wk = _mm_add_epi32(m[g % 4], k);
  // Two rounds turn the old ABEF into the new CDGH, so the fresh ABEF is written over cdgh; the
  // second call swaps the roles back.
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
  if constexpr (g >= 3 && g <= 14) {
    // These are the words seven places before the ones being made: for g = 3, words 9 to 12 go
    // into words 16 to 19.
    __m128i carry = _mm_alignr_epi8(m[g % 4], m[(g + 3) % 4], 4);
    m[(g + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(m[(g + 1) % 4], carry), m[g % 4]);
  }
  // sha256rnds2 reads only the two low lanes of wk, so the upper two words move down for the
  // second pair of rounds.
  wk = _mm_shuffle_epi32(wk, 0x0e);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
  // This must follow the alignr step above, which still needs the words of group g - 1 from the
  // slot overwritten here.
  if constexpr (g >= 1 && g <= 12) {
    m[(g + 3) % 4] = _mm_sha256msg1_epu32(m[(g + 3) % 4], m[g % 4]);
  }
}

template <int... g>
TALVO_SHA_TARGET __attribute__((always_inline)) inline void shaNiRounds(__m128i& abef, __m128i& cdgh,
                                                                       const std::uint8_t* data, __m128i order,
                                                                       std::integer_sequence<int, g...>) {
  // Starts unset, because groups 0 to 3 each load their own slot before anything reads it. The
  // comma fold runs the groups from 0 to 15, the order the ring depends on.
  __m128i m[4];
  (shaNiGroup<g>(abef, cdgh, m, data, order), ...);
}

TALVO_SHA_TARGET void compressShaNi(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  // Big-endian words in each 32-bit lane.
  const __m128i order = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The names list lanes from high to low, so loading a to d in memory order gives dcba. The
  // shuffling is done once per call, as the lanes keep their layout from block to block.
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abefBefore = abef;
    const __m128i cdghBefore = cdgh;
    shaNiRounds(abef, cdgh, data, order, std::make_integer_sequence<int, 16>{});
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }
  // Reverses the shuffling above, so that the state is stored in a to h order again.
  __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xf0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

bool detectShaNi() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // The SHA flag sits in CPUID leaf 7, so a CPU whose highest leaf is lower is ruled out first.
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = c & (1u << 9);
  const bool sse41 = c & (1u << 19);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = b & (1u << 29);
  return ssse3 && sse41 && sha;
}

#else

bool detectShaNi() { return false; }
// Lets compress build on other CPUs; detectShaNi is false there, so compress never takes this
// branch.
void compressShaNi(std::uint32_t[8], const std::uint8_t*, std::size_t) {}

#endif

bool gForcePortable = false;

Digest256 digestOf(const std::uint32_t state[8]) {
  Digest256 out;
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = std::uint8_t(state[i] >> 24);
    out[4 * i + 1] = std::uint8_t(state[i] >> 16);
    out[4 * i + 2] = std::uint8_t(state[i] >> 8);
    out[4 * i + 3] = std::uint8_t(state[i]);
  }
  return out;
}

}  // namespace

namespace sha256_detail {
bool cpuHasShaNi() {
  // Detection runs on the first call only; the language makes this initialisation thread-safe.
  static const bool has = detectShaNi();
  return has;
}

bool usingShaNi() { return !gForcePortable && cpuHasShaNi(); }

void forcePortable(bool on) { gForcePortable = on; }

void compress(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  if (usingShaNi()) {
    compressShaNi(state, data, blocks);
  } else {
    compressPortable(state, data, blocks);
  }
}
}  // namespace sha256_detail

Digest256 sha256(ByteView message) {
  Sha256 h;
  h.add(message);
  return h.close();
}

Sha256::Sha256() { std::memcpy(_state.data(), kInit, sizeof kInit); }

void Sha256::add(ByteView data) {
  if (_closed) throw BadStateError("closed");
  if (data.empty()) return;  // an empty view may carry a null pointer
  _total += data.size();
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  // Bytes kept from an earlier call go first, to hold message order. With _fill at 60 and 10 new
  // bytes, 4 complete the block and 6 are left to be buffered below.
  if (_fill > 0) {
    std::size_t take = std::min(left, 64 - _fill);
    std::memcpy(_block.data() + _fill, p, take);
    _fill += take;
    p += take;
    left -= take;
    if (_fill < 64) return;
    sha256_detail::compress(_state.data(), _block.data(), 1);
    _fill = 0;
  }
  // The buffer is empty from here on, so whole blocks are compressed straight from the caller's
  // memory. Of 150 bytes, 128 go as two blocks and 22 wait in _block.
  if (left >= 64) {
    sha256_detail::compress(_state.data(), p, left / 64);
    p += left / 64 * 64;
    left %= 64;
  }
  if (left > 0) {
    std::memcpy(_block.data(), p, left);
    _fill = left;
  }
}

Digest256 Sha256::close() {
  if (_closed) throw BadStateError("closed");
  // Taken before the padding passes through add, which raises _total.
  const std::uint64_t bits = _total * 8;
  std::uint8_t pad[72] = {0x80};
  // The padding is 9 to 72 bytes long and ends on a block boundary: _fill = 55 gives 72 - 63 = 9,
  // and _fill = 56 gives 72 - 0 = 72, ending at byte 128.
  std::size_t padLen = 72 - ((_fill + 72) % 64);
  for (int i = 0; i < 8; ++i) pad[padLen - 1 - i] = std::uint8_t(bits >> (8 * i));
  const std::uint64_t total = _total;
  add(ByteView(pad, padLen));
  _total = total;
  // Set only after the padding is in, since add throws on a closed hasher.
  _closed = true;
  return digestOf(_state.data());
}

}  // namespace talvo_relay
