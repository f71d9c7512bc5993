#pragma once
// What the federation asks of the relay it serves: the hub. One interface in
// place of loose callbacks, so the federation's needs are written in one
// place and a test stands in for the hub by implementing it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "talvo_relay/wire/message_socket.h"

namespace talvo_relay {

class Moves;

// The outcome of a packet the hub passes to the federation: (result, error
// word).
using PassDone = std::function<void(std::optional<bool>, std::optional<std::string>)>;

class FederationHost {
 public:
  // Hears true delivered, false held (once on disk, where the hub keeps a
  // store), nothing refused.
  using Delivered = std::function<void(std::optional<bool>)>;

  virtual ~FederationHost() = default;

  // Hands a packet to an account of this relay.
  virtual void deliverHere(const std::string& to, const std::string& from, SharedBytes payload,
                           Delivered done) = 0;
  // Whether the account has an end here now, and whether this relay knows it.
  virtual bool isHere(const std::string& id) const = 0;
  virtual bool knows(const std::string& id) const = 0;
  // The move book; none without one.
  virtual Moves* moveBook() = 0;
  // Whether a hello nonce is one this relay handed out itself.
  virtual bool isOwnNonce(const std::string& nonce) const = 0;

  // A guest's frame over a relay link, a guest that left, and every guest of
  // a link that closed.
  virtual void guestSaid(std::int64_t link, std::int64_t channel, const std::string& account,
                         const std::string& device, const WsMessage& frame) = 0;
  virtual void guestGone(std::int64_t link, std::int64_t channel) = 0;
  virtual void guestsGone(std::int64_t link) = 0;
};

}  // namespace talvo_relay
