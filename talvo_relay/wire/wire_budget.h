#pragma once
// The byte budget of guarded sockets. A `WireBudget` is one pool of bytes in
// flight for many sockets; each socket's share is its `WireHold`: the bytes
// of a half-received message (in), bytes handed to the socket and not yet
// written (queued), bytes its owner keeps in a queue in front of the socket
// (behind) and bytes of hand-overs it has yet to pass on (handing). When the
// pool passes `most` it cuts the sockets that are stalled or oversized,
// longest stall first; a 1 s sweep cuts sockets that stay over `eachOut`,
// keep a half-received message too long, or write nothing of what waits for
// them for kNoProgressUs. Time a socket's reading was held back is not
// counted against its half-received message.
//
// A hold that takes what others send it (a member's socket: `limitOut`) has
// output limits of its own, so that a slow reader costs only itself: over
// `eachOut` waiting it is cut at once (the hard bound), and over kSlowAbove
// with no progress for kStallUs it is cut by the next sweep (the soft
// bound). Whoever feeds it is never slowed for it.
//
// Everything runs on the relay loop. Cutting a socket means calling its
// hold's kill callback, which only schedules the cut (a deferred task), so a
// budget call never destroys a socket under its caller.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "talvo_relay/base/alive.h"
#include "talvo_relay/base/loop.h"

namespace talvo_relay {

class WireMeter;
class WireBudget;
class WireHold;

namespace wire_budget_detail {

// An insertion-ordered set of holds with O(1) entry and removal; the links
// live in the hold. `Index` names which of the hold's link pairs it uses.
struct Links {
  WireHold* prev = nullptr;
  WireHold* next = nullptr;
  bool in = false;
};

class HoldList {
 public:
  explicit HoldList(int index) : _index(index) {}
  HoldList(const HoldList&) = delete;
  HoldList& operator=(const HoldList&) = delete;

  bool contains(const WireHold& h) const;
  // Adds at the end unless already there.
  void add(WireHold& h);
  void remove(WireHold& h);
  WireHold* front() const { return _head; }
  WireHold* next(const WireHold& h) const;
  bool empty() const { return _size == 0; }
  std::size_t size() const { return _size; }

 private:
  Links& links(WireHold& h) const;
  const Links& links(const WireHold& h) const;

  int _index;
  WireHold* _head = nullptr;
  WireHold* _tail = nullptr;
  std::size_t _size = 0;
};

}  // namespace wire_budget_detail

class WireHold {
 public:
  // Below this many queued bytes a hold has room for its owner's next frame.
  static constexpr std::int64_t kRoomBelow = 262'144;
  // A recipient's soft bound: the mark above which a socket's own reading
  // pauses. A hand-over, which waits for room, stays below it.
  static constexpr std::int64_t kSlowAbove = 1'048'576;

  ~WireHold();
  WireHold(const WireHold&) = delete;
  WireHold& operator=(const WireHold&) = delete;

  // Sets in to n, the payload bytes of the message being received (0
  // between messages). False when the hold is dropped or the pool check
  // drops it.
  bool incoming(std::int64_t n);
  // Adds n to queued (bytes handed to the socket) or to behind (bytes the
  // owner keeps in front of the socket). False when the hold is dropped or
  // the pool check drops it.
  bool queued(std::int64_t n);
  bool behind(std::int64_t n);
  // Adds n to handing: frames of a hand-over that wait in front of the
  // socket. They count in the pool, not against `eachOut` (a member's held
  // mail may be as large).
  bool handing(std::int64_t n);
  void handingDone(std::int64_t n);
  // Reading from the peer is held back by us (true) or goes on (false).
  void readingHeld(bool held);
  // From now on this hold's output is bounded as a recipient's: see above.
  void limitOut() { _limitOut = true; }
  bool limitsOut() const { return _limitOut; }
  // n queued bytes have left for the socket.
  void sent(std::int64_t n);
  // n bytes counted behind left the owner's queue (handed to the socket or
  // thrown away).
  void behindDone(std::int64_t n);
  // Runs `callback` once, as a deferred task, when this socket has fewer
  // than kRoomBelow bytes queued and the pool is below `most`. A later call
  // replaces a callback still waiting.
  void whenRoom(Task callback);
  // Leaves the budget: the bytes no longer count and every count gives
  // false from now on. Idempotent; the kill callback is not called.
  void close();

  // How long this hold has been stalled at steady time `nowUs` (µs): the
  // longer of its outgoing stall and its half-received message's.
  std::int64_t stalledFor(std::int64_t nowUs) const;

