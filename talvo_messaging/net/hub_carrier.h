#pragma once
// What this program keeps of the messaging app's hub carrier: the short name
// of a hub or relay that the hub knows itself by.

#include <string>
#include <string_view>

namespace talvo_messaging {

class HubCarrier {
 public:
  // For a relay address its node, or its relay id when it has none; for a
  // URL its lower-case host (in brackets when it holds ":"), with ":" and
  // the port when the URL gives one other than the scheme's default (443
  // for "wss", 80 for any other). Throws std::invalid_argument for a text
  // that is neither.
  static std::string hostOf(std::string_view text);
};

}  // namespace talvo_messaging
