// Moves filed by members, the hub's part in every change of the move book,
// and the retirement of a moved account.

#include "talvo_relay/federation/federation.h"
#include "talvo_relay/hub/hub.h"

namespace talvo_relay {

namespace {

constexpr std::string_view kMoveDir = "move";

namespace move_words {
constexpr std::string_view kBad = "bad";
constexpr std::string_view kNotYours = "not yours";
constexpr std::string_view kBusy = "busy";
constexpr std::string_view kFull = "full";
}  // namespace move_words

HubJson moveRefusal(std::string_view word) {
  HubJson o = HubJson::object();
  o["dir"] = kMoveDir;
  o["ok"] = false;
  o["err"] = word;
  return o;
}

}  // namespace

bool Hub::isMoveRequest(const HubJson& message) {
  auto dir = message.find("dir");
  return dir != message.end() && dir->is_string() && dir->get_ref<const std::string&>() == kMoveDir;
}

void Hub::sharedSaid(const EndPtr& end, const HubJson& message) {
  if (isMoveRequest(message)) {
    moveSaid(end, message);
  } else {
    // Turning invisible or back changes the look lists of its rooms.
    const bool wasShown = _presence.shown(end->account);
    _presence.said(end, message);
    if (_presence.shown(end->account) != wasShown) {
      if (const auto* ends = _ends.find(end->account)) _rooms.showLookersOf(*ends);
    }
  }
}

// A member files the move of an old id to its own account.
void Hub::moveSaid(const EndPtr& end, const HubJson& message) {
  // Counted before the statement's signature is checked.
  const std::int64_t now = _loop.nowMs();
  if (!_moveRequests.use(end->account).take(now, 3'600'000, kMoveRequestsPerHour)) {
    return end->send(moveRefusal(move_words::kBusy));
  }
  std::optional<MoveStatement> statement;
  if (auto it = message.find("move"); it != message.end()) statement = MoveStatement::check(*it, _loop.nowMs());
  if (!statement) return end->send(moveRefusal(move_words::kBad));
  if (statement->n() != end->account) return end->send(moveRefusal(move_words::kNotYours));
  const std::string oldId = statement->o();
  const std::string newId = statement->n();
  // A claim the book does not hold yet counts against the account's entries.
  const MoveEntry* held = _moves.of(oldId);
  const bool known = held && (held->move.n() == newId || (held->contest && held->contest->n() == newId));
  if (!known && _moves.claimsOf(newId) >= kMovesPerAccount) return end->send(moveRefusal(move_words::kFull));
  // Taking it may retire the old id at once (the book tells the hub).
  auto [entry, verdict] = _moves.take(statement->map());
  if (!entry || verdict == MoveTake::late || verdict == MoveTake::taken || verdict == MoveTake::bad) {
    return end->send(moveRefusal(verdict == MoveTake::bad ? move_words::kBad : nameOf(verdict)));
  }
  HubJson answer = HubJson::object();
  answer["dir"] = kMoveDir;
  answer["ok"] = true;
  answer["o"] = oldId;
  answer["n"] = newId;
  answer["listed"] = entry->move.n() == newId ? entry->listed : entry->contestListed;
  answer["contested"] = entry->contest.has_value() || entry->wasnt.has_value();
  if (verdict == MoveTake::repeat) answer["again"] = true;
  // Acknowledged only once on disk: a relay that dies now must not forget it.
  _moves.whenSaved([end, answer = std::move(answer)] { end->send(answer); });
}

// What a change of the move book means here: a taken move retires the old
// id; the holder (where the old id now leads, kept with the book and never
// sent) follows the claims; every change goes to the other relays and, a
// moment later and off the relay loop, to disk.
void Hub::moveChanged(MoveEntry& entry, MoveChange change) {
  switch (change) {
    case MoveChange::taken:
      retire(entry.move.o());
      entry.holder = !entry.contest && !entry.wasnt ? _moves.follow(entry.move.n()) : entry.move.o();
      break;
    case MoveChange::changed:
      entry.holder = entry.move.o();
      break;
    case MoveChange::contested:
      if (auto claims = entry.claims(); !entry.frozen() && claims.size() == 1) {
        entry.holder = _moves.follow(claims.front()->n());
      }
      break;
    case MoveChange::released:
      if (auto claims = entry.claims(); claims.size() == 1) {
        const std::string oldId = entry.move.o();
        const std::string newId = _moves.follow(claims.front()->n());
        _moveListeners.tell(oldId, newId);
      }
      break;
    case MoveChange::settled:
      break;
  }
  _federation.tellMove(entry);
  _moves.saveSoon();
}

// The old id is gone for good: its connections close, its guest ends leave
// and its held mail is dropped, on disk too. Snapshots, since closing an end
// takes it out of the tables.
void Hub::retire(const std::string& id) {
  if (auto* list = _ends.find(id)) {
    const std::vector<EndPtr> snapshot = *list;
    for (const auto& end : snapshot) end->socket->close(hub_close::kMoved, hub_text::kMoved);
  }
  _away.retire(id);
  _heldMail.dropAccount(id);
}

}  // namespace talvo_relay
