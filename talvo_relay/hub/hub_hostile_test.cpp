// Members who send what no client would: the hub answers as for bad input and
// keeps serving everyone else.

#include <gtest/gtest.h>

#include <string>

#include "talvo_relay/hub/hub_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using talvo_test::HubRig;
using talvo_test::TestKey;

std::string deepArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(HubHostile, DeeplyNestedDocumentsAreIgnoredNotEchoed) {
  HubRig rig;
  auto s = rig.admit(TestKey("alice"));
  ASSERT_EQ(s->texts.at(1)["ok"], true);
  const std::size_t told = s->texts.size();

  // Once a pong echo of this overflowed the stack.
  s->sayText("{\"ping\":" + deepArrays(70'000) + "}");
  std::string objects;
  for (int i = 0; i < 150'000; ++i) objects += "{\"a\":";
  s->sayText("{\"ping\":" + objects + "1" + std::string(150'000, '}') + "}");
  EXPECT_EQ(s->texts.size(), told);
  EXPECT_FALSE(s->closeCode);

  s->sayText("{\"ping\":" + deepArrays(40) + "}");
  ASSERT_EQ(s->texts.size(), told + 1);
  EXPECT_EQ(s->texts.back()["pong"].dump(), deepArrays(40));
}

TEST(HubHostile, DeeplyNestedHelloIsABadHello) {
  HubRig rig;
  auto s = rig.connect();
  s->sayText("{\"key\":" + deepArrays(100'000) + "}");
  rig.loop.poll();
  ASSERT_TRUE(s->closeCode);
  EXPECT_EQ(s->closeReason, "bad hello");
}

}  // namespace
}  // namespace talvo_relay
