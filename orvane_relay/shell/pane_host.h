#pragma once
// What the host-relay pane needs of the relay host, seen from the UI thread:
// the wizard's and the dashboard's calls, plus the first limits load, the
// drives and the host's latest snapshot. The shell answers them over the relay loop; tests give
// their own. Every failure comes back as an exception.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvane_relay/host_model/dashboard_actions.h"
#include "orvane_relay/host_model/wizard_model.h"
#include "talvo_messaging/relay_host/relay_host_snapshot.h"
#include "talvo_relay/base/alive.h"
#include "common/listeners.h"

namespace orvane_relay {

class PaneHost : public host_model::WizardHost, public host_model::DashboardActions {
 public:
  // One call keeps limits for the wizard and the dashboard alike.
  void setLimits(const talvo_messaging::HostLimits& limits, std::function<void(std::exception_ptr)> done) override = 0;
  // The first limits load; `done` once, when the facts hold its outcome.
  virtual void load(std::function<void()> done) = 0;
  // The storage choices; nothing when asking failed.
  virtual void drives(std::function<void(std::optional<std::vector<talvo_messaging::DriveChoice>>)> done) = 0;
  // What the host said last.
  virtual const talvo_messaging::HostSnapshot& facts() const = 0;
  // Chosen circle room -> its rooms, for the traffic meter.
  virtual void circleRooms(const std::map<std::string, std::set<std::string>>& rooms) = 0;
  // Moves the relay into this program; `done` once, with its failure. A
  // host that cannot move it says so.
  void runIn(std::function<void(std::exception_ptr)> done) override;
  // Asks the keyring for the pass phrase again, on the user's word.
  virtual void askKeyring() {}
  // Keeps the door's port and the via hub (empty: none); `done` once, with
  // what was wrong. A host that cannot says so.
  void setReach(int port, const std::string& via, std::function<void(std::exception_ptr)> done) override;
  // Called after each answer that changed the facts.
  void setOnChanged(std::function<void()> f) { _changed = std::move(f); }
  // Also hears every change of the facts, and while any watch lasts the
  // host's own notices and each new statistics snapshot (every 2 s while
  // it runs) bring fresh facts. The watch ends when the handle goes.
  std::shared_ptr<void> watch(std::function<void()> heard);

  std::set<std::string> circlesChosen() const override { return facts().chosen; }
  bool on() const override { return facts().on; }
  talvo_messaging::HostState state() const override { return facts().state; }
  std::optional<std::string> problem() const override { return facts().problem; }
  bool noKeyring() const override { return facts().noKeyring; }

 protected:
  void changed();
  bool watched() const { return !_watchers.empty(); }
  // The host's notices and snapshots start (on) or stop reaching the facts.
  virtual void follow(bool) {}

 private:
  std::function<void()> _changed;
  common::Listeners<> _watchers;
  talvo_relay::Alive _watchAlive;
};

}  // namespace orvane_relay
