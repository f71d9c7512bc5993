#pragma once
// The relay's hub: members' ends and what they send, the pass phrase and
// pins, and the move book; bound to the federation when it is made. It owns
// its parts: admission (connections until they are admitted), held mail,
// direct packets, rooms and their history, rooms away, presence.
// One per running relay: made, started once, stopped once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "talvo_relay/base/alive.h"
#include "talvo_relay/base/file_io.h"
#include "talvo_relay/base/worker.h"
#include "talvo_relay/federation/federation_host.h"
#include "talvo_relay/federation/link_frames.h"
#include "talvo_relay/federation/moves.h"
#include "talvo_relay/federation/recent_map.h"
#include "talvo_relay/hub/direct_packets.h"
#include "talvo_relay/hub/held.h"
#include "talvo_relay/hub/held_mail.h"
#include "talvo_relay/hub/hello.h"
#include "talvo_relay/hub/hub_admission.h"
#include "talvo_relay/hub/hub_end.h"
#include "talvo_relay/hub/hub_presence.h"
#include "talvo_relay/hub/hub_rooms.h"
#include "talvo_relay/hub/hub_names.h"
#include "talvo_relay/hub/hub_options.h"
#include "talvo_relay/hub/ordered_map.h"
#include "talvo_relay/hub/pass_pins.h"
#include "talvo_relay/hub/room_grant_book.h"
#include "talvo_relay/hub/room_history.h"
#include "talvo_relay/hub/rooms_away.h"
#include "talvo_relay/hub/turn.h"
#include "talvo_relay/base/loop.h"

namespace talvo_relay {

class Federation;
struct HubUpgrade;
class Traffic;
class WireBudget;

class Hub final : private FederationHost, private AdmissionBack, private RoomsAwayBack {
 public:
  static constexpr std::size_t kMaxEndsPerAccount = 8;
  static constexpr std::int64_t kPingMs = 30'000;
  static constexpr std::int64_t kRoomHomeMs = RoomsAway::kHomeMs;
  static constexpr std::int64_t kSweepMs = 600'000;
  // What one account may file in the move book: entries naming it as the
  // new id, and move requests an hour (accounts counted at once).
  static constexpr std::size_t kMovesPerAccount = 8;
  static constexpr std::int64_t kMoveRequestsPerHour = 60;
  static constexpr std::size_t kMoveFilers = 10'000;

  // Reads nothing from disk until start.
  Hub(Loop& loop, Federation& federation, WireBudget& budget, HubOptions options);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  void start();
  void stop();

  // A WebSocket upgrade request whose path ends in "/hub" (hub_accept.h).
  void accept(HubUpgrade upgrade);
  // A member socket already upgraded, with its place.
  void attach(std::shared_ptr<HubSocket> socket, const std::string& place);

  // Live member ends (guests and connections in hello do not count).
  std::int64_t connected() const;
  // Member sockets attached and not yet gone.
  std::int64_t connections() const { return _admission.connections(); }
  NameSet& names() { return _names; }
  const std::vector<std::string>& helpers() const override { return _helpers; }
  std::int64_t heldBytes() const { return _heldMail.bytes(); }
  std::uint64_t mayArriveTwice() const { return _heldMail.mayArriveTwice(); }
  std::int64_t historyBytes() const { return _history.bytes(); }
  std::int64_t since() const override { return _since; }
  std::vector<std::pair<std::string, std::int64_t>> keptByRoom() const;
  std::optional<std::int64_t> oldestKept() const;
  // Held frames of the account that a person would read.
  std::int64_t toRead(const std::string& account) const override { return _heldMail.toRead(account); }
  Moves& moves() { return _moves; }
  PassPins& passPins() { return _passPins; }
  // The pass phrase of a hub made with it unread, once it could be read.
  void passReadLate(std::optional<std::string> phrase) { _passPins.phraseRead(std::move(phrase)); }
  Traffic* traffic() const;
  const std::string& relayId() const { return _relayId; }

