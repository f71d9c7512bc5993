#pragma once
// SHA-256 (FIPS 180-4), one shot and incremental.

#include <array>
#include <cstdint>
#include <stdexcept>

#include "talvo_relay/crypto/bytes.h"

namespace talvo_relay {

using Digest256 = std::array<std::uint8_t, 32>;

Digest256 sha256(ByteView message);
inline Bytes sha256Bytes(ByteView message) {
  Digest256 d = sha256(message);
  return Bytes(d.begin(), d.end());
}

// Thrown by a closed hasher; the message is "closed".
class BadStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class Sha256 {
 public:
  Sha256();
  // Feeds more input; throws BadStateError("closed") after close.
  void add(ByteView data);
  // Finishes and gives the digest of everything added; the hasher is then
  // closed and every further call throws.
  Digest256 close();

 private:
  std::array<std::uint32_t, 8> _state;
  std::array<std::uint8_t, 64> _block{};
  std::size_t _fill = 0;
  std::uint64_t _total = 0;
  bool _closed = false;
};

namespace sha256_detail {
// Compresses `blocks` 64-byte blocks into state, with the fastest code this
// CPU runs.
void compress(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);

// Whether this CPU has the x86 SHA extensions (and the SSSE3/SSE4.1 they
// are used with).
bool cpuHasShaNi();
// Whether `compress` uses the SHA extensions right now.
bool usingShaNi();
// Makes `compress` use the portable code even where the SHA extensions
// exist, so that tests check both. Not for relay code; not thread-safe.
void forcePortable(bool on);
}  // namespace sha256_detail

}  // namespace talvo_relay
