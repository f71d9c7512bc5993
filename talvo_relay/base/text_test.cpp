/*
 * Runs the text helpers over small tables of input and expected output, printing the input when a
 * table row fails, and checks the exception helper with exceptions made on the spot.
 */
#include "talvo_relay/base/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvo_relay {
namespace TALVO_UNIT {

TEST(Text, Trimmed) {
  struct Case {
    std::string_view in;
    std::string_view space;
    std::string_view out;
  };
  // The fourth and fifth rows differ only in the set given: form feed and vertical tab go with the
  // default and stay with the narrower one. Bytes above 127 are stripped only when the caller
  // lists them.
  const Case cases[] = {
      {"", kAsciiSpace, ""},
      {" \t\r\n\f\v", kAsciiSpace, ""},
      {"  a b \r\n", kAsciiSpace, "a b"},
      {"\fx\v", kAsciiSpace, "x"},
      {"\fx\v", " \t\r\n", "\fx\v"},
      {"\xA0 y \x85", " \x85\xA0", "y"},
      {"\xA0y", kAsciiSpace, "\xA0y"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimmed(c.in, c.space), c.out) << c.in;
}

TEST(Text, AsciiLowerLeavesOtherBytes) {
  EXPECT_EQ(asciiLower("WSS://Relay.Example:443/HUB"), "wss://relay.example:443/hub");
  // The signs next to A, Z, a and z in ASCII catch a range that is off by one.
  EXPECT_EQ(asciiLower("\xC3\x89Z@[`{"), "\xC3\x89z@[`{");
  EXPECT_EQ(asciiLower('Q'), 'q');
}

TEST(Text, DecimalPort) {
  // Covers both sides of the 65535 limit, and a number too large for 32 bits that must not wrap
  // into range.
  const std::pair<std::string_view, std::optional<unsigned>> cases[] = {
      {"", std::nullopt},     {"0", 0u},         {"443", 443u},          {"00080", 80u},
      {"65535", 65535u},      {"65536", std::nullopt}, {"99999999999", std::nullopt}, {"8o", std::nullopt},
      {"-1", std::nullopt},   {" 80", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decimalPort(in), out) << in;
}

// An error's first line: cut at the first line break of either kind; an
// exception with no text of its own gives the stand-in.
TEST(Text, FirstLine) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"one", "one"}, {"one\ntwo", "one"}, {"one\r\ntwo", "one"}, {"\nsecond", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(firstLine(in), out) << in;
  EXPECT_EQ(firstLineOf(std::make_exception_ptr(std::runtime_error("cannot write x\nmore"))), "cannot write x");
  // A thrown int is no standard exception, so the fallback text is used.
  EXPECT_EQ(firstLineOf(std::make_exception_ptr(42)), "Something went wrong.");
  EXPECT_EQ(firstLineOf(std::make_exception_ptr(42), "failed"), "failed");
}

}  // namespace TALVO_UNIT
}  // namespace talvo_relay
