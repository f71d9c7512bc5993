#pragma once
// The hub's sockets: a member's WebSocket that the hub served, with its
// ordered hand-over queue under the byte budget, and a member channel carried
// by a relay link (a guest).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvo_relay/store/held_store_bytes.h"
#include "talvo_relay/wire/message_socket.h"
#include "talvo_relay/base/loop.h"

namespace talvo_relay {

class RoomLinks;
class WebSocket;
class WireHold;

// The HubSocket over a WebSocket the hub served to a member.
//
// Held mail is handed over in batches that go out one frame at a time while
// the socket and the byte budget have room; they count in the hold as
// "handing" until passed on. Text frames overtake the queue; binary frames
// sent meanwhile wait behind it, in order, and count in the hold as "behind"
// until they reach the WebSocket. A frame that is never written (the socket
// closed or was cut first) is reported, so it can be held again.
//
// Its output is bounded as a recipient's (see WireHold::limitOut): a member
// that reads too slowly is cut, and no one who sends to it is slowed.
//
// Mail (direct frames, live or handed over) is recorded as given until the
// peer's kernel has acknowledged it. Whatever ends the socket, the mail not
// known to be acknowledged is handed back once, in order (`onMail`), and a
// close that leaves bytes unacknowledged resets the connection, so that
// they cannot arrive after being handed back.
class ServedHubSocket final : public HubSocket, public std::enable_shared_from_this<ServedHubSocket> {
 public:
  using Frames = std::deque<SharedBytes>;
  // Called with the number of frames of a hand-over that never reached the
  // WebSocket.
  using NotGiven = std::function<void(std::size_t)>;

  static std::shared_ptr<ServedHubSocket> make(std::shared_ptr<WebSocket> ws);
  ~ServedHubSocket() override;

  void addText(std::string_view text) override;
  void addBinary(SharedBytes bytes) override;
  // Runs once per frame: true once it is written, false when it never will be.
  using Written = std::function<void(bool)>;

  // The same; `written` is told how the frame fared. It is handed down as it
  // is, not wrapped: a frame forwarded costs no callable of its own here.
  void addBinary(SharedBytes bytes, Written written);
  // Sends frames in order behind what is queued; `gone` runs once for each
  // frame written, `notGiven` once with the count of those that never will
  // be (the last ones). A non-empty `tag` names the hand-over: while one of
  // that tag is still pending, `pending(tag)` says so.
  void handOver(Frames frames, NotGiven notGiven, Task gone, std::string tag = {});
  bool pending(const std::string& tag) const;
  void close(std::uint16_t code, std::string_view reason = {}, Task done = {}) override;
  bool isOpen() const override;
  void listen(Listener listener) override;

  WebSocket& webSocket() { return *_ws; }
  const std::shared_ptr<WireHold>& hold() const { return _hold; }
  // Frames waiting in the queue.
  std::size_t waitingFrames() const;

  // Whether a frame added now would be queued within the byte budget: no
  // hold, or a live one with room.
  bool hasRoom() const;
  ServedHubSocket* served() override { return this; }

  // A direct frame given to the member (live, or handed over from held
  // mail), in the form it is held in, until the peer has it.
  struct Mail {
    HeldBytes frame;
    std::optional<std::string> byDevice;
    // A live frame given as type 1 that is held as type 8.
    bool quiet = false;
    // A live frame that other ends of the account were given too.
    bool shared = false;
    // Held mail: when it was first held, its number on disk, and the one
    // device it is held for (if any). 0 for a live frame.
    std::int64_t at = 0;
    std::int64_t seq = 0;
    std::optional<std::string> onlyDevice;
  };
  // Hears, once the socket has ended and every frame is told, the mail the
  // peer is not known to have, in the order it was given, and how many of
  // those may have reached it all the same.
  using Recall = std::function<void(std::vector<Mail>, std::uint64_t mayTwice)>;
  // Hears each mail the peer has acknowledged.
  using Delivered = std::function<void(Mail&)>;
  void onMail(Recall recall, Delivered delivered);
  bool hasMailOwner() const { return static_cast<bool>(_recall); }
  // Gives one live direct frame (`out`, as this end receives it), behind
  // whatever is queued.
  void giveMail(SharedBytes out, Mail mail);
  // Hands over held mail: frames as this end receives them, each with its
  // held form; they go out in order while the budget has room.
  void handOverMail(std::vector<std::pair<SharedBytes, Mail>> mail);
  // Mail given and not yet known to have reached the peer, after asking
  // the kernel afresh.
  std::size_t mailInFlight();
  // Binary frames wait behind a gate until the next handOverMail (which
  // may be empty) fills it: held mail is due first.
  void gateHeldMail();
  // Closes with `code` and cuts the connection at once: for a socket whose
  // peer no longer reads it.
  void cut(std::uint16_t code, std::string_view reason);
  // Ends the socket now and settles its mail at once, without waiting for
  // writes in flight to be told (the relay is stopping): a frame on its way
  // is handed back, and counted as one that may arrive twice.
  void endNow(std::uint16_t code);
  // Whether the socket's end has been settled: every mail recalled or
  // delivered. `task` runs then (at once when it has).
  bool settled() const { return _settled; }
  void whenSettled(Task task);
  // Mail the peer may have had although it is recalled: the transport
  // could not tell what the peer acknowledged.
  std::uint64_t mayArriveTwice() const { return _mayTwice; }

