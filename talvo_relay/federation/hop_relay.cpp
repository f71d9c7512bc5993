// Hop pipes on relay links: the hop messages a link hears, and the splice a
// hub makes for a circle relay that asks for a hop to another one.
#include "talvo_relay/federation/hop_links.h"
#include "talvo_relay/federation/relay_links.h"

namespace talvo_relay {

namespace {

// Whether two circle links share a grant room: a hop joins only relays of
// one circle. (Circle links come with circle relays that dial in, which the
// relay host's settings never admit.)
bool hopRoomsMeet(const RelayLinks::Link& a, const RelayLinks::Link& b) {
  for (const auto& [room, grant] : a.grants) {
    if (b.grants.count(room)) return true;
  }
  return false;
}

}  // namespace

void RelayLinks::hopSaid(const LinkPtr& link, const FedJson& message) {
  // Circle messages count only on a link this relay dialled and the hub
  // took on as a circle relay, or on a circle relay's link to this hub.
  if (!(link->dialled && link->asCircle) && !link->circle) return;
  const std::string* t = stringAt(message, "t");
  if (!t) return;
  if (*t == "hop-open") return hopOpened(link, message);
  if (*t == "hop-close") return _fed.hops().frame(*link, message);
}

void RelayLinks::hopOpened(const LinkPtr& link, const FedJson& message) {
  HopLinks& hops = _fed.hops();
  const std::string* to = stringAt(message, "to");
  if (!link->circle || !to) {
    auto h = message.find("h");
    if (h != message.end() && h->is_number_integer()) tell(*link, FedJson{{"t", "hop-close"}, {"h", *h}});
    return;
  }
  auto pipe = hops.took(link, message);
  if (!pipe) return;
  LinkPtr target = hopTarget(*link, *to);
  LinkPipePtr other = target ? hops.open(target) : nullptr;
  if (!other) return pipe->end();
  splice(pipe, other);
}

RelayLinks::LinkPtr RelayLinks::hopTarget(const Link& asking, const std::string& to) const {
  for (auto it = _links.rbegin(); it != _links.rend(); ++it) {
    const Link& candidate = **it;
    if (!candidate.circle || !candidate.isOpen() || candidate.id != to || candidate.id == asking.id) continue;
    if (hopRoomsMeet(asking, candidate)) return *it;
  }
  return nullptr;
}

}  // namespace talvo_relay
