#pragma once
// The hub's record of one admitted member connection or guest channel. The
// hub's tables hold ends, never sockets.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/federation/fed_json.h"
#include "talvo_relay/wire/message_socket.h"

namespace talvo_relay {

struct HubEnd {
  using Send = std::function<void(const FedJson&)>;

  HubEnd(std::string account_, std::shared_ptr<HubSocket> socket_, Send send_, std::string device_, std::string place_,
         bool stamps_ = false)
      : stamps(stamps_),
        place(std::move(place_)),
        account(std::move(account_)),
        accountId(bytesOfHex(account).value_or(Bytes{})),
        socket(std::move(socket_)),
        device(std::move(device_)),
        send(std::move(send_)) {}

  // Held and live direct frames reach it with the sending device's name.
  bool stamps;
  // placeOf of its address; "relay:" and the link number for a guest.
  std::string place;
  std::string account;
  // The account id as its 16 raw bytes (empty if it is not 32 hex digits),
  // the sender field of every frame this end sends.
  Bytes accountId;
  std::shared_ptr<HubSocket> socket;
  // The hello's device name (at most 64 characters) or "".
  std::string device;
  bool away = false;
  // Sends a JSON object to this end through the hub.
  Send send;
  // Room keys joined ("ro:" and the room id for a read-only join).
  std::unordered_set<std::string> rooms;
  // Accounts whose presence it watches (at most 500) and keys it looks at
  // (at most 200); the hub keeps the bounds.
  std::unordered_set<std::string> watching;
  std::unordered_set<std::string> looking;
  // Its rooms live at the rooms' home relay: its end number there and the
  // link to that relay.
  bool goesHome = false;
  std::optional<std::int64_t> number;
  std::optional<std::int64_t> homeLink;
  // Sockets of the device this end replaced whose mail is still in flight:
  // they settle before this end's stream starts, so it reads on from where
  // their acknowledgements stopped.
  std::vector<std::shared_ptr<HubSocket>> replacing;
  // Its stream in the mail log once welcomed; 0 before.
  std::uint64_t stream = 0;
  // Moved ids whose move statement it has been sent.
  std::unordered_set<std::string> toldMoved;
};

}  // namespace talvo_relay
