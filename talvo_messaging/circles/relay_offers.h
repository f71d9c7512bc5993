#pragma once
// Keeps this computer's relay offered to the circles the user chose for it:
// offers it, accepts its own offers where the signer may sign for the
// circle, withdraws it from circles no longer chosen and hands the relay the
// grants live for it. In this program no circle is listed and no signer is
// set, so `sync` answers 0 and `stateOf` `chosen`.

#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "talvo_messaging/circles/circle_relays.h"
#include "talvo_messaging/circles/circles.h"
#include "talvo_messaging/net/talvo_relay_address.h"
#include "talvo_messaging/relay_host/managed_relay.h"

namespace talvo_messaging {

enum class HostCircleState { chosen, waiting, accepted, declined };

class RelayOffers {
 public:
  using SyncDone = std::function<void(int made, std::exception_ptr error)>;

  explicit RelayOffers(Circles& circles) : _circles(circles) {}
  RelayOffers(const RelayOffers&) = delete;
  RelayOffers& operator=(const RelayOffers&) = delete;

  Circles& circles() { return _circles; }

  HostCircleState stateOf(const ManagedRelay& relay, const std::string& roomHash) const;
  // The relay through its via hub, or nothing without a relay id or a via
  // hub ending in "/hub".
  std::optional<TalvoRelayAddress> addressOf(const ManagedRelay& relay) const;
  // The relay's terms for one circle: its share of disk by weight among the
  // chosen circles (and the public share).
  CircleRelayLimits limitsFor(const ManagedRelay& relay, const std::string& roomHash) const;
  // One sync at a time per relay; a call while one runs asks for one more
  // pass and answers 0 at once. `done` gets the number of records made, or
  // the failure that ended the sync.
  void sync(ManagedRelay& relay, SyncDone done);

 private:
  void pass(ManagedRelay& relay, int sum, SyncDone done);
  void syncNow(ManagedRelay& relay, std::function<void(int)> done);

  Circles& _circles;
  std::set<const ManagedRelay*> _running;
  std::set<const ManagedRelay*> _again;
};

}  // namespace talvo_messaging
