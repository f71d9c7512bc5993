/*
 * Builds the tray's items and tooltip from a ShellState, and tells the caller through
 * TrayMenuModel when they need building again.
 */
#include "orvane_relay/shell/tray_menu.h"

namespace orvane_relay {

using namespace tray_keys;

std::vector<TrayItem> trayItems(ShellState s) {
  const TrayItem separator{"", "", TrayItem::Kind::separator, false};
  std::vector<TrayItem> items;
  items.push_back({kState, stateWords(s), TrayItem::Kind::normal, false});
  items.push_back(separator);
  // Locked and unreachable relays are up too, so they can be paused. The three conditions here
  // share no state, and starting matches none of them, so its menu offers no relay action.
  if (s == ShellState::running || s == ShellState::locked || s == ShellState::unreachable) {
    items.push_back({kPause, "Pause", TrayItem::Kind::normal, true});
  }
  if (s == ShellState::paused || s == ShellState::failed) {
    items.push_back({kResume, "Resume", TrayItem::Kind::normal, true});
  }
  if (s == ShellState::inOrvane || s == ShellState::nowhere) {
    items.push_back({kHere, "Run it here", TrayItem::Kind::normal, true});
  }
  items.push_back({kOpen, "Open dashboard", TrayItem::Kind::normal, true});
  items.push_back(separator);
  items.push_back({kQuit, "Quit Orvane Relay", TrayItem::Kind::normal, true});
  return items;
}

std::string trayTooltip(ShellState state) { return std::string("Orvane Relay: ") + stateWords(state); }

std::string TrayMenuModel::keyOf(ShellState state, bool homeHere) {
  return std::string(nameOf(state)) + " " + (homeHere ? "true" : "false");
}

bool TrayMenuModel::update(ShellState state, bool homeHere) {
  std::string key = keyOf(state, homeHere);
  // A built key holds at least a blank, as in "paused true", so it can't equal the empty _key of a
  // new model.
  if (key == _key) return false;
  _key = std::move(key);
  return true;
}

}  // namespace orvane_relay
