#include "talvo_relay/hub/held_mail.h"

#include <gtest/gtest.h>

#include "talvo_relay/hub/hub.h"
#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/wire/wire_budget.h"

namespace talvo_relay {
namespace TALVO_UNIT {

const std::string kA(32, 'a');

// A frame of n bytes from the sender whose id bytes are all `from`.
SharedBytes frameOf(std::size_t n, std::uint8_t type = 1, std::uint8_t from = 0x55) {
  Bytes b(n, from);
  b[0] = type;
  return std::make_shared<const Bytes>(std::move(b));
}

struct HeldRig {
  explicit HeldRig(std::int64_t cap = 25'165'824)
      : held(loop, budget, HubOptions{.io = talvo_relay::realFileIo(), .worker = worker, .heldCap = cap}) {}
  ManualLoop loop;
  Worker worker;
  WireBudget budget{loop};
  HeldMail held;
};

TEST(HeldMail, EachFrameCountsItsRealCostAgainstTheCapAndItsSendersShare) {
  // Each sender may fill an eighth of the cap: 1,000 bytes here.
  const std::int64_t share = 1000;
  HeldRig rig(share * HeldMail::kSenderShare);
  const std::size_t fits = static_cast<std::size_t>(share - HeldMail::kOverhead);
  EXPECT_FALSE(rig.held.hold(kA, frameOf(fits + 1), std::nullopt));
  EXPECT_EQ(rig.held.bytes(), 0);
  EXPECT_TRUE(rig.held.hold(kA, frameOf(fits), std::nullopt));
  EXPECT_EQ(rig.held.bytes(), share);
  EXPECT_EQ(rig.held.oldest(), rig.loop.nowMs());
  // The sender's share is full; others still have theirs, up to the cap.
  EXPECT_FALSE(rig.held.hold(kA, frameOf(17), std::nullopt));
  for (std::uint8_t from = 1; from < HeldMail::kSenderShare; ++from)
    EXPECT_TRUE(rig.held.hold(kA, frameOf(fits, 1, from), std::nullopt)) << int(from);
  EXPECT_EQ(rig.held.bytes(), share * HeldMail::kSenderShare);
  EXPECT_FALSE(rig.held.hold(kA, frameOf(17, 1, 0x77), std::nullopt)) << "the cap itself";
  rig.held.dropAccount(kA);
  EXPECT_EQ(rig.held.bytes(), 0);
  EXPECT_EQ(rig.held.bytesFrom(std::string(16, '\x55')), 0);
  EXPECT_EQ(rig.held.oldest(), std::nullopt);
  EXPECT_TRUE(rig.held.hold(kA, frameOf(fits), std::nullopt)) << "a share comes back as its frames go";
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
  rig.loop.setWallMs(rig.loop.nowMs() + HubHeld::kLifeMs);
  ASSERT_TRUE(rig.held.hold(kA, frameOf(41), std::nullopt));
  EXPECT_EQ(rig.held.toRead(kA), 1);
  rig.held.sweep();
  EXPECT_EQ(rig.held.bytes(), 41 + HeldMail::kOverhead);
  rig.loop.setWallMs(rig.loop.nowMs() + HubHeld::kLifeMs);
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
