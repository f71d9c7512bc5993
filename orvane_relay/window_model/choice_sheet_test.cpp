/*
 * Checks the order of events around a sheet's close and the numbers of its layout. The flow tests
 * log each callback into a vector, so one comparison covers both what ran and in which order.
 */
#include "orvane_relay/window_model/choice_sheet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane_relay {
namespace {

// Holds just the spacing steps the sheet reads; 30rem needs no token and comes out as 480.
std::shared_ptr<const brimsel::Tokens> tokens() {
  auto sheet = std::make_shared<brimsel::TokenSheet>(brimsel::TokenSheet::parse(
      ":root { --brimsel-space-2: 8px; --brimsel-space-3: 12px; --brimsel-space-5: 20px; --brimsel-space-8: 32px; }"));
  return brimsel::Tokens::root(sheet, {});
}

TEST(ChoiceSheet, AnEntryClosesTheSheetBeforeItsActionRuns) {
  std::vector<std::string> events;
  ChoiceSheetFlow flow([&] { events.push_back("close"); });
  EXPECT_TRUE(flow.open());
  // The action asks flow.open() at the moment it runs, so running it before the flag is cleared
  // would log a different string.
  EXPECT_TRUE(flow.tapEntry([&] { events.push_back(flow.open() ? "onTap while open" : "onTap"); }));
  EXPECT_EQ(events, (std::vector<std::string>{"close", "onTap"}));
  // A second tap while it slides out runs nothing and closes nothing.
  EXPECT_FALSE(flow.tapEntry([&] { events.push_back("second onTap"); }));
  EXPECT_FALSE(flow.tapBackdrop());
  EXPECT_EQ(events.size(), 2u);
}

TEST(ChoiceSheet, TheBackdropClosesWithNoAction) {
  std::vector<std::string> events;
  ChoiceSheetFlow flow([&] { events.push_back("close"); });
  EXPECT_TRUE(flow.tapBackdrop());
  EXPECT_FALSE(flow.open());
  EXPECT_FALSE(flow.tapEntry([&] { events.push_back("onTap"); }));
  EXPECT_EQ(events, std::vector<std::string>{"close"});
}

TEST(ChoiceSheet, TimesAndBox) {
  EXPECT_EQ(sheetTimes(false), (SheetTimes{220, 180}));
  EXPECT_EQ(sheetTimes(true), (SheetTimes{0, 0}));
  auto set = tokens();
  EXPECT_EQ(sheetBox(*set, 720, 0, 0), (SheetBox{12, 12, 480, 688}));
  // The bottom inset counts twice: it widens the padding to 12 + 34 = 46 and lowers the height to
  // 720 - 28 - 34 - 32 = 626.
  EXPECT_EQ(sheetBox(*set, 720, 28, 34), (SheetBox{12, 46, 480, 626}));
  // A short window caps the height (the entries scroll), never below 0.
  EXPECT_EQ(sheetBox(*set, 20, 0, 0).maxHeight, 0);
  EXPECT_EQ(sheetBottomGap(*set, false, false), 8);
  EXPECT_EQ(sheetBottomGap(*set, true, false), 20);
  // The bevel look wins over the frame.
  EXPECT_EQ(sheetBottomGap(*set, true, true), 0);
}

}  // namespace
}  // namespace orvane_relay
