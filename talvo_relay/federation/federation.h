#pragma once
// The relay's membership in the network of relays: its identity key, the
// guarded dialler, the 1 s tick, and the doors the hub calls. The relay host
// makes it from a FedConfig, the relay folder and the home book; the hub
// binds itself to it, starts it and stops it.
//
// Links to other relays, forwarding of packets, directory questions, grants,
// hop pipes and the public share plug in behind the marked seams below; until
// they do, the federation takes no packet (the hub holds it), answers no
// directory request, has no link and refuses every incoming relay hello.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "talvo_relay/base/alive.h"
#include "talvo_relay/federation/circle_answerer.h"
#include "talvo_relay/federation/directory.h"
#include "talvo_relay/federation/fed_config.h"
#include "talvo_relay/federation/fed_dial.h"
#include "talvo_relay/federation/fed_json.h"
#include "talvo_relay/federation/fed_run.h"
#include "talvo_relay/federation/federation_host.h"
#include "talvo_relay/federation/hub_doors.h"
#include "talvo_relay/federation/relay_key.h"
#include "talvo_relay/federation/via_link.h"
#include "talvo_relay/wire/message_socket.h"
#include "talvo_relay/base/loop.h"

namespace talvo_relay {

struct CircleGrantsState;
class FileIo;
class HomeBook;
class HopLinks;
class ManageDoor;
class Moves;
struct MoveEntry;
class RelayLinks;
class PublicBook;
class PublicStore;

// What the federation is given when it is made, besides its settings: the
// parts the relay host (or a test) owns and the federation only calls.
struct FederationParts {
  // Dials a hub; empty: every dial goes through the guard.
  std::function<void(const std::string& url, DialDone done)> dial{};
  // The public share store, which the relay host owns and which outlives
  // the federation; none when the relay does not share publicly.
  PublicStore* publicStore = nullptr;
  // Answers chunk requests on links where a hub took this relay on as a
  // circle relay: the relay host's circle store. Empty, a numbered request
  // is answered "full".
  CircleAnswerer circleAnswerer{};
  // Tests that dial loopback hubs give this in place of the guard's shape
  // check; production code never does.
  ShapeCheck shapeCheck{};
};

// It runs its links (relay_links.h), which see it through FedRun and are
// handed the parts it owns; the hub's parts see it through the doors
// (hub_doors.h).
class Federation : public RoomLinks, public DirectPass, public HelloDoor, private FedRun {
 public:
  using DialOp = std::function<void(const std::string& url, DialDone done)>;
  using Delivered = FederationHost::Delivered;
  using PassDone = talvo_relay::PassDone;
  using Sender = DirSender;

  using ViaLink = ViaLinkState;

  static constexpr std::int64_t kTickMs = 1000;
  // With nothing in flight the tick sleeps until the next thing falls due
  // (a dial, a keep-alive, a look at the grants), at most this long.
  static constexpr std::int64_t kRestMostMs = 30'000;
  static constexpr std::int64_t kEstablishedMs = 172'800'000;  // 48 h
  static constexpr std::uint16_t kRefusedHello = 4403;
  static constexpr std::string_view kFedOff = "fed off";
  static constexpr std::string_view kNoAddress = "no address";

  // `io`, which reads and writes every file in `dir`, and `homes` must
  // outlive the federation.
  Federation(Loop& loop, FileIo& io, FedConfig config, std::optional<std::filesystem::path> dir, HomeBook& homes,
             FederationParts parts);
  ~Federation();
  Federation(const Federation&) = delete;
  Federation& operator=(const Federation&) = delete;

  // The hub binds itself as the federation's host when it is made and
  // unbinds when it goes; until then packets are refused as "full", no
  // account is here and no guest is heard.
  void bind(FederationHost& host) { _host = &host; }
  void unbind(const FederationHost& host) {
    if (_host == &host) _host = nullptr;
  }
  FederationHost* host() const override { return _host; }

  // The public share store; none when the relay does not share publicly.
  PublicStore* publicStore() const { return _publicStore; }
  // The other relays' public shares this relay watches, from the public
  // share's settings.
  PublicBook& publicBook() { return *_publicBook; }

  void start();
  void stop();
  // One round of every step's timeouts, dials and keep-alives.
  void tick();

