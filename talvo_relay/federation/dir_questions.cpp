/*
 * Checks whether a member's question may go, queues it on its hub's peer and writes queued
 * questions to a link. askAt either returns a why word with the ask left untouched, or queues it
 * and pumps the links. send then files each ask in link.asks under its number, while the ask also
 * stays in peer.waiting.
 */
#include "talvo_relay/federation/dir_questions.h"

#include "talvo_relay/base/loop.h"
#include "talvo_relay/federation/fed_run.h"
#include "talvo_relay/federation/forward_books.h"
#include "talvo_relay/federation/link_policy.h"
#include "talvo_relay/federation/peer_table.h"

namespace talvo_relay {

std::optional<std::string_view> DirQuestions::askAt(const std::string& hub, const std::string& account,
                                                    const std::string& place, const DirAskPtr& ask) {
  if (_fed.stopped() || !_policy.mayDial(hub)) return link_words::kOff;
  if (_peers.deadNow(hub)) return link_words::kDown;
  PeerTable::PeerPtr peer = _peers.of("u:" + hub);
  if (!peer) {
    if (!_books.mayAddRelay(account, place, _fed.established(account))) return link_words::kBusy;
    peer = _peers.at(hub);
    if (!peer) return link_words::kBusy;
  }
  if (_peers.refusedNow(*peer)) return link_words::kRefused;
  const std::int64_t now = _loop.nowMs();
  // With no link and no dial running, a nextDial still ahead answers down at once: 5000 does so at
  // 4999, but not at 5000.
  if (!_peers.linkFor(*peer) && !peer->dialling && peer->nextDial && *peer->nextDial > now) return link_words::kDown;
  if (peer->waiting.size() >= kMostWaiting) return link_words::kBusy;
  peer->waiting.push_back(ask);
  _fed.stir();
  peer->usedAt = now;
  _links.pump(peer);
  return std::nullopt;
}

void DirQuestions::send(RelayPeer& peer, RelayLink& link, std::int64_t now) {
  for (const auto& ask : peer.waiting) {
    // Sent asks are not removed from waiting here, so this flag keeps a second call from sending
    // them again.
    if (ask->sent || ask->answered) continue;
    const std::int64_t number = ++link.lastNumber;
    link.asks[number] = ask;
    _fed.stir();
    ask->sent = true;
    FedJson question = FedJson::object();
    question["fed"] = ask->said ? "dir" : "whois";
    question["q"] = number;
    if (ask->said) {
      question["said"] = *ask->said;
    } else {
      question["name"] = ask->name;
    }
    link.usedAt = now;
    link.tell(question);
  }
}

}  // namespace talvo_relay
