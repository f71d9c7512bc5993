#pragma once
// Rooms that live on another relay: the guests of this relay's rooms from
// there (members of another relay whose frames a relay link carries), and
// the ends here whose rooms live there (room homes), with the timer that
// closes ends not where their rooms are. The hub owns it; what a guest says
// goes to the hub's rooms and presence as a member's would.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "talvo_relay/base/alive.h"
#include "talvo_relay/base/loop.h"
#include "talvo_relay/hub/guest_table.h"
#include "talvo_relay/hub/hello.h"
#include "talvo_relay/hub/hub_end.h"
#include "talvo_relay/hub/ordered_map.h"
#include "talvo_relay/wire/message_socket.h"

namespace talvo_relay {

class HubPresence;
class HubRooms;
class Moves;
class RoomLinks;

// What rooms away ask of the hub that owns them: a guest's room frame and
// the presence or move message it said, taken as a member's; and every live
// member end, a snapshot.
class RoomsAwayBack {
 public:
  virtual void packet(const std::shared_ptr<HubEnd>& end, Bytes bytes) = 0;
  virtual void sharedSaid(const std::shared_ptr<HubEnd>& end, const HubJson& message) = 0;
  virtual std::vector<std::shared_ptr<HubEnd>> liveEnds() const = 0;

 protected:
  ~RoomsAwayBack() = default;
};

class RoomsAway {
 public:
  // How often ends are checked for being where their rooms are.
  static constexpr std::int64_t kHomeMs = 30'000;

  using EndPtr = std::shared_ptr<HubEnd>;
  using Ends = OrderedMap<std::string, std::vector<EndPtr>>;

  // All outlive it: they are the hub's.
  RoomsAway(RoomsAwayBack& hub, Loop& loop, RoomLinks& federation, const Moves& moves, HubRooms& rooms,
            HubPresence& presence);
  RoomsAway(const RoomsAway&) = delete;
  RoomsAway& operator=(const RoomsAway&) = delete;

  // The home timer runs from start to stop.
  void start();
  void stop();

  // A guest's frame over a relay link, a guest that left, and every guest
  // of a link that closed.
  void guestSaid(std::int64_t link, std::int64_t channel, const std::string& account, const std::string& device,
                 const WsMessage& said);
  void guestGone(std::int64_t link, std::int64_t channel);
  void guestsGone(std::int64_t link);
  // Every guest end of a retired account leaves.
  void retire(const std::string& account);
  // Guest ends now, and those of a link.
  std::size_t guests() const { return _guests.size(); }
  std::size_t guestsOn(std::int64_t link) const { return _guests.onLink(link); }
  // Guest ends that said they are present, per account.
  const Ends& guestEnds() const { return _guestEnds; }

  // A newly admitted end whose rooms live at the home relay (while there is
  // a link to it).
  void goesHome(const EndPtr& end);
  // Sends what the end said to its rooms' home relay; false when its rooms
  // are here.
  bool toHome(HubEnd& end, const WsMessage& said);
  void roomBack(std::int64_t number, const WsMessage& frame);
  // An end that went home is going.
  void leftHome(HubEnd& end);
  // Closes 4012 "rooms moved" every member end that is not set up for where
  // its rooms are; the count closed.
  std::int64_t checkRoomHome();

 private:
  void guestCame(const EndPtr& end, const HubJson& mode);
  void guestLeft(const EndPtr& end);

  RoomsAwayBack& _hub;
  Loop& _loop;
  RoomLinks& _federation;
  const Moves& _moves;
  HubRooms& _rooms;
  HubPresence& _presence;
  // Guest ends by channel; those that said they are present, per account.
  GuestTable _guests;
  Ends _guestEnds;
  // Ends whose rooms live at the rooms' home relay, by end number.
  std::unordered_map<std::int64_t, EndPtr> _endsByNumber;
  std::int64_t _lastEndNumber = 0;
  // Closes ends not where their rooms live, so they come back to them.
  Timer _homeTimer;
  Alive _alive;
};

}  // namespace talvo_relay
