#pragma once
// One held (mail) or kept (room history) frame.

#include <cstdint>
#include <optional>
#include <string>

#include "talvo_relay/wire/message_socket.h"

namespace talvo_relay {

struct HubHeld {
  SharedBytes frame;
  std::int64_t at = 0;
  std::int64_t seq = 0;  // in the held store; 0 when not on disk
  std::optional<std::string> byDevice;

  bool quiet() const { return frame && !frame->empty() && (*frame)[0] == 8; }
  std::size_t size() const { return frame ? frame->size() : 0; }
};

}  // namespace talvo_relay
