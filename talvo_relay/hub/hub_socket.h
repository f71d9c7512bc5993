#pragma once
// The hub's sockets: a member's WebSocket that the hub served, with its
// ordered hand-over queue under the byte budget, and a member channel carried
// by a relay link (a guest).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "talvo_relay/wire/message_socket.h"
#include "talvo_relay/base/loop.h"

namespace talvo_relay {

class Federation;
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
  // Holds `sender` (a readSide) back until this socket has room again or can
  // no longer send (backpressure for what the sender feeds it). True when the
  // sender is held back.
  bool holdBack(const std::shared_ptr<HubSocket>& sender);
  std::shared_ptr<HubSocket> readSide() override { return shared_from_this(); }
  ServedHubSocket* served() override { return this; }
  bool holdBack() override;
  void readOn() override { resumeReading(); }
  bool heldBack() const override { return _heldBack; }
  // Senders held back until this socket has room.
  std::size_t waitingSenders() const { return _senders.size(); }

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
  // The hold's one room callback serves both the queue and the senders.
  void armRoom();
  void roomCame();
  void resumeSenders();
  void resumeReading();

  std::shared_ptr<WebSocket> _ws;
  std::shared_ptr<WireHold> _hold;
  std::deque<std::shared_ptr<Batch>> _queue;
  bool _closed = false;
  bool _going = false;
  bool _roomArmed = false;
  // Held back for a recipient without room; that recipient keeps this
  // socket in its `_senders` (each sender waits for one recipient at most,
  // so a list is never longer than the open sockets and links).
  bool _heldBack = false;
  std::vector<std::weak_ptr<HubSocket>> _senders;
};

// After a frame from `sender` went to `recipient`: when the recipient has no
// room left in the byte budget, the sender (its read side: a member's own
// socket, a guest's link) is read no further until it has. So each sender
// puts at most one frame past a recipient's room mark, and a frame that got
// "here" was queued within the budget. True when held back.
bool holdBackSender(HubSocket& sender, HubSocket& recipient);
// The same for a read side given directly (the link a frame came over).
bool holdBackSender(const std::shared_ptr<HubSocket>& sender, HubSocket& recipient);

// One member channel carried by a relay link. Its frames go back over the
// link; frames from the guest reach the hub through the federation's guest
// callbacks, so its own stream is empty.
class GuestSocket final : public HubSocket {
 public:
  GuestSocket(Loop& loop, Federation& federation, std::int64_t link, std::int64_t channel, Task gone);

  void addText(std::string_view text) override;
  void addBinary(SharedBytes bytes) override;
  // The first call runs `gone`; finishes at once.
  void close(std::uint16_t code, std::string_view reason = {}, Task done = {}) override;
  bool isOpen() const override;
  // An empty stream: the end comes on a later turn.
  void listen(Listener listener) override;
  // The link this guest speaks over.
  std::shared_ptr<HubSocket> readSide() override;

  std::int64_t link() const { return _link; }
  std::int64_t channel() const { return _channel; }

 private:
  Loop& _loop;
  Federation& _federation;
  std::int64_t _link;
  std::int64_t _channel;
  Task _gone;
  bool _closed = false;
};

}  // namespace talvo_relay
