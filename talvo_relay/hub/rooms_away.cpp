// Guest ends (members of another relay whose frames a relay link carries)
// and room homes (members here whose rooms live at another relay).

#include "talvo_relay/hub/rooms_away.h"

#include <algorithm>

#include "talvo_relay/base/json_depth.h"
#include "talvo_relay/base/log.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/federation/hub_doors.h"
#include "talvo_relay/federation/moves.h"
#include "talvo_relay/hub/hub_frames.h"
#include "talvo_relay/hub/hub_presence.h"
#include "talvo_relay/hub/hub_rooms.h"
#include "talvo_relay/hub/hub_socket.h"
#include "talvo_relay/hub/hub_tell.h"

namespace talvo_relay {

RoomsAway::RoomsAway(RoomsAwayBack& hub, Loop& loop, RoomLinks& federation, const Moves& moves, HubRooms& rooms,
                     HubPresence& presence)
    : _hub(hub), _loop(loop), _federation(federation), _moves(moves), _rooms(rooms), _presence(presence) {}

void RoomsAway::start() {
  if (_homeTimer.active()) return;
  _homeTimer = _loop.every(kHomeMs, [this] {
    std::int64_t n = checkRoomHome();
    if (n > 0) {
      logf("rooms: %lld connection(s) were not where their rooms are, closed to come back to them",
           static_cast<long long>(n));
    }
  });
}

void RoomsAway::stop() { _homeTimer.cancel(); }

// ---- Guest ends

void RoomsAway::guestSaid(std::int64_t link, std::int64_t channel, const std::string& account,
                          const std::string& device, const WsMessage& said) {
  if (!isLowerHex(account, 32) || _moves.retired(account)) return;
  EndPtr end = _guests.find(link, channel);
  if (!end) {
    if (_guests.onLink(link) >= GuestTable::kMostPerLink) return;
    Alive::Watch alive = _alive.watch();
    auto socket = std::make_shared<GuestSocket>(_loop, _federation, link, channel, [this, alive, link, channel] {
      if (!alive.gone()) guestGone(link, channel);
    });
    std::weak_ptr<HubSocket> weak = socket;
    end = std::make_shared<HubEnd>(
        account, socket,
        [alive, weak](const HubJson& object) {
          auto s = weak.lock();
          if (s && !alive.gone()) tell(*s, object);
        },
        device, "relay:" + std::to_string(link));
    if (!_guests.add(link, channel, end)) return;
  }
  // A channel stays with its first account.
  if (end->account != account) return;

  if (!said.text) {
    const bool roomFrame = !said.data.empty() && (said.data[0] == hub_frames::kRoomPacket ||
                                                  said.data[0] == hub_frames::kKeptRoomPacket ||
                                                  said.data[0] == hub_frames::kRoomNote);
    // Direct packets and anything else from a guest are ignored.
    if (roomFrame) _hub.packet(end, said.data);
    return;
  }
  HubJson object = parseJsonBounded<HubJson>(said.data);
  if (!object.is_object()) return;
  if (auto present = object.find("present"); present != object.end() && *present == true) {
    guestCame(end, object.value("mode", HubJson()));
  } else if (HubRooms::aboutRooms(object)) {
    _rooms.said(end, object);
  } else if (HubPresence::sharedWithRooms(object)) {
    _hub.sharedSaid(end, object);
  }
}

// The guest end says it is present: the arrival steps, once.
void RoomsAway::guestCame(const EndPtr& end, const HubJson& mode) {
  const std::string& account = end->account;
  auto* list = _guestEnds.find(account);
  if (list && std::find(list->begin(), list->end(), end) != list->end()) return;
  const bool wasAbsent = !_presence.present(account);
  if (!list) list = &_guestEnds.put(account, {});
  list->push_back(end);
  _presence.seated(account, wasAbsent);
  std::optional<std::string> brought;
  if (mode.is_string()) brought = mode.get<std::string>();
  _presence.arrived(account, wasAbsent, brought);
}

void RoomsAway::guestGone(std::int64_t link, std::int64_t channel) {
  if (EndPtr end = _guests.remove(link, channel)) guestLeft(end);
}

void RoomsAway::guestsGone(std::int64_t link) {
  for (const auto& end : _guests.removeLink(link)) guestLeft(end);
}

void RoomsAway::retire(const std::string& account) {
  for (const auto& guest : _guests.removeAccount(account)) guestLeft(guest);
}

void RoomsAway::guestLeft(const EndPtr& end) {
  _rooms.outOfRooms(end);
  _presence.unwatchAll(*end);
  const std::string account = end->account;
  auto* list = _guestEnds.find(account);
  if (!list) return;
  auto it = std::find(list->begin(), list->end(), end);
  if (it == list->end()) return;
  list->erase(it);
  if (list->empty()) _guestEnds.erase(account);
  _presence.stillHereOrGone(account);
}

// ---- Room homes

void RoomsAway::goesHome(const EndPtr& end) {
  const std::optional<std::int64_t> link = _federation.homeLinkNumber();
  if (!link) return;
  end->goesHome = true;
  end->homeLink = *link;
  end->number = ++_lastEndNumber;
  _endsByNumber[*end->number] = end;
}

bool RoomsAway::toHome(HubEnd& end, const WsMessage& said) {
  if (!end.goesHome || !end.number || !end.homeLink) return false;
  _federation.roomTo(*end.number, end.account, end.device, said, *end.homeLink);
  return true;
}

void RoomsAway::roomBack(std::int64_t number, const WsMessage& frame) {
  auto it = _endsByNumber.find(number);
  if (it == _endsByNumber.end()) return;
  HubSocket& socket = *it->second->socket;
  if (!socket.isOpen()) return;
  if (frame.text) {
    socket.addText(std::string_view(reinterpret_cast<const char*>(frame.data.data()), frame.data.size()));
  } else {
    // The link from its home reads on: an end too slow for it is cut.
    socket.addBinary(std::make_shared<const Bytes>(frame.data));
  }
}

void RoomsAway::leftHome(HubEnd& end) {
  if (!end.number) return;
  auto it = _endsByNumber.find(*end.number);
  if (it == _endsByNumber.end() || it->second.get() != &end) return;
  _endsByNumber.erase(it);
  if (end.homeLink) _federation.roomEnded(*end.number, *end.homeLink);
}

// An end belongs where its rooms are: here while they are here, at the home
// relay (through the link it was given) while they are away. One that is
// not is closed so that it comes back and is set up afresh.
std::int64_t RoomsAway::checkRoomHome() {
  const bool away = _federation.roomsAway();
  const std::optional<std::int64_t> homeLink = _federation.homeLinkNumber();
  std::int64_t closed = 0;
  for (const auto& end : _hub.liveEnds()) {
    if (!end->goesHome && !away) continue;
    // Away and set up for the home link that is still the current one.
    if (end->goesHome && away && end->homeLink == homeLink) continue;
    try {
      end->socket->close(hub_close::kRoomsMoved, hub_text::kRoomsMoved);
    } catch (...) {
      // A close that fails changes nothing: the end is still counted.
    }
    ++closed;
  }
  return closed;
}

}  // namespace talvo_relay
