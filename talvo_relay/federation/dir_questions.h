#pragma once
// Members' directory questions for other relays' hubs on their way out: a
// question waits on the peer of its hub (dialled when it has no link) and
// goes out on the peer's link with the link's next number, ahead of the
// peer's packets. The links keep it there until it is answered, 8 s pass or
// the link is lost. One per federation's links; everything runs on the
// relay loop.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "talvo_relay/federation/directory.h"
#include "talvo_relay/federation/relay_link.h"

namespace talvo_relay {

class FedRun;
class ForwardBooks;
class LinkPolicy;
class Loop;
class PeerTable;

// What the questions ask of the links they run beside.
class QuestionLinks {
 public:
  // Sends what waits on a peer over its link, dialling it when it has none.
  virtual void pump(const std::shared_ptr<RelayPeer>& peer) = 0;

 protected:
  ~QuestionLinks() = default;
};

class DirQuestions final : public DirectoryLinks {
 public:
  // Questions waiting on one peer.
  static constexpr std::size_t kMostWaiting = 64;

  // A question to a hub not yet a peer counts as a relay its member adds,
  // in the forwarding `books`, as a packet to it would.
  DirQuestions(FedRun& fed, Loop& loop, const LinkPolicy& policy, PeerTable& peers, ForwardBooks& books,
               QuestionLinks& links)
      : _fed(fed), _loop(loop), _policy(policy), _peers(peers), _books(books), _links(links) {}

  std::optional<std::string_view> askAt(const std::string& hub, const std::string& account, const std::string& place,
                                        const DirAskPtr& ask) override;
  // Sends the questions waiting on the peer that have not gone yet over its
  // link, each under the link's next number.
  void send(RelayPeer& peer, RelayLink& link, std::int64_t now);

 private:
  FedRun& _fed;
  Loop& _loop;
  const LinkPolicy& _policy;
  PeerTable& _peers;
  ForwardBooks& _books;
  QuestionLinks& _links;
};

}  // namespace talvo_relay
