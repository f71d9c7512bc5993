/*
 * Looks up and creates peer records and picks the open link that serves each. Both at() and
 * named() build a prefixed key and go through make(), which returns an existing record or first
 * frees a slot in a full table. Times come from the loop, and the shared link list is only read.
 */
#include "talvo_relay/federation/peer_table.h"

#include "talvo_relay/base/loop.h"
#include "talvo_relay/federation/link_policy.h"

namespace talvo_relay {

PeerTable::PeerPtr PeerTable::of(const std::string& key) const {
  auto it = _peers.find(key);
  return it == _peers.end() ? nullptr : it->second;
}

PeerTable::PeerPtr PeerTable::make(const std::string& key, std::optional<std::string> relay,
                                   std::optional<std::string> url) {
  // A found record keeps its usedAt, so a lookup alone does not protect it from eviction.
  if (auto found = of(key)) return found;
  const std::int64_t now = _loop.nowMs();
  if (_peers.size() >= kMaxPeers) {
    const std::string viaKey = "u:" + _config.via;
    PeerPtr oldest;
    for (const auto& [k, p] : _peers) {
      // An idle peer that still has an open link stays too.
      if (!p->idle() || k == viaKey || linkFor(*p)) continue;
      if (!oldest || p->usedAt < oldest->usedAt) oldest = p;
    }
    if (!oldest) return nullptr;
    // A holder of the evicted pointer keeps a record the table no longer finds.
    _peers.erase(oldest->key);
  }
  auto made = std::make_shared<RelayPeer>();
  made->key = key;
  made->url = std::move(url);
  made->relay = std::move(relay);
  made->usedAt = made->since = now;
  // Reads made->url because the parameter was moved from; a peer without a URL counts as known.
  made->known = !made->url || _policy.knownRelay(*made->url);
  _peers[key] = made;
  return made;
}

PeerTable::PeerPtr PeerTable::at(const std::string& url) { return make("u:" + url, std::nullopt, url); }

PeerTable::PeerPtr PeerTable::named(const std::string& relay) { return make("r:" + relay, relay, std::nullopt); }

PeerTable::LinkPtr PeerTable::linkFor(const RelayPeer& peer) const {
  // Searched from the back, so the last matching link in the list wins.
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

bool PeerTable::refusedNow(const RelayPeer& peer) const {
  return peer.refusedUntil && _loop.nowMs() < *peer.refusedUntil;
}

bool PeerTable::deadNow(const std::string& url) const {
  const std::int64_t* until = _gaveUp.find(url);
  return until && _loop.nowMs() < *until;
}

void PeerTable::dropAnswered() {
  for (auto& [key, peer] : _peers) {
    std::erase_if(peer->waiting, [](const DirAskPtr& ask) { return ask->answered; });
  }
}

void PeerTable::purge(std::int64_t now) {
  _gaveUp.eraseIf([now](const std::string&, const std::int64_t& until) { return now >= until; });
}

}  // namespace talvo_relay
