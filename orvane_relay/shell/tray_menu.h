#pragma once
// The tray's menu as data: which items a state shows, and the key that
// decides whether a change notice rebuilds the menu.

#include <optional>
#include <string>
#include <vector>

#include "orvane_relay/shell/shell_state.h"

namespace orvane_relay {

struct TrayItem {
  enum class Kind { normal, separator };
  std::string key;    // empty for a separator
  std::string label;  // empty for a separator
  Kind kind = Kind::normal;
  bool enabled = false;
};

// Item keys; each names the action the item runs.
namespace tray_keys {
inline constexpr const char* kState = "state";
inline constexpr const char* kPause = "pause";
inline constexpr const char* kResume = "resume";
inline constexpr const char* kHere = "here";
inline constexpr const char* kOpen = "open";
inline constexpr const char* kQuit = "quit";
}  // namespace tray_keys

std::vector<TrayItem> trayItems(ShellState state);
// "Orvane Relay: " and the state words.
std::string trayTooltip(ShellState state);

// Keeps the key of the menu last built.
class TrayMenuModel {
 public:
  // The state's name, a blank and whether the relay lives here.
  static std::string keyOf(ShellState state, bool homeHere);
  // True when the key changed (the caller rebuilds the tooltip and the menu);
  // the first call always answers true.
  bool update(ShellState state, bool homeHere);
  const std::string& key() const { return _key; }

 private:
  std::string _key;
};

}  // namespace orvane_relay
