/*
 * Decides whether a packet for another relay may be queued, and keeps the counts that decide it. A
 * member's packet is first metered against time windows, then `enqueue` books it against the
 * bounds on queued packets and puts it on the peer's queue; `unmeter` gives the first part back
 * when no queue took it. `dequeue` reverses the booking and drops the packet's traces on its link
 * and in the waiting log. Totals, shares and queues have to change together, with the same cost on
 * the way in and out.
 */
#include "talvo_relay/federation/forward_books.h"

#include <algorithm>

#include "talvo_relay/base/durations.h"
#include "talvo_relay/federation/relay_link.h"
#include "talvo_relay/federation/waiting_log.h"

namespace talvo_relay {

namespace {

// Packets are counted per minute and bytes per day. A place gets twice a sender's allowance: 600
// packets against 300, and 128 MiB against 64 MiB.
constexpr std::int64_t kSenderPackets = 300;
constexpr std::int64_t kSenderBytes = 67'108'864;
constexpr std::int64_t kPlacePackets = 600;
constexpr std::int64_t kPlaceBytes = 134'217'728;
// Relays newly reached, per hour for a sender and a place, per minute for this relay as a whole.
constexpr std::int64_t kSenderNewRelays = 8;
constexpr std::int64_t kPlaceNewRelays = 16;
constexpr std::int64_t kRelayNewRelays = 15;

}  // namespace

bool ForwardBooks::meter(const std::string& from, const std::string& place, std::int64_t cost) {
  const std::int64_t now = _loop.nowMs();
  Sender& s = _senders.use(from);
  Sender* p = origin(place);
  bool ok = s.packets.take(now, kMinuteMs, kSenderPackets);
  // Counts the meters charged so far, in the fixed order below, so a refusal gives back just
  // those. If the place's packet meter refuses, `taken` is 2 and the sender's packet and bytes are
  // returned.
  int taken = ok ? 1 : 0;
  if (ok && (ok = s.bytes.take(now, kDayMs, kSenderBytes, cost))) ++taken;
  if (ok && p && (ok = p->packets.take(now, kMinuteMs, kPlacePackets))) ++taken;
  if (ok && p && (ok = p->bytes.take(now, kDayMs, kPlaceBytes, cost))) ++taken;
  if (ok) return true;
  if (taken >= 1) s.packets.back();
  if (taken >= 2) s.bytes.back(cost);
  // `taken` reaches 3 only through a place's meter, so `p` is not null here.
  if (taken >= 3) p->packets.back();
  return false;
}

void ForwardBooks::unmeter(const std::string& from, const std::string& place, std::int64_t cost) {
  // Looks the sender up without adding it: if its meters are gone, there is nothing to give back.
  if (Sender* again = _senders.find(from)) {
    again->packets.back();
    again->bytes.back(cost);
  }
  if (Sender* again = place.empty() ? nullptr : _origins.find(place)) {
    again->packets.back();
    again->bytes.back(cost);
  }
}

bool ForwardBooks::mayAddRelay(const std::string& account, const std::string& place, bool established) {
  const std::int64_t now = _loop.nowMs();
  Sender& s = _senders.use(account);
  Sender* p = origin(place);
  const bool mine = s.newRelays.take(now, kHourMs, kSenderNewRelays);
  // A sender over its own count does not charge its place, which is why the place is given back
  // below only when both were taken.
  const bool theirs = !p || (mine && p->newRelays.take(now, kHourMs, kPlaceNewRelays));
  if (mine && theirs && established) return true;
  // An established sender within both hourly counts has already passed; otherwise this count,
  // shared by the whole relay, decides.
  if (_newRelays.take(now, kMinuteMs, kRelayNewRelays)) return true;
  if (mine) s.newRelays.back();
  if (mine && theirs && p) p->newRelays.back();
  return false;
}

std::optional<std::string_view> ForwardBooks::book(PeerQueue& peer, std::size_t queued, bool linked,
                                                const Booked& packet) {
  const std::int64_t cost = packet.cost;
  // The checks all come before the first change, so a refusal leaves nothing to undo.
  if (static_cast<std::int64_t>(queued) >= kPeerPackets) return fed_words::kFull;
  if (peer.queuedBytes + cost > kPeerBytes) return fed_words::kFull;
  if (_queuedBytes + cost > kAllBytes) return fed_words::kFull;
  if (packet.forStanding && _standingBytes + cost > kStandingBytes) return fed_words::kFull;
  // While the peer has no link, all queues together may hold 8 MiB instead of 16. With 9 MiB
  // queued, its packet is refused and one for a linked peer may still pass.
  if (!linked && _queuedBytes + cost > kPeerBytes) return fed_words::kFull;
  // Uses `find`, so a refusal leaves no empty share behind. The byte bound is 1 MiB of payload
  // plus the extra cost of 200 packets: 1,048,576 + 200 * 384 = 1,125,376.
  if (auto it = peer.shares.find(packet.to);
      it != peer.shares.end() && (it->second.count >= kShareCount || it->second.bytes + cost > kShareBytes)) {
    return fed_words::kFull;
  }
  if (auto it = _senderShares.find(packet.from);
      it != _senderShares.end() && (it->second.count >= kShareCount || it->second.bytes + cost > kShareBytes)) {
    return fed_words::kBusy;
  }
  peer.queuedBytes += cost;
  peer.shares[packet.to].add(cost);
  _senderShares[packet.from].add(cost);
  _queuedBytes += cost;
  if (packet.forStanding) _standingBytes += cost;
  return std::nullopt;
}

void ForwardBooks::unbook(PeerQueue& peer, const Booked& packet) {
  const std::int64_t cost = packet.cost;
  peer.queuedBytes -= cost;
  if (auto s = peer.shares.find(packet.to); s != peer.shares.end() && s->second.take(cost)) {
    peer.shares.erase(s);
    // Goes with the recipient's last packet, which keeps the rule that a back-off exists only
    // beside a share.
    peer.fullWaits.erase(packet.to);
  }
  if (auto s = _senderShares.find(packet.from); s != _senderShares.end() && s->second.take(cost)) {
    _senderShares.erase(s);
  }
  _queuedBytes -= cost;
  if (packet.forStanding) _standingBytes -= cost;
}

void ForwardBooks::purge(std::int64_t now) {
  _senders.eraseIf([now](const std::string&, const Sender& s) { return s.over(now); });
  _taken.purge(now);
}

bool ForwardBooks::Sender::over(std::int64_t now) const {
  // One running window keeps the whole entry: dropping it after a quiet minute would also wipe the
  // day's bytes.
  return packets.over(now, kMinuteMs) && bytes.over(now, kDayMs) && newRelays.over(now, kHourMs);
}

// A 1000-byte payload costs 1384, and a packet without bytes still costs 384, so empty packets
// fill the queues too.
std::int64_t OutPacket::cost() const {
  return static_cast<std::int64_t>(bytes ? bytes->size() : 0) + ForwardBooks::kCostExtra;
}

void OutPacket::tell(std::optional<bool> result, std::optional<std::string> error) {
  if (told) return;
  // Set before the call, so that a `done` which comes back here finds the packet already told.
  told = true;
  if (done) done(result, std::move(error));
}

std::optional<std::string_view> ForwardBooks::enqueue(RelayPeer& peer, const std::shared_ptr<OutPacket>& out,
                                                      bool linked) {
  if (auto refusal = book(peer, peer.queue.size(), linked, Booked{out->to, out->from, out->cost(), out->forStanding})) {
    return refusal;
  }
  peer.queue.push_back(out);
  return std::nullopt;
}

void ForwardBooks::dequeue(const std::shared_ptr<OutPacket>& out) {
  std::shared_ptr<RelayPeer> peer = out->peer.lock();
  if (!peer) return;
  auto it = std::find(peer->queue.begin(), peer->queue.end(), out);
  // Leaving here makes a second call harmless: the cost is not subtracted twice.
  if (it == peer->queue.end()) return;
  // `out` must not refer to the queue's own element, which ends here while `out` is still used
  // below.
  peer->queue.erase(it);
  unbook(*peer, Booked{out->to, out->from, out->cost(), out->forStanding});
  forgetInFlight(out);
  if (_promises && !out->logKey.empty()) _promises->forget(out->logKey);
  out->logKey.clear();
}

void ForwardBooks::forgetInFlight(const std::shared_ptr<OutPacket>& out) {
  if (auto link = out->link.lock()) {
    // Searched by packet, since the key it flew under is not at hand.
    std::erase_if(link->inFlight, [&out](const auto& item) { return item.second == out; });
  }
  out->link.reset();
}

}  // namespace talvo_relay
