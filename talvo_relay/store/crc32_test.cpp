/*
 * Checks crc32Of against known CRC-32 values and then against zlib, reached through
 * crc_detail::crc32Plain, over many lengths, start offsets and starting CRCs. The random bytes
 * come from a fixed seed, so a failure comes back with the same size, skew and start that the
 * assertion prints.
 */
#include "talvo_relay/store/crc32.h"

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace talvo_relay {
namespace TALVO_UNIT {

std::uint32_t crcOfText(std::string_view s, std::uint32_t crc = 0) {
  return crc32Of(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), crc);
}

TEST(Crc32, PublishedCheckValues) {
  EXPECT_EQ(crcOfText(""), 0u);
  EXPECT_EQ(crcOfText("123456789"), 0xCBF43926u);
  EXPECT_EQ(crcOfText("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  // Past the 64 bytes where folding starts: 128 zero bytes.
  EXPECT_EQ(crcOfText(std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
                                       "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
                                       "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
                                       "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0",
                                       128)),
            0xC2A8FA9Du);
}

TEST(Crc32, MatchesZlibForEveryLengthAndStart) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> data(70'000);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  std::vector<std::size_t> sizes;
  // Lengths 0 to 600 cross both folding thresholds, 64 and 256, and leave every possible remainder
  // after whole 64-byte blocks.
  for (std::size_t n = 0; n <= 600; ++n) sizes.push_back(n);
  for (std::size_t n : {1'023u, 1'024u, 1'025u, 4'096u, 65'535u, 65'536u, 70'000u}) sizes.push_back(n);
  for (std::size_t size : sizes) {
    // Unaligned starts, and a CRC carried on from earlier bytes.
    for (std::size_t skew : {0u, 1u, 7u}) {
      // Size 70,000 fills the buffer, so it is checked at skew 0 only.
      if (skew + size > data.size()) continue;
      for (std::uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
        const std::uint32_t want = crc_detail::crc32Plain(data.data() + skew, size, start);
        ASSERT_EQ(crc32Of(data.data() + skew, size, start), want)
            << "size " << size << " skew " << skew << " start " << start;
        // Where the CPU has the 512-bit form, crc32Of uses it for long runs, so the narrower fold
        // has to be asked for by name.
        ASSERT_EQ(crc_detail::crc32Folded(data.data() + skew, size, start, false), want)
            << "128-bit fold, size " << size << " skew " << skew << " start " << start;
      }
    }
  }
  // In pieces, as one run.
  std::uint32_t crc = 0;
  // 70 pieces of 999 bytes leave a last one of 70.
  for (std::size_t at = 0; at < data.size(); at += 999) {
    crc = crc32Of(data.data() + at, std::min<std::size_t>(999, data.size() - at), crc);
  }
  EXPECT_EQ(crc, crc_detail::crc32Plain(data.data(), data.size(), 0));
  // A CPU without these instructions passes too, so the result records which folds were available.
  RecordProperty("folds", crc_detail::folds() ? "yes" : "no");
  RecordProperty("folds_wide", crc_detail::foldsWide() ? "yes" : "no");
}

}  // namespace TALVO_UNIT
}  // namespace talvo_relay
