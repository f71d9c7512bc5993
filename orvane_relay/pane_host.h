#pragma once
// What the host-relay pane needs of the relay host, seen from the UI thread:
// the wizard's calls, plus the first limits load, the drives and a copy of
// what the host last said. `ShellPaneHost` reaches the real host through the
// shell's relay loop; tests give their own.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvane_relay/host_model/dashboard_model.h"
#include "orvane_relay/host_model/wizard_model.h"
#include "talvo_relay/base/alive.h"

namespace orvane_relay {

class RelayShell;

// What the host said last, copied on the relay loop.
struct PaneFacts {
  std::optional<talvo_messaging::HostLimits> limits;
  bool setUp = false;
  bool on = false;
  talvo_messaging::HostState state = talvo_messaging::HostState::off;
  std::optional<std::string> problem;
  std::vector<talvo_messaging::HostCircle> circles;
  std::set<std::string> chosen;
  // What the dashboard reads: state, via link, the latest statistics
  // snapshot (shared, never changed), limits, activity.
  host_model::HostFacts host;
};

class PaneHost : public host_model::WizardHost {
 public:
  // The first limits load; `done` once, when the facts hold its outcome.
  virtual void load(std::function<void()> done) = 0;
  // The storage choices; nothing when asking failed.
  virtual void drives(std::function<void(std::optional<std::vector<talvo_messaging::DriveChoice>>)> done) = 0;
  virtual const PaneFacts& facts() const = 0;
  // Chosen circle room -> its rooms, for the traffic meter.
  virtual void circleRooms(const std::map<std::string, std::set<std::string>>& rooms) = 0;
  // Moves the relay into this program; `done` once, with its failure. A
  // host that cannot move it says so.
  virtual void runIn(std::function<void(std::exception_ptr)> done);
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

 protected:
  void changed();
  // The host's notices and snapshots start (on) or stop reaching the facts.
  virtual void follow(bool) {}

 private:
  std::function<void()> _changed;
  std::map<std::uint64_t, std::function<void()>> _watchers;
  std::uint64_t _nextWatcher = 1;
  talvo_relay::Alive _watchAlive;
};

// Over the shell: each call is posted to the relay loop and its answer comes
// back queued to the UI thread, with the facts read fresh beside it.
class ShellPaneHost final : public PaneHost {
 public:
  explicit ShellPaneHost(RelayShell& shell);
  ~ShellPaneHost() override;

  void load(std::function<void()> done) override;
  void drives(std::function<void(std::optional<std::vector<talvo_messaging::DriveChoice>>)> done) override;
  const PaneFacts& facts() const override { return _facts; }
  void circleRooms(const std::map<std::string, std::set<std::string>>& rooms) override;

  void setLimits(const talvo_messaging::HostLimits& limits,
                 std::function<void(std::optional<std::string>)> done) override;
  void chooseCircle(const std::string& room, bool on, const std::string& name) override;
  void setPass(const std::string& text, std::function<void(std::exception_ptr)> done) override;
  void setOn(bool on, std::function<void(std::exception_ptr)> done) override;
  void runIn(std::function<void(std::exception_ptr)> done) override;

 protected:
  void follow(bool on) override;

 private:
  struct Following;
  // Runs `f` with the host on the relay loop, then `then` on the UI thread
  // with the facts taken there, unless this object is gone.
  using Back = std::function<void(std::function<void()>)>;
  // Runs `f` on the relay loop with the host (null once stopped) and a way
  // back: `back(g)` takes the facts there and runs g on the UI thread after
  // they are kept, unless this object is gone by then.
  void onHost(std::function<void(talvo_messaging::RelayHost*, Back back)> f);

  RelayShell& _shell;
  PaneFacts _facts;
  std::optional<std::map<std::string, std::set<std::string>>> _sentRooms;
  std::shared_ptr<Following> _following;
  talvo_relay::Alive _alive;
};

}  // namespace orvane_relay
