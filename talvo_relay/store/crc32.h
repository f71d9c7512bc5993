#pragma once
// CRC-32 as zlib's crc32() computes it (the gzip polynomial, reflected), the
// held store's frame checksum. On CPUs with carry-less multiply, runs of 64
// bytes and more are folded with PCLMULQDQ, and runs of 256 and more with its
// 512-bit form where the CPU has AVX-512; the value is the same every way,
// so files written by one path are read by another.

#include <cstddef>
#include <cstdint>

namespace talvo_relay {

// The CRC-32 of `size` bytes, continuing from `crc` (0 to start).
std::uint32_t crc32Of(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0);

namespace crc_detail {
// The portable path alone (zlib), for tests that compare the two.
std::uint32_t crc32Plain(const std::uint8_t* data, std::size_t size, std::uint32_t crc);
// Whether crc32Of folds with PCLMULQDQ on this CPU, and with its 512-bit form.
bool folds();
bool foldsWide();
// crc32Of, with the 512-bit fold only when `wide`, for tests that compare paths.
std::uint32_t crc32Folded(const std::uint8_t* data, std::size_t size, std::uint32_t crc, bool wide);
}  // namespace crc_detail

}  // namespace talvo_relay
