/*
 * Checks hex rendering, reading and the lowercase form check on small literals, with empty,
 * odd-length and non-hex input among them.
 */
#include "talvo_relay/crypto/hex.h"

#include <gtest/gtest.h>

namespace talvo_relay {
namespace TALVO_UNIT {

TEST(Hex, RendersLowercaseAndReadsBack) {
  EXPECT_EQ(hexOf(Bytes{0x00, 0x0f, 0xff}), "000fff");
  EXPECT_EQ(hexOf(Bytes{}), "");
  // Reading accepts mixed case, while isLowerHex below refuses capitals.
  EXPECT_EQ(bytesOfHex("000FfF"), (Bytes{0x00, 0x0f, 0xff}));
  EXPECT_EQ(bytesOfHex(""), Bytes{});
  EXPECT_FALSE(bytesOfHex("abc").has_value());
  EXPECT_FALSE(bytesOfHex("0g").has_value());
  EXPECT_TRUE(isLowerHex("00ff", 4));
  EXPECT_FALSE(isLowerHex("00FF", 4));
  EXPECT_FALSE(isLowerHex("00ff", 6));
}

}  // namespace
}  // namespace talvo_relay