  // Dials a hub through the dial operation: the guard's, unless the
  // constructor was given another.
  void dial(const std::string& url, DialDone done) override;

  // Doors of the hub.
  std::shared_ptr<In> incoming(std::shared_ptr<HubSocket> socket, const FedJson& hello, ByteView nonce,
                               const std::string& place) override;
  bool takes(const FedJson& request) const;
  void said(const std::string& account, const FedJson& request, Sender sender, const std::string& place);
  bool pass(const std::string& to, const std::string& from, SharedBytes payload, PassDone done,
            const std::string& place) override;
  void tellMove(const MoveEntry& entry);

  std::optional<FedJson> card() const;
  std::optional<ViaLink> viaLink() const;
  bool established(const std::string& account) const override;
  bool hosted() const { return _config.hosted(); }
  bool guestLinkOpen(std::int64_t link) const override;
  // The socket of the link with that number, and of the link whose frame is
  // being handled now (what it gives local members may hold it back).
  std::shared_ptr<HubSocket> linkSocket(std::int64_t link) const;
  std::shared_ptr<HubSocket> linkBeingRead() const { return _reading.lock(); }
  // The room links (guest_frames.cpp).
  void roomBackTo(std::int64_t link, std::int64_t channel, const WsMessage& said) override;
  std::optional<std::int64_t> homeLinkNumber() const override;
  bool roomTo(std::int64_t number, const std::string& account, const std::string& device, const WsMessage& said,
              std::int64_t link) override;
  void roomEnded(std::int64_t number, std::int64_t link) override;
  std::set<std::string> ownGrantRooms() const;
  // The kept grant records whose room no hub withdrew, in file order.
  std::vector<FedJson> ownGrants() const;
  // The grants file, withdrawn rooms and circle standing.
  const CircleGrantsState& circleGrants() const { return *_circles; }
  // What answers chunk requests on circle links (see FederationParts).
  const CircleAnswerer& circleAnswerer() const { return _circleAnswerer; }

  const FedConfig& config() const override { return _config; }
  const std::string& id() const { return _id; }  // "" when off
  const Bytes& key() const { return _key; }      // empty when off
  std::int64_t queuedBytes() const;
  const HomeBook& homes() const { return _homes; }
  HomeBook& homes() { return _homes; }
  Loop& loop() const { return _loop; }
  bool stopped() const override { return _stopped; }
  bool ticking() const { return _ticker.active(); }
  DialGuard& guard() { return _guard; }
  // Signs with the relay key (a fresh secret number each time); the mode
  // must not be off.
  Bytes sign(ByteView message) const;
  // The links, peers and forwarding queues (nothing while off).
  RelayLinks* links() { return _links.get(); }
  // The hop pipes of every link.
  HopLinks& hops() { return *_hops; }
  // The management door over "managers.json" in the relay folder.
  ManageDoor& manage() { return *_manage; }

 private:
  // What the links ask of it beside the above (see FedRun).
  void homesChanged() override;
  void stir() override;

  void admit(const std::shared_ptr<In>& in);
  // Reads the grants file again at most every 10 s; changed grants go to
  // the links.
  void lookAtGrants(std::int64_t nowUs);

  Loop& _loop;
  FileIo& _io;
  FedConfig _config;
  std::optional<std::filesystem::path> _dir;
  HomeBook& _homes;
  DialGuard _guard;
  DialOp _dial;
  PublicStore* _publicStore;
  CircleAnswerer _circleAnswerer;
  ShapeCheck _shapeCheck;
  std::optional<RelayKey> _relayKey;
  std::string _id;
  Bytes _key;

  FederationHost* _host = nullptr;

  // Before the links, which are handed them: pipes outlive the links that
  // end them.
  std::unique_ptr<HopLinks> _hops;
  // The link whose frame is being handled, while it is.
  std::weak_ptr<HubSocket> _reading;
  std::unique_ptr<ManageDoor> _manage;
  std::unique_ptr<PublicBook> _publicBook;
  std::unique_ptr<CircleGrantsState> _circles;
  std::unique_ptr<RelayLinks> _links;
  // Arms the next tick: in a second while anything is in flight, else when
  // the next thing falls due.
  void armTick();
  bool keepsAlive();

  Timer _ticker;
  bool _resting = false;
  Timer _homeSave;
  bool _stopped = false;
  Alive _alive;
};

}  // namespace talvo_relay
