#pragma once
// Circle grants on relay links: the own grants offered to hubs that took
// this relay on as a circle relay and kept in step with the grants file,
// and what a circle link hears (grants, withdrawals, chunk requests and
// answers, management requests on the via link, hop messages, which a hub
// splices between circle relays of one circle). One per federation's links;
// everything runs on the relay loop.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "talvo_relay/base/durations.h"
#include "talvo_relay/federation/circle_answerer.h"
#include "talvo_relay/federation/circle_grants.h"
#include "talvo_relay/federation/fed_json.h"
#include "talvo_relay/federation/relay_link.h"

namespace talvo_relay {

class HopLinks;
class LinkPolicy;
class Loop;
class ManageDoor;
class RelayKey;

class CircleLinks {
 public:
  using LinkPtr = std::shared_ptr<RelayLink>;

  // `grants`: the grants file, withdrawn rooms and circle standing;
  // `answerer` answers chunk requests; management answers are signed with
  // `key`.
  CircleLinks(Loop& loop, const RelayKey& key, CircleGrantsState& grants, const CircleAnswerer& answerer,
              HopLinks& hops, ManageDoor& manage, const LinkPolicy& policy, LinkSide& links)
      : _loop(loop),
        _key(key),
        _grants(grants),
        _answerer(answerer),
        _hops(hops),
        _manage(manage),
        _policy(policy),
        _links(links) {}

  // The own grants: whether there are any, all of them, and those a relay
  // hello carries.
  bool holdsGrants() const { return !_grants.ownRooms().empty(); }
  std::vector<FedJson> ownGrants() const { return _grants.own(); }
  std::vector<FedJson> helloGrants() const { return helloGrantsOf(_grants.own()); }

  // The own grants changed: circle-standing links hear the new list; a via
  // or kept link dialled without grants is closed "grants" to be dialled
  // again with them.
  void grantsChanged();
  // Open links of circle relays admitted by their grants, in list order.
  std::vector<LinkPtr> links() const;
  void tellGrants(RelayLink& link);
  // A message with "t" that is not for the public share.
  void said(const LinkPtr& link, const FedJson& message);

 private:
  void setGrants(const LinkPtr& link, std::map<std::string, CircleGrant> good);
  std::map<std::string, CircleGrant> goodGrants(const std::string& relay, const FedJson& list) const;
  // Hop pipes on links: "hop-open" and "hop-close" as circle messages route
  // them, and the pipe a hub splices an asking circle relay to.
  void hopSaid(const LinkPtr& link, const FedJson& message);
  void hopOpened(const LinkPtr& link, const FedJson& message);
  LinkPtr hopTarget(const RelayLink& asking, const std::string& to) const;
  // Management requests on the via link.
  void manageSaid(RelayLink& link, const FedJson& message);

  Loop& _loop;
  const RelayKey& _key;
  CircleGrantsState& _grants;
  const CircleAnswerer& _answerer;
  HopLinks& _hops;
  ManageDoor& _manage;
  const LinkPolicy& _policy;
  LinkSide& _links;
};

}  // namespace talvo_relay
