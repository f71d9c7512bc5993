#pragma once
// One held (mail) or kept (room history) frame.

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
  std::optional<std::string> byDevice;
  // Held for this one device of the account: it was given to several of
  // the account's devices live, and this one never got it. Kept in memory
  // only; a restart holds it for the account again.
  std::optional<std::string> onlyDevice;

  bool quiet() const { return !frame.view().empty() && frame.view()[0] == 8; }
  std::size_t size() const { return frame.size(); }
};

}  // namespace talvo_relay
