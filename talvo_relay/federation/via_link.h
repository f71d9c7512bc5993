#pragma once
// How the link to the via relay stands, as the federation reports it. Its
// own header so the links, which fill it in, need not include federation.h.

#include <cstdint>
#include <optional>
#include <string>

namespace talvo_relay {

struct ViaLinkState {
  bool linked = false;
  std::optional<std::int64_t> nextDial;  // ms since the epoch
  bool stays = false;
  std::optional<std::string> lastError;
};

}  // namespace talvo_relay
