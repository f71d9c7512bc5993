// Dialling, back-off, room for links, the loss of a link and the
// federation's tick steps over them.
#include "talvo_relay/federation/relay_links.h"

#include <algorithm>

#include "talvo_relay/federation/hop_links.h"

namespace talvo_relay {

RelayLinks::RelayLinks(Federation& fed)
    : _fed(fed),
      _loop(fed.loop()),
      _policy(fed),
      _peers(fed, _policy, _links),
      _forward(fed, _policy, _peers, *this),
      _gifts(fed),
      _directory(fed.loop(), fed.homes(), _policy, _gifts, _forward),
      _public(fed.loop(), fed, *this),
      _circles(fed, _policy, *this) {}

RelayLinks::~RelayLinks() { _alive.end(); }

RelayLinks::LinkPtr RelayLinks::openLink(std::int64_t number) const {
  for (const auto& l : _links) {
    if (l->number == number && l->isOpen()) return l;
  }
  return nullptr;
}

// ---- dialling ----

void RelayLinks::wantLink(const PeerPtr& peer) {
  const std::int64_t now = _loop.nowMs();
  if (!peer->url || peer->dialling || _fed.stopped()) return;
  if (peer->nextDial && now < *peer->nextDial) return;
  if (_policy.mayDial(*peer->url)) {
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
  drop(oldest, link_close::kNormal, link_close::kRoom);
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
  std::vector<Forwarder::OutPtr> queued(peer->queue.begin(), peer->queue.end());
  for (const auto& out : queued) {
    if (refused) {
      _forward.books().dequeue(out);
      out->tell(std::nullopt, std::string(fed_words::kFar));
    } else if (peer->known) {
      out->tell(std::nullopt);
    }
  }
}

void RelayLinks::giveUp(const PeerPtr& peer) {
  std::vector<Forwarder::OutPtr> queued(peer->queue.begin(), peer->queue.end());
  for (const auto& out : queued) {
    _forward.books().dequeue(out);
    out->tell(std::nullopt, std::string(fed_words::kFar));
  }
  Directory::answerAll(peer->waiting, Directory::noneWhy(link_words::kDown));
  _peers.erase(peer->key);
  if (peer->url) _peers.giveUpOn(*peer->url, _loop.nowMs() + kGaveUpMs);
}

void RelayLinks::lost(const LinkPtr& link) {
  auto it = std::find(_links.begin(), _links.end(), link);
  if (it == _links.end()) return;
  _links.erase(it);
  _fed.stir();  // the via is dialled again on a tick
  _fed.hops().gone(*link);
  _public.lost(*link);
  if (_fed.host()) _fed.host()->guestsGone(link->number);
  Forwarder::lost(*link);
  std::vector<DirAskPtr> asks;
  for (auto& [number, ask] : link->asks) asks.push_back(ask);
  link->asks.clear();
  Directory::answerAll(asks, Directory::noneWhy(link_words::kDown));
  _peers.dropAnswered();
}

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

void RelayLinks::drop(const LinkPtr& link, std::uint16_t code, std::string_view word) {
  link->close(code, word);
  lost(link);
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
    const bool idle = !link->isVia && !link->standing && !_policy.kept(*link) && link->inFlight.empty() &&
                      link->asks.empty() && now - link->usedAt >= kIdleMs;
    if (stuck || idle) {
      drop(link, link_close::kNormal, stuck ? link_close::kStuck : link_close::kIdle);
      continue;
    }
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
  std::vector<PeerPtr> peers;
  for (const auto& [key, p] : _peers.all()) peers.push_back(p);
  const std::string viaKey = "u:" + _fed.config().via;
  for (const auto& peer : peers) {
    if (!_peers.of(peer->key)) continue;
    if (!peer->known && peer->url && !peer->dialling && !_peers.linkFor(*peer) &&
        (!peer->queue.empty() || !peer->waiting.empty()) && now - peer->since >= kGiveUpAfterMs) {
      giveUp(peer);
      continue;
    }
    std::vector<Forwarder::OutPtr> queued(peer->queue.begin(), peer->queue.end());
    for (const auto& out : queued) {
      if (now - out->queuedAt >= kDropAfterMs) {
        // Dropped unsent: the member learns it did not go.
        _forward.books().dequeue(out);
        out->tell(std::nullopt, std::string(fed_words::kFar));
      } else if (!out->told && peer->known && now - out->queuedAt >= kWaitingAfterMs) {
        out->tell(std::nullopt);
      }
    }
    for (const auto& ask : peer->waiting) {
      if (!ask->answered && now - ask->askedAt >= kAskMs) ask->answer(Directory::noneWhy(link_words::kDown));
    }
    std::erase_if(peer->waiting, [](const DirAskPtr& ask) { return ask->answered; });
    if (!peer->queue.empty() || !peer->waiting.empty()) {
      _forward.pump(peer);
    } else if (peer->key != viaKey && !peer->dialling && !_peers.linkFor(*peer) && now - peer->usedAt >= kHourMs) {
      _peers.erase(peer->key);
    }
  }
}

void RelayLinks::keepAlive(std::int64_t now, bool due) {
  if (!due) return;
  std::vector<LinkPtr> links = _links;
  for (const auto& link : links) {
    if (!link->dialled || !(link->isVia || _policy.kept(*link))) continue;
    // A link we hold back for a local reader cannot be heard meanwhile.
    if (link->socket && link->socket->heldBack()) link->heardAt = now;
    if (now - link->heardAt >= kQuietMs) {
      drop(link, link_close::kNormal, link_close::kQuiet);
    } else if (link->isVia && !_policy.kept(*link) && (!link->pingedAt || now - *link->pingedAt >= kPingEveryMs)) {
      link->pingedAt = now;
      link->pingMs = _loop.nowMs();
      FedJson ping = FedJson::object();
      ping["ping"] = *link->pingMs;
      link->tell(ping);
    }
  }
}

void RelayLinks::dialVia() {
  const FedConfig& config = _fed.config();
  if (config.mode == FedMode::off || config.via.empty() || _fed.stopped()) return;
  auto via = _peers.at(config.via);
  if (via && !_peers.linkFor(*via)) wantLink(via);
}

std::optional<std::int64_t> RelayLinks::restUntil(std::int64_t now, bool pinging) const {
  if (!_hellos.empty()) return std::nullopt;
  std::int64_t at = now + kHourMs;
  // The via hub is dialled on a tick once its back-off ends; without its
  // peer (given up on) afresh on the next.
  const FedConfig& config = _fed.config();
  if (config.mode != FedMode::off && !config.via.empty() && !_fed.stopped()) {
    auto via = _peers.of("u:" + config.via);
    if (!via) return std::nullopt;
    if (!via->dialling && !_peers.linkFor(*via)) at = std::min(at, std::max(now, via->nextDial.value_or(now)));
  }
  for (const auto& [key, peer] : _peers.all()) {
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
  _policy.purge(now);
  _peers.purge(now);
  _gifts.purge(now);
  _directory.purge(now);
  _forward.purge(now);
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
    drop(link, link_close::kGoingAway, {});
  }
  for (const auto& [key, p] : _peers.all()) p->dialling = false;
}

std::optional<Federation::ViaLink> RelayLinks::viaLink() const {
  const FedConfig& config = _fed.config();
  if (config.mode == FedMode::off || config.via.empty()) return std::nullopt;
  Federation::ViaLink out;
  auto via = _peers.of("u:" + config.via);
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

}  // namespace talvo_relay
