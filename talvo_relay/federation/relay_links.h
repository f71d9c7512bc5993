#pragma once
// The federation's links to other relays: the peers it wants to reach, the
// dialled sockets in the relay handshake, the live links and what they
// carry (forwarded packets, their answers, record gifts and move notices),
// and the meters and queues of forwarding. The records it keeps are in
// relay_link.h; directory questions go to its Directory and the public
// share to its PublicShare, which reach back through the small faces
// DirectoryLinks and PublicShareLinks. One per federation; everything runs
// on the relay loop.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "talvo_relay/base/alive.h"
#include "talvo_relay/federation/circle_grants.h"
#include "talvo_relay/federation/directory.h"
#include "talvo_relay/federation/federation.h"
#include "talvo_relay/federation/forwarder.h"
#include "talvo_relay/federation/hop_links.h"
#include "talvo_relay/federation/link_frames.h"
#include "talvo_relay/federation/public_share.h"
#include "talvo_relay/federation/recent_map.h"
#include "talvo_relay/federation/relay_link.h"

namespace talvo_relay {

struct HomeAddress;
class HomeRecord;

class RelayLinks : private DirectoryLinks, private PublicShareLinks {
 public:
  using Done = Federation::PassDone;
  using Out = OutPacket;
  using OutPtr = std::shared_ptr<Out>;
  using AskPtr = DirAskPtr;
  using Peer = RelayPeer;
  using PeerPtr = std::shared_ptr<Peer>;
  using Link = RelayLink;
  using LinkPtr = std::shared_ptr<Link>;
  using Hello = LinkHello;
  using HelloPtr = std::shared_ptr<Hello>;
  using Target = PacketTarget;

  struct Meter {
    FixedCount packets;
    FixedCount bytes;
    FixedCount whois;
    FixedCount gossip;
    bool over(std::int64_t now) const;
  };
  struct Checks {
    FixedCount inHour;
    FixedCount inSecond;
  };

  // Bounds and windows.
  static constexpr std::size_t kMaxLinks = 4;
  static constexpr std::size_t kMaxPeers = 16;
  static constexpr std::int64_t kHelloMs = 10'000;
  static constexpr std::int64_t kStuckMs = 30'000;
  static constexpr std::int64_t kIdleMs = 600'000;
  static constexpr std::int64_t kGiveUpAfterMs = 120'000;
  static constexpr std::int64_t kGaveUpMs = 600'000;
  static constexpr std::int64_t kRefusedMs = 600'000;
  static constexpr std::int64_t kNoDialLeftMs = 5'000;
  static constexpr std::int64_t kHourMs = 3'600'000;
  static constexpr std::int64_t kDayMs = 86'400'000;
  static constexpr std::int64_t kMinuteMs = 60'000;
  static constexpr std::int64_t kRelayHubsMs = 30 * kDayMs;
  static constexpr std::int64_t kDropAfterMs = 7 * kDayMs;
  static constexpr std::int64_t kWaitingAfterMs = 4'000;
  static constexpr std::int64_t kQuietMs = 50'000;
  static constexpr std::int64_t kPingEveryMs = 20'000;
  static constexpr std::size_t kInFlight = 64;
  static constexpr std::size_t kMostWaiting = 64;
  static constexpr std::int64_t kAskMs = 8'000;

  explicit RelayLinks(Federation& fed);
  ~RelayLinks();
  RelayLinks(const RelayLinks&) = delete;
  RelayLinks& operator=(const RelayLinks&) = delete;

  // The federation's tick, stop and doors.
  void tickHellos(std::int64_t now);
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
  bool pass(const std::string& to, const std::string& from, SharedBytes payload, Done done, const std::string& place);
  void tellMove(const FedJson& entry);
  std::optional<Federation::ViaLink> viaLink() const;
  bool guestLinkOpen(std::int64_t number) const;
  std::shared_ptr<HubSocket> linkSocket(std::int64_t number) const;
  // The own grants changed: circle-standing links hear the new list; a via
  // or kept link dialled without grants is closed "grants" to be dialled
  // again with them.
  void grantsChanged();
  // Open links of circle relays admitted by their grants, in list order.
  std::vector<LinkPtr> circleLinks() const;

  // Guest room frames (guest_frames.cpp): the home link of rooms away, frames
  // of kinds 40 to 42 heard on a link, and a guest's frame sent back.
  LinkPtr homeLink() const;
  void roomFrame(Link& link, const Bytes& frame);
  void roomBackTo(std::int64_t number, std::int64_t channel, const WsMessage& said);

  // Read by the federation and by tests.
  std::int64_t queuedBytes() const { return _forward.queuedBytes(); }
  const TakenFrames& taken() const { return _forward.taken(); }
  const std::vector<LinkPtr>& links() const override { return _links; }
  std::size_t hellos() const { return _hellos.size(); }
  std::size_t peerCount() const { return _peers.size(); }
  PeerPtr peerOf(const std::string& key) const;
  bool isSelfUrl(const std::string& url) const override;
  bool deadNow(const std::string& url) const;
  bool refusedNow(const Peer& peer) const;
  // Made when missing; nothing when the table is full of busy peers.
  PeerPtr peerAt(const std::string& url);
  PeerPtr peerNamed(const std::string& relay);
  void wantLink(const PeerPtr& peer);

