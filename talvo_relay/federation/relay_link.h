#pragma once
// The records of the federation's relay links: a peer this relay wants to
// reach, a dialled socket in the relay handshake, a live link, a packet
// queued for a peer and where a packet goes. RelayLinks keeps them; the
// forwarding, circle, directory and public share parts read and write their
// own fields of them.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "talvo_relay/federation/circle_grants.h"
#include "talvo_relay/federation/directory.h"
#include "talvo_relay/federation/federation_host.h"
#include "talvo_relay/federation/forward_books.h"
#include "talvo_relay/federation/hop_links.h"
#include "talvo_relay/federation/link_frames.h"
#include "talvo_relay/federation/peer_turns.h"

namespace talvo_relay {

// Keys in the order added, with a bound: past it the oldest go.
class KeySet {
 public:
  explicit KeySet(std::size_t most) : _most(most) {}
  bool contains(const std::string& key) const { return _set.count(key) != 0; }
  void add(const std::string& key);
  void remove(const std::string& key);
  template <typename F>
  void removeIf(F gone) {
    for (auto it = _order.begin(); it != _order.end();) {
      if (gone(*it)) {
        _set.erase(*it);
        it = _order.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::size_t size() const { return _set.size(); }

 private:
  std::size_t _most;
  std::deque<std::string> _order;
  std::unordered_set<std::string> _set;
};

struct RelayPeer;
struct RelayLink;

// One packet queued for a peer.
struct OutPacket {
  std::weak_ptr<RelayPeer> peer;
  bool forStanding = false;
  int kind = 5;
  std::string to;
  std::string from;
  std::optional<std::string> toRelay;
  SharedBytes bytes;
  std::int64_t queuedAt = 0;
  PassDone done;
  bool told = false;
  std::weak_ptr<RelayLink> link;
  std::optional<std::int64_t> sentAt;
  // The sequence number it was first sent with; kept when sent again.
  std::optional<std::uint32_t> number;
  bool regiven = false;
  bool retargeted = false;
  // Its sender was told "waiting": the relay has promised it, and it stays
  // queued until the other relay takes it or it is dropped. On the waiting
  // log under `logKey` (empty when the relay keeps no folder).
  bool promised = false;
  std::string logKey;

  std::int64_t cost() const;
  void tell(std::optional<bool> result, std::optional<std::string> error = std::nullopt);
};

// A relay this one wants to reach, by hub URL or relay id, and what waits
// for a link to it.
struct RelayPeer : PeerQueue {
  std::string key;
  std::optional<std::string> url;
  std::optional<std::string> relay;
  std::deque<std::shared_ptr<OutPacket>> queue;
  bool dialling = false;
  std::int64_t failures = 0;
  std::optional<std::int64_t> nextDial;
  std::optional<std::int64_t> refusedUntil;
  std::int64_t usedAt = 0;
  std::int64_t since = 0;
  bool known = false;
  std::optional<std::string> lastError;
  bool stays = false;
  std::vector<DirAskPtr> waiting;
  // Whose packet goes next, the pace of the link and the senders' pauses.
  PeerTurns turns;
  // Pumps the queue again once the pace or a sender's pause lets a packet go.
  Timer nextTurn;

  bool idle() const { return queue.empty() && waiting.empty() && !dialling; }
};

struct LinkHello;

// A live link; it also carries hop pipes.
struct RelayLink : HopWire {
  std::shared_ptr<HubSocket> socket;
  std::string id;
  std::optional<std::string> url;
  bool dialled = true;
  bool isVia = false;
  bool circle = false;
  bool standing = false;
  bool asCircle = false;
  std::int64_t number = 0;
  std::int64_t heardAt = 0;
  std::int64_t usedAt = 0;
  std::map<std::uint32_t, std::shared_ptr<OutPacket>> inFlight;
  std::int64_t lastNumber = 0;
  std::map<std::int64_t, DirAskPtr> asks;
  KeySet given{4000};
  KeySet busyHomes{1000};
  FixedCount pings;
  std::optional<std::int64_t> pingedAt;
  std::optional<std::int64_t> pingMs;
  // The good circle grants the other relay presented, by room.
  std::map<std::string, CircleGrant> grants;
  // Chunk requests sent to a circle relay, waiting for "chunk-ans".
  std::map<std::int64_t, std::function<void(const FedJson&)>> chunkWaits;
  // Keeps the handshake's listener state while the link lives.
  std::shared_ptr<LinkHello> hello;
  // The share state the hub reported: "public", "waiting" or "full".
  std::optional<std::string> publicState;
  // The link uses the other relay's public share; its questions to that
  // share wait here by number until answered, or until the link is lost.
  bool usesPublic = false;
  std::map<std::int64_t, std::function<void(std::optional<FedJson>)>> publicWaits;

  bool isOpen() const { return socket && socket->isOpen(); }
  // A message to the other relay; nothing on a closed link.
  void tell(const FedJson& message);
  // The answer to a store request of kind `t`; one longer than a link frame
  // carries (the other side would close the link) is refused instead.
  void tellStoreAnswer(const std::string& t, const FedJson& answer);
  void close(std::uint16_t code, std::string_view word);
  void wireText(std::string_view text) override {
    if (isOpen()) socket->addText(text);
  }
  void wireBytes(SharedBytes bytes) override {
    if (isOpen()) socket->addBinary(std::move(bytes));
  }
  bool wireOpen() const override { return isOpen(); }
  bool wireDialled() const override { return dialled; }
};

// One dialled socket in the relay handshake.
struct LinkHello {
  std::shared_ptr<RelayPeer> peer;
  std::shared_ptr<HubSocket> socket;
  std::string url;
  std::int64_t deadline = 0;
  std::optional<Bytes> theirNonce;
  std::string id;
  Bytes theirKey;
  Bytes nonce;
  std::int64_t grantsSent = 0;
  bool done = false;
  std::weak_ptr<RelayLink> link;
};

// What the parts beside the links (the public share, the circle links) ask
// of them.
class LinkSide {
 public:
  virtual const std::vector<std::shared_ptr<RelayLink>>& links() const = 0;
  // Closes a link and handles it as lost.
  virtual void drop(const std::shared_ptr<RelayLink>& link, std::uint16_t code, std::string_view word) = 0;

 protected:
  ~LinkSide() = default;
};

// Where a packet goes.
struct PacketTarget {
  std::optional<std::string> url;
  std::optional<std::string> relay;
  int kind = 0;
  std::optional<std::string> toRelay;
  bool far = false;
  static PacketTarget farOne() { return PacketTarget{std::nullopt, std::nullopt, 0, std::nullopt, true}; }
};

}  // namespace talvo_relay
