#pragma once
// The relay handshake on a dialled socket: the server hello is checked and
// answered with this relay's signed hello (with its grants to a hub that
// keeps it, and the public share's offer), the answer's signature checked,
// and a live link made. A hello past its deadline is closed "slow". The
// links are told of each link made and each dial that failed, and hear the
// frames of a link that came out of a hello. One per federation's links;
// everything runs on the relay loop.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "talvo_relay/base/alive.h"
#include "talvo_relay/federation/fed_config.h"
#include "talvo_relay/federation/relay_link.h"

namespace talvo_relay {

class CircleLinks;
class FedRun;
class LinkPolicy;
class Loop;
class PublicShare;
class RelayKey;

// What the handshake asks of the links it runs beside.
class HandshakeLinks {
 public:
  // A dial or hello that failed; `refused`: the other side or the policy
  // said no.
  virtual void failed(const std::shared_ptr<RelayPeer>& peer, std::string_view word, bool refused) = 0;
  // A link the handshake made, its peer told.
  virtual void linked(const std::shared_ptr<RelayLink>& link) = 0;
  // A frame of a link made here, and its loss.
  virtual void heard(const std::shared_ptr<RelayLink>& link, WsMessage&& frame) = 0;
  virtual void lost(const std::shared_ptr<RelayLink>& link) = 0;
  // The hub dialled for the peer is this relay's own.
  virtual void isMe(const std::shared_ptr<RelayPeer>& peer) = 0;

 protected:
  ~HandshakeLinks() = default;
};

class RelayHandshake {
 public:
  using HelloPtr = std::shared_ptr<LinkHello>;

  static constexpr std::int64_t kHelloMs = 10'000;

  // Dials through `fed`; hellos are signed with `key`, and carry the own
  // grants `circles` keeps and the offer of `share`.
  RelayHandshake(FedRun& fed, Loop& loop, const FedConfig& config, const RelayKey& key, LinkPolicy& policy,
                 const PublicShare& share, CircleLinks& circles, HandshakeLinks& links)
      : _fed(fed),
        _loop(loop),
        _config(config),
        _key(key),
        _policy(policy),
        _public(share),
        _circles(circles),
        _links(links) {}
  ~RelayHandshake();
  RelayHandshake(const RelayHandshake&) = delete;
  RelayHandshake& operator=(const RelayHandshake&) = delete;

  // Dials the peer's hub at `url` and waits there for the server hello.
  void open(const std::shared_ptr<RelayPeer>& peer, const std::string& url);
  // Closes "slow" the hellos past their deadline.
  void tick(std::int64_t now);
  // Closes every hello still going.
  void stop();
  bool idle() const { return _hellos.empty(); }

 private:
  void helloHeard(const HelloPtr& hello, WsMessage&& frame);
  void helloGone(const HelloPtr& hello);
  void refuse(const HelloPtr& hello, std::string_view word, bool refused = true);

  FedRun& _fed;
  Loop& _loop;
  const FedConfig& _config;
  const RelayKey& _key;
  LinkPolicy& _policy;
  const PublicShare& _public;
  CircleLinks& _circles;
  HandshakeLinks& _links;
  std::vector<HelloPtr> _hellos;
  Alive _alive;
};

}  // namespace talvo_relay
