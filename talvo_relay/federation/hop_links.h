#pragma once
// Hop pipes: ordered byte streams between two relays through a third one.
// Each pipe lives on one relay link under a 32-bit hop number; bytes go as
// data frames (43) and come back acknowledged (44), so a sender knows how
// much its partner still holds. A hub joins two pipes with `LinkPipe::splice`.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "talvo_relay/base/loop.h"
#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/federation/fed_json.h"
#include "talvo_relay/wire/message_socket.h"

namespace talvo_relay {

// What a pipe runs on: a relay link.
class HopWire {
 public:
  virtual ~HopWire() = default;
  // Sends a frame; nothing once the link cannot send.
  virtual void wireText(std::string_view text) = 0;
  virtual void wireBytes(SharedBytes bytes) = 0;
  virtual bool wireOpen() const = 0;
  // This relay dialled the link.
  virtual bool wireDialled() const = 0;
};

namespace hop_limits {
inline constexpr std::uint8_t kData = 43;
inline constexpr std::uint8_t kAck = 44;
inline constexpr std::size_t kHead = 5;
inline constexpr std::size_t kAckSize = 9;
inline constexpr std::size_t kPiece = 32'768;
// A sender holds back once this much is unacknowledged.
inline constexpr std::int64_t kWindow = 262'144;
// A paused pipe that queues more than this is cut.
inline constexpr std::int64_t kBuffer = 294'912;
inline constexpr std::int64_t kMaxUnacked = std::int64_t{1} << 40;
inline constexpr std::int64_t kIdleMs = 300'000;
inline constexpr std::size_t kPerLink = 64;
inline constexpr std::size_t kAll = 2000;
inline constexpr std::uint32_t kDialledBit = 0x8000'0000u;
}  // namespace hop_limits

class HopLinks;

class HopPipe {
 public:
  virtual ~HopPipe() = default;
  // Each absent until set.
  std::function<void(ByteView)> onData;
  std::function<void()> onEnd;
  std::function<void()> onResume;
};

class LinkPipe : public HopPipe, public std::enable_shared_from_this<LinkPipe> {
 public:
  LinkPipe(HopLinks& links, const std::shared_ptr<HopWire>& wire, std::uint32_t number);

  void send(ByteView bytes);
  void pause() { _paused = true; }
  void resume();
  void start();
  void end();

  std::uint32_t number() const { return _number; }
  std::int64_t unacked() const { return _unacked; }
  std::int64_t buffered() const { return _buffered; }
  bool paused() const { return _paused; }
  bool ended() const { return _ended; }
  std::int64_t last() const { return _last; }

  // Joins two pipes: what one hears the other sends, each held back while
  // its partner's window is full, and the end of either ends both. The
  // splice owns both pipes' callbacks.
  static void splice(const std::shared_ptr<LinkPipe>& a, const std::shared_ptr<LinkPipe>& b);

  // What the pipe table hands its pipes: a data piece heard, a whole data
  // frame heard (passed on without a copy where it can be), an ack, the
  // other side's "hop-close", the loss of the link (the pipe ends without
  // a word on it) and the end of the table itself.
  void heard(ByteView bytes);
  void heardFrame(Bytes&& frame);
  void acked(std::int64_t n);
  void closed();
  void lost();
  void orphan();
  HopWire* wireKey() const { return _wireKey; }

 private:
  // Whether a piece of `n` bytes goes on to the partner in its own frame.
  bool passesOn(std::size_t n) const;
  // Hands a heard data frame on: to the partner as it lies, else its piece
  // to onData.
  void passOn(Bytes&& frame);
  // Queues a data frame while paused; too much held back cuts the pipe.
  void hold(Bytes&& frame);
  // Sends one piece that lies in a data frame already, under this pipe's number.
  void sendFrame(Bytes&& frame);
  // Within a loop callback, what every piece taken in it acknowledges goes
  // in one ack after it: the sender's window reopens as soon, in fewer
  // frames and writes.
  void ack(std::int64_t n);
  void sendAck();

  HopLinks* _links;
  std::weak_ptr<HopWire> _wire;
  // Set by splice: the pipe that what this one hears goes to.
  std::weak_ptr<LinkPipe> _partner;
  HopWire* _wireKey;
  std::uint32_t _number;
  std::int64_t _unacked = 0;
  std::int64_t _ackDue = 0;
  bool _ackQueued = false;
  bool _paused = false;
  bool _ended = false;
  // Whole data frames held back, in order; _buffered counts their pieces.
  std::deque<Bytes> _queue;
  std::int64_t _buffered = 0;
  std::int64_t _last = 0;
};

using LinkPipePtr = std::shared_ptr<LinkPipe>;

// The hop pipes of every link of one federation.
class HopLinks {
 public:
  explicit HopLinks(Loop& loop) : _loop(loop) {}
  ~HopLinks();
  HopLinks(const HopLinks&) = delete;
  HopLinks& operator=(const HopLinks&) = delete;

  // A new pipe after "hop-open" went out for it; nothing when the link is
  // closed or full.
  LinkPipePtr open(const std::shared_ptr<HopWire>& link);
  // A pipe for a number the other side opened; nothing (and maybe a
  // "hop-close") otherwise.
  LinkPipePtr took(const std::shared_ptr<HopWire>& link, const FedJson& message);
  void refuse(HopWire& link, std::uint32_t number);
  // A binary hop frame (43 or 44).
  void frame(HopWire& link, ByteView frame);
  void frame(HopWire& link, const Bytes& bytes) { frame(link, ByteView(bytes)); }
  // The same, for a frame the caller no longer needs: a spliced pipe sends
  // a data frame on as it lies, with its partner's number written over.
  void frame(HopWire& link, Bytes&& bytes);
  // A decoded "hop-close".
  void frame(HopWire& link, const FedJson& message);
  // The link is gone: its pipes end without a word on it.
  void gone(HopWire& link);
  // Ends pipes idle for 300 s.
  void tick();

  std::size_t on(const HopWire& link) const;
  std::size_t running() const { return _running; }
  std::int64_t nowMs() const { return _loop.nowMs(); }

  // What its pipes use of the table: the loop, a place for the frame a
  // splice sent last, and their leaving it.
  Loop& loop() const { return _loop; }
  void keepSent(SharedBytes frame) { _lastSent = std::move(frame); }
  void drop(LinkPipe& pipe);

 private:
  LinkPipePtr find(HopWire& link, std::int64_t number) const;
  void file(const LinkPipePtr& pipe);

  Loop& _loop;
  std::unordered_map<HopWire*, std::map<std::uint32_t, LinkPipePtr>> _pipes;
  std::size_t _running = 0;
  std::uint32_t _lastNumber = 0;
  // The frame a splice sent last, let go when the next one is sent (at
  // most one piece, whatever the number of pipes).
  SharedBytes _lastSent;
};

// Frames, for tests and peers.
Bytes hopDataFrame(std::uint32_t number, ByteView piece);
Bytes hopAckFrame(std::uint32_t number, std::uint32_t count);

}  // namespace talvo_relay
