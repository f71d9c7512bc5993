/*
 * Checks the tray menu in two parts: the items, labels and tooltip of each state, and the key that
 * decides on a rebuild. shape() flattens a menu into one line, so a whole menu compares as a
 * string.
 */
#include "orvane_relay/shell/tray_menu.h"

#include <gtest/gtest.h>

namespace orvane_relay {
namespace {

// Items are parted by blanks, a separator becomes "|" and a disabled item gains "(off)". Labels
// are left out, so they need checks of their own.
std::string shape(const std::vector<TrayItem>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += " ";
    if (i.kind == TrayItem::Kind::separator) {
      out += "|";
    } else {
      out += i.key + (i.enabled ? "" : "(off)");
    }
  }
  return out;
}

// The table has a row for each ShellState value; a new state needs a row here, as nothing else
// makes the test cover it.
TEST(TrayMenuTest, SixStates) {
  struct Case {
    ShellState state;
    std::string words, items;
  };
  const Case cases[] = {
      {ShellState::running, "Running", "state(off) | pause open | quit"},
      {ShellState::starting, "Starting\u2026", "state(off) | open | quit"},
      {ShellState::paused, "Paused", "state(off) | resume open | quit"},
      {ShellState::inOrvane, "Running in the Orvane app", "state(off) | here open | quit"},
      {ShellState::nowhere, "Not running", "state(off) | here open | quit"},
      {ShellState::failed, "Couldn't start", "state(off) | resume open | quit"},
      {ShellState::locked, "Letting nobody in", "state(off) | pause open | quit"},
      {ShellState::unreachable, "Nobody can reach it", "state(off) | pause open | quit"},
  };
  for (const auto& c : cases) {
    const auto items = trayItems(c.state);
    EXPECT_EQ(shape(items), c.items) << nameOf(c.state);
    EXPECT_EQ(items.front().label, c.words) << nameOf(c.state);
    EXPECT_EQ(trayTooltip(c.state), "Orvane Relay: " + c.words);
    EXPECT_EQ(items.back().label, "Quit Orvane Relay");
  }
  // Index 2 is the first item after the state line and the separator, where the relay action
  // stands if the state has one.
  EXPECT_EQ(trayItems(ShellState::running)[2].label, "Pause");
  EXPECT_EQ(trayItems(ShellState::paused)[2].label, "Resume");
  EXPECT_EQ(trayItems(ShellState::nowhere)[2].label, "Run it here");
  EXPECT_EQ(trayItems(ShellState::nowhere)[3].label, "Open dashboard");
  // Spelled as UTF-8 bytes, this catches a wrong encoding that the table, written with the same
  // escape as the code, would share.
  EXPECT_EQ(std::string(stateWords(ShellState::starting)), "Starting\xE2\x80\xA6");  // U+2026
}

TEST(TrayMenuTest, SameKeyDoesNotRebuild) {
  TrayMenuModel m;
  EXPECT_EQ(m.key(), "");
  EXPECT_TRUE(m.update(ShellState::nowhere, false));  // the first always builds
  EXPECT_EQ(m.key(), "nowhere false");
  EXPECT_FALSE(m.update(ShellState::nowhere, false));  // e.g. a new connection count
  EXPECT_TRUE(m.update(ShellState::starting, true));
  EXPECT_FALSE(m.update(ShellState::starting, true));
  EXPECT_TRUE(m.update(ShellState::running, true));
  EXPECT_TRUE(m.update(ShellState::running, false));  // the home changed alone
  EXPECT_EQ(m.key(), "running false");
}

}  // namespace
}  // namespace orvane_relay
