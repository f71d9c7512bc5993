#pragma once
// The hosted relay's lifecycle: starts in a fixed order and stops in
// reverse, the run lock, the handover step with the messaging app, the
// watch that ticks while it runs and the network watch. A part of the relay
// host, which owns it.
//
// Starts are single flight (a second start joins the one in flight), a stop
// waits for a start in flight, and handover steps never overlap.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvo_messaging/relay_host/host_done.h"
#include "talvo_messaging/relay_host/host_limits.h"
#include "talvo_messaging/relay_host/host_settings.h"
#include "talvo_messaging/relay_host/relay_handover.h"
#include "talvo_messaging/relay_host/relay_host_snapshot.h"
#include "talvo_relay/base/alive.h"
#include "talvo_relay/base/file_io.h"
#include "talvo_relay/base/loop.h"
#include "talvo_relay/base/worker.h"

namespace talvo_relay {
class Files;
class Hub;
class Traffic;
}  // namespace talvo_relay

namespace talvo_messaging {

class HostBack;
class RelayHostDoor;
class RelayHostOps;
class RelayHostStats;
struct RunningRelay;

class RelayHostLife {
 public:
  using Done = HostDone;
  using StepHook = std::function<void(std::string_view step)>;
  using AddressLook = std::function<std::vector<std::string>()>;

  // All are the host's and outlive the lifecycle.
  RelayHostLife(talvo_relay::Loop& loop, const HostSettings& settings, const RelayFolderFn& relayFolder,
                RelayHandover& handover, talvo_relay::FileIo& io, talvo_relay::Worker& worker,
                const talvo_relay::Alive& alive, RelayHostDoor& door, RelayHostStats& stats, RelayHostOps& ops,
                HostBack& host);
  ~RelayHostLife();
  RelayHostLife(const RelayHostLife&) = delete;
  RelayHostLife& operator=(const RelayHostLife&) = delete;

  void start(Done done = {});
  // `restarting`: it starts again at once (new limits, a new via hub): no
  // pause the user chose, so none is logged.
  void stop(Done done = {}, bool restarting = false);
  void teardown();
  void shutdown(Done done = {});
  void checkHandover(Done done = {});
  void startIfOn(Done done = {});
  void setOn(bool on, Done done = {});
  // Whether a screen follows the statistics: the watch looks every 2 s then,
  // else every 5 s.
  void watchClosely(bool closely);
  void runIn(Done done = {});

  // The running pieces while up, else null.
  RunningRelay* running() const { return _run.get(); }
  talvo_relay::Hub* hub() const;
  talvo_relay::Files* files() const;
  talvo_relay::Traffic* traffic() const;
  HostState state() const { return _state; }
  const std::optional<std::string>& startProblem() const { return _startProblem; }
  std::optional<std::int64_t> runningSince() const { return _runningSince; }
  bool starting() const { return _start.underWay; }
  bool away() const { return _home.away; }
  bool appRuns() const { return _home.appRuns; }

  void setStepHook(StepHook hook) { _stepHook = std::move(hook); }
  void setAddressLook(AddressLook look) { _addressLook = std::move(look); }

 private:
  void beginStart();
  void startFromFolder();
  void afterLock(bool taken, std::exception_ptr error);
  void build();
  void failStart(std::exception_ptr error);
  // Answers the waiters: nothing after a start, the start problem after a
  // failed one.
  void finishStart(const std::optional<std::string>& problem);
  void step(std::string_view name);

  const std::optional<HostLimits>& limits() const;
  // Switching hosting on here is asking to run it here.
  void claimHome();
  bool takeHanded();
  std::vector<std::string> helpers() const;
  HandedSettings moved() const;
  void armCheckAgain();
  void startWatch();
  void watchTick();

  // The network watch's answer: whether this computer has a LAN address.
  void networkSeen(bool anyAddress);
  void startNetworkWatch();
  void networkTick();

  talvo_relay::Loop& _loop;
  const HostSettings& _settings;
  const RelayFolderFn& _relayFolder;
  RelayHandover& _handover;
  talvo_relay::FileIo& _io;
  talvo_relay::Worker& _worker;
  const talvo_relay::Alive& _alive;
  RelayHostDoor& _door;
  RelayHostStats& _stats;
  RelayHostOps& _ops;
  HostBack& _host;
  std::unique_ptr<RunningRelay> _run;   // published while up
  std::optional<std::filesystem::path> _relayDir;
  std::optional<std::int64_t> _runningSince;
  HostState _state = HostState::off;
  std::optional<std::string> _startProblem;
  bool _quitting = false;  // shutdown: the program ends
  // A start in flight: what it has made so far, and who waits for it.
  struct Start {
    bool underWay = false;
    std::unique_ptr<RunningRelay> made;
    std::vector<Done> waiters;
  };
  Start _start;
  talvo_relay::Timer _take;
  // Where the relay belongs, as the handover steps last found it.
  struct Home {
    // The handover names the messaging app: this program leaves it be.
    bool away = false;
    // The last step found the messaging app running the relay.
    bool appRuns = false;
    bool stepUnderWay = false;
    // While away, the next step.
    talvo_relay::Timer checkAgain;
  };
  Home _home;
  // The watches while up: the 2 s (or 5 s) watch and the network watch.
  struct Watch {
    talvo_relay::Timer timer;
    talvo_relay::Timer network;
    std::int64_t ticks = 0;  // ms watched since the last look at the addresses
    bool closely = true;
    bool offNetwork = false;
  };
  Watch _watch;
  bool _publicShare = false;
  StepHook _stepHook;
  AddressLook _addressLook;
};

}  // namespace talvo_messaging
