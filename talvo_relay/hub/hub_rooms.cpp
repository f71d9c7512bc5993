/*
 * Runs the hub's rooms: who is in, who looks on, and in what order posts go out. said hands text
 * requests to join, anchorSaid, leave, look and unlook, while packet takes binary posts. A kept
 * post goes to the history first and is sent through onDisk and drain once written; while a turn
 * waits, later posts and the history for new joiners queue behind it. The room table, the
 * per-account counts and the key set of each end must agree, so join and leave change them
 * together. Sending may end sockets and rooms, so loops that send work on copies.
 */
#include "talvo_relay/hub/hub_rooms.h"

#include <algorithm>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/identity.h"
#include "talvo_relay/crypto/sha256.h"
#include "talvo_relay/hub/held_mail.h"
#include "talvo_relay/hub/hub_socket.h"
#include "talvo_relay/hub/hub_tell.h"
#include "talvo_relay/hub/room_history.h"
#include "talvo_relay/store/json_numbers.h"
#include "talvo_relay/traffic/traffic.h"
#include "talvo_relay/hub/hub_frames.h"
#include "talvo_relay/wire/wire_budget.h"

namespace talvo_relay {

using namespace hub_frames;

namespace {

constexpr std::uint8_t kRoomOut = kRoomPacket;
constexpr const char* kAnchored = "ro:";

// Refusal words of a join.
constexpr const char* kBadRoom = "bad room";
constexpr const char* kRefused = "refused";
constexpr const char* kFull = "full";
constexpr const char* kBadAnchor = "bad anchor";
constexpr const char* kAdminsOnly = "admins only";

// Rooms and lookers hold only this hash, 64 hex characters, and tokens are compared through it.
std::string hashOf(const std::string& token) {
  const auto digest = sha256(ByteView(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
  return hexOf(digest);
}

// The id is passed on as the JSON value received, because a refused one need not even be a string.
HubJson refusal(const HubJson& id, const char* word) {
  HubJson o = HubJson::object();
  o["room"] = id;
  o["ok"] = false;
  o["err"] = word;
  return o;
}

HubJson notice(const std::string& id, const char* what, const std::string& account) {
  HubJson o = HubJson::object();
  o["room"] = id;
  o[what] = account;
  return o;
}

// A plain room's key is its id, an anchored one's is "ro:" and the id. Calls of substr(3)
// elsewhere depend on that prefix length.
bool plainKey(const std::string& key) { return key.rfind(kAnchored, 0) != 0; }

}  // namespace

// The result points into members and must not be used once that entry is erased.
std::vector<HubRooms::EndPtr>* HubRooms::Room::endsOf(const std::string& account) {
  for (auto& [member, ends] : members) {
    if (member == account) return &ends;
  }
  return nullptr;
}

// Lists accounts in the order they joined. An empty `shown` function lets all of them through.
HubJson HubRooms::Room::accounts(const std::function<bool(const std::string&)>& shown) const {
  HubJson list = HubJson::array();
  for (const auto& [member, ends] : members) {
    if (!shown || shown(member)) list.push_back(member);
  }
  return list;
}

HubRooms::HubRooms(Loop& loop, RoomHistory& history, Traffic* traffic)
    : _loop(loop), _history(history), _traffic(traffic) {}

bool HubRooms::aboutRooms(const HubJson& message) {
  for (const char* key : {"join", "anchor", "leave", "look", "unlook"}) {
    if (message.contains(key)) return true;
  }
  return false;
}

// join keeps an end out of both kinds of room under one id, so at most one key can fit. The plain
// id also comes back for an end in neither, so callers still have to check membership.
std::string HubRooms::keyIn(const HubEnd& end, const std::string& id) {
  std::string anchored = kAnchored + id;
  return end.rooms.count(anchored) ? anchored : id;
}

void HubRooms::said(const EndPtr& end, const HubJson& message) {
  auto value = [&](const char* key) -> const HubJson* {
    auto it = message.find(key);
    return it == message.end() ? nullptr : &*it;
  };
  // A null value stands for a missing token, so the ordinary form check deals with it: join
  // refuses, look stays silent.
  static const HubJson kNone;
  if (const HubJson* id = value("join")) {
    const HubJson* token = value("token");
    const HubJson* ro = value("ro");
    join(end, *id, token ? *token : kNone, ro && ro->is_object() ? ro : nullptr, value("after"));
  } else if (const HubJson* id = value("anchor")) {
    if (id->is_string()) anchorSaid(end, id->get<std::string>(), message);
  } else if (const HubJson* id = value("leave")) {
    if (!id->is_string()) return;
    std::string key = keyIn(*end, id->get<std::string>());
    if (end->rooms.count(key)) leave(end, key);
  } else if (const HubJson* id = value("look")) {
    const HubJson* token = value("token");
    look(end, *id, token ? *token : kNone);
  } else if (const HubJson* id = value("unlook")) {
    if (id->is_string()) unlook(*end, id->get<std::string>());
  }
}

// Refusals come first and the end is entered only after the last of them. A room may be made on
// the way, which is why later refusals erase it when it has no members.
void HubRooms::join(const EndPtr& end, const HubJson& idValue, const HubJson& token, const HubJson* ro,
                    const HubJson* after) {
  if (!isHexField(idValue, 32) || !isHexField(token, 64)) {
    end->send(refusal(idValue, kBadRoom));
    return;
  }
  const std::string id = idValue.get<std::string>();
  const bool adminsOnly = ro && ro->value("only", HubJson()) == true;
  std::string owner;
  if (ro) {
    // The id must equal the name derived from base, owner key and kind of room, so a joiner cannot
    // claim another owner for it. A malformed field leaves `name` empty, which cannot match 32 hex
    // characters.
    const HubJson base = ro->value("base", HubJson());
    const HubJson key = ro->value("owner", HubJson());
    std::string name;
    if (isHexField(base, 32) && isHexField(key, 66)) {
      owner = key.get<std::string>();
      const Bytes baseBytes = *bytesOfHex(base.get<std::string>());
      const Bytes ownerBytes = *bytesOfHex(owner);
      // 66 hex characters are 33 bytes, a compressed curve point, which begins with 02 or 03.
      if (ownerBytes[0] == 0x02 || ownerBytes[0] == 0x03) {
        name = adminsOnly ? RoomGrants::adminsOnlyName(baseBytes, ownerBytes)
                          : RoomGrants::anchoredName(baseBytes, ownerBytes);
      }
    }
    if (name != id) {
      end->send(refusal(idValue, kBadAnchor));
      return;
    }
  }
  const std::string key = ro ? kAnchored + id : id;
  const std::string otherKey = ro ? id : kAnchored + id;
  // Packets and leave requests carry only the id, so an end in both kinds at once could not say
  // which it means.
  if (end->rooms.count(otherKey)) {
    end->send(refusal(idValue, kRefused));
    return;
  }

  const std::string tokenHash = hashOf(token.get<std::string>());
  auto it = _rooms.find(key);
  // A room more for this connection, or for its account: within bounds.
  const bool memberAlready = it != _rooms.end() && it->second->endsOf(end->account);
  // The account's count goes up with its first end in a room, so a second device joining the same
  // room is not held to it. Joining again from the same end passes both limits.
  const auto inRooms = _roomsOf.find(end->account);
  const bool accountFull = inRooms != _roomsOf.end() && inRooms->second >= kMaxRoomsPerAccount;
  if (!end->rooms.count(key) && (end->rooms.size() >= kMaxRoomsPerEnd || (!memberAlready && accountFull))) {
    end->send(refusal(idValue, kFull));
    return;
  }
  if (it == _rooms.end()) {
    if (_rooms.size() >= kMaxRooms) {
      end->send(refusal(idValue, kFull));
      return;
    }
    // The first joiner fixes the token and kind for as long as the room lives. The owner of an
    // anchored room is a writer from the start.
    auto made = std::make_shared<Room>();
    made->tokenHash = tokenHash;
    made->adminsOnly = adminsOnly;
    if (ro) {
      made->anchor.owner = owner;
      made->anchor.ownerId = identityIdOf(*bytesOfHex(owner));
      made->anchor.writers.insert(made->anchor.ownerId);
      if (grantBook) grantBook->startFrom(key, made->anchor);
    }
    it = _rooms.emplace(key, std::move(made)).first;
  }
  // A pointer of its own keeps the room alive even if the table entry is erased below.
  const RoomPtr room = it->second;
  const std::string& account = end->account;
  if (room->tokenHash != tokenHash || room->adminsOnly != adminsOnly ||
      (room->members.size() >= kMaxMembers && !room->endsOf(account))) {
    // "full" is told only to a joiner with the right token and kind; others hear "refused" and
    // learn nothing about the room. The limit counts accounts, so another device of a member still
    // gets in.
    const bool sameRoom = room->tokenHash == tokenHash && room->adminsOnly == adminsOnly;
    if (room->members.empty()) _rooms.erase(key);
    end->send(refusal(idValue, sameRoom ? kFull : kRefused));
    return;
  }
  if (adminsOnly) {
    // Grants are taken before the writer test, because the join may carry the very grant that
    // admits this account.
    takeGrants(key, *room, *ro);
    if (!room->writes(account)) {
      if (room->members.empty()) _rooms.erase(key);
      end->send(refusal(idValue, kAdminsOnly));
      return;
    }
    // New grants may have removed writers, who leave now. If that empties the room, leave erases
    // it from the table, so the next line puts it back for the joiner.
    onlyAdmins(key, room);
    _rooms[key] = room;
  }

  // Gathered before the joiner is added. Other devices of its own account are left out, as the
  // answer names other accounts only.
  HubJson others = HubJson::array();
  std::vector<EndPtr> othersEnds;
  for (const auto& [member, ends] : room->members) {
    if (member == account) continue;
    others.push_back(member);
    othersEnds.insert(othersEnds.end(), ends.begin(), ends.end());
  }
  std::vector<EndPtr>* mine = room->endsOf(account);
  const bool newcomer = mine == nullptr;
  // Counted once per account and room; leave takes it back when the account's last end goes.
  if (newcomer) {
    mine = &room->members.emplace_back(account, std::vector<EndPtr>{}).second;
    ++_roomsOf[account];
  }
  if (std::find(mine->begin(), mine->end(), end) == mine->end()) mine->push_back(end);
  end->rooms.insert(key);
  // Done before the answer is built, so "writer" or "reader" already reflects a grant that came
  // with this join.
  if (ro) takeGrants(key, *room, *ro);

  const std::int64_t now = _loop.nowMs();
  HubJson answer = HubJson::object();
  answer["room"] = id;
  answer["ok"] = true;
  answer["members"] = std::move(others);
  if (room->anchored()) answer["ro"] = room->writes(account) ? "writer" : "reader";
  if (ice) {
    if (auto servers = ice(account, now)) answer["ice"] = std::move(*servers);
  }
  answer["at"] = now;
  end->send(answer);

  std::optional<std::int64_t> since;
  if (after) since = int64Of(*after);
  // With nothing waiting the history can go at once. Otherwise the join takes a turn, and only
  // one: an end already in `joining` would get its history twice.
  if (room->order.empty()) {
    giveHistory(end, key, *room, since, std::nullopt, false);
  } else if (room->joining.insert(end.get()).second) {
    // Posts before the join still wait for the disk: the history waits
    // behind them and holds them, and later posts follow it.
    Turn& turn = room->order.emplace_back();
    // While the end is in `joining`, fanOut passes it over, since posts ahead of this turn reach
    // it through the history.
    turn.end = end;
    turn.ready = turn.join = true;
    turn.after = since;
    turn.upTo = _history.mark();
  }

  if (newcomer) {
    HubJson came = notice(id, "came", account);
    for (const auto& other : othersEnds) other->send(came);
  }
  if ((!ro || adminsOnly) && isShown(account)) showLookers(id);
}

// drain passes its `all` as evenWaiting, so a forced pass also asks for frames whose write has not
// finished.
void HubRooms::giveHistory(const EndPtr& end, const std::string& key, const Room& room,
                           std::optional<std::int64_t> after, std::optional<std::uint64_t> upTo, bool evenWaiting) {
  // One history hand-over per connection and room waits at a time.
  if (HeldMail::handingOver(*end->socket, key)) return;
  std::vector<SharedBytes> frames = _history.forJoin(key, room.tokenHash, after, upTo, evenWaiting);
  if (frames.empty()) return;
  if (Traffic* meter = _traffic) {
    std::int64_t sum = 0;
    for (const auto& f : frames) sum += static_cast<std::int64_t>(f->size());
    meter->kind(TrafficKind::history, sum);
    meter->room(plainKey(key) ? key : key.substr(3), sum, 0);
  }
  HeldMail::handOver(end->socket, std::move(frames), {}, {}, key);
}

// Grants are taken only from an end that is in the room. The local pointer keeps the room alive
// while onlyAdmins may be emptying it.
void HubRooms::anchorSaid(const EndPtr& end, const std::string& id, const HubJson& message) {
  const std::string key = kAnchored + id;
  if (!end->rooms.count(key)) return;
  auto it = _rooms.find(key);
  if (it == _rooms.end()) return;
  const RoomPtr room = it->second;
  takeGrants(key, *room, message);
  onlyAdmins(key, room);
}

void HubRooms::takeGrants(const std::string& key, Room& room, const HubJson& source) {
  const std::int64_t was = room.anchor.grantsVersion;
  RoomGrants::take(room.anchor, source, _checks);
  // The book is called only when the version rose, so repeated or older grants cost no write.
  if (grantBook && room.anchor.grantsVersion > was) grantBook->keep(key, room.anchor);
}

void HubRooms::onlyAdmins(const std::string& key, const RoomPtr& room) {
  if (!room->adminsOnly) return;
  const std::string id = key.substr(3);
  // Collected first, because leave changes the member list this loop walks. The "out" notice goes
  // before leave, so the client hears the reason.
  std::vector<EndPtr> out;
  for (const auto& [member, ends] : room->members) {
    if (!room->writes(member)) out.insert(out.end(), ends.begin(), ends.end());
  }
  for (const auto& e : out) {
    e->send(notice(id, "out", kAdminsOnly));
    leave(e, key);
  }
}

void HubRooms::leave(const EndPtr& end, const std::string& key) {
  end->rooms.erase(key);
  const std::string id = plainKey(key) ? key : key.substr(3);
  // An account that is not shown leaves no look list changed.
  bool show = plainKey(key) && isShown(end->account);
  auto it = _rooms.find(key);
  if (it != _rooms.end()) {
    Room& room = *it->second;
    // Read while the room still exists; it may be erased further down.
    show = show || (room.adminsOnly && isShown(end->account));
    std::vector<EndPtr>* mine = room.endsOf(end->account);
    auto at = mine ? std::find(mine->begin(), mine->end(), end) : std::vector<EndPtr>::iterator{};
    if (mine && at != mine->end()) {
      mine->erase(at);
      // Another device of the account remains, so neither members nor lookers have anything to
      // learn.
      if (!mine->empty()) return;
      std::erase_if(room.members, [&](const auto& m) { return m.first == end->account; });
      // Undoes the count made in join. Entries at zero are removed, so the map holds only accounts
      // that are in a room.
      if (auto count = _roomsOf.find(end->account); count != _roomsOf.end() && --count->second == 0) {
        _roomsOf.erase(count);
      }
      if (room.members.empty()) {
        // Turns still waiting in the room are not sent: onDisk no longer finds it in the table.
        _rooms.erase(it);
      } else {
        std::vector<EndPtr> rest;
        for (const auto& [member, ends] : room.members) rest.insert(rest.end(), ends.begin(), ends.end());
        HubJson went = notice(id, "went", end->account);
        for (const auto& other : rest) other->send(went);
      }
    }
  }
  if (show) showLookers(id);
}

void HubRooms::look(const EndPtr& end, const HubJson& idValue, const HubJson& token) {
  if (!isHexField(idValue, 32) || !isHexField(token, 64)) return;
  const std::string id = idValue.get<std::string>();
  // An end at its limit can still renew an id it already looks at, for instance with another
  // token.
  if (end->looking.size() >= kMaxLooks && !end->looking.count(id)) return;
  const std::string tokenHash = hashOf(token.get<std::string>());
  auto& lookers = _lookers[id];
  auto mine = std::find_if(lookers.begin(), lookers.end(), [&](const auto& l) { return l.first == end; });
  if (mine != lookers.end()) {
    mine->second = tokenHash;
  } else {
    lookers.emplace_back(end, tokenHash);
  }
  end->looking.insert(id);

  // The look is stored before this check. A wrong token gets no answer now but takes effect if the
  // room is later made anew with it, while a missing room is answered with an empty list.
  const Room* room = looked(id);
  if (room && room->tokenHash != tokenHash) return;
  HubJson answer = HubJson::object();
  answer["room"] = id;
  answer["look"] = room ? room->accounts(shown) : HubJson::array();
  end->send(answer);
}

void HubRooms::unlook(HubEnd& end, const std::string& id) {
  end.looking.erase(id);
  auto it = _lookers.find(id);
  if (it == _lookers.end()) return;
  std::erase_if(it->second, [&](const auto& l) { return l.first.get() == &end; });
  if (it->second.empty()) _lookers.erase(it);
}

// Read-only anchored rooms cannot be looked at.
const HubRooms::Room* HubRooms::looked(const std::string& id) const {
  // If a plain and an admins-only room share the id, lookers see the plain one.
  if (auto it = _rooms.find(id); it != _rooms.end()) return it->second.get();
  if (auto it = _rooms.find(kAnchored + id); it != _rooms.end() && it->second->adminsOnly) return it->second.get();
  return nullptr;
}

void HubRooms::showLookers(const std::string& id) {
  auto it = _lookers.find(id);
  if (it == _lookers.end()) return;
  // A snapshot: telling one looker may end another's socket.
  const auto lookers = it->second;
  for (const auto& [looker, hash] : lookers) {
    // Looked up afresh for each looker, because the send before it may have changed or ended the
    // room.
    const Room* room = looked(id);
    if (room && room->tokenHash != hash) continue;
    HubJson answer = HubJson::object();
    answer["room"] = id;
    answer["look"] = room ? room->accounts(shown) : HubJson::array();
    looker->send(answer);
  }
}

void HubRooms::showLookersOf(const std::vector<EndPtr>& ends) {
  // Several ends may be in the same room; the set makes its lookers hear once.
  std::unordered_set<std::string> ids;
  for (const auto& end : ends) {
    for (const auto& key : end->rooms) {
      auto it = _rooms.find(key);
      if (it != _rooms.end() && (plainKey(key) || it->second->adminsOnly)) ids.insert(plainKey(key) ? key : key.substr(3));
    }
  }
  for (const auto& id : ids) showLookers(id);
}

void HubRooms::outOfRooms(const EndPtr& end) {
  // Copies, because leave and unlook erase from these sets while the loops run.
  const std::vector<std::string> rooms(end->rooms.begin(), end->rooms.end());
  for (const auto& key : rooms) leave(end, key);
  const std::vector<std::string> looking(end->looking.begin(), end->looking.end());
  for (const auto& id : looking) unlook(*end, id);
}

// Expects a type byte, the 16-byte room id and then the payload, so at least 17 bytes. Packets
// from an end that is not in the room are dropped without an answer.
void HubRooms::packet(const EndPtr& end, Bytes bytes) {
  const std::string id = hexOf(ByteView(bytes).subspan(1, 16));
  const std::string key = keyIn(*end, id);
  auto it = _rooms.find(key);
  if (it == _rooms.end()) return;
  Room& room = *it->second;
  const std::vector<EndPtr>* mine = room.endsOf(end->account);
  if (!mine || std::find(mine->begin(), mine->end(), end) == mine->end()) return;
  const Bytes& sender = end->accountId;
  if (sender.size() != 16) return;

  const std::uint8_t type = bytes[0];
  // Taken before the sender is inserted: 100 bytes received go out as 116, and the meter gets both
  // figures.
  const std::size_t length = bytes.size();
  const bool reader = room.anchored() && !room.writes(end->account);
  // A reader may not add to the history and is told so. Its other packets go on, and fanOut limits
  // who receives them.
  if (reader && type == kKeptRoomPacket) {
    HubJson answer = HubJson::object();
    answer["room"] = id;
    answer["ro"] = kRefused;
    end->send(answer);
    return;
  }

  // The outgoing frame, built in place: type, room, sender, payload. Every
  // member, the history and the held store share this one buffer.
  bytes[0] = type == kRoomNote ? kRoomNote : kRoomOut;
  bytes.insert(bytes.begin() + kRoomHeader, sender.begin(), sender.end());
  auto out = std::make_shared<const Bytes>(std::move(bytes));
  bool waits = false;
  // Numbers run on as turns leave the front, so this one stays valid: with firstTurn 5 and two
  // turns waiting it is 7.
  const std::uint64_t number = room.firstTurn + room.order.size();
  if (type == kKeptRoomPacket || type == kRoomNote) {
    // A kept frame goes out once it is on disk: no member may receive a
    // post that a crash would take out of the history.
    auto written = [this, alive = _alive.watch(), key, weak = std::weak_ptr<Room>(it->second), number] {
      // The write may finish after this object is gone, so that is checked before anything is
      // touched. The weak pointer keeps the callback from holding an ended room in memory.
      if (!alive.gone()) onDisk(key, weak, number);
    };
    waits = _history.keep(key, room.tokenHash, out, std::nullopt, std::move(written));
  }
  // A post leaves in its turn: behind every earlier one of the room.
  if (!waits && room.order.empty()) return fanOut(end, room, id, type, reader, out, length);
  // A post that needs no disk also queues here when others wait. It is ready at once but cannot
  // pass those in front.
  Turn& turn = room.order.emplace_back();
  turn.end = end;
  turn.out = out;
  turn.length = length;
  turn.type = type;
  turn.reader = reader;
  turn.ready = !waits;
  // Each waiting post costs its bytes and its place in the order.
  room.orderBytes += static_cast<std::int64_t>(length + sizeof(Turn));
  // Above this limit the whole order is sent without waiting for the disk, which bounds the memory
  // a slow disk can tie up.
  if (room.orderBytes > kOrderBytes) drain(key, it->second, true);
}

void HubRooms::onDisk(const std::string& key, const std::weak_ptr<Room>& weak, std::uint64_t number) {
  RoomPtr room = weak.lock();
  auto it = _rooms.find(key);
  // A room that ended has no one to send to.
  if (!room || it == _rooms.end() || it->second != room || number < room->firstTurn) return;
  // A number below firstTurn was already sent by a forced drain and is turned away above. Number 7
  // with firstTurn 5 is the third turn, order[2].
  room->order[number - room->firstTurn].ready = true;
  drain(key, room, false);
}

// Sends from the front up to the first turn that is not ready, so a post written early still waits
// for those before it. With `all` set it empties the order.
void HubRooms::drain(const std::string& key, const RoomPtr& room, bool all) {
  const std::string id = plainKey(key) ? key : key.substr(3);
  while (!room->order.empty() && (all || room->order.front().ready)) {
    // Sending may end sockets, and with them the room.
    auto at = _rooms.find(key);
    if (at == _rooms.end() || at->second != room) return;
    // The turn is taken out and counted before anything is sent, so a call that comes back in
    // during the send finds the order consistent.
    Turn turn = std::move(room->order.front());
    room->order.pop_front();
    ++room->firstTurn;
    if (!turn.join) {
      room->orderBytes -= static_cast<std::int64_t>(turn.length + sizeof(Turn));
      fanOut(turn.end, *room, id, turn.type, turn.reader, turn.out, turn.length);
      continue;
    }
    // Lifted before the history is given, so posts in later turns reach this end directly.
    room->joining.erase(turn.end.get());
    const std::vector<EndPtr>* ends = room->endsOf(turn.end->account);
    // The end may have left the room while its turn waited; then it gets no history.
    if (turn.end->rooms.count(key) && ends && std::find(ends->begin(), ends->end(), turn.end) != ends->end()) {
      giveHistory(turn.end, key, *room, turn.after, turn.upTo, all);
    }
  }
}

void HubRooms::fanOut(const EndPtr& end, Room& room, const std::string& id, std::uint8_t type, bool reader,
                      const SharedBytes& out, std::size_t length) {

  // A snapshot: a send that cuts a socket over budget may end it at once.
  std::vector<EndPtr> to;
  for (const auto& [member, ends] : room.members) {
    // What a reader sends reaches only those who may write, except notes, which go to all members.
    if (reader && type != kRoomNote && !room.writes(member)) continue;
    for (const auto& e : ends) {
      // Only the sending end is left out; other devices of its account get the post too.
      if (e != end && !room.joining.count(e.get())) to.push_back(e);
    }
  }
  std::int64_t n = 0;
  for (const auto& e : to) {
    // An earlier send in this loop may have closed a socket in the copy. Only open ones are
    // counted, so the meter sees bytes really handed over.
    if (!e->socket->isOpen()) continue;
    e->socket->addBinary(out);
    ++n;
  }
  // No member slower than the rest holds the sender back: each one's own
  // output bounds cut it, and what it missed stays in the room's history.
  if (Traffic* meter = _traffic) {
    // Bytes out come first, then bytes in: 100 received and 116 sent to three sockets are 348 and
    // 100.
    meter->room(id, static_cast<std::int64_t>(out->size()) * n, static_cast<std::int64_t>(length));
  }
}

}  // namespace talvo_relay
