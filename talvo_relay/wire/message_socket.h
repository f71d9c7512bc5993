#pragma once
// A two-way message socket as the hub and the federation see it: a member's
// WebSocket that the hub served, a WebSocket that the federation dialled, or
// a member channel carried by a relay link. Lives here, below both, so the
// federation never depends on the hub.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/base/loop.h"
#include "talvo_relay/wire/web_socket.h"

namespace talvo_relay {

// One frame that several tables may keep: never copied per table.
using SharedBytes = SharedFrame;

class ServedHubSocket;

// What the mail log needs of a member's own socket: letters written in the
// order given, each told back once the peer's kernel acknowledged it, and
// the rest told once when the socket ends, however it ends.
class MemberSocket {
 public:
  // A letter of the mail log given to the member, until the peer has it.
  struct Mail {
    std::uint64_t letter = 0;
    std::uint32_t size = 0;
  };
  // Hears, once the socket has ended and every letter is told, the letters
  // the peer is not known to have, in the order they were given, and how
  // many of those may have reached it all the same.
  using Ended = std::function<void(std::vector<std::uint64_t>, std::uint64_t mayTwice)>;
  // Hears each letter the peer has acknowledged.
  using Acknowledged = std::function<void(std::uint64_t)>;

  virtual ~MemberSocket() = default;
  virtual bool isOpen() const = 0;
  virtual void onMail(Ended ended, Acknowledged acknowledged) = 0;
  // Gives one letter (`out`, as this end receives it), behind whatever is
  // queued.
  virtual void giveMail(SharedBytes out, Mail mail) = 0;
  // Whether a letter given now would be queued within the byte budget, and
  // `task` once it would again.
  virtual bool hasRoom() const = 0;
  virtual void whenRoom(Task task) = 0;
  // Letters given and not yet known to have reached the peer, after asking
  // the kernel afresh (which tells the acknowledged ones).
  virtual std::size_t mailInFlight() = 0;
  // Closes with `code` and cuts the connection at once: for a socket whose
  // peer no longer reads it.
  virtual void cut(std::uint16_t code, std::string_view reason) = 0;
  // Ends the socket now and settles its letters at once (the relay stops).
  virtual void endNow(std::uint16_t code) = 0;
  // Whether every letter is told as acknowledged or not; `task` runs then.
  virtual bool settled() const = 0;
  virtual void whenSettled(Task task) = 0;
};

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

  // The hub's own socket for a member it served (it hands held frames over
  // and tells when each was passed on); none for any other socket.
  virtual ServedHubSocket* served() { return nullptr; }
  // The same socket as the mail log reads it; none for a socket that is not
  // a member's own (a guest's frames go back over its link).
  virtual MemberSocket* member() { return nullptr; }
};

}  // namespace talvo_relay