  // A direct packet that another relay brings: true given, false held,
  // nothing refused.
  void deliver(const std::string& to, const std::string& from, ByteView payload,
               std::function<void(std::optional<bool>)> done) {
    _direct.deliver(to, from, payload, std::move(done));
  }
  // Closes 4012 "rooms moved" every member end that is not set up for where
  // its rooms are; the count closed. Run every 30 s.
  std::int64_t checkRoomHome() { return _away.checkRoomHome(); }
  // Told (old id, where it leads now) when a release leaves a move with one
  // claim.
  using MoveFollow = std::function<void(const std::string& oldId, const std::string& newId)>;
  void addMoveListener(MoveFollow listener) { _moveListeners.add(std::move(listener)).release(); }
  // Guest ends (members reached over a relay link) now, and those of a link.
  std::size_t guests() const { return _away.guests(); }
  std::size_t guestsOn(std::int64_t link) const { return _away.guestsOn(link); }
  const TurnConfig& turn() const { return _turn; }

 private:
  using EndPtr = std::shared_ptr<HubEnd>;

  // Lifecycle.
  void bindFederation();
  bool fedOff() const;
  void moveChanged(MoveEntry& entry, MoveChange change);
  void retire(const std::string& id);
  void sweep();
  // Forgets kept grant sets of rooms that neither live nor have history.
  void sweepGrants();

  // Moves filed by members (hub_moves.cpp), and the other messages shared
  // with rooms ("dir", "watch", "mode", "away").
  static bool isMoveRequest(const HubJson& message);
  void moveSaid(const EndPtr& end, const HubJson& message);
  void sharedSaid(const EndPtr& end, const HubJson& message) override;

  // Guest ends and room homes are the rooms away part's.
  void guestSaid(std::int64_t link, std::int64_t channel, const std::string& account, const std::string& device,
                 const WsMessage& said) override {
    _away.guestSaid(link, channel, account, device, said);
  }
  void guestGone(std::int64_t link, std::int64_t channel) override { _away.guestGone(link, channel); }
  void guestsGone(std::int64_t link) override { _away.guestsGone(link); }
  void goesHome(const EndPtr& end) override { _away.goesHome(end); }
  std::vector<EndPtr> liveEnds() const override;

  // What admission asks of the hub (AdmissionBack); an admitted end's seat
  // is in `_ends`.
  HubJson greeting(const std::string& nonceHex) const override;
  HelloVerdict judge(const HubJson* object, ByteView nonce, const std::string& place) override;
  bool seat(const EndPtr& end) override;
  void arrived(HubEnd& end, const ClientHello& hello, bool first) override;
  void unseat(const EndPtr& end) override;

  // Frames of admitted ends (and guests' room frames): text messages and
  // binary packets.
  void heard(const EndPtr& end, WsMessage message) override;
  void packet(const EndPtr& end, Bytes bytes) override;

  bool isHere(const std::string& id) const override;
  bool knows(const std::string& id) const override;
  // The rest of what the federation asks of its host.
  void deliverHere(const std::string& to, const std::string& from, SharedBytes payload, Delivered done) override {
    _direct.deliver(to, from, *payload, std::move(done));
  }
  Moves* moveBook() override { return &_moves; }
  bool isOwnNonce(const std::string& nonce) const override;

  Loop& _loop;
  Moves _moves;
  RecentMap<FixedCount> _moveRequests{kMoveFilers};
  std::string _relayId;
  PassPins _passPins;
  std::int64_t _since;
  std::vector<std::string> _helpers;
  Federation& _federation;
  NameSet _names;
  WireBudget& _budget;
  Traffic* const _traffic;
  HeldMail _heldMail;
  RoomHistory _history;
  RoomGrantBook _grantBook;
  HubRooms _rooms;
  HubAdmission _admission;
  OrderedMap<std::string, std::vector<EndPtr>> _ends;
  common::Listeners<const std::string&, const std::string&> _moveListeners;
  TurnConfig _turn;
  HubPresence _presence;
  DirectPackets _direct;
  // Rooms that live on another relay: their guests here, and the ends here
  // whose rooms are there.
  RoomsAway _away;
  Timer _sweepTimer;
  Alive _alive;
};

}  // namespace talvo_relay
