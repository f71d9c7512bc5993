/*
 * Checks the validity test against a hand-picked table, then checks both functions against
 * Python's decoder on random byte strings. The samples go out as one line of hex each, a single
 * Python run answers with one line for each, and the answers are read back in the same order. The
 * run needs /usr/bin/python3, without which the test fails.
 */
#include "talvo_relay/store/utf8.h"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

TEST(Utf8, WellFormedOrNot) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\x80", false},          // overlong NUL
      {"\xE0\x9F\xBF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xE2\x82", false},          // cut short
      {"\x80", false},              // lone continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}

// Python's "replace" decoding is the outside reference for where the
// replacement characters go.
TEST(Utf8, RepairMatchesPythonReplace) {
  talvo_test::TempDir dir;
  std::mt19937 rng(7);
  // Mostly bytes at the edges of the decoder's ranges, such as 9F and A0 around the bounds for E0
  // and ED, so that short random strings often hit a boundary.
  const std::vector<unsigned char> pool = {'a', 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0,
                                           0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  std::vector<std::string> samples;
  std::string input;
  for (int i = 0; i < 3'000; ++i) {
    std::string s;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) s += static_cast<char>(pool[rng() % pool.size()]);
    samples.push_back(s);
    // Unsigned, because where char is signed a byte such as 0x80 would widen to a negative int and
    // print as ffffff80, cut to "ff" by the buffer.
    for (unsigned char c : s) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", c);
      input += hex;
    }
    input += '\n';
  }
  talvo_test::writeText(dir / "in.txt", input);
  const std::string cmd = "/usr/bin/python3 -c \"import sys\n"
                          "for line in open(sys.argv[1]):\n"
                          "    print(bytes.fromhex(line.strip()).decode('utf-8', 'replace').encode('utf-8').hex())\" " +
                          (dir / "in.txt").string() + " > " + (dir / "out.txt").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string out = talvo_test::readText(dir / "out.txt");
  std::size_t at = 0;
  for (const auto& s : samples) {
    std::size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string want;
    // Two hex digits make one byte: for the line "efbfbd" the loop runs at offsets 0, 2 and 4 and
    // stops at the newline.
    for (std::size_t i = at; i + 1 < end; i += 2) want += static_cast<char>(std::stoi(out.substr(i, 2), nullptr, 16));
    at = end + 1;
    EXPECT_EQ(repairUtf8(s), want) << testing::PrintToString(s);
    // Text is valid exactly when replacing changes nothing. The pool has no BD, so no sample holds
    // a ready-made U+FFFD that could blur this.
    EXPECT_EQ(isValidUtf8(s), want == s) << testing::PrintToString(s);
  }
}

}  // namespace
}  // namespace talvo_relay
