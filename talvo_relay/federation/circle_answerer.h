#pragma once
// What answers the chunk requests that a hub sends on a link where it took
// this relay on as a circle relay: the circle store, when the relay host
// made one. Without it, requests with a number are answered "full".

#include <functional>
#include <optional>
#include <string>

#include "talvo_relay/federation/fed_json.h"

namespace talvo_relay {

struct CircleAnswerer {
  // The answer to a request ("chunk-put", "chunk-get", "chunk-del",
  // "chunk-room", "history-put", "held-put"), or nothing when it gives none.
  std::function<std::optional<FedJson>(const FedJson& request)> answer{};
  // A room whose grant a hub withdrew: everything kept for it goes.
  std::function<void(const std::string& room)> dropRoom{};

  explicit operator bool() const { return static_cast<bool>(answer); }
};

}  // namespace talvo_relay
