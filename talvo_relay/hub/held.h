#pragma once
// One kept (room history) frame, and one letter: a direct frame in the mail
// log with whom it is for.

#include <cstdint>
#include <optional>
#include <string>

#include "talvo_relay/store/held_store_bytes.h"
#include "talvo_relay/wire/message_socket.h"

namespace talvo_relay {

struct HubHeld {
  // How long held mail and room history keep a frame; tests may give room
  // history another life (HubOptions::keptLifeMs).
  static constexpr std::int64_t kLifeMs = 2'592'000'000;  // 30 days

  // Loaded from disk, a view into what the held store read.
  HeldBytes frame;
  std::int64_t at = 0;
  std::int64_t seq = 0;  // in the held store; 0 when not on disk

  bool quiet() const { return !frame.view().empty() && frame.view()[0] == 8; }
  std::size_t size() const { return frame.size(); }
};

// A direct frame the relay answered for, until the device it is for has
// acknowledged it. Given live, it is for the one device it was given to;
// held, for the account, and the first device that reads it takes it.
struct Letter {
  // As held: type 1, or 8 for a quiet one; the sender's id; the payload.
  HeldBytes frame;
  std::int64_t at = 0;
  std::int64_t seq = 0;  // in the held store; 0 when not on disk
  // The sending device, when an account wrote to itself: never given back
  // to that device.
  std::optional<std::string> byDevice;
  // The one device it is for; none while it is held for the account.
  std::optional<std::string> forDevice;
  // The stream it is out on, not yet acknowledged; 0 when none.
  std::uint64_t out = 0;

  bool quiet() const { return !frame.view().empty() && frame.view()[0] == 8; }
  std::size_t size() const { return frame.size(); }
};

}  // namespace talvo_relay
