#pragma once
// The books of forwarding: what is queued for other relays, counted per
// peer, per recipient on a peer, per sender and in all, against their
// bounds; the meters of sending members and their places; and the frames
// taken from other relays, so that one sent again is handed over once.
// The Forwarder keeps one; the queues are the peers', and a packet joins
// and leaves one here, against the books.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "talvo_relay/base/loop.h"
#include "talvo_relay/federation/link_frames.h"
#include "talvo_relay/federation/recent_map.h"
#include "talvo_relay/federation/taken_frames.h"

namespace talvo_relay {

struct OutPacket;
struct RelayPeer;
class WaitingLog;

// Packets queued for other relays: count and cost bytes.
struct Share {
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  void add(std::int64_t cost) {
    ++count;
    bytes += cost;
  }
  // True when the count has fallen to nothing.
  bool take(std::int64_t cost) {
    --count;
    bytes -= cost;
    return count <= 0;
  }
};

// A recipient the other relay answered "full" for a promised packet (its
// held mail there is at its cap): its promised packets wait out a back-off
// and then go one at a time until one is taken. Other packets for it are
// still sent, and hear "full" as before.
struct FullWait {
  std::int64_t fulls = 0;
  std::int64_t until = 0;
  // The packet sent to learn whether there is room again.
  std::weak_ptr<OutPacket> probe;
};

// A peer's forwarding state: its queue's bytes and shares, its pause after
// "busy" or "limit", its recipients answered "full", and its meters for
// senders not yet established.
struct PeerQueue {
  std::int64_t queuedBytes = 0;
  std::unordered_map<std::string, Share> shares;
  // Only recipients with packets queued (a share) have one.
  std::unordered_map<std::string, FullWait> fullWaits;
  std::optional<std::int64_t> pausedUntil;
  std::int64_t pauses = 0;
  bool paused = false;
  FixedCount packets;
  FixedCount bytes;
};

// One packet as the books count it.
struct Booked {
  const std::string& to;
  const std::string& from;
  std::int64_t cost = 0;
  bool forStanding = false;
};

class ForwardBooks {
 public:
  // What a packet costs beyond its payload.
  static constexpr std::int64_t kCostExtra = 384;
  // One peer's queue, in packets and cost bytes (the bytes also bound all
  // queues while the peer has no link).
  static constexpr std::int64_t kPeerPackets = 2000;
  static constexpr std::int64_t kPeerBytes = 8'388'608;
  // All queues together, and the part of them for standing relays.
  static constexpr std::int64_t kAllBytes = 16'777'216;
  static constexpr std::int64_t kStandingBytes = 2'097'152;

  explicit ForwardBooks(Loop& loop) : _loop(loop) {}

  // A member's packet against its sender's and its place's meters: false,
  // with nothing taken, when one is over.
  bool meter(const std::string& from, const std::string& place, std::int64_t cost);
  // Gives back what `meter` took for a packet no queue took.
  void unmeter(const std::string& from, const std::string& place, std::int64_t cost);
  // May this sender make the federation reach one more relay?
  bool mayAddRelay(const std::string& sender, const std::string& place, bool established);

  // Books a packet for a peer that holds `queued` packets: a refusal word
  // ("full" or "busy"), or nothing when it may join the queue; it is then
  // counted until `unbook`.
  std::optional<std::string_view> book(PeerQueue& peer, std::size_t queued, bool linked, const Booked& packet);
  void unbook(PeerQueue& peer, const Booked& packet);
  // Puts a packet on its peer's queue when the books take it: else the
  // refusal word, with nothing queued.
  std::optional<std::string_view> enqueue(RelayPeer& peer, const std::shared_ptr<OutPacket>& out, bool linked);
  // Takes a packet off its peer's queue and out of the books, and forgets
  // it on the link it flew on and on the waiting log; nothing when it is
  // queued no longer.
  void dequeue(const std::shared_ptr<OutPacket>& out);
  // Where promised packets are kept; none without a relay folder.
  void keepPromisesIn(WaitingLog* log) { _promises = log; }
  WaitingLog* promises() const { return _promises; }
  // Forgets a packet on the link it flew on.
  static void forgetInFlight(const std::shared_ptr<OutPacket>& out);

  // Bytes of all packets queued for other relays.
  std::int64_t queuedBytes() const { return _queuedBytes; }
  TakenFrames& taken() { return _taken; }
  const TakenFrames& taken() const { return _taken; }
  // Lets go of senders' meters whose windows have all run out, and of
  // senders whose frames can no longer come again.
  void purge(std::int64_t now);

 private:
  // One recipient on a peer ("full"), and one sender over all peers ("busy").
  static constexpr std::int64_t kShareCount = 200;
  static constexpr std::int64_t kShareBytes = 1'125'376;

  struct Sender {
    FixedCount packets;
    FixedCount bytes;
    FixedCount newRelays;
    bool over(std::int64_t now) const;
  };
  Sender* origin(const std::string& place) { return place.empty() ? nullptr : &_origins.use(place); }

  Loop& _loop;
  std::int64_t _queuedBytes = 0;
  std::int64_t _standingBytes = 0;
  std::unordered_map<std::string, Share> _senderShares;
  RecentMap<Sender> _senders{50'000};
  RecentMap<Sender> _origins{50'000};
  FixedCount _newRelays;
  TakenFrames _taken{_loop};
  WaitingLog* _promises = nullptr;
};

}  // namespace talvo_relay
