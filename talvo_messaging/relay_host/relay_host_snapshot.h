#pragma once
// What the screens show of the relay host, copied on the relay loop in one
// piece and handed to the UI thread, which never changes it. Plain data
// only: the screens that read it build without the relay loop or the relay.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "talvo_messaging/relay_host/host_circle.h"
#include "talvo_messaging/relay_host/host_limits.h"
#include "talvo_messaging/relay_host/relay_stats.h"

namespace talvo_messaging {

enum class HostState { off, starting, up, failed };

// "off", "starting", "up" or "failed".
const char* nameOf(HostState state);

struct HostSnapshot {
  HostState state = HostState::off;
  bool on = false;
  bool setUp = false;  // limits kept, or hosting on
  std::optional<std::string> problem;
  // Running, but the pass phrase is not known yet: the hub lets nobody in.
  bool passUnread = false;
  // The keyring did not answer the last ask for the pass phrase (missing or
  // locked): a new phrase cannot be kept.
  bool noKeyring = false;
  // The keyring stayed locked at the last ask: asked again only when the
  // user says so.
  bool passLocked = false;
  // A phrase the user gave was never kept: a start lets nobody in until one
  // is kept or none is chosen.
  bool passWanted = false;
  // The local-network door could not open (its port taken): with no via
  // hub, nobody can reach the relay.
  bool doorShut = false;
  std::optional<std::string> relayId;
  std::optional<std::int64_t> runningSince;  // ms since the epoch
  std::int64_t connections = 0;
  std::string words;  // the host's own state line
  ViaLink viaLink;
  std::string viaUrl;                // the via hub's URL
  bool viaSet = true;                // false: no via hub, the local network only
  std::vector<std::string> lanUrls;  // the door's "ws://" addresses
  bool lanOpen = false;              // the local-network door listens (with or without addresses)
  int port = 0;                      // the port the door is to listen on
  std::optional<bool> hasPass;       // whether members need a pass phrase; none until read
  std::shared_ptr<const RelayStats> stats;  // the host's own; null reads as the empty snapshot
  std::optional<HostLimits> limits;
  std::set<std::string> chosen;
  std::vector<HostCircle> circles;      // noted by the messaging app
  std::vector<RelayActivity> activity;  // newest first
  bool shared = true;                   // the host can be handed to the messaging app
  bool away = false;
  bool appRuns = false;
};

// The door listens but this computer has no private IPv4 address, and the
// door answers only connections to one: no device on any network reaches it.
inline bool noLanAddress(const HostSnapshot& s) {
  return s.state == HostState::up && s.lanOpen && s.lanUrls.empty();
}
// Why, in the words the screens show.
inline constexpr const char* kNoLanAddressWords =
    "This computer has no private network address (such as 192.168.x.x, 10.x.x.x or 172.16.x.x), and the relay "
    "answers devices only there; shared networks (100.64.x.x) and public addresses are not served.";

}  // namespace talvo_messaging
