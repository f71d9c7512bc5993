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
//
// Its output is bounded as a recipient's (see WireHold::limitOut): a member
// that reads too slowly is cut, and no one who sends to it is slowed. Direct
// frames written but never acknowledged by the peer's kernel before the end
// are handed back (`onRecall`), and the connection is reset so they cannot
// arrive twice.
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

  // A direct frame written to the socket, in the form it is held in.
  struct Unsent {
    SharedBytes frame;
    std::optional<std::string> byDevice;
    bool quiet = false;
  };
  using Recall = std::function<void(std::vector<Unsent>)>;
  // Whether written frames are kept until the peer has them (the transport
  // can tell what it never got), and who takes back those it never did
  // once the socket has ended.
  bool recalls() const { return _counts; }
  bool hasRecall() const { return static_cast<bool>(_recall); }
  void onRecall(Recall recall) { _recall = std::move(recall); }
  // Called as `frame` is written: kept until the peer has acknowledged it.
  void keepUntilDelivered(Unsent frame);
  // Written frames kept, not yet known to be delivered.
  std::size_t keptUndelivered() const { return _kept.size(); }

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
  // Drops the kept frames the peer has; at the end hands the rest back.
  void trimKept();
  void recallKept();

  std::shared_ptr<WebSocket> _ws;
  std::shared_ptr<WireHold> _hold;
  std::deque<std::shared_ptr<Batch>> _queue;
  bool _closed = false;
  bool _going = false;
  bool _roomArmed = false;
  // Written frames with the written count at their end, oldest first. The
  // kernel's unacknowledged count is asked once per kCheckEvery bytes kept,
  // so the list stays within what the kernel holds and that much more.
  struct Kept {
    std::uint64_t end = 0;
    Unsent unsent;
  };
  static constexpr std::size_t kCheckEvery = 262'144;
  bool _counts = false;
  bool _ended = false;
  std::deque<Kept> _kept;
  std::size_t _keptSince = 0;
  Recall _recall;
};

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
