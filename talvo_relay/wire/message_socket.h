#pragma once
// A two-way message socket as the hub and the federation see it: a member's
// WebSocket that the hub served, a WebSocket that the federation dialled, or
// a member channel carried by a relay link. Lives here, below both, so the
// federation never depends on the hub.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/base/loop.h"
#include "talvo_relay/wire/web_socket.h"

namespace talvo_relay {

// One frame that several tables may keep: never copied per table.
using SharedBytes = SharedFrame;

class ServedHubSocket;

class HubSocket {
 public:
  struct Listener {
    // Frames from the peer, in order (text or binary).
    std::function<void(WsMessage)> onMessage;
    // The stream ended (close, failure or cut), once.
    std::function<void()> onEnd;
  };

  virtual ~HubSocket() = default;

  // Sends one text frame; nothing once the socket cannot send.
  virtual void addText(std::string_view text) = 0;
  // Sends one binary frame; nothing once the socket cannot send.
  virtual void addBinary(SharedBytes bytes) = 0;
  // Closes with a WebSocket close code; `done` runs once it has finished.
  virtual void close(std::uint16_t code, std::string_view reason = {}, Task done = {}) = 0;
  // True while frames can still be sent.
  virtual bool isOpen() const = 0;
  // The frames from the peer (one listener).
  virtual void listen(Listener listener) = 0;

  // Backpressure: the socket whose reading carries this one's frames (the
  // socket itself, or the link a guest speaks over); none when it cannot be
  // held back.
  virtual std::shared_ptr<HubSocket> readSide() { return nullptr; }
  // Stops reading the peer until `readOn`; false when this socket cannot be
  // held back or already is.
  virtual bool holdBack() { return false; }
  virtual void readOn() {}
  virtual bool heldBack() const { return false; }

  // The hub's own socket for a member it served (it hands held frames over
  // and tells when each was passed on); none for any other socket.
  virtual ServedHubSocket* served() { return nullptr; }
};

}  // namespace talvo_relay
