#pragma once
// Rooms: members who know a room's id and token join it, and what one sends
// into it goes to the others; type 3 packets and notes are kept as its
// history (room_history.h) and handed to later joiners. Members may look at
// a room without joining to learn who is in it. A room lives while it has
// members. The hub owns it and hands it room messages and room packets.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "talvo_relay/base/alive.h"
#include "talvo_relay/hub/hello.h"
#include "talvo_relay/hub/hub_end.h"
#include "talvo_relay/base/loop.h"
#include "talvo_relay/hub/room_grant_book.h"
#include "talvo_relay/hub/room_grants.h"

namespace talvo_relay {

class RoomHistory;
class Traffic;

class HubRooms {
 public:
  static constexpr std::size_t kMaxRooms = 50'000;
  static constexpr std::size_t kMaxMembers = 64;
  static constexpr std::size_t kMaxLooks = 200;
  // Rooms one connection, and one account over all its ends, may be in, so
  // no member can take the whole table.
  static constexpr std::size_t kMaxRoomsPerEnd = 500;
  static constexpr std::size_t kMaxRoomsPerAccount = 1000;
  // Bytes of posts one room may hold back in its order (behind a kept post
  // not yet on disk), each counted with its place in the order; past it they
  // all go out at once, still in order, so a stalled disk cannot grow memory.
  static constexpr std::int64_t kOrderBytes = 4'194'304;

  using EndPtr = std::shared_ptr<HubEnd>;

  // `traffic` (none in tests without a meter) counts history and room bytes.
  HubRooms(Loop& loop, RoomHistory& history, Traffic* traffic);
  HubRooms(const HubRooms&) = delete;
  HubRooms& operator=(const HubRooms&) = delete;

  // A message about rooms: it has "join", "anchor", "leave", "look" or
  // "unlook".
  static bool aboutRooms(const HubJson& message);
  void said(const EndPtr& end, const HubJson& message);
  // A room packet (type 2 or 3, at least 18 bytes) or note (type 4, 18 to
  // 529 bytes) from an admitted end.
  void packet(const EndPtr& end, Bytes bytes);
  // The end leaves every room and stops every look: it is going.
  void outOfRooms(const EndPtr& end);

  std::size_t size() const { return _rooms.size(); }
  // Whether the room of this key has members.
  bool lives(const std::string& key) const { return _rooms.count(key) != 0; }
  // Tells the lookers of every room the ends are in: their account was shown
  // or hidden.
  void showLookersOf(const std::vector<EndPtr>& ends);
  const SignatureChecks& signatureChecks() const { return _checks; }

  // Relay-traversal credentials for a join answer's "ice", when the hub has
  // them: (account, now in ms).
  std::function<std::optional<HubJson>(const std::string&, std::int64_t)> ice;
  // Whether an account may be seen in look lists (an invisible one may not).
  std::function<bool(const std::string&)> shown;
  // Keeps anchored rooms' newest grant sets past their members, when set.
  RoomGrantBook* grantBook = nullptr;

 private:
  struct Turn {
    EndPtr end;  // the sender, or the joiner
    SharedBytes out;
    std::size_t length = 0;
    std::uint8_t type = 0;
    bool reader = false;
    bool ready = false;
    // A join: what it asked for, and the history's mark at its join.
    bool join = false;
    std::optional<std::int64_t> after;
    std::uint64_t upTo = 0;
  };
  struct Room {
    std::string tokenHash;
    // Anchored rooms: the owner's key and id, who may write and the grant
    // version; no owner for a plain room.
    RoomGrants::Anchor anchor;
    bool adminsOnly = false;
    // Member accounts in joining order (at most 64), each with its ends in
    // the room.
    std::vector<std::pair<std::string, std::vector<EndPtr>>> members;
    // Posts, and joins' history hand-overs, waiting their turn: a room's
    // posts leave in the order they came, a kept one once it is on disk, and
    // a join's history goes between the posts before it and those after.
    std::deque<Turn> order;
    std::uint64_t firstTurn = 0;  // the number of order.front()
    std::int64_t orderBytes = 0;
    // Ends whose join waits in `order`: posts before it reach them in their
    // history, not live.
    std::unordered_set<const HubEnd*> joining;

    std::vector<EndPtr>* endsOf(const std::string& account);
    HubJson accounts(const std::function<bool(const std::string&)>& shown) const;
    bool anchored() const { return !anchor.owner.empty(); }
    bool writes(const std::string& account) const { return anchor.writers.count(account) != 0; }
  };
  using RoomPtr = std::shared_ptr<Room>;

  void join(const EndPtr& end, const HubJson& id, const HubJson& token, const HubJson* ro, const HubJson* after);
  void leave(const EndPtr& end, const std::string& key);
  void anchorSaid(const EndPtr& end, const std::string& id, const HubJson& message);
  // Takes the grants `source` carries; a newer signed set is kept.
  void takeGrants(const std::string& key, Room& room, const HubJson& source);
  bool isShown(const std::string& account) const { return !shown || shown(account); }
  // Pushes non-writers out of an admins-only room.
  void onlyAdmins(const std::string& key, const RoomPtr& room);
  // Sends a room frame to the room's other members.
  void fanOut(const EndPtr& end, Room& room, const std::string& id, std::uint8_t type, bool reader,
              const SharedBytes& out, std::size_t length);
  // A kept post `number` of the room is on disk: what is ready goes out.
  void onDisk(const std::string& key, const std::weak_ptr<Room>& room, std::uint64_t number);
  // Sends what is ready at the head of the room's order; everything with
  // `all` (the order is over its bound).
  void drain(const std::string& key, const RoomPtr& room, bool all);
  // The history a join asked for; `upTo` (the history's mark at the join)
  // when it waited its turn.
  void giveHistory(const EndPtr& end, const std::string& key, const Room& room, std::optional<std::int64_t> after,
                   std::optional<std::uint64_t> upTo, bool evenWaiting);
  void look(const EndPtr& end, const HubJson& id, const HubJson& token);
  void unlook(HubEnd& end, const std::string& id);
  const Room* looked(const std::string& id) const;
  void showLookers(const std::string& id);
  static std::string keyIn(const HubEnd& end, const std::string& id);

  Loop& _loop;
  RoomHistory& _history;
  Traffic* const _traffic;
  // Held by pointer: pushing members out may remove a room from the table
  // while a join or an anchor message still works on it.
  std::unordered_map<std::string, RoomPtr> _rooms;
  SignatureChecks _checks;
  // Room id -> the ends that look at it, each with the token hash it gave.
  std::unordered_map<std::string, std::vector<std::pair<EndPtr, std::string>>> _lookers;
  // Rooms each account is a member of, over all its ends.
  std::unordered_map<std::string, std::size_t> _roomsOf;
  Alive _alive;
};

}  // namespace talvo_relay
