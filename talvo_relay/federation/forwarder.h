#pragma once
// Forwarding of members' packets to other relays: the target of a packet,
// its peer's queue against the books, kind 5 and 6 frames on a link, their
// answers and pauses, and the frames other relays send in; the directory
// questions that wait on a peer go out first, through the links. The meters
// of links' senders are kept here too. It reaches the links through
// ForwardLinks and is told when a link is lost. One per federation's links;
// everything runs on the relay loop.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "talvo_relay/base/alive.h"
#include "talvo_relay/base/durations.h"
#include "talvo_relay/federation/fed_config.h"
#include "talvo_relay/federation/fed_run.h"
#include "talvo_relay/federation/forward_books.h"
#include "talvo_relay/federation/recent_map.h"
#include "talvo_relay/federation/relay_link.h"
#include "talvo_relay/federation/waiting_log.h"

namespace talvo_relay {

class FileIo;
class HomeBook;
class HomeRecord;
class LinkPolicy;
class PeerTable;

// What forwarding asks of the links it runs beside.
class ForwardLinks {
 public:
  // Dials a peer when it may be dialled and is not being dialled.
  virtual void wantLink(const std::shared_ptr<RelayPeer>& peer) = 0;
  // Sends the directory questions waiting on a peer over its link: they go
  // before its packets.
  virtual void sendQuestions(RelayPeer& peer, RelayLink& link, std::int64_t now) = 0;

 protected:
  ~ForwardLinks() = default;
};

class Forwarder {
 public:
  using Done = PassDone;
  using OutPtr = std::shared_ptr<OutPacket>;
  using PeerPtr = std::shared_ptr<RelayPeer>;
  using LinkPtr = std::shared_ptr<RelayLink>;

  // What a link's sender may send in: packets and bytes, whois questions,
  // record gifts and move notices.
  struct Meter {
    FixedCount packets;
    FixedCount bytes;
    FixedCount whois;
    FixedCount gossip;
    bool over(std::int64_t now) const;
  };

  static constexpr std::size_t kInFlight = 64;

  // Packet numbers start from the clock, so that after a restart they go
  // on from where they were unless more than one went out every this many
  // ms (they come round after 397 days).
  static constexpr std::int64_t kNumberMs = 16;

  // Packets go to accounts whose records `homes` holds; those for accounts
  // here go to the hub bound to `fed`.
  Forwarder(FedRun& fed, const FedConfig& config, Loop& loop, HomeBook& homes, const LinkPolicy& policy,
            PeerTable& peers, ForwardLinks& links)
      : _fed(fed),
        _config(config),
        _loop(loop),
        _homes(homes),
        _policy(policy),
        _peers(peers),
        _links(links),
        _books(loop) {}
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Keeps promised packets in the waiting log in `folder` and queues again
  // those it holds from before; once, before the federation starts.
  void keepPromises(FileIo& io, const std::filesystem::path& folder);
  // Tells each packet's sender it is waiting, once it is on the waiting log
  // (each one not told before); one that cannot be written is dropped and
  // answered "full" instead.
  void promise(const std::vector<OutPtr>& outs);

  bool pass(const std::string& to, const std::string& from, SharedBytes payload, Done done, const std::string& place);
  // Sends what waits on a peer over its link: its questions, then packets
  // while the link has room; without a link the peer is dialled.
  void pump(const PeerPtr& peer);
  // A kind 5 or 6 frame another relay sent, its packet from `start`.
  void took(const LinkPtr& link, const Bytes& frame, std::size_t start, std::optional<std::string> toRelay);
  // The other relay's "ack" or "nak" of a packet in flight.
  void answered(const LinkPtr& link, const FedJson& map);
  // The peer turned out to be this relay: its packets go to accounts here.
  void turnBack(RelayPeer& peer);
  // A lost link's packets in flight are sent again on the next link.
  static void lost(RelayLink& link);
  Meter& meter(const std::string& key) { return _meters.use(key); }
  ForwardBooks& books() { return _books; }
  const ForwardBooks& books() const { return _books; }
  void purge(std::int64_t now);

 private:
  std::optional<PacketTarget> targetOf(const HomeRecord& record, bool forStanding = false);
  // `fromMeter`: the packet was taken from its sender's meters, which get
  // it back when the queues refuse it.
  // The packet queued, or none when it was refused (`done` then heard why).
  OutPtr send(const PacketTarget& target, const std::string& to, const std::string& from, SharedBytes payload,
              Done done, const std::optional<std::string>& by, bool forStanding = false,
              const std::string& place = "", bool fromMeter = false);
  void fly(const LinkPtr& link, const OutPtr& out);
  // Pumps the peer again once the pace or a sender's pause lets a queued
  // packet go.
  void nextTurn(const PeerPtr& peer, std::int64_t now);
  void give(RelayLink& link, const std::string& account, bool again = false);
  bool speaksFor(const RelayLink& link, const std::string& sender);
  // Hands a dequeued packet to an account here after all; its sender hears
  // once it is given or on disk.
  void deliverHere(const OutPtr& out);
  // May a queued packet go now? A promised packet for a recipient answered
  // "full" waits out its back-off, then goes alone.
  bool held(const RelayPeer& peer, const OutPacket& out, std::int64_t now) const;
  // A promised packet answered "full": it stays, and its recipient waits.
  void fullFor(RelayPeer& peer, const OutPtr& out, std::int64_t now);
  // The waiting log's line of a promised packet.
  static KeptJson entryOf(const OutPacket& out);
  // Queues a packet of the waiting log again: false when it cannot be.
  bool restore(const std::string& key, const KeptJson& value);
  std::vector<WaitingLog::Entry> promisedEntries() const;

  FedRun& _fed;
  const FedConfig& _config;
  Loop& _loop;
  HomeBook& _homes;
  const LinkPolicy& _policy;
  PeerTable& _peers;
  ForwardLinks& _links;
  ForwardBooks _books;
  RecentMap<Meter> _meters{1024};
  // The last number given to a packet, on any link; from the clock at the
  // first.
  std::optional<std::uint32_t> _lastNumber;
  std::unique_ptr<WaitingLog> _promises;
  Alive _alive;
};

}  // namespace talvo_relay
