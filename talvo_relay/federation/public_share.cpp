/*
 * Decides when this relay offers its public share and handles what arrives on links that carry it.
 * heard() sets the link's publicState from the hub's words, and said() serves requests only while
 * that state is "public". tick() drops silent links, and lost() settles what a gone link leaves
 * behind.
 */
#include "talvo_relay/federation/public_share.h"

#include <algorithm>

#include "talvo_relay/federation/public_book.h"
#include "talvo_relay/federation/public_store.h"

namespace talvo_relay {

namespace {

bool publicShareWord(const std::string& s) { return s == "public" || s == "waiting" || s == "full" || s == "none"; }

}  // namespace

bool PublicShare::shares() const { return _config.mode != FedMode::off && _config.publicConfig.share; }

bool PublicShare::offers(const std::string& url) const {
  if (!shares()) return false;
  // An unset via must not match an empty url.
  if (!_config.via.empty() && url == _config.via) return true;
  return std::find(_config.kept.begin(), _config.kept.end(), url) != _config.kept.end();
}

void PublicShare::heard(RelayLink& link, const FedJson& map) {
  std::optional<std::string> s;
  // A "public" key takes precedence: if its value is not a string, "standing" is not consulted and
  // the state stays as it was.
  if (map.is_object() && map.contains("public")) {
    if (const std::string* word = stringAt(map, "public")) s = *word;
  } else if (const std::string* standing = stringAt(map, "standing"); standing && *standing == "public") {
    s = "public";
  }
  if (!s || !publicShareWord(*s)) return;
  // "none" is kept as "waiting", so the link stays unserved but a later "public" message can still
  // turn it on.
  link.publicState = *s == "none" ? "waiting" : *s;
}

bool PublicShare::frame(const RelayLink& link, const FedJson& message) {
  if (!link.circle && !link.asCircle) return true;
  if (auto c = message.find("c"); c != message.end() && c->is_number() && c->get<double>() == 1.0) return false;
  const std::string* t = stringAt(message, "t");
  // Messages without a string "t" pass here, but said() then only stamps usedAt.
  if (!t) return true;
  if (*t == "grants" || *t == "withdrawn" || *t == "manage" || *t == "manage-back" || *t == "hop-close") return false;
  if (*t == "hop-open") return link.dialled && stringAt(message, "to");
  return true;
}

void PublicShare::said(const std::shared_ptr<RelayLink>& link, const FedJson& message) {
  // Stamped before the checks, so ignored messages count as use too.
  link->usedAt = _loop.nowMs();
  if (!link->dialled || !link->publicState) return;
  const std::string* t = stringAt(message, "t");
  if (!t) return;
  // Handled before the state check below, or a waiting link could never become public.
  if (*t == "public") return heard(*link, message);
  // "waiting" and "full" links are not served.
  if (*link->publicState != "public") return;
  if (*t == "hop-open") {
    const std::string* to = stringAt(message, "to");
    if (to && carriesSecondHop(link->id, *to)) return;
    auto h = message.find("h");
    // The refusal echoes the hop's number, so a request without an integer "h" gets no reply.
    if (h != message.end() && h->is_number_integer()) link->tell(FedJson{{"t", "hop-close"}, {"h", *h}});
    return;
  }
  if (!_store) {
    auto id = message.find("id");
    if (id != message.end() && id->is_number_integer() && PublicStore::isRequest(*t)) {
      link->tell(FedJson{{"t", "chunk-ans"}, {"id", *id}, {"a", "full"}, {"left", 0}});
    }
    return;
  }
  if (auto answer = _store->answer(message)) link->tellStoreAnswer(*t, *answer);
}

bool PublicShare::carriesSecondHop(const std::string& from, const std::string& to) const {
  // A hop back to the relay it came from is refused.
  if (!shares() || from == to) return false;
  auto holds = [this](const std::string& id) {
    const auto& links = _links.links();
    return std::any_of(links.begin(), links.end(), [&id](const std::shared_ptr<RelayLink>& l) {
      return l->id == id && l->dialled && l->isOpen() && l->publicState == "public";
    });
  };
  return holds(from) && holds(to);
}

void PublicShare::tick(std::int64_t now) {
  if (!shares()) return;
  // A copy, because drop() may change the list during the loop.
  std::vector<std::shared_ptr<RelayLink>> links = _links.links();
  for (const auto& link : links) {
    if (!link->dialled || !link->publicState || !link->isOpen()) continue;
    // Silence of 89,999 ms is still allowed; at 90,000 the link is dropped.
    if (now - link->heardAt < kSilentMs) continue;
    _links.drop(link, link_close::kNormal, link_close::kSilent);
  }
}

void PublicShare::lost(RelayLink& link) {
  if (link.usesPublic) _book.down(link.id);
  // Taken first: an answer may ask again, on a link that is gone.
  auto waits = std::move(link.publicWaits);
  // A moved-from container need not be empty, so it is cleared explicitly before the callbacks
  // run.
  link.publicWaits.clear();
  for (auto& [number, then] : waits) {
    if (then) then(std::nullopt);
  }
}

}  // namespace talvo_relay
