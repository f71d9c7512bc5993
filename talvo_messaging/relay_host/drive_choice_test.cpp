/*
 * Feeds hand-made volume lists to driveChoices and checks the order, the folder names and which
 * volumes are left out.
 */
#include "talvo_messaging/relay_host/drive_choice.h"
#include "talvo_relay/traffic/drive_space.h"

#include <gtest/gtest.h>

namespace talvo_messaging {
namespace TALVO_UNIT {

using talvo_relay::DriveSpace;

TEST(DriveChoices, CurrentFirstThenOtherVolumes) {
  const std::vector<DriveSpace> all = {{"/", 100, 40},
                                       {"/System/Volumes/Data", 100, 40},
                                       {"/media/usb", 50, 10},
                                       {"/mnt/empty", 0, 0},
                                       {"/mnt/x/", 9, 9}};
  // Five volumes leave three: "/" is the own one and is not listed twice, the data volume is
  // dropped as part of it, and "/mnt/empty" has a total of 0.
  auto list = driveChoices("/home/u/relay", DriveSpace{"/", 100, 40}, all);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (DriveChoice{"/", "/home/u/relay", 100, 40, 0, true}));
  EXPECT_EQ(list[1], (DriveChoice{"/media/usb", "/media/usb/Orvane Relay", 50, 10, 0, false}));
  EXPECT_EQ(list[2], (DriveChoice{"/mnt/x/", "/mnt/x/Orvane Relay", 9, 9, 0, false}));

  // Without the folder's own volume the data volume is offered too.
  auto unknown = driveChoices("/nowhere", std::nullopt, {{"/System/Volumes/Data", 100, 40}});
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_FALSE(unknown[0].current);

  // One internal volume: just the current choice.
  EXPECT_EQ(driveChoices("/r", DriveSpace{"/", 1, 1}, {{"/", 1, 1}}).size(), 1u);
  // No own volume and no others give an empty list, so there need not be a current choice.
  EXPECT_TRUE(driveChoices("/r", std::nullopt, {}).empty());
}

}  // namespace
}  // namespace talvo_messaging
