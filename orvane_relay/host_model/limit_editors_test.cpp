/*
 * Checks the editors' values without any widgets: slider geometry and tap handling first, then the
 * disk, traffic and shares boxes. Each box test builds limits, passes them through the box builder
 * and compares the texts and indexes, then in places applies a change and reads the limits it
 * returns. Many expected figures also rest on the defaults of HostLimits and on the rounding in
 * sizeWords, so a change to either shows up here.
 */
#include "orvane_relay/host_model/limit_editors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvane_relay::host_model {
namespace {

constexpr std::int64_t GB = 1'000'000'000;

// Ten steps have nine gaps, so on a width of 200 neighbouring steps lie about 22 apart.
TEST(StepSlider, TapsPickTheNearestStep) {
  const StepSlider s{10, 0};
  EXPECT_EQ(s.pick(100, 200), 5);  // f = 0.5, round(4.5) = 5
  EXPECT_EQ(s.pick(0, 200), std::nullopt);  // step 0 is already shown
  EXPECT_EQ((StepSlider{10, 3}.pick(0, 200)), 0);
  EXPECT_EQ(s.pick(250, 200), 9);
  EXPECT_EQ(s.pick(-30, 200), std::nullopt);
  // Right to left: the start edge is on the right.
  EXPECT_EQ(s.pick(200, 200, true), std::nullopt);
  // Mirrored, x = 0 is 200 from the start edge, which is the last step.
  EXPECT_EQ(s.pick(0, 200, true), 9);
}

// last() stays 1 here, so fillWidth divides 0 by 1 instead of 0 by 0.
TEST(StepSlider, OneStepNeverChanges) {
  const StepSlider s{1, 0};
  EXPECT_EQ(s.last(), 1);
  EXPECT_EQ(s.fillWidth(200), 0);
  EXPECT_FALSE(s.canIncrease());
  EXPECT_FALSE(s.canDecrease());
  // From 100 on the fraction rounds to 1, so these taps also cover the cap at count - 1.
  for (double x : {0.0, 50.0, 100.0, 199.0, 200.0, 500.0}) EXPECT_EQ(s.pick(x, 200), std::nullopt) << x;
}

TEST(StepSlider, NoWidthTakesNoInput) {
  const StepSlider s{10, 4};
  EXPECT_EQ(s.pick(0, 0), std::nullopt);
  EXPECT_EQ(s.pick(10, 0), std::nullopt);
  EXPECT_EQ(s.pick(10, -5), std::nullopt);
  // A position that is not a number is refused like a missing width, before it could be converted
  // to a step.
  EXPECT_EQ(s.pick(std::nan(""), 200), std::nullopt);
  EXPECT_EQ(s.pick(10, std::numeric_limits<double>::infinity()), std::nullopt);
  EXPECT_EQ(s.thumbAt(0), 0);
  EXPECT_EQ(s.thumbAt(10), 0);  // narrower than the thumb
}

// The gap between five steps is 50 on a width of 200. The thumb is 22 wide, so it sits 11 before
// the end of the fill, and at the last step it stops at 200 - 22 = 178.
TEST(StepSlider, FillThumbAndAccessibility) {
  const StepSlider s{5, 2};
  EXPECT_DOUBLE_EQ(s.fillWidth(200), 100);
  EXPECT_DOUBLE_EQ(s.thumbAt(200), 89);
  EXPECT_DOUBLE_EQ((StepSlider{5, 4}.thumbAt(200)), 178);
  EXPECT_DOUBLE_EQ((StepSlider{5, 0}.thumbAt(200)), 0);
  EXPECT_TRUE(s.canIncrease());
  EXPECT_TRUE(s.canDecrease());
  EXPECT_EQ(s.increased(), 3);
  EXPECT_EQ(s.decreased(), 1);
  EXPECT_FALSE((StepSlider{5, 4}.canIncrease()));
  // Stepping past either end stays on the end step instead of leaving the range.
  EXPECT_EQ((StepSlider{5, 4}.increased()), 4);
  EXPECT_FALSE((StepSlider{5, 0}.canDecrease()));
  EXPECT_EQ((StepSlider{5, 0}.decreased()), 0);
}

TEST(DiskBox, NewSetUpWithoutDrive) {
  const HostLimits l;  // 20 GB
  const DiskBox box = diskBoxOf(l, std::nullopt);
  EXPECT_EQ(box.most, 100 * GB);
  // Ten steps from 1 to 10 GB, eight from 15 to 50 and five from 60 to 100 make 23. 20 GB comes
  // two after 10 GB, hence index 11.
  EXPECT_EQ(box.steps.size(), 23u);
  EXPECT_EQ(box.index, 11);  // the 12th step
  EXPECT_EQ(box.shownText, "20 GB");
  EXPECT_EQ(box.ofMost, "of 100 GB");
  EXPECT_EQ(box.lead, "How much of this drive it may use.");
  // The 4.0 GB of history below, at 500 MB a circle, gives the 8 circles.
  EXPECT_EQ(box.holds, "About a month of history for 8 circles, and 14 GB of their files.");
  EXPECT_EQ(box.history, "4.0 GB");
  EXPECT_EQ(box.files, "14 GB");
  EXPECT_EQ(box.held, "2.0 GB");
  EXPECT_EQ(box.slider().count, 23);
  EXPECT_EQ(box.stepText(0), "1.0 GB");
  EXPECT_EQ(box.change(l, 22).disk, 100 * GB);
}

TEST(DiskBox, WithDriveBetweenAndAboveSteps) {
  HostLimits l;
  l.disk = 12 * GB;  // between 10 and 15: shows 15
  DriveChoice d{"/", "/home/me/relay", 900 * GB, 30 * GB, 5 * GB, true};
  DiskBox box = diskBoxOf(l, d);
  // 30 GB free plus 5 GB used; the 900 GB has no part in the box.
  EXPECT_EQ(box.most, 35 * GB);
  EXPECT_EQ(box.shown, 15 * GB);
  EXPECT_EQ(box.lead, "30 GB free on /.");
  // Worded for the 15 GB shown, not for the 12 GB saved.
  EXPECT_EQ(box.holds, "About a month of history for 6 circles, and 11 GB of their files.");
  l.disk = 400 * GB;  // above the largest step: shows the largest
  box = diskBoxOf(l, d);
  EXPECT_EQ(box.shown, 35 * GB);
  EXPECT_EQ(box.index, static_cast<int>(box.steps.size()) - 1);
  // A drive with under 1 GB still offers one step of 1 GB.
  d.free = 100'000'000;
  d.used = 0;
  box = diskBoxOf(l, d);
  // 0.1 GB in total is raised to 1 GB before the steps are made.
  EXPECT_EQ(box.steps, std::vector<std::int64_t>{GB});
  EXPECT_EQ(box.shown, GB);
}

// 3 MB/s is not a standard rate, so it goes between 1 and 5 MB/s and makes six options. The
// download limit keeps its default, which is already a choice, so that list stays at five.
TEST(TrafficBox, OddSavedValueIsAnExtraOption) {
  HostLimits l;
  l.up = 3'000'000;
  l.month = 50 * GB;
  const TrafficBox box = trafficBoxOf(l);
  ASSERT_EQ(box.up.size(), 6u);
  EXPECT_EQ(box.up[2], (SegOption{3'000'000, "3.0 MB/s"}));
  EXPECT_EQ(box.down.size(), 5u);
  ASSERT_EQ(box.month.size(), 6u);
  EXPECT_EQ(box.month[1], (SegOption{50 * GB, "50 GB"}));
  // A value already in the list is not added twice.
  EXPECT_EQ(optionsWith({0, 10}, 10), (std::vector<std::int64_t>{0, 10}));
  EXPECT_EQ(optionsWith({0, 10}, 99), (std::vector<std::int64_t>{0, 10, 99}));
}

TEST(TrafficBox, ResetDayRow) {
  HostLimits l;
  TrafficBox box = trafficBoxOf(l);
  // The default limits have no monthly total, so neither the reset row nor the foot text appears.
  EXPECT_FALSE(box.resetShown);
  EXPECT_FALSE(box.monthFoot);
  EXPECT_EQ(box.carries, "As much as your connection carries.");
  l.month = 100 * GB;
  l.resetDay = 1;
  box = trafficBoxOf(l);
  EXPECT_TRUE(box.resetShown);
  EXPECT_TRUE(box.monthFoot);
  EXPECT_EQ(box.resetDay, "Day 1 of the month");
  EXPECT_FALSE(box.canEarlier);
  EXPECT_TRUE(box.canLater);
  l.resetDay = 28;
  box = trafficBoxOf(l);
  EXPECT_TRUE(box.canEarlier);
  EXPECT_FALSE(box.canLater);
  // Day 28 is the upper stop: later() leaves it there, while earlier() still moves.
  EXPECT_EQ(TrafficBox::later(l).resetDay, 28);
  EXPECT_EQ(TrafficBox::earlier(l).resetDay, 27);
  // Each change replaces one field.
  const HostLimits up = TrafficBox::withUp(l, 5'000'000);
  EXPECT_EQ(up.up, 5'000'000);
  EXPECT_EQ(up.month, l.month);
  EXPECT_TRUE(TrafficBox::withWifiOnly(l, true).wifiOnly);
}

// Sets just the two fields that the shares editor reads.
HostCircle circle(std::string room, std::string name) {
  HostCircle c;
  c.room = std::move(room);
  c.name = std::move(name);
  return c;
}

TEST(SharesBox, KeysAndRows) {
  HostLimits l;
  // Sharing with everyone is off by default, so without circles there are no keys and no rows.
  EXPECT_TRUE(keysOf(l, {}).empty());
  EXPECT_TRUE(sharesBoxOf(l, {}).keys.empty());
  EXPECT_TRUE(sharesBoxOf(l, {}).rows.empty());

  l.publicShare = true;
  l.disk = 1'000;  // small enough to read the split exactly
  const std::string longRoom(64, 'a');
  const std::vector<HostCircle> circles{circle(longRoom, "Family"), circle("short", "Band")};
  EXPECT_EQ(keysOf(l, circles), (std::vector<ShareKey>{{"public", "Everyone on Orvane"}, {longRoom, "Family"},
                                                      {"short", "Band"}}));
  const SharesBox box = sharesBoxOf(l, circles);
  ASSERT_EQ(box.rows.size(), 3u);
  EXPECT_EQ(box.rows[0].rowKey, "host-share-public");
  EXPECT_EQ(box.rows[0].icon, "globe");
  // 1,000 bytes do not divide evenly by three equal weights; the first key reads 334 B.
  EXPECT_EQ(box.rows[0].value, "334 B");
  EXPECT_EQ(box.rows[1].rowKey, "host-share-aaaaaaaa");
  EXPECT_EQ(box.rows[1].sizeKey, "host-share-size-aaaaaaaa");
  EXPECT_EQ(box.rows[1].icon, "users");
  EXPECT_EQ(box.rows[1].label, "Family's share");
  EXPECT_EQ(box.rows[2].rowKey, "host-share-short");
  // Eight characters are kept whole, and the ninth is the first to be cut.
  EXPECT_EQ(shortKey("12345678"), "12345678");
  EXPECT_EQ(shortKey("123456789"), "12345678");
}

TEST(SharesBox, WeightsClampAndSteps) {
  HostLimits l;
  l.disk = 1'000;
  l.shares = {{"a", 0}, {"b", 40}};
  const std::vector<HostCircle> circles{circle("a", "A"), circle("b", "B")};
  const SharesBox box = sharesBoxOf(l, circles);
  // Saved weights of 0 and 40 lie outside the slider's range and show as its two ends.
  EXPECT_EQ(box.rows[0].weight, 1);
  EXPECT_EQ(box.rows[0].slider().index, 0);
  EXPECT_EQ(box.rows[1].weight, 10);
  EXPECT_EQ(box.rows[1].slider().index, 9);
  EXPECT_EQ(box.rows[0].value, "0 B");  // stored weight 0 takes nothing
  // Step 2 of "a" means weight 3 against 40.
  EXPECT_EQ(box.stepText(l, 0, 2), "70 B");
  const HostLimits moved = box.change(l, 0, 2);
  EXPECT_EQ(moved.shares.at("a"), 3);
  // The other key keeps its saved 40; showing it as 10 wrote nothing back.
  EXPECT_EQ(moved.shares.at("b"), 40);
  // Choosing the last step replaces the saved 40 with 10.
  EXPECT_EQ(box.change(l, 1, 9).shares.at("b"), 10);
}

// Two circles of equal weight split 2 GB into 1.0 GB each. "b" has no usage entry and reads 0 B.
TEST(SharesBox, UsedOfShare) {
  HostLimits l;
  l.disk = 2 * GB;
  const std::map<std::string, std::int64_t> used{{"a", 5'000'000}};
  const SharesBox box = sharesBoxOf(l, {circle("a", "A"), circle("b", "B")}, &used);
  EXPECT_EQ(box.rows[0].value, "5.0 MB of 1.0 GB");
  EXPECT_EQ(box.rows[1].value, "0 B of 1.0 GB");
}

}  // namespace
}  // namespace orvane_relay::host_model
