/*
 * Brings the offers of a hosted relay in line with the circles chosen for it. A sync runs one pass
 * at a time per relay: for each circle it compares the current status with the wanted one, then
 * withdraws, offers or accepts through CircleRelays. After the last circle it hands the live
 * grants to the relay and reports how many changes were made. The relay is held by reference
 * across callbacks, so it must outlive a running sync.
 */
#include "talvo_messaging/circles/relay_offers.h"

#include <memory>
#include <vector>

#include "talvo_messaging/circles/steps.h"
#include "talvo_relay/federation/home_record.h"

namespace talvo_messaging {

namespace {

// __extension__ keeps pedantic builds from warning about the 128-bit type, which is not standard
// C++.
__extension__ typedef __int128 Wide;


}  // namespace

std::optional<TalvoRelayAddress> RelayOffers::addressOf(const ManagedRelay& relay) const {
  const auto id = relay.relayId();
  if (!id || !RelayCanon::isName(*id)) return std::nullopt;
  const auto via = talvo_relay::canonicalHub(relay.via());
  if (!via || !endsWithHub(*via)) return std::nullopt;
  return TalvoRelayAddress(*id, std::nullopt, *via);
}

HostCircleState RelayOffers::stateOf(const ManagedRelay& relay, const std::string& roomHash) const {
  const auto address = addressOf(relay);
  // A relay without a usable address cannot have been offered, so it counts as merely chosen, as
  // do circles with no status or a withdrawn offer.
  if (!address) return HostCircleState::chosen;
  for (const Circle& circle : _circles.list) {
    if (circle.roomHash() != roomHash) continue;
    const auto status = _circles.relays().statusIn(circle, address->relay());
    if (!status) return HostCircleState::chosen;
    switch (*status) {
      case CircleRelayStatus::withdrawn: return HostCircleState::chosen;
      case CircleRelayStatus::offered: return HostCircleState::waiting;
      case CircleRelayStatus::accepted: return HostCircleState::accepted;
      case CircleRelayStatus::declined: return HostCircleState::declined;
    }
  }
  return HostCircleState::chosen;
}

// Gives a circle its share of the disk by weight. With a disk of 100, this circle at weight 1 and
// public at weight 3, it gets 100 x 1 / 4 = 25, rounded down. The up and down limits are passed on
// whole, not divided.
CircleRelayLimits RelayOffers::limitsFor(const ManagedRelay& relay, const std::string& roomHash) const {
  const auto& limits = relay.limits();
  if (!limits) return {};
  std::set<std::string> names = relay.circlesChosen();
  if (limits->publicShare) names.insert("public");
  Wide total = 0;
  for (const auto& name : names) total += limits->weightOf(name);
  CircleRelayLimits out;
  // disk x weight fits in 128 bits whatever the weights.
  out.disk = total == 0 ? limits->disk : std::int64_t(Wide(limits->disk) * limits->weightOf(roomHash) / total);
  out.up = limits->up;
  out.down = limits->down;
  out.direct = limits->directWhenDown;
  return out;
}

void RelayOffers::sync(ManagedRelay& relay, SyncDone done) {
  // A call during a running sync is answered at once with 0 and only asks for another pass; its
  // changes are counted in the running call's total.
  if (_running.count(&relay)) {
    _again.insert(&relay);
    return done(0, nullptr);
  }
  _running.insert(&relay);
  pass(relay, 0, std::move(done));
}

void RelayOffers::pass(ManagedRelay& relay, int sum, SyncDone done) {
  // Cleared before the work starts, so a request that arrives during the pass is still seen when
  // it ends.
  _again.erase(&relay);
  try {
    syncNow(relay, [this, &relay, sum, done](int made) {
      if (_again.count(&relay)) return pass(relay, sum + made, done);
      // Released before done is called, so done may start a new sync of the same relay.
      _running.erase(&relay);
      done(sum + made, nullptr);
    });
  } catch (...) {
    _running.erase(&relay);
    _again.erase(&relay);
    done(sum, std::current_exception());
  }
}

void RelayOffers::syncNow(ManagedRelay& relay, std::function<void(int)> done) {
  const auto address = addressOf(relay);
  const KeysSigner* signer = _circles.signer;
  const auto& limits = relay.limits();
  if (!address || !signer || !limits) return done(0);
  const std::string me = signer->id();
  const std::string addr = address->toString();
  // The relay hosted here has no node of its own.
  const std::optional<std::string> node;
  const std::set<std::string> chosen = relay.circlesChosen();
  const std::string relayId = address->relay();
  CircleRelays& relays = _circles.relays();

  auto steps = std::make_shared<std::vector<CountedStep>>();
  // Works on a copy, and each step holds its own circle, because steps may finish later, after the
  // list has changed.
  for (const Circle& circle : std::vector<Circle>(_circles.list)) {
    steps->push_back([this, &relay, &relays, circle, me, addr, node, chosen, relayId](std::function<void(int)> next) {
      const std::string roomHash = circle.roomHash();
      const auto status = relays.statusIn(circle, relayId);
      const CircleRelayOffer* offer = relays.offerOf(circle, relayId);
      // An offer made by another member is left alone.
      if (offer && offer->by != me) return next(0);
      if (!chosen.count(roomHash)) {
        if (status == CircleRelayStatus::offered || status == CircleRelayStatus::accepted) {
          return relays.withdraw(circle, relayId, [next](bool made) { next(made ? 1 : 0); });
        }
        return next(0);
      }
      // A declined relay is not offered again, even while the circle stays chosen.
      if (status == CircleRelayStatus::declined) return next(0);
      const CircleRelayLimits wanted = limitsFor(relay, roomHash);
      bool again = !status || status == CircleRelayStatus::withdrawn;
      if (status == CircleRelayStatus::offered) {
        again = !offer || offer->addr != addr || offer->disk != wanted.disk || offer->up != wanted.up ||
                offer->down != wanted.down;
      }
      // Once accepted, only a changed address leads to a new offer; changed limits do so only
      // while the offer is waiting.
      if (status == CircleRelayStatus::accepted) again = !offer || offer->addr != addr;
      auto thenAccept = [&relays, circle, me, relayId, next](int made) {
        // Reads the status again, since the offer may just have been made. A signer who may sign
        // for the circle accepts it directly, so offer and acceptance together count as 2.
        if (relays.statusIn(circle, relayId) == CircleRelayStatus::offered && circle.manifest.canSign(me)) {
          return relays.accept(circle, relayId, [next, made](bool accepted) { next(made + (accepted ? 1 : 0)); });
        }
        next(made);
      };
      if (again) {
        return relays.offerRelay(circle, wanted, addr, node, relayId,
                                 [thenAccept](bool made) { thenAccept(made ? 1 : 0); });
      }
      thenAccept(0);
    });
  }
  // Grants are collected only after all steps, so those accepted in this pass are included.
  runCounted(steps, [this, &relay, relayId, done = std::move(done)](int count) {
    std::vector<nlohmann::ordered_json> grants;
    for (const Circle& circle : _circles.list) {
      for (const CircleRelay& live : _circles.relays().liveOf(circle)) {
        if (live.relay == relayId && live.grant) grants.push_back(*live.grant);
      }
    }
    relay.setGrants(grants, [done, count](const std::optional<std::string>&) { done(count); });
  });
}

}  // namespace talvo_messaging
