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
// Room history is handed over in batches that go out one frame at a time
// while the socket and the byte budget have room; they count in the hold as
// "handing" until passed on. Text frames overtake the queue; binary frames
// sent meanwhile wait behind it, in order, and count in the hold as "behind"
// until they reach the WebSocket. A frame that is never written (the socket
// closed or was cut first) is reported.
//
// Its output is bounded as a recipient's (see WireHold::limitOut): a member
// that reads too slowly is cut, and no one who sends to it is slowed.
//
// Letters of the mail log are recorded as given until the peer's kernel has
// acknowledged them, each told to the log (`onMail`) as the count passes its
// end. Whatever ends the socket, the rest is told once, in order, and a close
// that leaves bytes unacknowledged resets the connection, so that they
// cannot arrive after the log gives them to the device's next socket.
class ServedHubSocket final : public HubSocket,
                              public MemberSocket,
                              public std::enable_shared_from_this<ServedHubSocket> {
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
  MemberSocket* member() override { return this; }

  WebSocket& webSocket() { return *_ws; }
  const std::shared_ptr<WireHold>& hold() const { return _hold; }
  // Frames waiting in the queue.
  std::size_t waitingFrames() const;

  bool hasRoom() const override;
  ServedHubSocket* served() override { return this; }

  void onMail(Ended ended, Acknowledged acknowledged) override;
  bool hasMailOwner() const { return static_cast<bool>(_onEnded); }
  void giveMail(SharedBytes out, Mail mail) override;
  std::size_t mailInFlight() override;
  void whenRoom(Task task) override;
  void cut(std::uint16_t code, std::string_view reason) override;
  // Without waiting for writes in flight to be told: a frame on its way
  // stays unacknowledged, and counts as one that may arrive twice.
  void endNow(std::uint16_t code) override;
  bool settled() const override { return _settled; }
  void whenSettled(Task task) override;
  // Letters the peer may have had although they stay unacknowledged: the
  // transport could not tell what the peer acknowledged.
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
  // from the front; at the end the rest is told to the log once.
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
  // is read once per kCheckEvery written, each letter counting its length
  // and what it costs the log beside it, so that many small letters are
  // let go of as soon as a few large ones.
  struct Given {
    Mail mail;
    std::uint64_t end = 0;
    enum class State : std::uint8_t { untold, written, lost } state = State::untold;
  };
  static constexpr std::uint64_t kCheckEvery = 65'536;
  static constexpr std::uint64_t kCheckPerLetter = 768;
  bool _counts = false;
  bool _ended = false;
  bool _settled = false;
  std::deque<Given> _record;
  // The serial number of the record's front.
  std::uint64_t _recordBase = 0;
  std::size_t _untold = 0;
  std::uint64_t _writtenSinceCheck = 0;
  std::uint64_t _mayTwice = 0;
  Ended _onEnded;
  Acknowledged _onAcknowledged;
  std::vector<Task> _whenSettled;
  std::vector<Task> _whenRoom;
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
