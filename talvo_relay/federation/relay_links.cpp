// Dialling, back-off, room for links, the loss of a link, the federation's
// tick steps over them, and the dispatch of every frame of a live link.
#include "talvo_relay/federation/relay_links.h"

#include <algorithm>
#include <utility>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/federation/guest_frames.h"
#include "talvo_relay/federation/hop_links.h"
#include "talvo_relay/federation/moves.h"
#include "talvo_relay/federation/relay_key.h"

namespace talvo_relay {

namespace {

// Counted per link. A ping beyond this gets no pong, but the link stays open.
constexpr std::int64_t kPingsPerMinute = 60;
// Longest text ping that is echoed, in bytes.
constexpr std::size_t kPingText = 32;
constexpr std::int64_t kGossipPerMinute = 240;

// Gives nothing for floats, strings and other values that are not integers, so callers can ignore
// the frame.
std::optional<std::int64_t> linkInteger(const FedJson& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

// The answer to the question numbered `q` on the link, if it waits there.
void answerAsk(RelayLink& link, std::int64_t q, const FedJson& answer, std::int64_t now, PeerTable& peers) {
  // An answer to an unknown number changes nothing, for example one that comes after tickLinks has
  // given the question up.
  auto it = link.asks.find(q);
  if (it == link.asks.end()) return;
  // Held by its own pointer and taken off the link first, so whatever the answer sets off finds
  // the question gone from the map.
  DirAskPtr ask = it->second;
  link.asks.erase(it);
  link.usedAt = now;
  ask->answer(answer);
  peers.dropAnswered();
}

}  // namespace

// Members are built in the order the class declares them, not the order of this list.
// `_forward.books()` is called while `_questions` is built, so `_forward` has to be declared
// before it. Several parts also get `*this` before construction is complete and must not call back
// from their constructors.
RelayLinks::RelayLinks(const Given& given)
    : _fed(given.fed),
      _loop(given.loop),
      _config(given.config),
      _guard(given.guard),
      _hops(given.hops),
      _reading(given.reading),
      _policy(given.config, given.loop, given.key.id(), given.shapeCheck),
      _peers(given.config, given.loop, _policy, _links),
      _forward(given.fed, given.config, given.loop, given.homes, _policy, _peers, *this),
      _questions(given.fed, given.loop, _policy, _peers, _forward.books(), *this),
      _gifts(given.fed, given.loop, given.homes),
      _directory(given.loop, given.homes, _policy, _gifts, _questions),
      _public(given.loop, given.config, given.publicStore, given.publicBook, *this),
      _circles(given.loop, given.key, given.grants, given.answerer, given.hops, given.manage, _policy, *this),
      _handshake(given.fed, given.loop, given.config, given.key, _policy, _public, _circles, *this) {}

RelayLinks::~RelayLinks() = default;

// Numbers outlive links: one that belongs to a lost or closed link gives null.
RelayLinks::LinkPtr RelayLinks::openLink(std::int64_t number) const {
  for (const auto& l : _links) {
    if (l->number == number && l->isOpen()) return l;
  }
  return nullptr;
}

void RelayLinks::sendQuestions(RelayPeer& peer, RelayLink& link, std::int64_t now) {
  _questions.send(peer, link, now);
}

void RelayLinks::pump(const PeerPtr& peer) { _forward.pump(peer); }

// ---- dialling ----

void RelayLinks::wantLink(const PeerPtr& peer) {
  const std::int64_t now = _loop.nowMs();
  if (!peer->url || peer->dialling || _fed.stopped()) return;
  // During back-off nothing is answered or dropped here; packets and questions stay with the peer.
  if (peer->nextDial && now < *peer->nextDial) return;
  if (_policy.mayDial(*peer->url)) {
    // Room is checked before a dial is taken from the guard, so a full relay does not spend one.
    // It counts as a failure and lengthens the back-off.
    if (!room()) return failed(peer, link_words::kBusy, false);
    if (_guard.take(peer->failures > 0 ? DialKind::retry : DialKind::own)) {
      // Set before `open`, so a failure reported from within it can clear the flag without being
      // overwritten afterwards.
      peer->dialling = true;
      _fed.stir();
      _handshake.open(peer, *peer->url);
      return;
    }
    // No dial left this minute.
    peer->nextDial = now + kNoDialLeftMs;
    Directory::answerAll(peer->waiting, Directory::noneWhy(link_words::kBusy));
    return;
  }
  // This relay's own policy forbids the address, which `failed` treats as a refusal.
  failed(peer, link_words::kOff, true);
}

// When full, closes the least recently used link that has no packet in flight, no open question
// and is not the via. False means no place could be freed.
bool RelayLinks::room() {
  if (_links.size() < kMaxLinks) return true;
  LinkPtr oldest;
  for (const auto& link : _links) {
    if (!link->inFlight.empty() || !link->asks.empty() || link->isVia) continue;
    if (!oldest || link->usedAt < oldest->usedAt) oldest = link;
  }
  if (!oldest) return false;
  drop(oldest, link_close::kNormal, link_close::kRoom);
  // Counted again because takeCircle adds links without checking the bound, so freeing one place
  // may not be enough.
  return _links.size() < kMaxLinks;
}

// Records a failed dial and settles what waited for it. Questions are always answered; packets are
// kept, promised or sent back depending on whether the peer is known and whether the link was
// refused.
void RelayLinks::failed(const PeerPtr& peer, std::string_view word, bool refused) {
  const std::int64_t now = _loop.nowMs();
  peer->dialling = false;
  peer->lastError = std::string(word);
  peer->failures += 1;
  // The count is raised first, so the first failure waits backoffMs(1).
  peer->nextDial = now + backoffMs(peer->failures);
  if (refused) peer->refusedUntil = now + kRefusedMs;
  // Questions hear the plain word of an ordinary failure. Of the refusals only kOff is passed on
  // as it is; the others are told as kRefused.
  const std::string_view why = !refused ? word : word == link_words::kOff ? link_words::kOff : link_words::kRefused;
  Directory::answerAll(peer->waiting, Directory::noneWhy(why));
  // Only an unknown peer with an address is given up on, at its fourth failure or once it is
  // kGiveUpAfterMs old, whichever comes first.
  if (!refused && !peer->known && peer->url && (peer->failures >= 4 || now - peer->since >= kGiveUpAfterMs)) {
    giveUp(peer);
    return;
  }
  // Copied because taking a packet off the books changes the peer's queue.
  std::vector<Forwarder::OutPtr> queued(peer->queue.begin(), peer->queue.end());
  if (!refused) {
    // Packets for a known peer are promised and stay queued for the next dial. Those for an
    // unknown peer stay too, but without a promise.
    if (peer->known) _forward.promise(queued);
    return;
  }
  // A promised packet waits for the other side's refusal to end; others
  // hear "far", as do all when this relay's own settings forbid the link.
  const bool ours = word == link_words::kOff;
  for (const auto& out : queued) {
    if (out->promised && !ours) continue;
    _forward.books().dequeue(out);
    out->tell(std::nullopt, std::string(fed_words::kFar));
  }
}

// Answers everything that waits for the peer and removes it. The caller must hold its own pointer,
// not the table's, because the address is read after the entry is erased.
void RelayLinks::giveUp(const PeerPtr& peer) {
  std::vector<Forwarder::OutPtr> queued(peer->queue.begin(), peer->queue.end());
  for (const auto& out : queued) {
    _forward.books().dequeue(out);
    out->tell(std::nullopt, std::string(fed_words::kFar));
  }
  Directory::answerAll(peer->waiting, Directory::noneWhy(link_words::kDown));
  _peers.erase(peer->key);
  // Stays in force until kGaveUpMs from now. A peer known only by relay id has no address to note.
  if (peer->url) _peers.giveUpOn(*peer->url, _loop.nowMs() + kGaveUpMs);
}

// Removes the link and settles what depended on it. A second call for the same link does nothing.
// `link` must not refer to an element of `_links`: the erase shifts the elements, and the pointer
// is used after it. Callers therefore walk a copy of the list.
void RelayLinks::lost(const LinkPtr& link) {
  auto it = std::find(_links.begin(), _links.end(), link);
  if (it == _links.end()) return;
  _links.erase(it);
  _fed.stir();  // the via is dialled again on a tick
  _hops.gone(*link);
  _public.lost(*link);
  if (_fed.host()) _fed.host()->guestsGone(link->number);
  Forwarder::lost(*link);
  // Gathered and cleared before anyone is answered, so an answer that reaches this link finds no
  // open questions.
  std::vector<DirAskPtr> asks;
  for (auto& [number, ask] : link->asks) asks.push_back(ask);
  link->asks.clear();
  Directory::answerAll(asks, Directory::noneWhy(link_words::kDown));
  _peers.dropAnswered();
}

// Lists a link that the other relay opened. Unlike `linked`, it sends no move notices and pumps no
// queue.
RelayLinks::LinkPtr RelayLinks::takeCircle(std::shared_ptr<HubSocket> socket, const std::string& id,
                                           std::map<std::string, CircleGrant> grants) {
  auto link = std::make_shared<Link>();
  link->socket = std::move(socket);
  link->id = id;
  link->dialled = false;
  link->circle = true;
  link->grants = std::move(grants);
  _links.push_back(link);
  return link;
}

// The loss is handled at once, without waiting for the socket to report its end. `close` lets no
// socket exception out, so `lost` always runs.
void RelayLinks::drop(const LinkPtr& link, std::uint16_t code, std::string_view word) {
  link->close(code, word);
  lost(link);
}

// ---- tick steps ----

void RelayLinks::tickLinks(std::int64_t now) {
  _handshake.tick(now);
  // Copied because `drop` and `lost` take links out of `_links` during the walk.
  std::vector<LinkPtr> links = _links;
  for (const auto& link : links) {
    if (!link->isOpen()) {
      lost(link);
      continue;
    }
    // A single packet unanswered for kStuckMs is enough, however busy the link is otherwise.
    const bool stuck = std::any_of(link->inFlight.begin(), link->inFlight.end(), [now](const auto& item) {
      return item.second->sentAt && now - *item.second->sentAt >= kStuckMs;
    });
    // The via, standing links and kept links are exempt from closing for idleness, but not from
    // the stuck rule.
    const bool idle = !link->isVia && !link->standing && !_policy.kept(*link) && link->inFlight.empty() &&
                      link->asks.empty() && now - link->usedAt >= kIdleMs;
    if (stuck || idle) {
      drop(link, link_close::kNormal, stuck ? link_close::kStuck : link_close::kIdle);
      continue;
    }
    // Late questions leave the map before they are answered, and the link itself stays open. An
    // answer that still arrives is then ignored by answerAsk.
    std::vector<DirAskPtr> late;
    for (auto it = link->asks.begin(); it != link->asks.end();) {
      if (now - it->second->askedAt >= kAskMs) {
        late.push_back(it->second);
        it = link->asks.erase(it);
      } else {
        ++it;
      }
    }
    Directory::answerAll(late, Directory::noneWhy(link_words::kDown));
  }
}

void RelayLinks::tickPeers(std::int64_t now) {
  // Copied because giving up, pumping and erasing can all change the table during the walk.
  std::vector<PeerPtr> peers;
  for (const auto& [key, p] : _peers.all()) peers.push_back(p);
  const std::string viaKey = "u:" + _config.via;
  for (const auto& peer : peers) {
    // Handling an earlier peer may have removed this one.
    if (!_peers.of(peer->key)) continue;
    // `failed` applies the same age limit, but only after a dial. This catches peers whose dials
    // never get that far, for instance while the guard has none left.
    if (!peer->known && peer->url && !peer->dialling && !_peers.linkFor(*peer) &&
        (!peer->queue.empty() || !peer->waiting.empty()) && now - peer->since >= kGiveUpAfterMs) {
      giveUp(peer);
      continue;
    }
    std::vector<Forwarder::OutPtr> queued(peer->queue.begin(), peer->queue.end());
    std::vector<Forwarder::OutPtr> waiting;
    for (const auto& out : queued) {
      // Age counts from queueing, and a promise does not extend it: a promised packet is dropped
      // at kDropAfterMs as well.
      if (now - out->queuedAt >= kDropAfterMs) {
        // Dropped unsent: the member learns it did not go.
        _forward.books().dequeue(out);
        out->tell(std::nullopt, std::string(fed_words::kFar));
      } else if (!out->told && peer->known && now - out->queuedAt >= kWaitingAfterMs) {
        waiting.push_back(out);
      }
    }
    // Known peers only: senders not yet told anything learn that their packet waits.
    _forward.promise(waiting);
    for (const auto& ask : peer->waiting) {
      if (!ask->answered && now - ask->askedAt >= kAskMs) ask->answer(Directory::noneWhy(link_words::kDown));
    }
    // Also clears questions that were answered through another path, since a question is shared by
    // pointer.
    std::erase_if(peer->waiting, [](const DirAskPtr& ask) { return ask->answered; });
    if (!peer->queue.empty() || !peer->waiting.empty()) {
      _forward.pump(peer);
    } else if (peer->key != viaKey && !peer->dialling && !_peers.linkFor(*peer) && now - peer->usedAt >= kHourMs) {
      _peers.erase(peer->key);
    }
  }
}

// Watches the links this relay dialled to its via and to kept relays. When `due` is false nothing
// is checked.
void RelayLinks::keepAlive(std::int64_t now, bool due) {
  if (!due) return;
  std::vector<LinkPtr> links = _links;
  for (const auto& link : links) {
    if (!link->dialled || !(link->isVia || _policy.kept(*link))) continue;
    if (now - link->heardAt >= kQuietMs) {
      drop(link, link_close::kNormal, link_close::kQuiet);
    } else if (link->isVia && !_policy.kept(*link) && (!link->pingedAt || now - *link->pingedAt >= kPingEveryMs)) {
      link->pingedAt = now;
      // The pong must echo this number. A newer ping replaces it, so a late pong to an older one
      // no longer counts.
      link->pingMs = _loop.nowMs();
      FedJson ping = FedJson::object();
      ping["ping"] = *link->pingMs;
      link->tell(ping);
    }
  }
}

// Can be repeated freely: wantLink itself returns during back-off or while a dial is running.
void RelayLinks::dialVia() {
  if (_config.mode == FedMode::off || _config.via.empty() || _fed.stopped()) return;
  auto via = _peers.at(_config.via);
  if (via && !_peers.linkFor(*via)) wantLink(via);
}

// Tells how long the tick steps can rest. No value means there is work that needs regular ticks;
// otherwise the result is the earliest moment at which one of the steps above has something to do,
// at most an hour away.
std::optional<std::int64_t> RelayLinks::restUntil(std::int64_t now, bool pinging) const {
  if (!_handshake.idle()) return std::nullopt;
  std::int64_t at = now + kHourMs;
  // The via hub is dialled on a tick once its back-off ends; without its
  // peer (given up on) afresh on the next.
  if (_config.mode != FedMode::off && !_config.via.empty() && !_fed.stopped()) {
    auto via = _peers.of("u:" + _config.via);
    if (!via) return std::nullopt;
    // A dial already due gives `now`. With now = 1000, a nextDial of 5000 gives 5000 and one of
    // 400 gives 1000.
    if (!via->dialling && !_peers.linkFor(*via)) at = std::min(at, std::max(now, via->nextDial.value_or(now)));
  }
  for (const auto& [key, peer] : _peers.all()) {
    if (!peer->idle()) return std::nullopt;
    // A dial that waits out its back-off; one already due waits for a packet.
    if (peer->nextDial && *peer->nextDial > now) at = std::min(at, *peer->nextDial);
    // The moment at which tickPeers may erase the peer.
    at = std::min(at, peer->usedAt + kHourMs);
  }
  for (const auto& link : _links) {
    if (!link->isOpen() || !link->inFlight.empty() || !link->asks.empty()) return std::nullopt;
    // Mirrors the idle limit of tickLinks, so changing one rule means changing the other.
    at = std::min(at, link->usedAt + kIdleMs);
    // Public links go silent after longer than this.
    if (pinging || link->publicState) at = std::min(at, link->heardAt + kQuietMs);
    if (pinging && link->isVia) at = std::min(at, link->pingedAt ? *link->pingedAt + kPingEveryMs : now);
  }
  return at;
}

void RelayLinks::purge(std::int64_t now) {
  _policy.purge(now);
  _peers.purge(now);
  _gifts.purge(now);
  _directory.purge(now);
  _forward.purge(now);
}

void RelayLinks::stop() {
  // Handshakes end first, so none of them adds a link while the list is being emptied.
  _handshake.stop();
  std::vector<LinkPtr> links = _links;
  for (const auto& link : links) {
    drop(link, link_close::kGoingAway, {});
  }
  for (const auto& [key, p] : _peers.all()) p->dialling = false;
}

// No value means that no via is set or federation is off. A state with its default fields means
// that a via is set but has no peer at present, for example after it was given up on.
std::optional<ViaLinkState> RelayLinks::viaLink() const {
  if (_config.mode == FedMode::off || _config.via.empty()) return std::nullopt;
  ViaLinkState out;
  auto via = _peers.of("u:" + _config.via);
  if (!via) return out;
  if (_peers.linkFor(*via)) {
    out.linked = true;
    out.stays = via->stays;
    return out;
  }
  out.nextDial = via->nextDial;
  out.lastError = via->lastError;
  return out;
}

// ---- links made, and the dispatch of what they hear ----

void RelayLinks::isMe(const PeerPtr& peer) {
  // The dialled address turned out to be this relay. The policy notes that, packets are turned
  // back, and questions get an empty answer without a reason. The peer is erased last because its
  // fields are needed until then.
  if (peer->url) _policy.selfAt(*peer->url, _loop.nowMs());
  peer->dialling = false;
  _forward.turnBack(*peer);
  Directory::answerAll(peer->waiting, Directory::noneWhy(std::nullopt));
  _peers.erase(peer->key);
}

void RelayLinks::linked(const LinkPtr& link) {
  // Listed first, because the `linkFor` check below must be able to find it.
  _links.push_back(link);
  if (_fed.moveBook()) {
    for (const MoveEntry* entry : _fed.moveBook()->since()) {
      FedJson notice = FedJson::object();
      notice["fed"] = "move";
      notice["entry"] = entry->toJson(false);
      link->tell(notice);
    }
  }
  // One link can serve several peers, such as one known by address and one by relay id. They are
  // gathered first because pumping may change the table.
  std::vector<PeerPtr> peers;
  for (const auto& [key, p] : _peers.all()) {
    if (_peers.linkFor(*p) == link) peers.push_back(p);
  }
  for (const auto& p : peers) _forward.pump(p);
}

// Goes to all links, with closed ones skipped by `tell`.
void RelayLinks::tellMove(const FedJson& entry) {
  FedJson notice = FedJson::object();
  notice["fed"] = "move";
  notice["entry"] = entry;
  std::vector<LinkPtr> links = _links;
  for (const auto& link : links) link->tell(notice);
}

void RelayLinks::heard(const LinkPtr& link, WsMessage&& frame) {
  // While this frame is handled, a local member it reaches without room
  // holds this link back.
  struct Reading {
    // The destructor puts the former value back on every way out of this function, of which there
    // are many, and also when something throws.
    std::weak_ptr<HubSocket>& at;
    std::weak_ptr<HubSocket> was;
    ~Reading() { at = std::move(was); }
  } reading{_reading, std::exchange(_reading, link->socket)};
  const std::int64_t now = _loop.nowMs();
  // Every frame proves that the other side is alive, even one ignored below. `usedAt` moves only
  // for useful frames, so pings alone do not keep a link from closing as idle.
  link->heardAt = now;
  // Circle links and public share links may send longer texts, since chunks travel on them.
  const bool large = link->circle || link->asCircle || (link->dialled && link->publicState);
  if (frame.text) {
    const std::size_t units = textUnits(frame.data);
    // An ordinary link has three ranges: up to kParsed the text is read, above that and up to
    // kText it is ignored, and beyond kText the link is closed.
    if (units > (large ? link_limits::kLargeText : link_limits::kText)) {
      return drop(link, link_close::kTooBig, link_close::kTooBigWord);
    }
    if (units > link_limits::kParsed && !large) return;
  } else {
    if (frame.data.size() > link_limits::kBytes) {
      return drop(link, link_close::kTooBig, link_close::kTooBigWord);
    }
    if (frame.data.empty()) return;
    const std::uint8_t kind = frame.data[0];
    if (kind == 5) return _forward.took(link, frame.data, link_limits::kHead5, std::nullopt);
    // The longer head carries 16 more bytes after the part shared with kind 5. They are passed on
    // as 32 hex digits, the form of a relay id. A frame that is no longer than its head is
    // ignored.
    if (kind == 6 && frame.data.size() > link_limits::kHead6) {
      return _forward.took(link, frame.data, link_limits::kHead6,
                  hexOf(ByteView(frame.data).subspan(link_limits::kHead5, 16)));
    }
    // Hop pipes run only over circle links, whichever side opened them. On other links these kinds
    // are ignored.
    const bool hopLink = (link->dialled && link->asCircle) || link->circle;
    if ((kind == hop_limits::kData || kind == hop_limits::kAck) && hopLink) {
      return _hops.frame(*link, std::move(frame.data));
    }
    if (kind == guest_frames::kToHome || kind == guest_frames::kBack || kind == guest_frames::kEnded) {
      roomFrame(*link, frame.data);
    }
    return;
  }
  // Checked on the raw text, so a deeply nested one is never built into a value.
  if (nestsDeeper(frame.data, link_limits::kDepth)) return;
  const FedJson j = parseJson(std::string(frame.data.begin(), frame.data.end()));
  if (!j.is_object()) return;
  // Frames with "t" belong to the public share or to circle grants.
  if (stringAt(j, "t")) {
    if (link->dialled && link->publicState && PublicShare::frame(*link, j)) return _public.said(link, j);
    return _circles.said(link, j);
  }
  if (j.contains("ack") || j.contains("nak")) return _forward.answered(link, j);
  if (auto pong = j.find("pong"); pong != j.end()) {
    // `pingMs` is tested first because two empty values compare equal: without an open ping, a
    // pong that is not an integer would otherwise match.
    if (link->pingMs && linkInteger(*pong) == link->pingMs) link->pingMs.reset();
    return;
  }
  if (auto ping = j.find("ping"); ping != j.end()) {
    // The value is sent back unchanged, so its size is limited to an integer or a short text.
    const bool fits = linkInteger(*ping) || (ping->is_string() && ping->get_ref<const std::string&>().size() <= kPingText);
    if (!fits || !link->pings.take(now, kMinuteMs, kPingsPerMinute)) return;
    FedJson pong = FedJson::object();
    pong["pong"] = *ping;
    return link->tell(pong);
  }
  const std::string who = _policy.whoOf(*link);
  const std::string* fed = stringAt(j, "fed");
  if (!fed) return;
  if (*fed == "move") {
    const bool fromKept = _policy.kept(*link);
    // Kept relays skip the meter altogether: the condition stops before anything is taken from it.
    if (!fromKept && !_forward.meter(who).gossip.take(now, kMinuteMs, kGossipPerMinute)) return;
    link->usedAt = now;
    if (_fed.moveBook() && j.contains("entry")) _fed.moveBook()->merge(j["entry"], fromKept);
    return;
  }
  if (*fed == "home") {
    if (!_forward.meter(who).gossip.take(now, kMinuteMs, kGossipPerMinute)) return;
    const FedJson rec = j.contains("rec") ? j["rec"] : FedJson();
    // The allowance is counted under the relay's name and depends on whether the link has an
    // address.
    const std::string word =
        _gifts.take(rec, "relay:" + who, false, link->url ? RecordGifts::kPerHour : RecordGifts::kPerHourNoUrl);
    const std::string* a = stringAt(rec, "a");
    // The key stays in `busyHomes` until a later record with the same "a" gets another word, or
    // until newer keys push it out of the bound.
    if (word == fed_words::kBusy && a) {
      link->busyHomes.add(*a);
    } else if (a) {
      link->busyHomes.remove(*a);
    }
    return;
  }
  if (*fed == "whois") {
    auto q = j.contains("q") ? linkInteger(j["q"]) : std::nullopt;
    // A "whois" frame with both "name" and "q" is a question; with only "q" it is an answer. A
    // question beyond the hourly allowance still gets a reply, with the reason "busy", so the
    // asker need not wait for its timeout.
    if (stringAt(j, "name") && q) {
      // This relay never names anyone's home to another relay.
      FedJson answer = FedJson::object();
      answer["fed"] = "whois";
      answer["q"] = *q;
      answer["none"] = true;
      if (_forward.meter(who).whois.take(now, kHourMs, _config.asksPerHour)) {
        link->usedAt = now;
      } else {
        answer["why"] = "busy";
      }
      return link->tell(answer);
    }
    // An answer to one of this relay's questions.
    if (q) answerAsk(*link, *q, j, now, _peers);
    return;
  }
  if (*fed == "dir") {
    auto q = j.contains("q") ? linkInteger(j["q"]) : std::nullopt;
    if (!q) return;
    // With "said" the frame is a statement from the other relay, which may get a reply. Without
    // it, the frame answers question `q`.
    if (auto said = j.find("said"); said != j.end() && said->is_object()) {
      if (auto answer = Directory::fromRelay(*q, *said)) link->tell(*answer);
      return;
    }
    answerAsk(*link, *q, j, now, _peers);
  }
}

// ---- guest room frames ----

RelayLinks::LinkPtr RelayLinks::homeLink() const {
  // Searched from the newest link backwards, so a fresh connection wins over an older one to the
  // same address. Links opened by the other side do not count, even from the home relay.
  const std::string& home = _config.roomsHome;
  if (home.empty()) return nullptr;
  for (auto it = _links.rbegin(); it != _links.rend(); ++it) {
    const LinkPtr& link = *it;
    if (link->isOpen() && link->dialled && link->url == home) return link;
  }
  return nullptr;
}

// Room frames of guests come only from kept relays; frames back (41) are
// not taken.
void RelayLinks::roomFrame(Link& link, const Bytes& frame) {
  // A frame of 4 bytes or fewer is too short to be read for a guest number.
  if (frame.size() <= 4 || frame[0] == guest_frames::kBack) return;
  if (!_policy.kept(link)) return;
  link.usedAt = _loop.nowMs();
  // The host gets this together with the link's own number. The pair names the guest, and `lost`
  // ends all guests of a link by the link number alone.
  const std::int64_t number = guest_frames::numberOf(frame);
  if (frame[0] == guest_frames::kEnded) {
    if (_fed.host()) _fed.host()->guestGone(link.number, number);
    return;
  }
  // An end notice needs no more than the number, while a message must go past 21 bytes. Frames
  // that cannot be read are dropped silently, as are all when there is no host.
  if (frame[0] != guest_frames::kToHome || frame.size() <= 21) return;
  auto heard = guest_frames::readToHome(frame);
  if (heard && _fed.host()) _fed.host()->guestSaid(link.number, number, heard->account, heard->device, heard->said);
}

}  // namespace talvo_relay
