#pragma once
// What the hub's parts see of the federation: the room links its guests and
// rooms away use, the door a direct packet leaves by, and the door an
// incoming relay hello goes through. The federation implements them; the hub
// itself keeps the whole federation, which it binds to.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/federation/fed_config.h"
#include "talvo_relay/federation/fed_json.h"
#include "talvo_relay/federation/federation_host.h"
#include "talvo_relay/wire/message_socket.h"

namespace talvo_relay {

// Room traffic over relay links: guests of this relay's rooms on the links
// they came by, and this relay's ends whose rooms live at the home link.
class RoomLinks {
 public:
  virtual bool guestLinkOpen(std::int64_t link) const = 0;
  // Sends a guest's frame back over the link with that number; nothing when
  // no such link is open.
  virtual void roomBackTo(std::int64_t link, std::int64_t channel, const WsMessage& said) = 0;
  // The home link's number, if there is one; an end's room traffic to it
  // (false when not sent), and its end.
  virtual std::optional<std::int64_t> homeLinkNumber() const = 0;
  virtual bool roomTo(std::int64_t number, const std::string& account, const std::string& device,
                      const WsMessage& said, std::int64_t link) = 0;
  virtual void roomEnded(std::int64_t number, std::int64_t link) = 0;

  bool roomsAway() const { return homeLinkNumber().has_value(); }

 protected:
  ~RoomLinks() = default;
};

// Passes a direct packet on to another relay, under the settings that say
// whether there is a federation at all.
class DirectPass {
 public:
  virtual const FedConfig& config() const = 0;
  virtual bool pass(const std::string& to, const std::string& from, SharedBytes payload, PassDone done,
                    const std::string& place) = 0;

 protected:
  ~DirectPass() = default;
};

// Takes a connection the hub hands over after a relay hello.
class HelloDoor {
 public:
  // The federation's handle on such a connection.
  class In {
   public:
    explicit In(std::shared_ptr<HubSocket> socket) : _socket(std::move(socket)) {}
    void heard(const WsMessage& frame);
    void gone();
    const std::shared_ptr<HubSocket>& socket() const { return _socket; }

   private:
    std::shared_ptr<HubSocket> _socket;
    bool _gone = false;
  };

  virtual std::shared_ptr<In> incoming(std::shared_ptr<HubSocket> socket, const FedJson& hello, ByteView nonce,
                                       const std::string& place) = 0;

 protected:
  ~HelloDoor() = default;
};

}  // namespace talvo_relay
