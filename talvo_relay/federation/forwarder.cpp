/*
 * Carries members' packets to accounts on other relays and takes in the packets those relays send
 * here. An outgoing packet goes from pass through targetOf and send into a peer's queue; pump
 * picks what may go now and fly writes it to the link. It stays in that queue while in flight,
 * marked by its `link`, until answered dequeues it, reroutes it or leaves it for another try.
 * Packets whose senders were told to wait are also on the waiting log, which keepPromises loads
 * back into the queues. Incoming frames enter at took, which checks sender and recipient and
 * answers "ack" or "nak".
 */
#include "talvo_relay/federation/forwarder.h"

#include <algorithm>
#include <set>
#include <utility>

#include "talvo_relay/base/log.h"
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/federation/home_book.h"
#include "talvo_relay/federation/link_policy.h"
#include "talvo_relay/federation/moves.h"
#include "talvo_relay/federation/peer_table.h"
#include "talvo_relay/store/whole_file.h"

namespace talvo_relay {

namespace {

// What one peer takes from all senders not yet established, counted together: packets a minute and
// bytes a day (268'435'456 is 256 MiB).
constexpr std::int64_t kNewPeerPackets = 600;
constexpr std::int64_t kNewPeerBytes = 268'435'456;

std::string word(std::string_view w) { return std::string(w); }

}  // namespace

// False means the packet is not for another relay, or forwarding is off, and `done` was not
// called, so the caller still owns the answer. True means `done` has heard the outcome or passes
// on with the packet.
bool Forwarder::pass(const std::string& to, const std::string& from, SharedBytes payload, Done done,
                     const std::string& place) {
  if (_config.mode == FedMode::off || _fed.stopped()) return false;
  auto record = _homes.of(to);
  if (!record) return false;
  auto target = targetOf(*record);
  if (!target) return false;
  if (target->far) {
    done(std::nullopt, word(fed_words::kFar));
    return true;
  }
  auto own = _homes.of(from);
  // Only members homed on this relay may send through it: at least one address in the sender's own
  // record must be this relay's. A sender without a record fails as well.
  const bool homeHere = own && std::any_of(own->addresses().begin(), own->addresses().end(),
                                           [this](const HomeAddress& a) { return _policy.isSelf(a); });
  if (!homeHere) {
    done(std::nullopt, word(fed_words::kHome));
    return true;
  }
  // The fixed extra makes even an empty packet cost something, so tiny packets cannot slip past a
  // limit counted in bytes.
  const std::int64_t cost = static_cast<std::int64_t>(payload ? payload->size() : 0) + ForwardBooks::kCostExtra;
  if (!_books.meter(from, place, cost)) {
    done(std::nullopt, word(fed_words::kBusy));
    return true;
  }
  // A packet the queues refuse takes nothing from the meters.
  send(*target, to, from, std::move(payload), std::move(done), from, false, place, true);
  return true;
}

// No value means the account is homed here, while a far target means it is homed elsewhere but
// cannot be reached. Callers must keep the two apart: answered hands the packet to the local host
// on the first. Addresses are tried in the record's order and the first usable one wins.
std::optional<PacketTarget> Forwarder::targetOf(const HomeRecord& record, bool forStanding) {
  const auto& addresses = record.addresses();
  if (std::any_of(addresses.begin(), addresses.end(), [this](const HomeAddress& a) { return _policy.isSelf(a); })) {
    return std::nullopt;
  }
  // A hosted relay hands everything to its via hub as kind 5 and leaves the routing to it, so the
  // addresses are not looked at further.
  if (_config.hosted()) return PacketTarget{_config.via, std::nullopt, 5, std::nullopt, false};
  for (const HomeAddress& a : addresses) {
    const std::optional<std::string> url = a.hub ? a.hub : a.via;
    if (!url) continue;
    // The address leads through this relay itself, so the target is the standing relay by name and
    // not a URL; dialling the URL would connect this relay to itself.
    if (a.relay && _policy.isSelfUrl(*url)) {
      if (_policy.mayStand(*a.relay)) return PacketTarget{std::nullopt, a.relay, 5, std::nullopt, false};
      continue;
    }
    // A packet carried for a standing relay goes to a hub directly or not at all; it is not passed
    // on through a second via relay. For a member's own packet, a via address makes it kind 6,
    // with the relay behind the via named in the frame.
    if (a.hub || !forStanding) {
      if (_policy.mayDial(*url)) {
        if (a.hub) return PacketTarget{url, std::nullopt, 5, std::nullopt, false};
        return PacketTarget{url, std::nullopt, 6, a.relay, false};
      }
    }
  }
  return PacketTarget::farOne();
}

// Checks run from the cheapest to those that take from a count, and whatever was taken is given
// back if the queue refuses. `by` names the member whose limits apply; without it the new-sender
// limits are skipped.
Forwarder::OutPtr Forwarder::send(const PacketTarget& target, const std::string& to, const std::string& from,
                                  SharedBytes payload, Done done, const std::optional<std::string>& by,
                                  bool forStanding, const std::string& place, bool fromMeter) {
  auto refuse = [&done](std::string_view why) -> OutPtr {
    done(std::nullopt, word(why));
    return nullptr;
  };
  if (target.far || (target.url && _peers.deadNow(*target.url))) return refuse(fed_words::kFar);
  // The prefix keeps dialled and standing peers apart in one table. answered builds the same key
  // to see whether a packet has a new peer, so both must change together.
  const std::string key = target.url ? "u:" + *target.url : "r:" + target.relay.value_or("");
  PeerPtr peer = _peers.of(key);
  if (!peer) {
    // Only a packet that would add a peer to the table is checked here; sending to a peer already
    // known is not limited by it.
    if (by && target.url && !_books.mayAddRelay(*by, place, _fed.established(*by))) return refuse(fed_words::kBusy);
    peer = target.url ? _peers.at(*target.url) : _peers.named(target.relay.value_or(""));
    if (!peer) return refuse(fed_words::kFull);
  }
  if (_peers.refusedNow(*peer)) return refuse(fed_words::kFar);
  const std::int64_t now = _loop.nowMs();
  const std::int64_t cost = static_cast<std::int64_t>(payload ? payload->size() : 0) + ForwardBooks::kCostExtra;
  const bool metered = by && !_fed.established(*by);
  if (metered) {
    if (!peer->packets.take(now, kMinuteMs, kNewPeerPackets)) return refuse(fed_words::kBusy);
    if (!peer->bytes.take(now, kDayMs, kNewPeerBytes, cost)) {
      // The packet count was taken before the byte count refused, so it goes back; otherwise
      // refused packets would use up the minute's allowance.
      peer->packets.back();
      return refuse(fed_words::kBusy);
    }
  }
  auto out = std::make_shared<OutPacket>();
  out->peer = peer;
  out->forStanding = forStanding;
  out->kind = target.kind;
  out->to = to;
  out->from = from;
  out->toRelay = target.toRelay;
  out->bytes = std::move(payload);
  out->queuedAt = now;
  out->done = std::move(done);
  // From here `done` belongs to the packet, so a refusal must be told through `out` and no longer
  // through `refuse`.
  if (auto refusal = _books.enqueue(*peer, out, _peers.linkFor(*peer) != nullptr)) {
    if (metered) {
      peer->packets.back();
      peer->bytes.back(cost);
    }
    if (fromMeter) _books.unmeter(from, place, cost);
    out->tell(std::nullopt, word(*refusal));
    return nullptr;
  }
  _fed.stir();
  peer->usedAt = _loop.nowMs();
  // Pumping may send the packet at once, or drop it when the waiting log cannot be written. A
  // returned packet was queued, but need not still be waiting.
  pump(peer);
  return out;
}

void Forwarder::pump(const PeerPtr& peer) {
  LinkPtr link = _peers.linkFor(*peer);
  if (!link) {
    _links.wantLink(peer);
    // A peer with a URL gets its packets promised only when it is known, has failed at least once
    // and is not being dialled. Until then their senders hear nothing yet, as the dial may still
    // settle it. A peer without a URL cannot be dialled, so its packets are promised at once.
    if (peer->url && (!peer->known || peer->failures == 0 || peer->dialling)) return;
    promise(std::vector<OutPtr>(peer->queue.begin(), peer->queue.end()));
    return;
  }
  const std::int64_t now = _loop.nowMs();
  _links.sendQuestions(*peer, *link, now);
  // Packets go in their senders' turns, paced at the other relay's meter;
  // a pause holds back each sender for its own share of it.
  std::int64_t most = static_cast<std::int64_t>(kInFlight) - static_cast<std::int64_t>(link->inFlight.size());
  // While paused, a single packet goes out and only when nothing else is in flight; its answer
  // shows whether the other relay takes packets again.
  if (peer->paused) most = link->inFlight.empty() ? 1 : 0;
  // The smaller of link room and pace wins: with 10 of 64 in flight and a pace that allows 20, 20
  // go out. The floor of 0 matters because a negative count would turn huge in the cast to size_t
  // below.
  most = std::max<std::int64_t>(std::min(most, peer->turns.room(now, _config.packetsPerMinute)), 0);
  // One promised packet a round for each recipient answered "full".
  std::set<std::string> probing;
  // Packets in flight are still in the queue, so a live link rules them out. Unpromised packets
  // ignore the recipient's back-off, as a "full" answer simply ends them. The insert must come
  // last, so that a held packet does not use up its recipient's turn.
  auto ready = [this, &peer, &probing, now](const OutPacket& o) {
    if (o.link.lock()) return false;
    if (!o.promised || !peer->fullWaits.count(o.to)) return true;
    return !held(*peer, o, now) && probing.insert(o.to).second;
  };
  for (const auto& out : peer->turns.pick(peer->queue, static_cast<std::size_t>(most), now, ready)) {
    // Writing can close the link; the packets not yet flown stay queued for the next one.
    if (!link->isOpen()) return;
    fly(link, out);
  }
  nextTurn(peer, now);
}

// Sets one timer for the earliest moment at which something changes by itself. With the pace free
// in 500 ms, a sender's pause ending in 200 ms and a back-off in 900 ms, the peer is pumped in 200
// ms.
void Forwarder::nextTurn(const PeerPtr& peer, std::int64_t now) {
  // Answers pump again when the link is full or paused; the pace and the
  // senders' pauses end on their own.
  std::optional<std::int64_t> at = peer->turns.roomAt(now, _config.packetsPerMinute);
  if (auto ends = peer->turns.pauseEnds(now); ends && (!at || *ends < *at)) at = ends;
  // A recipient's back-off after "full" ends on its own too.
  for (const auto& [to, wait] : peer->fullWaits) {
    if (wait.until > now && (!at || wait.until < *at)) at = wait.until;
  }
  // When everything queued is already in flight, the answers will pump the peer and no timer is
  // needed.
  const bool unsent = at && std::any_of(peer->queue.begin(), peer->queue.end(),
                                        [](const OutPtr& out) { return !out->link.lock(); });
  if (!unsent) {
    peer->nextTurn.cancel();
    return;
  }
  std::weak_ptr<RelayPeer> weak = peer;
  peer->nextTurn = _loop.after(*at - now, [this, weak, alive = _alive.watch()] {
    if (alive.gone() || _fed.stopped()) return;
    // The peer may have been dropped, or replaced under the same key, while the timer ran; only
    // the one still in the table is pumped.
    if (auto p = weak.lock(); p && _peers.of(p->key) == p) pump(p);
  });
}

void Forwarder::fly(const LinkPtr& link, const OutPtr& out) {
  // The sender's record goes ahead of the packet, because the receiving relay refuses senders
  // whose record does not place them on this link (speaksFor).
  give(*link, out->from);
  // A relay that only carries the packet on needs the recipient's record too, to know where it
  // should go.
  if (out->kind == 6 || link->isVia) give(*link, out->to);
  // A packet sent again after a lost link keeps its number: with its bytes
  // unchanged, the relay that took it before knows it (TakenFrames). New
  // numbers go on across links, so a new packet is never taken for an
  // earlier one with the same bytes, nor takes the number of one waiting
  // to be sent again.
  std::uint32_t sequence = out->number.value_or(0);
  // A kept number is replaced only when another packet on this link is using it, since answers are
  // matched by number alone.
  if (sequence == 0 || link->inFlight.count(sequence)) {
    if (!_lastNumber) _lastNumber = static_cast<std::uint32_t>(_loop.nowMs() / kNumberMs);
    do {
      *_lastNumber = (*_lastNumber + 1) & 0x7fffffff;
      sequence = *_lastNumber;
    } while (sequence == 0 || link->inFlight.count(sequence));
    out->number = sequence;
    // A promised packet goes out under the number on its line, so that
    // after a restart it is the same frame again.
    if (out->promised && _promises && !out->logKey.empty()) _promises->keep({{out->logKey, entryOf(*out)}});
  }
  const std::int64_t now = _loop.nowMs();
  if (auto peer = out->peer.lock()) peer->turns.sent(now, out->from, _config.packetsPerMinute);
  auto frame = std::make_shared<const Bytes>(
      forwardFrame(sequence, out->to, out->from, out->kind == 6 ? out->toRelay : std::nullopt, *out->bytes));
  link->inFlight[sequence] = out;
  // The promised packet becomes the probe for a recipient that was full: held keeps the others
  // back for as long as it is in flight.
  if (auto peer = out->peer.lock(); peer && out->promised) {
    if (auto wait = peer->fullWaits.find(out->to); wait != peer->fullWaits.end()) wait->second.probe = out;
  }
  _fed.stir();
  out->link = link;
  out->sentAt = now;
  link->usedAt = now;
  // A failed write is not answered here. The packet stays both queued and in flight, and lost
  // makes it ready again for the next link.
  try {
    link->socket->addBinary(std::move(frame));
  } catch (const std::exception&) {
  }
}

void Forwarder::give(RelayLink& link, const std::string& account, bool again) {
  auto record = _homes.of(account);
  if (!record) return;
  // The record's `n` and `t` are part of the key, so a changed record is given again on a link
  // that already had the older one.
  const std::string key = account + ":" + std::to_string(record->n()) + ":" + std::to_string(record->t());
  if (!again && link.given.contains(key)) return;
  link.given.add(key);
  FedJson rec = record->toJson();
  if (_fed.moveBook()) {
    if (auto statement = _fed.moveBook()->statementOf(account)) rec["m"] = *statement;
  }
  FedJson gift = FedJson::object();
  gift["fed"] = "home";
  gift["rec"] = std::move(rec);
  link.tell(gift);
}

// Decides whether packets from `account` may come in on this link. The via hub of a hosted relay
// speaks for everyone behind it; any other link must match an address in the account's record, by
// relay id for a standing relay or by URL.
bool Forwarder::speaksFor(const RelayLink& link, const std::string& account) {
  if (link.isVia && _config.hosted()) return true;
  auto record = _homes.of(account);
  if (!record) return false;
  for (const HomeAddress& a : record->addresses()) {
    if (a.relay && !a.hub && *a.relay == link.id) return true;
    const std::optional<std::string> url = a.hub ? a.hub : a.via;
    if (url && link.url && *url == *link.url) return true;
  }
  return false;
}

// Bytes 1 to 4 hold the number with the highest byte first (0, 0, 1, 2 is 258), 5 to 20 the
// recipient and 21 to 36 the sender. `start` must therefore be at least 37. A frame with no
// payload after it is dropped without an answer.
void Forwarder::took(const LinkPtr& link, const Bytes& frame, std::size_t start, std::optional<std::string> toRelay) {
  if (frame.size() <= start) return;
  const std::uint32_t sequence = (static_cast<std::uint32_t>(frame[1]) << 24) |
                                 (static_cast<std::uint32_t>(frame[2]) << 16) |
                                 (static_cast<std::uint32_t>(frame[3]) << 8) | frame[4];
  auto answer = [link, sequence](std::optional<std::string_view> nak) {
    FedJson out = FedJson::object();
    if (nak) {
      out["nak"] = sequence;
      out["err"] = *nak;
    } else {
      out["ack"] = sequence;
    }
    link->tell(out);
  };
  const std::int64_t now = _loop.nowMs();
  // Counted before any other check, so frames that end up refused use the link's allowance as
  // well.
  Meter& m = meter(_policy.whoOf(*link));
  if (!m.packets.take(now, kMinuteMs, _config.packetsPerMinute) ||
      !m.bytes.take(now, kDayMs, _config.bytesPerDay, static_cast<std::int64_t>(frame.size()))) {
    return answer(fed_words::kLimit);
  }
  if (frame.size() - start > link_limits::kPayload) return answer(fed_words::kBig);
  const ByteView bytes(frame);
  const std::string to = hexOf(bytes.subspan(5, 16));
  const std::string from = hexOf(bytes.subspan(21, 16));
  if (_fed.moveBook() && _fed.moveBook()->retired(to)) {
    // The move entry goes out before the "nak", so the other relay has the new place in hand when
    // it reads the refusal.
    if (const MoveEntry* entry = _fed.moveBook()->of(to)) {
      FedJson notice = FedJson::object();
      notice["fed"] = "move";
      notice["entry"] = entry->toJson(false);
      link->tell(notice);
    }
    return answer(fed_words::kRetired);
  }
  if (_fed.moveBook() && _fed.moveBook()->retired(from)) return answer(fed_words::kRefused);
  if (!speaksFor(*link, from)) {
    // The two answers act differently on the sending side: "busy" pauses the peer and has the
    // record given again with a later try, while "home" gives the record again and resends at
    // once, one time only.
    return answer(link->busyHomes.contains(from) ? fed_words::kBusy : fed_words::kHome);
  }
  link->usedAt = now;
  // Sent again after a lost link: answered as the first copy was (or will
  // be), and not handed over twice. Remembered by sending account: through
  // the via hub every relay behind it comes on this one link.
  const TakenFrames::Id id = TakenFrames::idOf(frame);
  auto answerKept = [answer](bool kept) {
    answer(kept ? std::nullopt : std::optional<std::string_view>(fed_words::kFull));
  };
  if (_books.taken().seen(from, id, answerKept)) return;
  auto payload = std::make_shared<const Bytes>(frame.begin() + static_cast<std::ptrdiff_t>(start), frame.end());
  // The other relay hears "ack" only once the packet is given or on disk.
  auto deliver = [&] {
    if (!_fed.host()) return answer(fed_words::kFull);
    // Marked as being taken before the handover, so a copy that arrives before the host answers is
    // caught by `seen` and not delivered twice.
    auto taking = _books.taken().taking(from, id);
    auto done = [this, answerKept, from, id, taking, alive = _alive.watch()](std::optional<bool> r) {
      if (alive.gone()) return;
      answerKept(r.has_value());
      _books.taken().finish(from, id, taking, r.has_value());
    };
    _fed.host()->deliverHere(to, from, payload, std::move(done));
  };
  if (!toRelay) {
    if (_fed.host() && _fed.host()->isHere(to)) return deliver();
    auto record = _homes.of(to);
    // An account without a record counts as homed here, and the host then decides whether it knows
    // it. Without that, an unknown recipient would be answered "moved" with no record to give.
    const bool homeHere = !record || std::any_of(record->addresses().begin(), record->addresses().end(),
                                                 [this](const HomeAddress& a) { return _policy.isSelf(a); });
    if (homeHere) {
      if (_fed.host() && _fed.host()->knows(to)) return deliver();
      return answer(fed_words::kTo);
    }
    // Standing links are never made here, so only the via hub may route a
    // packet for someone homed elsewhere to this relay.
    if (link->isVia && _config.hosted()) return deliver();
    // Given again even if this link had it, and before the "moved" answer: the sender picks its
    // new target from this record.
    give(*link, to, true);
    return answer(fed_words::kMoved);
  }
  // Kind 6 asks this relay to carry the packet on to a standing relay; no
  // relay ever stands here (incoming relay hellos are refused).
  return answer(fed_words::kFar);
}

// Settles one packet in flight. Numbers that are out of range or not in flight on this link are
// ignored, which covers late and repeated answers. Unless the packet is dequeued, clearing its
// `link` makes it ready to be picked again.
void Forwarder::answered(const LinkPtr& link, const FedJson& map) {
  const FedJson& number = map.contains("ack") ? map["ack"] : map["nak"];
  if (!number.is_number_integer() && !number.is_number_unsigned()) return;
  const auto n = number.get<std::int64_t>();
  if (n < 0 || n > 0x7fffffff) return;
  auto it = link->inFlight.find(static_cast<std::uint32_t>(n));
  if (it == link->inFlight.end()) return;
  OutPtr out = it->second;
  link->inFlight.erase(it);
  out->link.reset();
  PeerPtr peer = out->peer.lock();
  const std::int64_t now = _loop.nowMs();

  if (map.contains("ack")) {
    if (peer && peer->paused) {
      peer->paused = false;
      peer->pauses = 0;
    }
    // Taken: there is room for the recipient again.
    if (peer) peer->fullWaits.erase(out->to);
    _books.dequeue(out);
    out->tell(false);
  } else {
    const std::string* errText = stringAt(map, "err");
    const std::string err = errText ? *errText : "";
    if (err == fed_words::kHome || err == fed_words::kTo || err == fed_words::kMoved) {
      // "home" is about the sender's record; "to" and "moved" are about the recipient's.
      const std::string& account = err == fed_words::kHome ? out->from : out->to;
      // A packet is rerouted once at most, so two relays that each point to the other cannot pass
      // it around forever.
      if (err == fed_words::kMoved && !out->retargeted) {
        out->retargeted = true;
        auto record = _homes.of(out->to);
        std::optional<PacketTarget> target = record ? targetOf(*record, out->forStanding) : std::nullopt;
        // A record without a target means the recipient is now homed here, so the packet goes to
        // the local host.
        if (record && !target) {
          _books.dequeue(out);
          deliverHere(out);
          if (peer) pump(peer);
          return;
        }
        if (target && !target->far) {
          const std::string key = target->url ? "u:" + *target->url : "r:" + target->relay.value_or("");
          if (!peer || key != peer->key) {
            // A promised packet keeps its line on the waiting log, which
            // names its new peer once it is queued there.
            const std::string logKey = std::exchange(out->logKey, {});
            _books.dequeue(out);
            std::optional<std::string> by;
            if (!out->forStanding) by = out->from;
            // The new packet reports through the old one, so the original caller still hears the
            // outcome. Neither `place` nor the meter flag is passed, as the sender's meters were
            // settled when the packet first came in.
            OutPtr again = send(*target, out->to, out->from, out->bytes,
                                [out](std::optional<bool> r, std::optional<std::string> e) {
                                  out->tell(r, std::move(e));
                                },
                                by, out->forStanding);
            if (again && out->promised) {
              again->told = again->promised = true;
              again->logKey = logKey;
              if (_promises && !logKey.empty()) _promises->keep({{logKey, entryOf(*again)}});
            } else if (_promises && !logKey.empty()) {
              // The packet did not get into the new queue as a promised one, so its old line must
              // go or it would be queued again after a restart.
              _promises->forget(logKey);
            }
            if (peer) pump(peer);
            return;
          }
        }
      }
      // The other relay may have lost or never had the record: it is given once more and the
      // packet flies again under the same number. A second such answer ends it as refused.
      if (!out->regiven && _homes.of(account)) {
        out->regiven = true;
        give(*link, account, true);
        fly(link, out);
        return;
      }
      _books.dequeue(out);
      const bool homeless = err == fed_words::kHome && !_homes.of(out->from);
      out->tell(std::nullopt, word(homeless ? fed_words::kHome : fed_words::kRefused));
    } else if (err == fed_words::kLimit || err == fed_words::kBusy) {
      if (err == fed_words::kBusy) {
        const std::string prefix = out->from + ":";
        // Forgets what was given for this sender, so the next flight sends its record again.
        link->given.removeIf([&prefix](const std::string& k) { return k.rfind(prefix, 0) == 0; });
      }
      if (peer) {
        // Packets already in flight are often refused together. Only the first refusal of a pause
        // lengthens it: five "limit" answers in a row count as one pause, not five.
        const bool fresh = !peer->pausedUntil || now >= *peer->pausedUntil;
        if (fresh) {
          peer->pauses += 1;
          peer->pausedUntil = now + pauseAfterMs(peer->pauses);
        }
        peer->paused = true;
        // The packet waits in its place; the pause falls on the senders by
        // their use of the link, so one that sent little goes on soon.
        peer->turns.pause(now, pauseAfterMs(peer->pauses), out->from, fresh);
      }
    } else if (err == fed_words::kRetired) {
      _books.dequeue(out);
      out->tell(std::nullopt, word(fed_words::kMoved));
    } else if (err == fed_words::kFull && out->promised && peer) {
      fullFor(*peer, out, now);
    } else if (err == fed_words::kFull) {
      _books.dequeue(out);
      out->tell(std::nullopt, word(fed_words::kFull));
    } else {
      _books.dequeue(out);
      out->tell(std::nullopt, word(fed_words::kRefused));
    }
  }
  if (peer) pump(peer);
}

void Forwarder::deliverHere(const OutPtr& out) {
  if (!_fed.host()) return out->tell(std::nullopt, word(fed_words::kFull));
  _fed.host()->deliverHere(out->to, out->from, out->bytes, [out](std::optional<bool> r) {
    if (r) {
      out->tell(*r);
    } else {
      out->tell(std::nullopt, word(fed_words::kFull));
    }
  });
}

// Works on a copy of the queue, because each dequeue changes the queue itself.
void Forwarder::turnBack(RelayPeer& peer) {
  std::vector<OutPtr> queued(peer.queue.begin(), peer.queue.end());
  for (const auto& out : queued) {
    _books.dequeue(out);
    deliverHere(out);
  }
}

// Only the marks are cleared. The packets are still in their peer's queue and keep their numbers,
// so the next pump sends them as the same frames.
void Forwarder::lost(RelayLink& link) {
  for (auto& [seq, out] : link.inFlight) out->link.reset();
  link.inFlight.clear();
}

void Forwarder::purge(std::int64_t now) {
  _meters.eraseIf([now](const std::string&, const Meter& m) { return m.over(now); });
  _books.purge(now);
  // The log is rewritten from the queues, so lines of packets already settled fall away.
  if (_promises && _promises->rewriteDue()) _promises->rewrite(promisedEntries());
}

bool Forwarder::Meter::over(std::int64_t now) const {
  // All four windows must have ended. Dropping a meter when only its minute was over would hand
  // its sender a fresh daily byte allowance.
  return packets.over(now, kMinuteMs) && bytes.over(now, kDayMs) && whois.over(now, kHourMs) &&
         gossip.over(now, kMinuteMs);
}

// An empty answer without an error is what tells a sender its packet is waiting. The lines are
// written first and as one batch, so a failed write drops every packet in it.
void Forwarder::promise(const std::vector<OutPtr>& outs) {
  std::vector<OutPtr> fresh;
  for (const auto& out : outs) {
    if (out->told) continue;
    // Carried for a standing relay: its answer goes to a link, not to a
    // member, and nothing of it is kept.
    if (out->forStanding) {
      out->tell(std::nullopt);
      continue;
    }
    fresh.push_back(out);
  }
  if (fresh.empty()) return;
  if (_promises) {
    std::vector<WaitingLog::Entry> entries;
    entries.reserve(fresh.size());
    for (const auto& out : fresh) entries.emplace_back(_promises->nextKey(), entryOf(*out));
    if (!_promises->keep(entries)) {
      // Never promised what the disk does not hold.
      for (const auto& out : fresh) {
        _books.dequeue(out);
        out->tell(std::nullopt, word(fed_words::kFull));
      }
      return;
    }
    // Keys are set only after the write succeeded, so a packet without a line carries no key.
    // `entries` was filled in the order of `fresh`, so the indexes match.
    for (std::size_t i = 0; i < fresh.size(); ++i) fresh[i]->logKey = entries[i].first;
  }
  for (const auto& out : fresh) {
    out->promised = true;
    out->tell(std::nullopt);
  }
}

// A recipient's wait has three stages: until the back-off ends everything is held, then one probe
// may go, and while that probe is in flight the rest are held. A probe whose link was lost no
// longer holds anyone.
bool Forwarder::held(const RelayPeer& peer, const OutPacket& out, std::int64_t now) const {
  auto it = peer.fullWaits.find(out.to);
  if (it == peer.fullWaits.end()) return false;
  if (now < it->second.until) return true;
  auto probe = it->second.probe.lock();
  return probe && probe->link.lock() != nullptr;
}

void Forwarder::fullFor(RelayPeer& peer, const OutPtr& out, std::int64_t now) {
  // The entry is created on the first "full". If that sets the wait to end at 5000, a second
  // "full" at 4000 changes nothing, while one at 6000 raises the count and starts a new back-off.
  FullWait& wait = peer.fullWaits[out->to];
  // Packets already in flight for the recipient hear "full" too: one
  // back-off for them all.
  if (now >= wait.until) {
    wait.fulls += 1;
    wait.until = now + pauseAfterMs(wait.fulls);
  }
  wait.probe.reset();
}

// Must match what restore reads. "relay" is the relay named inside a kind 6 frame, while "peer" is
// the standing relay whose queue the packet is in. "n" is absent until the packet has first flown.
KeptJson Forwarder::entryOf(const OutPacket& out) {
  KeptJson v = KeptJson::object();
  v["to"] = out.to;
  v["from"] = out.from;
  v["kind"] = out.kind;
  if (out.toRelay) v["relay"] = *out.toRelay;
  if (auto peer = out.peer.lock()) {
    if (peer->url) {
      v["url"] = *peer->url;
    } else if (peer->relay) {
      v["peer"] = *peer->relay;
    }
  }
  v["at"] = out.queuedAt;
  if (out.number) v["n"] = *out.number;
  v["p"] = base64Of(out.bytes ? ByteView(*out.bytes) : ByteView());
  return v;
}

std::vector<WaitingLog::Entry> Forwarder::promisedEntries() const {
  std::vector<WaitingLog::Entry> out;
  for (const auto& [key, peer] : _peers.all()) {
    for (const auto& packet : peer->queue) {
      if (packet->promised && !packet->logKey.empty()) out.emplace_back(packet->logKey, entryOf(*packet));
    }
  }
  return out;
}

void Forwarder::keepPromises(FileIo& io, const std::filesystem::path& folder) {
  _promises = std::make_unique<WaitingLog>(io, folder / std::string(WaitingLog::kFileName));
  // Set before loading, so the books already know the log when restored packets are booked.
  _books.keepPromisesIn(_promises.get());
  std::vector<std::string> left;
  for (const auto& [key, value] : _promises->load()) {
    if (!restore(key, value)) left.push_back(key);
  }
  if (left.empty()) return;
  // What cannot be queued again is kept aside before its lines go.
  std::optional<std::filesystem::path> copy;
  if (auto text = readWholeFile(_promises->file(), io)) copy = copyAside(_promises->file(), *text, io);
  logf("relay: %s: %zu waiting packets could not be queued again%s%s", _promises->file().c_str(), left.size(),
       copy ? "; the file is kept as " : "", copy ? copy->c_str() : "");
  for (const auto& key : left) _promises->forget(key);
}

// Checks each field as untrusted input, since the line comes from disk: ids are 32 lowercase hex
// digits, kind 6 needs its relay, and the payload must fit the link limit. On false nothing has
// been queued.
bool Forwarder::restore(const std::string& key, const KeptJson& value) {
  const std::string* to = stringAt(value, "to");
  const std::string* from = stringAt(value, "from");
  const std::string* url = stringAt(value, "url");
  const std::string* relay = stringAt(value, "peer");
  const std::string* toRelay = stringAt(value, "relay");
  const std::string* payload = stringAt(value, "p");
  auto number = [&value](const char* name) {
    return value.is_object() && value.contains(name) ? int64Of(value[name]) : std::nullopt;
  };
  const auto kind = number("kind");
  const auto at = number("at");
  const auto n = number("n");
  if (!to || !from || !isLowerHex(*to, 32) || !isLowerHex(*from, 32) || !payload || !at || (!url && !relay)) {
    return false;
  }
  if (!kind || (*kind != 5 && *kind != 6) || (*kind == 6 && (!toRelay || !isLowerHex(*toRelay, 32)))) return false;
  // The same range that fly hands out, 1 to 0x7fffffff. Keeping the number lets the next flight
  // repeat the frame the other relay may already have taken.
  if (n && (*n <= 0 || *n > 0x7fffffff)) return false;
  auto bytes = bytesOfBase64(*payload);
  if (!bytes || bytes->size() > link_limits::kPayload) return false;
  PeerPtr peer = url ? _peers.at(*url) : _peers.named(*relay);
  if (!peer) return false;
  auto out = std::make_shared<OutPacket>();
  out->peer = peer;
  out->kind = static_cast<int>(*kind);
  out->to = *to;
  out->from = *from;
  if (*kind == 6) out->toRelay = *toRelay;
  out->bytes = std::make_shared<const Bytes>(std::move(*bytes));
  out->queuedAt = *at;
  if (n) out->number = static_cast<std::uint32_t>(*n);
  // Its sender was told "waiting" before the restart, so promise must neither tell it again nor
  // write a second line.
  out->told = out->promised = true;
  out->logKey = key;
  // Within the bounds when it was promised; the lower bound of a peer not
  // yet linked is for new packets.
  if (_books.book(*peer, peer->queue.size(), true, Booked{out->to, out->from, out->cost(), false})) return false;
  peer->queue.push_back(out);
  // Its packets were told "waiting" because it answered as a relay before.
  peer->known = true;
  return true;
}

// Timers and delivery callbacks that still hold a watch on `_alive` find it gone and return
// without touching the forwarder.
Forwarder::~Forwarder() { _alive.end(); }

}  // namespace talvo_relay
