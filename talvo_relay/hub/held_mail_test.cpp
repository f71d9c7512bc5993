#include "talvo_relay/hub/held_mail.h"

#include <gtest/gtest.h>

#include "talvo_relay/hub/hub.h"
#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/wire/wire_budget.h"

namespace talvo_relay {
namespace TALVO_UNIT {

const std::string kA(32, 'a');

SharedBytes frameOf(std::size_t n, std::uint8_t type = 1) {
  Bytes b(n, 0x55);
  b[0] = type;
  return std::make_shared<const Bytes>(std::move(b));
}

struct HeldRig {
  explicit HeldRig(std::int64_t cap = 25'165'824) : held(loop, budget, HubOptions{.heldCap = cap}) {}
  ManualLoop loop;
  WireBudget budget{loop};
  HeldMail held;
};

TEST(HeldMail, CountsEachFrameWithItsOverheadAgainstTheCap) {
  HeldRig rig(1000);
  EXPECT_FALSE(rig.held.hold(kA, frameOf(745), std::nullopt));
  EXPECT_EQ(rig.held.bytes(), 0);
  EXPECT_TRUE(rig.held.hold(kA, frameOf(744), std::nullopt));
  EXPECT_EQ(rig.held.bytes(), 1000);
  EXPECT_EQ(rig.held.oldest(), rig.loop.nowMs());
  rig.held.dropAccount(kA);
  EXPECT_EQ(rig.held.bytes(), 0);
  EXPECT_EQ(rig.held.oldest(), std::nullopt);
}

TEST(HeldMail, AnAdmittedDeviceTakesAllButWhatItSentItself) {
  HeldRig rig;
  ASSERT_TRUE(rig.held.hold(kA, frameOf(30), std::string("phone")));
  ASSERT_TRUE(rig.held.hold(kA, frameOf(31), std::nullopt));
  ASSERT_TRUE(rig.held.hold(kA, frameOf(32, 8), std::nullopt));
  // The quiet one and the device's own are not for a person to read.
  EXPECT_EQ(rig.held.toRead(kA), 1);

  std::vector<HubHeld> taken = rig.held.takeFor(kA, "phone");
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].size(), 31u);
  EXPECT_TRUE(taken[1].quiet());
  EXPECT_EQ(rig.held.bytes(), 30 + HeldMail::kOverhead);

  taken = rig.held.takeFor(kA, "laptop");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(*taken[0].byDevice, "phone");
  EXPECT_EQ(rig.held.bytes(), 0);
}

TEST(HeldMail, FramesOlderThanThirtyDaysAreSweptAndNeverHandedOver) {
  HeldRig rig;
  ASSERT_TRUE(rig.held.hold(kA, frameOf(40), std::nullopt));
  rig.loop.setWallMs(rig.loop.nowMs() + HeldMail::kLifeMs);
  ASSERT_TRUE(rig.held.hold(kA, frameOf(41), std::nullopt));
  EXPECT_EQ(rig.held.toRead(kA), 1);
  rig.held.sweep();
  EXPECT_EQ(rig.held.bytes(), 41 + HeldMail::kOverhead);
  rig.loop.setWallMs(rig.loop.nowMs() + HeldMail::kLifeMs);
  EXPECT_TRUE(rig.held.takeFor(kA, "").empty());
  EXPECT_EQ(rig.held.bytes(), 0);
}

TEST(HeldMail, TheTypeSevenFormCarriesTheDeviceName) {
  Bytes frame{1};
  frame.insert(frame.end(), 16, 0xab);
  frame.push_back(0x99);
  Bytes out = HeldMail::stamped(frame, "ph");
  Bytes want{7};
  want.insert(want.end(), 16, 0xab);
  want.insert(want.end(), {2, 'p', 'h', 0x99});
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace talvo_relay
