#include "talvo_relay/federation/circle_links.h"

#include <algorithm>

#include "talvo_relay/base/loop.h"
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/federation/hop_links.h"
#include "talvo_relay/federation/link_policy.h"
#include "talvo_relay/federation/manage_door.h"
#include "talvo_relay/federation/relay_key.h"

namespace talvo_relay {

namespace {

bool circleKindOfStore(const std::string& t) {
  return t == "chunk-put" || t == "chunk-get" || t == "chunk-del" || t == "chunk-room" || t == "history-put" ||
         t == "held-put";
}

std::optional<std::int64_t> circleNumberOf(const FedJson& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
    return std::nullopt;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

FedJson circleGrantsMessage(const std::vector<FedJson>& grants) {
  FedJson message = FedJson::object();
  message["t"] = "grants";
  message["grants"] = FedJson(grants);
  return message;
}

// Whether two circle links share a grant room: a hop joins only relays of
// one circle. (Circle links come with circle relays that dial in, which the
// relay host's settings never admit.)
bool hopRoomsMeet(const RelayLink& a, const RelayLink& b) {
  for (const auto& [room, grant] : a.grants) {
    if (b.grants.count(room)) return true;
  }
  return false;
}

}  // namespace

// ---- links ----

void CircleLinks::grantsChanged() {
  const bool own = holdsGrants();
  std::vector<LinkPtr> links = _links.links();
  for (const auto& link : links) {
    if (!link->dialled || !link->isOpen()) continue;
    if (link->asCircle) {
      tellGrants(*link);
    } else if (own && (link->isVia || _policy.kept(*link))) {
      // Dialled without grants: the tick dials again, with them.
      _links.drop(link, link_close::kNormal, link_close::kGrants);
    }
  }
}

std::vector<CircleLinks::LinkPtr> CircleLinks::links() const {
  std::vector<LinkPtr> out;
  for (const auto& link : _links.links()) {
    if (link->circle && link->isOpen()) out.push_back(link);
  }
  return out;
}

void CircleLinks::tellGrants(RelayLink& link) { link.tell(circleGrantsMessage(ownGrants())); }

void CircleLinks::said(const LinkPtr& link, const FedJson& message) {
  const std::string* tp = stringAt(message, "t");
  if (!tp) return;
  const std::string& t = *tp;
  if (t == "manage") return manageSaid(*link, message);
  if (t == "manage-back") return;
  // The rest belongs to a link where the hub took this relay on as a
  // circle relay, or to a circle relay admitted here by its grants.
  if (!((link->dialled && link->asCircle) || link->circle)) return;
  const std::int64_t now = _loop.nowMs();
  if (t == "grants") {
    if (!link->circle) return;
    link->usedAt = now;
    const FedJson list = message.contains("grants") ? message["grants"] : FedJson();
    return setGrants(link, goodGrants(link->id, list));
  }
  if (t == "withdrawn") {
    if (!link->asCircle) return;
    const std::string* room = stringAt(message, "room");
    if (!room) return;
    const std::vector<FedJson> own = ownGrants();
    const bool ours = std::any_of(own.begin(), own.end(), [&](const FedJson& r) { return r["room"] == *room; });
    if (!ours) return;
    _grants.withdrawn.insert(*room);
    if (_answerer.dropRoom) _answerer.dropRoom(*room);
    std::vector<LinkPtr> links = _links.links();
    for (const auto& other : links) {
      if (other->dialled && other->asCircle && other->isOpen()) tellGrants(*other);
    }
    return;
  }
  if (t == "chunk-ans") {
    if (!link->circle) return;
    link->usedAt = now;
    auto id = circleNumberOf(message, "id");
    if (!id) return;
    auto it = link->chunkWaits.find(*id);
    if (it == link->chunkWaits.end()) return;
    auto then = std::move(it->second);
    link->chunkWaits.erase(it);
    if (then) then(message);
    return;
  }
  if (circleKindOfStore(t)) {
    // The store keeps chunks for a hub that took this relay on; a circle
    // relay that dialled in here has no share of it.
    if (!link->dialled || !link->asCircle) return;
    link->usedAt = now;
    std::optional<FedJson> answer;
    if (_answerer) {
      answer = _answerer.answer(message);
    } else if (auto id = circleNumberOf(message, "id")) {
      answer = FedJson{{"t", "chunk-ans"}, {"id", *id}, {"a", "full"}, {"left", 0}};
    }
    if (answer) link->tellStoreAnswer(t, *answer);
    return;
  }
  if (t == "hop-open" || t == "hop-close") return hopSaid(link, message);
}

void CircleLinks::setGrants(const LinkPtr& link, std::map<std::string, CircleGrant> good) {
  link->grants = std::move(good);
  if (link->grants.empty()) {
    return _links.drop(link, link_close::kNoGrantCode, link_close::kNoGrant);
  }
  std::int64_t latest = 0;
  for (const auto& [room, grant] : link->grants) latest = std::max(latest, grant.until);
  auto& standing = _grants.standing[link->id];
  standing = std::max(standing, latest);
}

// A hub takes on only circle relays its own policy lets it link to; with
// the relay host's settings that is none.
std::map<std::string, CircleGrant> CircleLinks::goodGrants(const std::string& relay, const FedJson& list) const {
  if (!_policy.mayLink(relay, std::nullopt, false)) return {};
  return goodGrantsOf(relay, list, _loop.nowMs());
}

// ---- hop pipes ----

void CircleLinks::hopSaid(const LinkPtr& link, const FedJson& message) {
  // Circle messages count only on a link this relay dialled and the hub
  // took on as a circle relay, or on a circle relay's link to this hub.
  if (!(link->dialled && link->asCircle) && !link->circle) return;
  const std::string* t = stringAt(message, "t");
  if (!t) return;
  if (*t == "hop-open") return hopOpened(link, message);
  if (*t == "hop-close") return _hops.frame(*link, message);
}

void CircleLinks::hopOpened(const LinkPtr& link, const FedJson& message) {
  HopLinks& hops = _hops;
  const std::string* to = stringAt(message, "to");
  if (!link->circle || !to) {
    auto h = message.find("h");
    if (h != message.end() && h->is_number_integer()) link->tell(FedJson{{"t", "hop-close"}, {"h", *h}});
    return;
  }
  auto pipe = hops.took(link, message);
  if (!pipe) return;
  LinkPtr target = hopTarget(*link, *to);
  LinkPipePtr other = target ? hops.open(target) : nullptr;
  if (!other) return pipe->end();
  LinkPipe::splice(pipe, other);
}

CircleLinks::LinkPtr CircleLinks::hopTarget(const RelayLink& asking, const std::string& to) const {
  const auto& links = _links.links();
  for (auto it = links.rbegin(); it != links.rend(); ++it) {
    const RelayLink& candidate = **it;
    if (!candidate.circle || !candidate.isOpen() || candidate.id != to || candidate.id == asking.id) continue;
    if (hopRoomsMeet(asking, candidate)) return *it;
  }
  return nullptr;
}

// ---- management ----

void CircleLinks::manageSaid(RelayLink& link, const FedJson& message) {
  if (!link.dialled || !(link.isVia || _policy.kept(link))) return;
  auto q = message.find("q");
  if (q == message.end() || !(q->is_number_integer() || q->is_number_unsigned())) return;
  // Each answer is a signature over text partly of the other side's making:
  // at most 240 a minute.
  if (!_grants.manageAnswers.take(_loop.nowMs(), kMinuteMs, grant_limits::kManagePerMinute)) return;
  const FedJson request = message.contains("m") ? message["m"] : FedJson();
  const FedJson answer = _manage.answer(request, _key.id());
  // The nonce is the other side's choice: the relay's key signs it only in
  // the shape of a nonce, so a peer cannot make it sign text of its own.
  const std::string* n = stringAt(request, "n");
  const std::string nonce = n && isLowerHex(*n, 32) ? *n : std::string();
  FedJson back = FedJson::object();
  back["t"] = "manage-back";
  back["q"] = *q;
  back["a"] = answer;
  back["rkey"] = hexOf(_key.key());
  back["rsig"] = base64Of(_key.sign(ManageDoor::answerMessage(answer, nonce, _key.id())));
  link.tell(back);
}

}  // namespace talvo_relay