 private:
  struct Batch {
    Frames frames;
    Task gone;
    bool live = false;
    NotGiven notGiven;
    // Live frames: each one's tell.
    std::deque<Written> written;
    std::string tag;
    // Hand-over frames passed on and not yet written, and those passed on
    // that never were.
    std::size_t writing = 0;
    std::size_t lost = 0;
    // Nothing more of it will be passed on.
    bool over = false;
    // Holds back what is queued behind it until filled.
    bool gate = false;
  };

  explicit ServedHubSocket(std::shared_ptr<WebSocket> ws);
  void go();
  void letGo();
  // A hand-over that is over and has no write in flight reports what never
  // went out.
  static void settle(Batch& batch);
  void armRoom();
  void roomCame();
  // The record of mail given: what the peer has acknowledged leaves it
  // from the front; at the end the rest is recalled.
  Written recordMail(Mail mail);
  void told(std::uint64_t serial, bool written);
  void trimRecord();
  void endRecord();
  void settleRecord();

  std::shared_ptr<WebSocket> _ws;
  std::shared_ptr<WireHold> _hold;
  std::deque<std::shared_ptr<Batch>> _queue;
  bool _closed = false;
  bool _going = false;
  bool _roomArmed = false;
  // Mail in the order given: the written count at each one's end once it
  // is written. Acknowledged mail leaves from the front; the kernel's count
  // is read once per kCheckEvery bytes written, so the record stays within
  // what the kernel holds and that much more.
  struct Given {
    Mail mail;
    std::uint64_t end = 0;
    enum class State : std::uint8_t { untold, written, lost } state = State::untold;
  };
  static constexpr std::uint64_t kCheckEvery = 262'144;
  bool _counts = false;
  bool _ended = false;
  bool _settled = false;
  std::deque<Given> _record;
  // The serial number of the record's front.
  std::uint64_t _recordBase = 0;
  std::size_t _untold = 0;
  std::uint64_t _writtenSinceCheck = 0;
  std::uint64_t _mayTwice = 0;
  Recall _recall;
  Delivered _delivered;
  std::vector<Task> _whenSettled;
};

// One member channel carried by a relay link. Its frames go back over the
// link; frames from the guest reach the hub through the federation's guest
// callbacks, so its own stream is empty.
class GuestSocket final : public HubSocket {
 public:
  GuestSocket(Loop& loop, RoomLinks& federation, std::int64_t link, std::int64_t channel, Task gone);

  void addText(std::string_view text) override;
  void addBinary(SharedBytes bytes) override;
  // The first call runs `gone`; finishes at once.
  void close(std::uint16_t code, std::string_view reason = {}, Task done = {}) override;
  bool isOpen() const override;
  // An empty stream: the end comes on a later turn.
  void listen(Listener listener) override;

  std::int64_t link() const { return _link; }
  std::int64_t channel() const { return _channel; }

 private:
  Loop& _loop;
  RoomLinks& _federation;
  std::int64_t _link;
  std::int64_t _channel;
  Task _gone;
  bool _closed = false;
};

}  // namespace talvo_relay
