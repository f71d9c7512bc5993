// Request targets: path segments and query parameters.

#include "talvo_relay/http/http_exchange.h"

#include <gtest/gtest.h>

namespace talvo_relay {
namespace TALVO_UNIT {

using Segs = std::vector<std::string>;

TEST(RequestTarget, PathSegmentsSkipEmptyOnes) {
  EXPECT_EQ(pathSegments("/files/"), Segs{"files"});
  EXPECT_EQ(pathSegments("/files//x/"), (Segs{"files", "x"}));
  EXPECT_EQ(pathSegments("/files/x?after=/y/z"), (Segs{"files", "x"}));
  EXPECT_EQ(pathSegments(""), Segs{});
  // Nothing is decoded: a space id is taken only as it was written.
  EXPECT_EQ(pathSegments("/files/%61b"), (Segs{"files", "%61b"}));
}

TEST(RequestTarget, QueryParameters) {
  EXPECT_EQ(queryParam("/x?after=12", "after"), "12");
  EXPECT_EQ(queryParam("/x?a=1&after=%2D5&after=7", "after"), "-5");
  EXPECT_EQ(queryParam("/x?after", "after"), "");
  EXPECT_EQ(queryParam("/x?afterx=1", "after"), std::nullopt);
  EXPECT_EQ(queryParam("/x", "after"), std::nullopt);
  EXPECT_EQ(queryParam("/x?after=1#frag", "after"), "1");
}

}  // namespace
}  // namespace talvo_relay
