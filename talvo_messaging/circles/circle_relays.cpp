/*
 * Keeps, for each circle, the latest offer, grant and withdrawal of each relay and derives the
 * relay's status from them when asked. Records enter through take, which checks them, stores them,
 * notes a status change and tells the listeners. The account's own records are built and signed
 * here, put through the same take and then said in the circle's room. An accepted grant also
 * starts renew, which signs new grants for those of this account that run out soon. Both tables
 * are bounded and drop the entry touched longest ago.
 */
#include "talvo_messaging/circles/circle_relays.h"

#include <algorithm>
#include <memory>

#include "talvo_messaging/circles/steps.h"
#include "talvo_relay/store/json_numbers.h"

namespace talvo_messaging {

namespace {

// The pointer leads into the record, so it is good only while the record lives unchanged. A
// missing member and one that is not text both give null.
const std::string* textAt(const Record& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::string textOr(const Record& record, const char* key) {
  const std::string* t = textAt(record, key);
  return t ? *t : std::string();
}

std::optional<std::int64_t> intAt(const Record& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  return talvo_relay::int64Of(*it);
}

// Offered terms: anything but a non-negative integer reads as 0.
std::int64_t termAt(const Record& record, const char* key) {
  const auto v = intAt(record, key);
  return v && *v >= 0 ? *v : 0;
}

std::optional<std::string> directOf(const Record& record) {
  const std::string* t = textAt(record, "direct");
  return t ? std::optional<std::string>(*t) : std::nullopt;
}


}  // namespace

// Only the time is required, because take orders offers by it. Missing texts read as empty and
// missing terms as 0.
std::optional<CircleRelayOffer> CircleRelayOffer::parse(const Record& record) {
  const auto at = intAt(record, "at");
  if (!at) return std::nullopt;
  CircleRelayOffer o;
  o.relay = textOr(record, "relay");
  o.addr = textOr(record, "addr");
  o.direct = directOf(record);
  o.disk = termAt(record, "disk");
  o.up = termAt(record, "up");
  o.down = termAt(record, "down");
  o.by = textOr(record, "by");
  o.at = *at;
  return o;
}

std::optional<CircleRelayGrant> CircleRelayGrant::parse(const Record& record) {
  const auto until = intAt(record, "until");
  const std::string* owner = textAt(record, "owner");
  // Without an end or an owner a grant could be neither ordered nor believed, so it is refused
  // here.
  if (!until || !owner) return std::nullopt;
  CircleRelayGrant g;
  g.relay = textOr(record, "relay");
  g.addr = textOr(record, "addr");
  g.direct = directOf(record);
  g.owner = *owner;
  g.disk = termAt(record, "disk");
  g.up = termAt(record, "up");
  g.down = termAt(record, "down");
  g.until = *until;
  g.by = textOr(record, "by");
  g.roster = textOr(record, "roster");
  // The record is kept beside the parsed fields because liveOf hands it on with the relay.
  g.record = RelayCanon::bare(record);
  return g;
}

std::optional<CircleRelayWithdraw> CircleRelayWithdraw::parse(const Record& record) {
  const auto at = intAt(record, "at");
  if (!at) return std::nullopt;
  return CircleRelayWithdraw{textOr(record, "by"), *at};
}

// Callers may pass an old copy of a circle. The one held under the same seed is preferred, so that
// rights are judged by its present manifest. The result may refer to the argument itself and must
// not outlive it.
const Circle& CircleRelays::resolve(const Circle& circle) const {
  const Circle* held = _circles.bySeed(circle.seed);
  return held ? *held : circle;
}

const CircleRelays::Entry* CircleRelays::entryOf(const Circle& circle, const std::string& relay) const {
  auto table = _tables.find(circle.seed);
  if (table == _tables.end()) return nullptr;
  auto it = table->second.relays.find(relay);
  return it == table->second.relays.end() ? nullptr : &it->second;
}

CircleRelays::Entry& CircleRelays::entryFor(const Circle& circle, const std::string& relay) {
  // Room is made before the insertion, and only for a seed not yet present, so the table does not
  // grow past kMostCircles and a known circle pushes nothing out.
  if (!_tables.count(circle.seed) && _tables.size() >= kMostCircles) {
    auto oldest = std::min_element(_tables.begin(), _tables.end(),
                                   [](const auto& a, const auto& b) { return a.second.touched < b.second.touched; });
    _tables.erase(oldest);
  }
  Table& table = _tables[circle.seed];
  // The clock is a counter, not a time: it rises by one per call, so the smallest touched marks
  // the entry that has gone longest without an incoming record. Lookups through entryOf do not
  // count as a touch.
  table.touched = ++_clock;
  auto& relays = table.relays;
  if (!relays.count(relay) && relays.size() >= kMostRelays) {
    auto oldest = std::min_element(relays.begin(), relays.end(),
                                   [](const auto& a, const auto& b) { return a.second.touched < b.second.touched; });
    relays.erase(oldest);
  }
  Entry& entry = relays[relay];
  entry.touched = _clock;
  return entry;
}

// Returns true only when the record changed what is held. The checks common to the three kinds
// come first; each kind then has its own rule for what may replace the record already there.
bool CircleRelays::take(const Circle& given, const Record& record) {
  const Circle& circle = resolve(given);
  if (!RelayCanon::checks(record)) return false;
  // Ties the record to this circle, so that one made for another circle is not taken here.
  if (textOr(record, "room") != circle.roomHash()) return false;
  if (auto v = record.find("v"); v == record.end() || !v->is_number() || *v != 1) return false;
  const std::string* relay = textAt(record, "relay");
  if (!relay || !RelayCanon::isName(*relay)) return false;
  const std::string kind = textOr(record, "t");
  // A withdrawal names the relay alone; withdraw writes no address into it.
  if (kind != "relay-withdraw") {
    const std::string* addr = textAt(record, "addr");
    if (!addr || !RelayCanon::isAddr(*addr, *relay)) return false;
  }
  if (auto direct = record.find("direct"); direct != record.end()) {
    if (!direct->is_string() || !RelayCanon::isNode(direct->get<std::string>())) return false;
  }

  Entry& entry = entryFor(circle, *relay);
  // Must be read before the entry changes, as noteChange compares it with the status afterwards.
  // Without an offer there is no earlier status, so the first offer counts as a change.
  const std::optional<CircleRelayStatus> before =
      entry.offer ? std::optional<CircleRelayStatus>(statusOf(circle, entry)) : std::nullopt;
  bool isGrant = false;
  if (kind == "relay-offer") {
    auto offer = CircleRelayOffer::parse(record);
    if (!offer) return false;
    // A newer offer replaces the held one only when it has the same signer. With an offer held at
    // 100, one at 100 or 90 is refused and one at 101 from the same account is taken, so a
    // repeated record changes nothing.
    if (entry.offer && (entry.offer->at >= offer->at || entry.offer->by != offer->by)) return false;
    entry.offer = std::move(offer);
  } else if (kind == "relay-grant") {
    auto grant = CircleRelayGrant::parse(record);
    if (!grant || !believe(circle, *grant)) return false;
    // Grants are ordered by their end: one that does not run longer than the held grant is
    // dropped.
    if (entry.grant && entry.grant->until >= grant->until) return false;
    entry.grant = std::move(grant);
    isGrant = true;
  } else if (kind == "relay-withdraw") {
    auto withdrawal = CircleRelayWithdraw::parse(record);
    if (!withdrawal) return false;
    if (entry.withdraw && entry.withdraw->at >= withdrawal->at) return false;
    // The account that made the offer may take it back; anyone else needs the right to sign for
    // the circle.
    if ((!entry.offer || withdrawal->by != entry.offer->by) && !circle.manifest.canSign(withdrawal->by)) return false;
    entry.withdraw = std::move(withdrawal);
  } else {
    return false;
  }
  noteChange(circle, *relay, entry, before);
  changed();
  // Comes after the grant is stored and told, as renew reads the tables. A grant made by that
  // renewal passes through take again and starts another pass.
  if (isGrant) renew([](int) {});
  return true;
}

// Asked again at each status query and not just on arrival, because the manifest may change: a
// grant by an admin who has since lost the right stops counting.
bool CircleRelays::believe(const Circle& circle, const CircleRelayGrant& grant) const {
  // An unknown owner has an empty id, so the empty case is ruled out before the two are compared.
  if (grant.owner.empty() || grant.owner != circle.manifest.ownerId()) return false;
  // Limits how far ahead an end may lie, so that a grant cannot claim an unbounded term.
  if (grant.until > now() + kAheadMs) return false;
  // The owner's own grant needs no roster. An admin must be granted in the manifest and also be
  // named by the roster that the grant carries.
  if (grant.by == grant.owner) return true;
  return circle.manifest.granted(grant.by) && RelayCanon::rosterNames(grant.roster, grant.by, grant.owner);
}

// The latest of the three records decides. Say the offer is at 100 and a believed grant was made
// at 200: the relay is accepted until the grant ends. A new offer at 300 makes it offered again,
// and a withdrawal at 300 by an admin makes it withdrawn, or declined had there been no believed
// grant.
CircleRelayStatus CircleRelays::statusOf(const Circle& circle, const Entry& entry) const {
  const bool believed = entry.grant && believe(circle, *entry.grant);
  // A grant carries its end and not its start, so the time it was made is worked back from the
  // fixed term that grant adds.
  const std::optional<std::int64_t> grantTime =
      believed ? std::optional<std::int64_t>(entry.grant->until - kGrantMs) : std::nullopt;
  // -1 stands for a missing record, so that it loses against one with a time of 0 or later.
  const std::int64_t offerAt = entry.offer ? entry.offer->at : -1;
  const std::int64_t withdrawAt = entry.withdraw ? entry.withdraw->at : -1;
  const std::int64_t latest = std::max({offerAt, grantTime.value_or(-1), withdrawAt});
  // Checked first, so a withdrawal wins when its time equals that of the offer or the grant.
  if (entry.withdraw && entry.withdraw->at == latest) {
    if (entry.offer && entry.withdraw->by == entry.offer->by) return CircleRelayStatus::withdrawn;
    return grantTime ? CircleRelayStatus::withdrawn : CircleRelayStatus::declined;
  }
  if (!entry.grant || !grantTime || *grantTime != latest) return CircleRelayStatus::offered;
  // A grant that has run out falls back to offered, which lets the relay be accepted anew.
  return now() < entry.grant->until && believe(circle, *entry.grant) ? CircleRelayStatus::accepted
                                                                       : CircleRelayStatus::offered;
}

void CircleRelays::noteChange(const Circle& circle, const std::string& relay, const Entry& entry,
                              std::optional<CircleRelayStatus> before) {
  // The note names the account that offered, so nothing is said before an offer is held. If a
  // grant arrives first, the offer that follows has no earlier status and brings a single note
  // with the status reached by then.
  if (!entry.offer) return;
  const CircleRelayStatus status = statusOf(circle, entry);
  // A renewal leaves an accepted relay accepted and therefore adds no note.
  if (before && *before == status) return;
  CircleSystemNote note;
  note.i = relay;
  switch (status) {
    case CircleRelayStatus::offered:
      note.kind = SystemNoteKind::relayOffered;
      note.at = entry.offer->at;
      break;
    case CircleRelayStatus::accepted:
      note.kind = SystemNoteKind::relayAccepted;
      // The note takes its time from the record, not from its arrival: the end less the term is
      // when the grant was made.
      note.at = entry.grant ? entry.grant->until - kGrantMs : entry.offer->at;
      break;
    case CircleRelayStatus::declined:
    case CircleRelayStatus::withdrawn:
      note.kind = status == CircleRelayStatus::declined ? SystemNoteKind::relayDeclined : SystemNoteKind::relayWithdrawn;
      note.at = entry.withdraw ? entry.withdraw->at : entry.offer->at;
      break;
  }
  note.n = _circles.nameIn(circle, entry.offer->by);
  _circles.note(circle.seed, {note});
}

void CircleRelays::changed() {
  // Built anew from the held circles, so a circle that left the list, or a missing signer, leaves
  // no old status behind. If this account offered several relays in one circle, the last one in
  // the table's order stands.
  _statuses.clear();
  if (const KeysSigner* signer = _circles.signer) {
    const std::string me = signer->id();
    for (const Circle& circle : _circles.list) {
      auto table = _tables.find(circle.seed);
      if (table == _tables.end()) continue;
      for (const auto& [relay, entry] : table->second.relays) {
        if (entry.offer && entry.offer->by == me) _statuses[circle.seed] = statusOf(circle, entry);
      }
    }
  }
  // Listeners are told after the rebuild, so they see the new statuses.
  _listeners.tell();
  _circles.notify();
}

std::optional<CircleRelayStatus> CircleRelays::statusIn(const Circle& given, const std::string& relay) const {
  const Circle& circle = resolve(given);
  const Entry* entry = entryOf(circle, relay);
  if (!entry) return std::nullopt;
  return statusOf(circle, *entry);
}

std::vector<CircleRelay> CircleRelays::liveOf(const Circle& given) const {
  const Circle& circle = resolve(given);
  std::vector<CircleRelay> out;
  auto table = _tables.find(circle.seed);
  if (table == _tables.end()) return out;
  for (const auto& [relay, entry] : table->second.relays) {
    if (!entry.grant || statusOf(circle, entry) != CircleRelayStatus::accepted) continue;
    const CircleRelayGrant& g = *entry.grant;
    // A grant may be held without its offer; the offering account is then left empty.
    out.push_back(CircleRelay{relay, g.addr, entry.offer ? entry.offer->by : std::string(), g.disk, g.up, g.down,
                              g.record});
  }
  return out;  // the map keeps relay ids in ascending order
}

// The pointer leads into the tables, where a later take may replace or drop the entry, so copy the
// offer before doing anything that takes a record.
const CircleRelayOffer* CircleRelays::offerOf(const Circle& given, const std::string& relay) const {
  const Entry* entry = entryOf(resolve(given), relay);
  return entry && entry->offer ? &*entry->offer : nullptr;
}

std::uint64_t CircleRelays::listen(std::function<void()> listener) {
  return _listeners.add(std::move(listener)).release();
}

void CircleRelays::unlisten(std::uint64_t id) { _listeners.remove(id); }

void CircleRelays::offerRelay(const Circle& given, const CircleRelayLimits& limits, const std::string& addr,
                              const std::optional<std::string>& node, const std::string& relay, Done done) {
  // A copy, not a reference, because the callback below uses the circle once the signature is
  // made.
  const Circle circle = resolve(given);
  const KeysSigner* signer = _circles.signer;
  auto room = _circles.roomOf(circle.seed);
  if (!signer || !room || !RelayCanon::isName(relay) || !RelayCanon::isAddr(addr, relay)) return done(false);
  // The node is published only if the limits ask for a direct way; otherwise the member is left
  // out altogether, since take refuses one that is not text.
  const std::optional<std::string> direct = limits.direct ? node : std::nullopt;
  if (direct && !RelayCanon::isNode(*direct)) return done(false);
  Record record = {{"t", "relay-offer"}, {"v", 1}, {"relay", relay}, {"addr", addr}};
  if (direct) record["direct"] = *direct;
  record["room"] = circle.roomHash();
  record["disk"] = limits.disk;
  record["up"] = limits.up;
  record["down"] = limits.down;
  record["at"] = now();
  RelayCanon::sign(record, *signer, [this, circle, room, done = std::move(done)](Record made) {
    // Put through take first, so the own tables and listeners know the offer before the room hears
    // of it.
    take(circle, made);
    room->sayPlain(made);
    done(true);
  });
}

void CircleRelays::accept(const Circle& circle, const std::string& relay, Done done) {
  const CircleRelayOffer* offer = offerOf(circle, relay);
  if (!offer) return done(false);
  // Copied because the pointer leads into the tables. The grant repeats the offered address and
  // terms unchanged.
  const CircleRelayOffer held = *offer;
  grant(circle, relay, held.addr, held.direct, held.disk, held.up, held.down, std::move(done));
}

void CircleRelays::grant(const Circle& given, const std::string& relay, const std::string& addr,
                         const std::optional<std::string>& node, std::int64_t disk, std::int64_t up,
                         std::int64_t down, Done done) {
  const Circle circle = resolve(given);
  const KeysSigner* signer = _circles.signer;
  auto room = _circles.roomOf(circle.seed);
  if (!signer || !room || !circle.manifest.canSign(signer->id())) return done(false);
  const std::string owner = circle.manifest.ownerId();
  Record record = {{"t", "relay-grant"}, {"v", 1}, {"relay", relay}, {"addr", addr}};
  if (node) record["direct"] = *node;
  record["room"] = circle.roomHash();
  record["owner"] = owner;
  record["disk"] = disk;
  record["up"] = up;
  record["down"] = down;
  record["until"] = now() + kGrantMs;
  // Matches what believe asks for: the owner's grant passes without a roster, while an admin's
  // must bring one that names the signer.
  record["roster"] = signer->id() == owner ? std::string() : RelayCanon::rosterOf(circle.manifest);
  RelayCanon::sign(record, *signer, [this, circle, room, done = std::move(done)](Record made) {
    // A grant that take refuses, for example because a longer one is already held, is not said in
    // the room and reports failure.
    if (!take(circle, made)) return done(false);
    room->sayPlain(made);
    done(true);
  });
}

void CircleRelays::withdraw(const Circle& given, const std::string& relay, Done done) {
  const Circle circle = resolve(given);
  const KeysSigner* signer = _circles.signer;
  auto room = _circles.roomOf(circle.seed);
  if (!signer || !room) return done(false);
  const CircleRelayOffer* offer = offerOf(circle, relay);
  // The same rule that take applies to the signer, tested early so that no record is signed in
  // vain.
  if ((!offer || offer->by != signer->id()) && !circle.manifest.canSign(signer->id())) return done(false);
  Record record = {{"t", "relay-withdraw"}, {"v", 1}, {"relay", relay}, {"room", circle.roomHash()}, {"at", now()}};
  RelayCanon::sign(record, *signer, [this, circle, room, done = std::move(done)](Record made) {
    take(circle, made);
    room->sayPlain(made);
    done(true);
  });
}

// Renews grants signed by this account that are still accepted and have less than kRenewMs left.
// One that has run out no longer counts as accepted and is left alone. Without a signer, done is
// told 0 at once.
void CircleRelays::renew(std::function<void(int)> done) {
  const KeysSigner* signer = _circles.signer;
  if (!signer) return done(0);
  const std::string me = signer->id();
  auto steps = std::make_shared<std::vector<CountedStep>>();
  for (const Circle& circle : std::vector<Circle>(_circles.list)) {
    if (!circle.manifest.canSign(me) || !_circles.roomOf(circle.seed)) continue;
    auto table = _tables.find(circle.seed);
    if (table == _tables.end()) continue;
    for (const auto& [relay, entry] : table->second.relays) {
      // Each step looks again when its turn comes: an earlier renewal may
      // have changed the entry.
      steps->push_back([this, circle, relay = relay, me](std::function<void(int)> next) {
        const Entry* e = entryOf(circle, relay);
        if (!e || !e->grant || e->grant->by != me || statusOf(circle, *e) != CircleRelayStatus::accepted ||
            e->grant->until - now() >= kRenewMs) {
          return next(0);
        }
        // Copied because take replaces the held grant while the new one is being made. Address and
        // terms stay the same; the end is set anew.
        const CircleRelayGrant g = *e->grant;
        grant(circle, relay, g.addr, g.direct, g.disk, g.up, g.down, [next](bool made) { next(made ? 1 : 0); });
      });
    }
  }
  runCounted(steps, std::move(done));
}

}  // namespace talvo_messaging