  bool dropped() const { return _dropped; }
  // Not dropped, fewer than kRoomBelow bytes queued and the pool below
  // `most`.
  bool hasRoom() const;

  std::int64_t inBytes() const { return _in; }
  std::int64_t queuedBytes() const { return _queued; }
  std::int64_t behindBytes() const { return _behind; }
  std::int64_t handingBytes() const { return _handing; }
  std::int64_t total() const { return _in + _queued + _behind + _handing; }

 private:
  friend class WireBudget;
  friend class wire_budget_detail::HoldList;

  WireHold(WireBudget* budget, Task kill, std::int64_t nowUs);
  bool addOut(std::int64_t& field, std::int64_t n);
  void overLimit(std::int64_t nowUs);
  void roomOrWait();
  // Past the soft bound at steady time `nowUs`.
  bool tooSlow(std::int64_t nowUs) const;

  WireBudget* _budget;
  Task _kill;
  std::int64_t _in = 0;
  std::int64_t _queued = 0;
  std::int64_t _behind = 0;
  std::int64_t _handing = 0;
  std::int64_t _inMark = 0;
  std::int64_t _moved = 0;
  std::int64_t _inSince;
  std::int64_t _outProgress;
  std::optional<std::int64_t> _overSince;
  std::optional<std::int64_t> _bigSince;
  // Since when our side holds reading back.
  std::optional<std::int64_t> _heldSince;
  bool _dropped = false;
  bool _drainWait = false;
  bool _limitOut = false;
  Task _room;
  // Links of the budget's lists: every open hold, holds with bytes, holds
  // waiting for the pool.
  wire_budget_detail::Links _links[3];
};

class WireBudget {
 public:
  static constexpr std::int64_t kMost = 67'108'864;
  static constexpr std::int64_t kEachOut = 8'388'608;
  // Stall limit, over-limit time and partial-message time (µs).
  static constexpr std::int64_t kStallUs = 2'000'000;
  static constexpr std::int64_t kOverUs = 10'000'000;
  static constexpr std::int64_t kPartialUs = 20'000'000;
  // A socket with bytes queued that writes none of them (less than kOutStep)
  // for this long has a reader that stopped: it is cut, and whoever fed it
  // reads on.
  static constexpr std::int64_t kNoProgressUs = 30'000'000;
  // Growth of a half-received message, and bytes written, that count as
  // progress.
  static constexpr std::int64_t kInStep = 16'384;
  static constexpr std::int64_t kOutStep = 65'536;
  static constexpr std::int64_t kSweepMs = 1000;

  // `meter`: what counts and paces the sockets' bytes (the traffic meter),
  // or none.
  explicit WireBudget(Loop& loop, std::int64_t most = kMost, std::int64_t eachOut = kEachOut,
                      WireMeter* meter = nullptr);
  // Holds still open are dropped (without their kill callbacks).
  ~WireBudget();
  WireBudget(const WireBudget&) = delete;
  WireBudget& operator=(const WireBudget&) = delete;

  // A new hold with all counts 0. `kill` is called when the budget drops
  // the hold; it must not destroy anything at once (defer it).
  std::shared_ptr<WireHold> open(Task kill);
  // The 1 s check; also callable directly.
  void sweep();

  WireMeter* meter() const { return _meter; }
  std::int64_t most() const { return _most; }
  std::int64_t eachOut() const { return _eachOut; }
  std::int64_t bigThreshold() const { return _big; }
  std::int64_t total() const { return _total; }
  // Holds with bytes, and whether the sweep timer runs.
  std::size_t busyHolds() const { return _holds.size(); }
  bool sweeping() const { return _sweep.active(); }
  Loop& loop() const { return _loop; }

 private:
  friend class WireHold;

  // The hold's counts changed; its total was `before`.
  void changed(WireHold& h, std::int64_t before);
  void scheduleRoomPass();
  void roomPass();
  bool fit(std::int64_t nowUs, WireHold* hold);
  void drop(WireHold& h);
  void kill(WireHold& h);

  Loop& _loop;
  WireMeter* _meter;
  std::int64_t _most;
  std::int64_t _eachOut;
  std::int64_t _big;
  std::int64_t _total = 0;
  wire_budget_detail::HoldList _open{0};
  wire_budget_detail::HoldList _holds{1};
  wire_budget_detail::HoldList _waiting{2};
  Timer _sweep;
  bool _roomPassScheduled = false;
  Alive _alive;
};

}  // namespace talvo_relay
