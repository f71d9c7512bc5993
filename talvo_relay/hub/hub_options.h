#pragma once
// What the relay host decides about a hub, in a header of its own so that
// the hub's parts which read these settings need not include hub.h.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "talvo_relay/hub/held.h"
#include "talvo_relay/hub/turn.h"

namespace talvo_relay {

class FileIo;
class Traffic;
class Worker;

// What the relay host decides about a hub; the rest the hub fixes itself.
struct HubOptions {
  // Every file the hub keeps is read and written through this; it must
  // outlive the hub.
  FileIo& io;
  // Where the hub's stores flush and compact; it must outlive the hub.
  Worker& worker;
  // The traffic meter that paces the hub's sockets and says when the drive
  // is low; none in tests that run without one. Must outlive the hub.
  Traffic* traffic = nullptr;
  // Pass and pin logs, the move book's file and the default held folder;
  // none runs the hub from memory only.
  std::optional<std::filesystem::path> relayDir{};
  // Caps of all held mail and of all room history in memory, in bytes; the
  // defaults also serve a relay host without limits.
  static constexpr std::int64_t kDefaultHeldCap = 25'165'824;
  static constexpr std::int64_t kDefaultKeptCap = 8'388'608;
  std::int64_t heldCap = kDefaultHeldCap;
  std::int64_t keptCap = kDefaultKeptCap;
  // How long room history keeps a frame; only tests shorten or lengthen it,
  // to tell it apart from held mail's life.
  std::int64_t keptLifeMs = HubHeld::kLifeMs;
  // Whether held mail and room history are also written to disk: to
  // heldDir, else to the folder "held" in relayDir.
  bool store = false;
  std::optional<std::filesystem::path> heldDir{};
  // Link helpers ("https://" addresses; linkHelpers keeps the first four).
  std::vector<std::string> helpers{};
  // Names a version-2 hello may give (hubNames cleans them).
  std::vector<std::string> names{};
  // The relay pass phrase; none or empty means none.
  std::optional<std::string> pass{};
  // The phrase could not be read (no keyring): until passReadLate every
  // member hello is refused as needing one.
  bool passUnread = false;
  std::string relayId{};
  // TURN credentials for room joins: a setting, empty (none offered) unless
  // the host gives a secret and URLs.
  TurnConfig turn{};
};

}  // namespace talvo_relay
