// Peers, dialling, back-off, room for links, the loss of a link, the link
// policy and the federation's tick steps over them.
#include "talvo_relay/federation/relay_links.h"

#include <algorithm>
#include <boost/url/parse.hpp>

#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/identity.h"
#include "talvo_relay/federation/home_book.h"

namespace talvo_relay {

namespace {

bool relayName(const std::string& text) { return isLowerHex(text, 32); }

}  // namespace

void KeySet::add(const std::string& key) {
  if (!_set.insert(key).second) return;
  _order.push_back(key);
  while (_order.size() > _most) {
    _set.erase(_order.front());
    _order.pop_front();
  }
}

void KeySet::remove(const std::string& key) {
  if (_set.erase(key) == 0) return;
  _order.erase(std::find(_order.begin(), _order.end(), key));
}

RelayLinks::RelayLinks(Federation& fed)
    : _fed(fed), _loop(fed.loop()), _forward(fed.loop()), _directory(fed.loop(), fed.homes(), *this), _public(fed.loop(), fed, *this) {}

RelayLinks::~RelayLinks() { _alive.end(); }

// ---- peers ----

RelayLinks::PeerPtr RelayLinks::peerOf(const std::string& key) const {
  auto it = _peers.find(key);
  return it == _peers.end() ? nullptr : it->second;
}

RelayLinks::PeerPtr RelayLinks::peer(const std::string& key, std::optional<std::string> relay,
                                     std::optional<std::string> url) {
  if (auto found = peerOf(key)) return found;
  const std::int64_t now = _loop.nowMs();
  if (_peers.size() >= kMaxPeers) {
    const std::string viaKey = "u:" + _fed.config().via;
    PeerPtr oldest;
    for (const auto& [k, p] : _peers) {
      if (!p->idle() || k == viaKey || linkFor(*p)) continue;
      if (!oldest || p->usedAt < oldest->usedAt) oldest = p;
    }
    if (!oldest) return nullptr;
    _peers.erase(oldest->key);
  }
  auto made = std::make_shared<Peer>();
  made->key = key;
  made->url = std::move(url);
  made->relay = std::move(relay);
  made->usedAt = made->since = now;
  made->known = !made->url || _relayHubs.find(*made->url) != nullptr;
  _peers[key] = made;
  return made;
}

RelayLinks::PeerPtr RelayLinks::peerAt(const std::string& url) { return peer("u:" + url, std::nullopt, url); }

RelayLinks::PeerPtr RelayLinks::peerNamed(const std::string& relay) { return peer("r:" + relay, relay, std::nullopt); }

RelayLinks::LinkPtr RelayLinks::linkFor(const Peer& peer) const {
  for (auto it = _links.rbegin(); it != _links.rend(); ++it) {
    const LinkPtr& link = *it;
    if (!link->isOpen()) continue;
    if (peer.url) {
      if (link->dialled && link->url == peer.url) return link;
    } else if (link->standing && peer.relay && link->id == *peer.relay) {
      return link;
    }
  }
  return nullptr;
}

bool RelayLinks::guestLinkOpen(std::int64_t number) const {
  return std::any_of(_links.begin(), _links.end(),
                     [number](const LinkPtr& l) { return l->number == number && l->isOpen(); });
}

std::shared_ptr<HubSocket> RelayLinks::linkSocket(std::int64_t number) const {
  for (const auto& l : _links) {
    if (l->number == number && l->isOpen()) return l->socket;
  }
  return nullptr;
}

bool RelayLinks::refusedNow(const Peer& peer) const {
  return peer.refusedUntil && _loop.nowMs() < *peer.refusedUntil;
}

bool RelayLinks::deadNow(const std::string& url) const {
  const std::int64_t* until = _gaveUp.find(url);
  return until && _loop.nowMs() < *until;
}

std::optional<std::string_view> RelayLinks::askAt(const std::string& hub, const std::string& account,
                                                  const std::string& place, const AskPtr& ask) {
  if (_fed.stopped() || !mayLink(std::nullopt, hub, true) || shapeProblem(hub)) return link_words::kOff;
  if (deadNow(hub)) return link_words::kDown;
  PeerPtr peer = peerOf("u:" + hub);
  if (!peer) {
    if (!_forward.mayAddRelay(account, place, _fed.established(account))) return link_words::kBusy;
    peer = peerAt(hub);
    if (!peer) return link_words::kBusy;
  }
  if (refusedNow(*peer)) return link_words::kRefused;
  const std::int64_t now = _loop.nowMs();
  if (!linkFor(*peer) && !peer->dialling && peer->nextDial && *peer->nextDial > now) return link_words::kDown;
  if (peer->waiting.size() >= kMostWaiting) return link_words::kBusy;
  peer->waiting.push_back(ask);
  _fed.stir();
  peer->usedAt = now;
  pump(peer);
  return std::nullopt;
}

void RelayLinks::dropAnswered() {
  for (auto& [key, peer] : _peers) {
    std::erase_if(peer->waiting, [](const AskPtr& ask) { return ask->answered; });
  }
}

// ---- dialling ----

std::optional<std::string> RelayLinks::shapeProblem(const std::string& url) const {
  if (_fed.shapeCheck()) return _fed.shapeCheck()(url);
  return DialGuard::shape(url);
}

void RelayLinks::wantLink(const PeerPtr& peer) {
  const std::int64_t now = _loop.nowMs();
  if (!peer->url || peer->dialling || _fed.stopped()) return;
  if (peer->nextDial && now < *peer->nextDial) return;
  if (mayLink(std::nullopt, peer->url, true) && !shapeProblem(*peer->url)) {
    if (!room()) return failed(peer, link_words::kBusy);
    if (_fed.guard().take(peer->failures > 0 ? DialKind::retry : DialKind::own)) {
      peer->dialling = true;
      _fed.stir();
      open(peer, *peer->url);
      return;
    }
    // No dial left this minute.
    peer->nextDial = now + kNoDialLeftMs;
    Directory::answerAll(peer->waiting, Directory::noneWhy(link_words::kBusy));
    return;
  }
  failed(peer, link_words::kOff, true);
}

void RelayLinks::open(const PeerPtr& peer, const std::string& url) {
  Alive::Watch alive = _alive.watch();
  _fed.dial(url, [this, alive, peer, url](std::shared_ptr<WebSocketHubSocket> socket, std::exception_ptr) {
    if (alive.gone()) {
      if (socket) socket->close(link_close::kGoingAway);
      return;
    }
    if (!socket) {
      if (!_fed.stopped()) failed(peer, link_words::kDown);
      return;
    }
    if (_fed.stopped()) {
      try {
        socket->close(link_close::kGoingAway);
      } catch (const std::exception&) {
      }
      return;
    }
    auto hello = std::make_shared<Hello>();
    hello->peer = peer;
    hello->socket = socket;
    hello->url = url;
    hello->deadline = _loop.nowMs() + kHelloMs;
    _hellos.push_back(hello);
    _fed.stir();
    std::weak_ptr<Hello> weak = hello;
    socket->listen(HubSocket::Listener{
        [this, alive, weak](WsMessage frame) {
          auto h = weak.lock();
          if (h && !alive.gone()) helloHeard(h, std::move(frame));
        },
        [this, alive, weak] {
          auto h = weak.lock();
          if (h && !alive.gone()) helloGone(h);
        },
    });
  });
}

bool RelayLinks::room() {
  if (_links.size() < kMaxLinks) return true;
  LinkPtr oldest;
  for (const auto& link : _links) {
    if (!link->inFlight.empty() || !link->asks.empty() || link->isVia) continue;
    if (!oldest || link->usedAt < oldest->usedAt) oldest = link;
  }
  if (!oldest) return false;
  close(*oldest, link_close::kNormal, link_close::kRoom);
  lost(oldest);
  return _links.size() < kMaxLinks;
}

void RelayLinks::failed(const PeerPtr& peer, std::string_view word, bool refused) {
  const std::int64_t now = _loop.nowMs();
  peer->dialling = false;
  peer->lastError = std::string(word);
  peer->failures += 1;
  peer->nextDial = now + backoffMs(peer->failures);
  if (refused) peer->refusedUntil = now + kRefusedMs;
  const std::string_view why = !refused ? word : word == link_words::kOff ? link_words::kOff : link_words::kRefused;
  Directory::answerAll(peer->waiting, Directory::noneWhy(why));
  if (!refused && !peer->known && peer->url && (peer->failures >= 4 || now - peer->since >= kGiveUpAfterMs)) {
    giveUp(peer);
    return;
  }
  std::vector<OutPtr> queued(peer->queue.begin(), peer->queue.end());
  for (const auto& out : queued) {
    if (refused) {
      _forward.dequeue(out);
      out->tell(std::nullopt, std::string(fed_words::kFar));
    } else if (peer->known) {
      out->tell(std::nullopt);
    }
  }
}

void RelayLinks::giveUp(const PeerPtr& peer) {
  std::vector<OutPtr> queued(peer->queue.begin(), peer->queue.end());
  for (const auto& out : queued) {
    _forward.dequeue(out);
    out->tell(std::nullopt, std::string(fed_words::kFar));
  }
  Directory::answerAll(peer->waiting, Directory::noneWhy(link_words::kDown));
  _peers.erase(peer->key);
  if (peer->url) _gaveUp.put(*peer->url, _loop.nowMs() + kGaveUpMs);
}

void RelayLinks::lost(const LinkPtr& link) {
  auto it = std::find(_links.begin(), _links.end(), link);
  if (it == _links.end()) return;
  _links.erase(it);
  _fed.stir();  // the via is dialled again on a tick
  _fed.hops().gone(*link);
  _public.lost(*link);
  if (_fed.host()) _fed.host()->guestsGone(link->number);
  for (auto& [seq, out] : link->inFlight) out->link.reset();
  link->inFlight.clear();
  std::vector<AskPtr> asks;
  for (auto& [number, ask] : link->asks) asks.push_back(ask);
  link->asks.clear();
  Directory::answerAll(asks, Directory::noneWhy(link_words::kDown));
  dropAnswered();
}

// ---- policy ----

bool RelayLinks::mayLink(const std::optional<std::string>& relay, const std::optional<std::string>& url,
                         bool toLearn) const {
  const FedConfig& config = _fed.config();
  if (config.mode == FedMode::off) return false;
  if (listed(config.deny, relay, url)) return false;
  if (url && !config.via.empty() && *url == config.via) return true;
  if (config.mode == FedMode::open) return true;
  if (listed(config.allow, relay, url)) return true;
  if (toLearn) {
    return std::any_of(config.allow.begin(), config.allow.end(), [](const std::string& e) { return relayName(e); });
  }
  return false;
}

bool RelayLinks::listed(const std::set<std::string>& list, const std::optional<std::string>& relay,
                        const std::optional<std::string>& url) const {
  if (relay && list.count(*relay)) return true;
  if (!url) return false;
  auto parsed = boost::urls::parse_uri(*url);
  if (parsed) {
    std::string host = parsed->host_address();
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string port = parsed->has_port() && !parsed->port().empty()
                           ? std::string(parsed->port())
                           : (std::string(parsed->scheme()) == "wss" ? "443" : "80");
    if (list.count(host) || list.count(host + ":" + port)) return true;
  }
  const auto* believed = _believed.find(*url);
  if (believed && _loop.nowMs() - believed->first < kHourMs) {
    auto key = bytesOfBase64(believed->second);
    if (key && key->size() == 33 && list.count(identityIdOf(*key))) return true;
  }
  return false;
}

bool RelayLinks::mayStand(const std::string& relay) const {
  return _fed.config().standing.count(relay) && mayLink(relay, std::nullopt, false);
}

std::string RelayLinks::whoOf(const Link& link) const {
  if (link.url) return "u:" + *link.url;
  if (!link.standing) return "*";
  if (link.circle || _fed.config().standing.count(link.id)) return "r:" + link.id;
  return "*";
}

bool RelayLinks::kept(const Link& link) const {
  const auto& list = _fed.config().kept;
  return link.url && std::find(list.begin(), list.end(), *link.url) != list.end();
}

bool RelayLinks::isSelfUrl(const std::string& url) const { return url.empty() || _selfUrls.find(url) != nullptr; }

bool RelayLinks::isSelf(const HomeAddress& address) const {
  if (address.hub) return isSelfUrl(*address.hub);
  return address.relay && *address.relay == _fed.id();
}

// ---- tick steps ----

void RelayLinks::tickHellos(std::int64_t now) {
  std::vector<HelloPtr> hellos = _hellos;
  for (const auto& hello : hellos) {
    if (hello->done || now < hello->deadline) continue;
    try {
      hello->socket->close(link_close::kNormal, link_close::kSlow);
    } catch (const std::exception&) {
    }
  }
}

void RelayLinks::tickLinks(std::int64_t now) {
  std::vector<LinkPtr> links = _links;
  for (const auto& link : links) {
    if (!link->isOpen()) {
      lost(link);
      continue;
    }
    const bool stuck = std::any_of(link->inFlight.begin(), link->inFlight.end(), [now](const auto& item) {
      return item.second->sentAt && now - *item.second->sentAt >= kStuckMs;
    });
    const bool idle = !link->isVia && !link->standing && !kept(*link) && link->inFlight.empty() &&
                      link->asks.empty() && now - link->usedAt >= kIdleMs;
    if (stuck || idle) {
      close(*link, link_close::kNormal, stuck ? link_close::kStuck : link_close::kIdle);
      lost(link);
      continue;
    }
    std::vector<AskPtr> late;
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
  std::vector<PeerPtr> peers;
  for (const auto& [key, p] : _peers) peers.push_back(p);
  const std::string viaKey = "u:" + _fed.config().via;
  for (const auto& peer : peers) {
    if (!_peers.count(peer->key)) continue;
    if (!peer->known && peer->url && !peer->dialling && !linkFor(*peer) &&
        (!peer->queue.empty() || !peer->waiting.empty()) && now - peer->since >= kGiveUpAfterMs) {
      giveUp(peer);
      continue;
    }
    std::vector<OutPtr> queued(peer->queue.begin(), peer->queue.end());
    for (const auto& out : queued) {
      if (now - out->queuedAt >= kDropAfterMs) {
        // Dropped unsent: the member learns it did not go.
        _forward.dequeue(out);
        out->tell(std::nullopt, std::string(fed_words::kFar));
      } else if (!out->told && peer->known && now - out->queuedAt >= kWaitingAfterMs) {
        out->tell(std::nullopt);
      }
    }
    for (const auto& ask : peer->waiting) {
      if (!ask->answered && now - ask->askedAt >= kAskMs) ask->answer(Directory::noneWhy(link_words::kDown));
    }
    std::erase_if(peer->waiting, [](const AskPtr& ask) { return ask->answered; });
    if (!peer->queue.empty() || !peer->waiting.empty()) {
      pump(peer);
    } else if (peer->key != viaKey && !peer->dialling && !linkFor(*peer) && now - peer->usedAt >= kHourMs) {
      _peers.erase(peer->key);
    }
  }
}

void RelayLinks::keepAlive(std::int64_t now, bool due) {
  if (!due) return;
  std::vector<LinkPtr> links = _links;
  for (const auto& link : links) {
    if (!link->dialled || !(link->isVia || kept(*link))) continue;
    // A link we hold back for a local reader cannot be heard meanwhile.
    if (link->socket && link->socket->heldBack()) link->heardAt = now;
    if (now - link->heardAt >= kQuietMs) {
      close(*link, link_close::kNormal, link_close::kQuiet);
      lost(link);
    } else if (link->isVia && !kept(*link) && (!link->pingedAt || now - *link->pingedAt >= kPingEveryMs)) {
      link->pingedAt = now;
      link->pingMs = _loop.nowMs();
      FedJson ping = FedJson::object();
      ping["ping"] = *link->pingMs;
      tell(*link, ping);
    }
  }
}

void RelayLinks::dialVia() {
  const FedConfig& config = _fed.config();
  if (config.mode == FedMode::off || config.via.empty() || _fed.stopped()) return;
  auto via = peerAt(config.via);
  if (via && !linkFor(*via)) wantLink(via);
}

std::optional<std::int64_t> RelayLinks::restUntil(std::int64_t now, bool pinging) const {
  if (!_hellos.empty()) return std::nullopt;
  std::int64_t at = now + kHourMs;
  // The via hub is dialled on a tick once its back-off ends; without its
  // peer (given up on) afresh on the next.
  const FedConfig& config = _fed.config();
  if (config.mode != FedMode::off && !config.via.empty() && !_fed.stopped()) {
    auto via = _peers.find("u:" + config.via);
    if (via == _peers.end()) return std::nullopt;
    if (!via->second->dialling && !linkFor(*via->second)) at = std::min(at, std::max(now, via->second->nextDial.value_or(now)));
  }
  for (const auto& [key, peer] : _peers) {
    if (!peer->idle()) return std::nullopt;
    // A dial that waits out its back-off; one already due waits for a packet.
    if (peer->nextDial && *peer->nextDial > now) at = std::min(at, *peer->nextDial);
    at = std::min(at, peer->usedAt + kHourMs);
  }
  for (const auto& link : _links) {
    if (!link->isOpen() || !link->inFlight.empty() || !link->asks.empty()) return std::nullopt;
    at = std::min(at, link->usedAt + kIdleMs);
    // Public links go silent after longer than this.
    if (pinging || link->publicState) at = std::min(at, link->heardAt + kQuietMs);
    if (pinging && link->isVia) at = std::min(at, link->pingedAt ? *link->pingedAt + kPingEveryMs : now);
  }
  return at;
}

void RelayLinks::purge(std::int64_t now) {
  _selfUrls.eraseIf([now](const std::string&, const std::int64_t& at) { return now - at >= kHourMs; });
  _believed.eraseIf([now](const std::string&, const auto& entry) { return now - entry.first >= kHourMs; });
  _gaveUp.eraseIf([now](const std::string&, const std::int64_t& until) { return now >= until; });
  _relayHubs.eraseIf([now](const std::string&, const std::int64_t& at) { return now - at >= kRelayHubsMs; });
  _checks.eraseIf([now](const std::string&, const Checks& c) { return c.inHour.over(now, kHourMs); });
  _directory.purge(now);
  _meters.eraseIf([now](const std::string&, const Meter& m) { return m.over(now); });
  _forward.purge(now);
}

bool RelayLinks::Meter::over(std::int64_t now) const {
  return packets.over(now, kMinuteMs) && bytes.over(now, kDayMs) && whois.over(now, kHourMs) &&
         gossip.over(now, kMinuteMs);
}

void RelayLinks::stop() {
  std::vector<HelloPtr> hellos = std::move(_hellos);
  _hellos.clear();
  for (const auto& hello : hellos) {
    hello->done = true;
    try {
      hello->socket->close(link_close::kGoingAway);
    } catch (const std::exception&) {
    }
  }
  std::vector<LinkPtr> links = _links;
  for (const auto& link : links) {
    close(*link, link_close::kGoingAway, {});
    lost(link);
  }
  for (auto& [key, p] : _peers) p->dialling = false;
}

std::optional<Federation::ViaLink> RelayLinks::viaLink() const {
  const FedConfig& config = _fed.config();
  if (config.mode == FedMode::off || config.via.empty()) return std::nullopt;
  Federation::ViaLink out;
  auto via = peerOf("u:" + config.via);
  if (!via) return out;
  if (linkFor(*via)) {
    out.linked = true;
    out.stays = via->stays;
    return out;
  }
  out.nextDial = via->nextDial;
  out.lastError = via->lastError;
  return out;
}

}  // namespace talvo_relay
