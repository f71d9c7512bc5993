#pragma once
// The federation's links to other relays: the live links and the dispatch
// of what they carry, dialling and its back-off, room for links, the loss
// of a link and the tick steps over them. The records it keeps are in
// relay_link.h. Its parts: the link policy, the peer table, the relay
// handshake (which reaches back through HandshakeLinks), forwarding
// (through ForwardLinks), record gifts, the directory and its questions
// (through QuestionLinks), the public share and the circle links (through
// LinkSide). It and its parts see the federation through FedRun and are
// handed the rest. One per federation; everything runs on the relay loop.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvo_relay/base/durations.h"
#include "talvo_relay/federation/circle_grants.h"
#include "talvo_relay/federation/circle_links.h"
#include "talvo_relay/federation/dir_questions.h"
#include "talvo_relay/federation/directory.h"
#include "talvo_relay/federation/forwarder.h"
#include "talvo_relay/federation/link_frames.h"
#include "talvo_relay/federation/link_policy.h"
#include "talvo_relay/federation/peer_table.h"
#include "talvo_relay/federation/public_share.h"
#include "talvo_relay/federation/record_gifts.h"
#include "talvo_relay/federation/relay_handshake.h"
#include "talvo_relay/federation/relay_link.h"
#include "talvo_relay/federation/via_link.h"

namespace talvo_relay {

class HomeBook;
class ManageDoor;
class PublicBook;
class PublicStore;
class RelayKey;

class RelayLinks : private LinkSide, private ForwardLinks, private HandshakeLinks, private QuestionLinks {
 public:
  using Link = RelayLink;
  using LinkPtr = std::shared_ptr<Link>;
  using Peer = RelayPeer;
  using PeerPtr = std::shared_ptr<Peer>;

  // Bounds and windows.
  static constexpr std::size_t kMaxLinks = 4;
  static constexpr std::int64_t kStuckMs = 30'000;
  static constexpr std::int64_t kIdleMs = 600'000;
  static constexpr std::int64_t kGiveUpAfterMs = 120'000;
  static constexpr std::int64_t kGaveUpMs = 600'000;
  static constexpr std::int64_t kRefusedMs = 600'000;
  static constexpr std::int64_t kNoDialLeftMs = 5'000;
  static constexpr std::int64_t kDropAfterMs = 7 * kDayMs;
  static constexpr std::int64_t kWaitingAfterMs = 4'000;
  static constexpr std::int64_t kQuietMs = 50'000;
  static constexpr std::int64_t kPingEveryMs = 20'000;
  static constexpr std::int64_t kAskMs = 8'000;

  // What the federation hands its links: its running face, its settings
  // and the parts it owns, each of which outlives the links.
  struct Given {
    FedRun& fed;
    Loop& loop;
    const FedConfig& config;
    const RelayKey& key;
    HomeBook& homes;
    DialGuard& guard;
    HopLinks& hops;
    CircleGrantsState& grants;
    const CircleAnswerer& answerer;
    ManageDoor& manage;
    PublicStore* publicStore;
    PublicBook& publicBook;
    const ShapeCheck& shapeCheck;
    // The link whose frame is being handled, while it is: set around each
    // frame.
    std::weak_ptr<HubSocket>& reading;
  };

  explicit RelayLinks(const Given& given);
  ~RelayLinks();
  RelayLinks(const RelayLinks&) = delete;
  RelayLinks& operator=(const RelayLinks&) = delete;

  // The federation's tick, stop and doors. Hellos past their deadline are
  // closed with the links' step.
  void tickLinks(std::int64_t now);
  void tickPeers(std::int64_t now);
  void keepAlive(std::int64_t now, bool due);
  void dialVia();
  void purge(std::int64_t now);
  // Nothing while anything waits on a second's tick (a hello, a dial, a
  // queued packet, a question, a frame in flight); else the earliest time a
  // tick step has work.
  std::optional<std::int64_t> restUntil(std::int64_t now, bool pinging) const;
  void stop();
  void tellMove(const FedJson& entry);
  std::optional<ViaLinkState> viaLink() const;
  // The open link with that number, if any.
  LinkPtr openLink(std::int64_t number) const;
  // The open link dialled to the rooms' home relay, when one is set.
  LinkPtr homeLink() const;

  // Dials a peer when it may be dialled and is not being dialled.
  void wantLink(const PeerPtr& peer) override;
  // Every frame a live link hears.
  void heard(const LinkPtr& link, WsMessage&& frame) override;
  // Takes on the link of a circle relay that dialled in, admitted by its
  // grants. No hello admits one here (this relay offers no hub address);
  // tests put them in place.
  LinkPtr takeCircle(std::shared_ptr<HubSocket> socket, const std::string& id,
                     std::map<std::string, CircleGrant> grants);

  // The parts.
  const std::vector<LinkPtr>& links() const override { return _links; }
  const LinkPolicy& policy() const { return _policy; }
  PeerTable& peers() { return _peers; }
  Forwarder& forwarder() { return _forward; }
  Directory& directory() { return _directory; }
  PublicShare& publicShare() { return _public; }
  CircleLinks& circles() { return _circles; }

 private:
  // Dialling.
  bool room();
  void failed(const PeerPtr& peer, std::string_view word, bool refused) override;
  void giveUp(const PeerPtr& peer);
  void lost(const LinkPtr& link) override;
  void drop(const LinkPtr& link, std::uint16_t code, std::string_view word) override;
  // What the handshake makes and learns.
  void isMe(const PeerPtr& peer) override;
  void linked(const LinkPtr& link) override;
  // What forwarding and the directory questions send through the links.
  void sendQuestions(RelayPeer& peer, RelayLink& link, std::int64_t now) override;
  void pump(const PeerPtr& peer) override;
  // Guest room frames (kinds 40 to 42) heard on a link.
  void roomFrame(Link& link, const Bytes& frame);

  FedRun& _fed;
  Loop& _loop;
  const FedConfig& _config;
  DialGuard& _guard;
  HopLinks& _hops;
  std::weak_ptr<HubSocket>& _reading;
  std::vector<LinkPtr> _links;
  LinkPolicy _policy;
  PeerTable _peers;
  Forwarder _forward;
  DirQuestions _questions;
  RecordGifts _gifts;
  Directory _directory;
  PublicShare _public;
  CircleLinks _circles;
  RelayHandshake _handshake;
};

}  // namespace talvo_relay
