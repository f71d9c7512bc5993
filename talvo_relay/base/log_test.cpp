/*
 * Checks that the newest capture alone receives lines, that the outer one resumes after it, and
 * that long messages arrive whole.
 */
#include "talvo_relay/base/log.h"

#include <gtest/gtest.h>

#include <string>

namespace talvo_relay {
namespace TALVO_UNIT {

TEST(LogTest, CaptureTakesWholeLinesAndNests) {
  LogCapture outer;
  logLine("relay: one\n");
  {
    LogCapture inner;
    logf("relay: %s %d", "two", 2);
    EXPECT_EQ(inner.lines(), std::vector<std::string>{"relay: two 2"});
    EXPECT_EQ(inner.text(), "relay: two 2\n");
  }
  // 607 characters with the prefix, so formatting takes its second pass.
  logf("files: %s", std::string(600, 'x').c_str());  // past the small buffer
  auto lines = outer.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "relay: one");
  EXPECT_EQ(lines[1].size(), 7u + 600u);
  EXPECT_EQ(outer.count("relay:"), 1u);
}

}  // namespace
}  // namespace talvo_relay
