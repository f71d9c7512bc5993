#pragma once
// Forwarded packets this relay took from other relays, remembered so that
// one sent again after a lost link is answered again without being handed
// over twice. A relay re-sends what was in flight when a link ended (closed
// "stuck", cut, or lost with its answers); the frame it sends again is the
// same frame, sequence number included, so the frame's bytes are its
// identity. Only packets that were handed over or held are remembered: a
// refused one is judged afresh when it comes again.
//
// Kept apart by sending account (the frame's bytes 21 to 36). A frame names
// no relay, and through the via hub every relay behind it comes in on one
// link; the account is the finest sender every frame names, a copy carries
// it unchanged, and one account's packets are queued and sent again by the
// relay it is homed at. So one busy sender, or many relays behind the via
// hub, never push another sender's packets out of memory.
//
// How long a packet is remembered: the sending relay keeps a packet for
// re-sending until it is answered or 7 days queued, sends again only what was
// in flight when a link ended, oldest first, and closes a link "stuck" when a
// packet waits 30 s for its answer. Between two copies of one packet a
// sender's account therefore gets at most a few hundred frames through (its
// relay's meter of 300 a minute, 200 queued, 64 in flight), far below
// kPerSender; and each copy renews the packet's place. A sender's memory goes
// when it has not been used for 7 days, or when more than kSenders senders or
// kFrames frames are remembered, least recently used sender first: a
// packet stays covered while the senders heard since its sender's last
// frame are fewer than kSenders and hold fewer than kFrames frames (at the
// link meter's 1200 a minute, at least 55 minutes of others' traffic; any
// outage while the others are quiet).
//
// Memory, worst case: each remembered frame costs its id's 16 bytes in the
// sender's ring (up to twice that while the ring grows), a hash node of id
// and place (48 bytes as allocated) and a bucket (8 to 16 bytes), and each
// sender about 600 bytes more: measured, 74.5 bytes a frame when 16 senders
// fill their 4096 (4.9 MB for kFrames), 110.5 when 4096 senders hold 16
// each (7.2 MB, the most); plus the packets being handed over, each sender
// at most kPerSender.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "talvo_relay/base/loop.h"
#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/federation/recent_map.h"

namespace talvo_relay {

class TakenFrames {
 public:
  using Id = std::array<std::uint8_t, 16>;
  // Hears whether the first copy was handed over or held (true) or refused.
  using Again = std::function<void(bool kept)>;

  // One packet being handed over; `finish` ends it.
  struct Taking {
    bool finished = false;
    bool kept = false;
    std::vector<Again> waiting;
  };
  using TakingPtr = std::shared_ptr<Taking>;

  // Frames remembered per sender, and in all.
  static constexpr std::size_t kPerSender = 4096;
  static constexpr std::size_t kFrames = 65'536;
  // Senders remembered.
  static constexpr std::size_t kSenders = 4096;
  // A sender's relay sends a packet again for at most this long: it drops
  // packets queued 7 days.
  static constexpr std::int64_t kKeepMs = 7 * 86'400'000LL;

  struct Bounds {
    std::size_t perSender = kPerSender;
    std::size_t frames = kFrames;
    std::size_t senders = kSenders;
  };

  explicit TakenFrames(Loop& loop);
  TakenFrames(Loop& loop, Bounds bounds);

  // The identity of a forwarded frame (kind, sequence number, ids, payload).
  static Id idOf(ByteView frame);

  // True when `sender` sent this frame before and it was kept or is being
  // handed over: `again` then hears the first copy's outcome (at once, or
  // when it comes), and the frame must not be handed over. False for a new
  // frame. A kept frame seen again is remembered afresh.
  bool seen(const std::string& sender, const Id& id, Again again);
  // Remembers a frame about to be handed over.
  TakingPtr taking(const std::string& sender, const Id& id);
  // The handing over ended: a kept frame is remembered, a refused one is
  // forgotten. Copies that came meanwhile hear the outcome.
  void finish(const std::string& sender, const Id& id, const TakingPtr& taking, bool kept);
  // Forgets senders not heard for kKeepMs.
  void purge(std::int64_t now);

  // Frames remembered or being handed over, over all senders.
  std::size_t size() const;
  std::size_t senders() const { return _tables.size(); }

 private:
  struct IdHash {
    std::size_t operator()(const Id& id) const noexcept;
  };
  // One sender's frames: kept ones in a ring of places, oldest overwritten
  // first; a frame seen again takes a new place and its old one goes stale.
  struct Table {
    std::vector<Id> ring;
    std::uint64_t next = 0;
    std::unordered_map<Id, std::uint64_t, IdHash> kept;
    std::unordered_map<Id, TakingPtr, IdHash> taking;
    std::int64_t usedAt = 0;
  };

  Table& use(const std::string& sender);
  void remember(Table& table, const Id& id);
  void trim();
  void drop(const std::string& sender);

  Loop& _loop;
  Bounds _bounds;
  // Places in use over all rings.
  std::size_t _places = 0;
  RecentMap<Table> _tables;
};

}  // namespace talvo_relay