  // Members' directory requests (the hub hands over what `Directory::takes`
  // accepts).
  Directory& directory() { return _directory; }
  PublicShare& publicShare() { return _public; }
  // The words a record gift or post can give: "kept", "held", "busy",
  // "future", or a refusal of HomeRecord::read.
  // `place` is where an owner's own post came from (empty: counted nowhere).
  std::string takeRecord(const FedJson& record, const std::string& source, bool byOwner = false,
                         std::optional<std::int64_t> perHour = std::nullopt, const std::string& place = "") override;

 private:
  // Tests put circle relays' links in place, which no hello admits here.
  friend struct CircleLinksProbe;

  // Peers and dialling.
  PeerPtr peer(const std::string& key, std::optional<std::string> relay, std::optional<std::string> url);
  LinkPtr linkFor(const Peer& peer) const;
  void open(const PeerPtr& peer, const std::string& url);
  bool room();
  void failed(const PeerPtr& peer, std::string_view word, bool refused = false);
  void giveUp(const PeerPtr& peer);
  void lost(const LinkPtr& link);
  bool mayLink(const std::optional<std::string>& relay, const std::optional<std::string>& url, bool toLearn) const;
  bool listed(const std::set<std::string>& list, const std::optional<std::string>& relay,
              const std::optional<std::string>& url) const;
  bool mayStand(const std::string& relay) const;
  std::string whoOf(const Link& link) const;
  bool kept(const Link& link) const;
  bool isSelf(const HomeAddress& address) const;
  std::optional<std::string> shapeProblem(const std::string& url) const;

  // The handshake and the dispatcher.
  void helloHeard(const HelloPtr& hello, WsMessage&& frame);
  void helloGone(const HelloPtr& hello);
  void refuse(const HelloPtr& hello, std::string_view word, bool refused = true);
  void isMe(const PeerPtr& peer);
  void linked(const LinkPtr& link);
  void heard(const LinkPtr& link, WsMessage&& frame);
  // Hop pipes on links: "hop-open" and "hop-close" as circle messages route
  // them, and the pipe a hub splices an asking circle relay to.
  void hopSaid(const LinkPtr& link, const FedJson& message);
  void hopOpened(const LinkPtr& link, const FedJson& message);
  LinkPtr hopTarget(const Link& asking, const std::string& to) const;
  void tell(Link& link, const FedJson& message) override;
  // The answer to a store request of kind `t`; one longer than a link frame
  // carries (the other side would close the link) is refused instead.
  void tellStoreAnswer(Link& link, const std::string& t, const FedJson& answer) override;
  // Circle messages: grants, withdrawals, chunk requests and answers,
  // management requests and hop messages.
  void circleSaid(const LinkPtr& link, const FedJson& message);
  void tellGrants(Link& link);
  void setGrants(const LinkPtr& link, std::map<std::string, CircleGrant> good);
  std::map<std::string, CircleGrant> goodGrants(const std::string& relay, const Link& link, const FedJson& list) const;
  void close(Link& link, std::uint16_t code, std::string_view word);

  // Closes a public link gone silent and handles it as lost.
  void silent(const LinkPtr& link) override;

  // Forwarding.
  std::optional<Target> targetOf(const HomeRecord& record, bool forStanding = false);
  void send(const Target& target, const std::string& to, const std::string& from, SharedBytes payload, Done done,
            const std::optional<std::string>& by, bool forStanding = false, const std::string& place = "",
            const std::function<void()>& undo = {});
  void pump(const PeerPtr& peer);
  void fly(const LinkPtr& link, const OutPtr& out);
  void give(Link& link, const std::string& account, bool again = false);
  void took(const LinkPtr& link, const Bytes& frame, std::size_t start, std::optional<std::string> toRelay);
  bool speaksFor(const Link& link, const std::string& sender);
  void answered(const LinkPtr& link, const FedJson& map);
  // Hands a dequeued packet to an account here after all; its sender hears
  // once it is given or on disk.
  void deliverHere(const OutPtr& out);
  Meter& meter(const std::string& key) { return _meters.use(key); }

  // Directory questions for other hubs wait on their peer.
  std::optional<std::string_view> askAt(const std::string& hub, const std::string& account, const std::string& place,
                                        const AskPtr& ask) override;
  void dropAnswered();
  // Management requests on the via link.
  void manageSaid(Link& link, const FedJson& message);

  // Move statements inside record gifts.
  void takeMove(const FedJson& statement, const std::string& source, std::int64_t perHour);

  Federation& _fed;
  Loop& _loop;
  std::vector<LinkPtr> _links;
  std::vector<HelloPtr> _hellos;
  std::map<std::string, PeerPtr> _peers;
  RecentMap<std::int64_t> _selfUrls{256};
  RecentMap<std::pair<std::int64_t, std::string>> _believed{1024};
  RecentMap<std::int64_t> _relayHubs{4096};
  RecentMap<std::int64_t> _gaveUp{1024};

  Forwarder _forward;
  RecentMap<Meter> _meters{1024};
  RecentMap<Checks> _checks{50'000};
  FixedCount _checksNow;
  Directory _directory;
  PublicShare _public;

  Alive _alive;
};

}  // namespace talvo_relay
