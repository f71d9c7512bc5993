// Circle grants on relay links: the own grants offered to the via hub and
// kept in step with the grants file, and the circle messages a link hears
// (grants, withdrawals, chunk requests and answers, management requests,
// hop messages).
#include <algorithm>

#include "talvo_relay/federation/circle_grants.h"
#include "talvo_relay/federation/relay_links.h"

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

}  // namespace

// ---- the federation's own grants ----

std::vector<FedJson> Federation::ownGrants() const { return _circles ? _circles->own() : std::vector<FedJson>{}; }

std::vector<FedJson> Federation::helloGrants() const { return helloGrantsOf(ownGrants()); }

void Federation::lookAtGrants(std::int64_t nowUs) {
  if (!_circles || !_circles->file) return;
  auto& lookedAt = _circles->lookedAtUs;
  if (lookedAt && nowUs - *lookedAt < grant_limits::kLookUs) return;
  lookedAt = nowUs;
  if (!_circles->file->reload()) return;
  if (_links) _links->grantsChanged();
}

// ---- links ----

void RelayLinks::grantsChanged() {
  const bool own = _fed.circle();
  std::vector<LinkPtr> links = _links;
  for (const auto& link : links) {
    if (!link->dialled || !link->isOpen()) continue;
    if (link->asCircle) {
      tellGrants(*link);
    } else if (own && (link->isVia || kept(*link))) {
      // Dialled without grants: the tick dials again, with them.
      close(*link, link_close::kNormal, link_close::kGrants);
      lost(link);
    }
  }
}

std::vector<RelayLinks::LinkPtr> RelayLinks::circleLinks() const {
  std::vector<LinkPtr> out;
  for (const auto& link : _links) {
    if (link->circle && link->isOpen()) out.push_back(link);
  }
  return out;
}

void RelayLinks::tellGrants(Link& link) { tell(link, circleGrantsMessage(_fed.ownGrants())); }

void RelayLinks::circleSaid(const LinkPtr& link, const FedJson& message) {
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
    return setGrants(link, goodGrants(link->id, *link, list));
  }
  if (t == "withdrawn") {
    if (!link->asCircle) return;
    const std::string* room = stringAt(message, "room");
    if (!room) return;
    const std::vector<FedJson> own = _fed.ownGrants();
    const bool ours = std::any_of(own.begin(), own.end(), [&](const FedJson& r) { return r["room"] == *room; });
    if (!ours) return;
    _fed.circleState().withdrawn.insert(*room);
    if (_fed.circleAnswerer().dropRoom) _fed.circleAnswerer().dropRoom(*room);
    std::vector<LinkPtr> links = _links;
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
    if (_fed.circleAnswerer()) {
      answer = _fed.circleAnswerer().answer(message);
    } else if (auto id = circleNumberOf(message, "id")) {
      answer = FedJson{{"t", "chunk-ans"}, {"id", *id}, {"a", "full"}, {"left", 0}};
    }
    if (answer) tellStoreAnswer(*link, t, *answer);
    return;
  }
  if (t == "hop-open" || t == "hop-close") return hopSaid(link, message);
}

void RelayLinks::setGrants(const LinkPtr& link, std::map<std::string, CircleGrant> good) {
  link->grants = std::move(good);
  if (link->grants.empty()) {
    close(*link, link_close::kNoGrantCode, link_close::kNoGrant);
    return lost(link);
  }
  std::int64_t latest = 0;
  for (const auto& [room, grant] : link->grants) latest = std::max(latest, grant.until);
  auto& standing = _fed.circleState().standing[link->id];
  standing = std::max(standing, latest);
}

// A hub takes on only circle relays its own policy lets it link to; with
// the relay host's settings that is none.
std::map<std::string, CircleGrant> RelayLinks::goodGrants(const std::string& relay, const Link&,
                                                          const FedJson& list) const {
  if (!mayLink(relay, std::nullopt, false)) return {};
  return goodGrantsOf(relay, list, _loop.nowMs());
}

}  // namespace talvo_relay
