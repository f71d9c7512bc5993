#pragma once
// What the links and their parts see of the federation that runs them: its
// stop, its resting tick, the hub bound to it, its dialler and the home
// book's save. Everything else they use is handed to them as the part
// itself (settings, loop, home book, relay key). The federation implements
// it.

#include <string>

#include "talvo_relay/federation/fed_dial.h"
#include "talvo_relay/federation/federation_host.h"

namespace talvo_relay {

class Moves;

class FedRun {
 public:
  // Stopped: nothing new starts, and a dial that finishes closes its socket.
  virtual bool stopped() const = 0;
  // Brings a resting tick back to a second: something is in flight.
  virtual void stir() = 0;
  // The hub bound to the federation; none before it binds or once it goes.
  virtual FederationHost* host() const = 0;
  // Dials a hub through the federation's dial operation.
  virtual void dial(const std::string& url, DialDone done) = 0;
  // Saves the home book 2 s after a change, with later changes.
  virtual void homesChanged() = 0;
  // Whether this relay has held the account's own record 48 h and more.
  virtual bool established(const std::string& account) const = 0;

  // The bound hub's move book; none without a hub or a book.
  Moves* moveBook() const {
    FederationHost* bound = host();
    return bound ? bound->moveBook() : nullptr;
  }

 protected:
  ~FedRun() = default;
};

}  // namespace talvo_relay
