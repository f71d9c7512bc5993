#pragma once
// Forwarded packets this relay took from other relays, remembered so that
// one sent again after a lost link is answered again without being handed
// over twice. A relay re-sends what was in flight when a link ended (closed
// "stuck", cut, or lost with its answers); the frame it sends again is the
// same frame, sequence number included, so the frame's bytes are its
// identity. Only packets that were handed over or held are remembered: a
// refused one is judged afresh when it comes again.
//
// Bounded per sending relay and in the number of relays, oldest first; a
// packet re-sent after its entry went is taken again (the old behaviour).

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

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

  // At most this many packets per sending relay: more than a link's meter
  // (1200 frames a minute) lets in over three minutes, while a re-send comes
  // within a minute of the link's loss.
  static constexpr std::size_t kPerRelay = 4096;
  // Relays remembered: links are at most four at a time.
  static constexpr std::size_t kRelays = 8;

  explicit TakenFrames(std::size_t perRelay = kPerRelay, std::size_t relays = kRelays);

  // The identity of a forwarded frame (kind, sequence number, ids, payload).
  static Id idOf(ByteView frame);

  // True when `relay` sent this frame before and it was kept or is being
  // handed over: `again` then hears the first copy's outcome (at once, or
  // when it comes), and the frame must not be handed over. False for a new
  // frame.
  bool seen(const std::string& relay, const Id& id, Again again);
  // Remembers a frame about to be handed over.
  TakingPtr taking(const std::string& relay, const Id& id);
  // The handing over ended: a kept frame stays remembered, a refused one is
  // forgotten. Copies that came meanwhile hear the outcome.
  void finish(const std::string& relay, const Id& id, const TakingPtr& taking, bool kept);

  // Frames remembered, over all relays.
  std::size_t size() const;
  std::size_t relays() const { return _tables.size(); }

 private:
  struct IdHash {
    std::size_t operator()(const Id& id) const noexcept;
  };
  struct Table {
    std::deque<Id> order;
    std::unordered_map<Id, TakingPtr, IdHash> entries;
  };

  std::size_t _perRelay;
  RecentMap<Table> _tables;
};

}  // namespace talvo_relay
