#pragma once
// The hub's record of one admitted member connection (or guest channel), and
// of one held or kept frame. The hub's tables hold these, never sockets.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/wire/hub_socket.h"

namespace talvo_relay {

using HubJson = nlohmann::ordered_json;

struct HubEnd {
  HubEnd(std::string account, std::shared_ptr<HubSocket> socket, std::function<void(const HubJson&)> send,
         std::string device, std::string place, bool stamps = false)
      : stamps(stamps),
        place(std::move(place)),
        account(std::move(account)),
        socket(std::move(socket)),
        device(std::move(device)),
        send(std::move(send)) {}

  bool stamps = false;
  std::string place;
  std::string account;
  std::shared_ptr<HubSocket> socket;
  std::string device;
  bool away = false;
  std::function<void(const HubJson&)> send;
  std::set<std::string> rooms;
  std::set<std::string> watching;
  std::set<std::string> looking;
  bool goesHome = false;
  std::optional<std::int64_t> number;
  std::optional<std::int64_t> homeLink;
  std::set<std::string> toldMoved;
};

// One held (mail) or kept (room history) frame.
struct HubHeld {
  SharedBytes frame;
  std::int64_t at = 0;
  std::int64_t seq = 0;  // in the held store; 0 when not on disk
  std::optional<std::string> byDevice;

  bool quiet() const { return frame && !frame->empty() && (*frame)[0] == 8; }
  std::size_t size() const { return frame ? frame->size() : 0; }
};

}  // namespace talvo_relay
