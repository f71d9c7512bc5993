// The relay host's lifecycle: its start, teardown and stop, the handover
// step, the watch and the network watch.

#include "talvo_messaging/relay_host/relay_host_life.h"

#include <stdexcept>
#include <system_error>

#include "talvo_relay/base/text.h"
#include "talvo_messaging/relay_host/relay_host.h"
#include "talvo_messaging/relay_host/relay_host_running.h"
#include "talvo_relay/base/log.h"
#include "talvo_relay/files/files_config.h"
#include "talvo_relay/store/whole_file.h"

namespace talvo_messaging {

using talvo_relay::firstLineOf;

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The keys that go over with the relay, in order.
constexpr const char* kMovedKeys[] = {host_keys::kLan, host_keys::kPort, host_keys::kVia, host_keys::kHelpers,
                                      host_keys::kId};

// "limits.json" as a raw JSON map; empty on any failure.
json rawLimits(const std::optional<fs::path>& relayDir, talvo_relay::FileIo& io) {
  if (!relayDir) return json::object();
  auto text = talvo_relay::readWholeFile(relayLimitsFile(*relayDir), io);
  if (!text) return json::object();
  json j = json::parse(*text, nullptr, false);
  return j.is_object() ? j : json::object();
}

// Runs one teardown action; a failure is reported and the teardown goes on.
template <typename F>
void guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    talvo_relay::logf("relay: %s failed while stopping: %s", what, e.what());
  } catch (...) {
    talvo_relay::logf("relay: %s failed while stopping", what);
  }
}

}  // namespace

StillThere::StillThere(RelaySide side)
    : std::runtime_error(std::string(side == RelaySide::app ? "Orvane" : "Orvane Relay") +
                         " still runs it. Quit the relay there, or try again in a moment."),
      _side(side) {}

RelayHostLife::RelayHostLife(talvo_relay::Loop& loop, const HostSettings& settings, const RelayFolderFn& relayFolder,
                             RelayHandover& handover, talvo_relay::FileIo& io, talvo_relay::Worker& worker,
                             const talvo_relay::Alive& alive, RelayHostDoor& door, RelayHostStats& stats,
                             RelayHostOps& ops, HostBack& host)
    : _loop(loop), _settings(settings), _relayFolder(relayFolder), _handover(handover), _io(io), _worker(worker),
      _alive(alive), _door(door), _stats(stats), _ops(ops), _host(host) {}

RelayHostLife::~RelayHostLife() = default;

talvo_relay::Hub* RelayHostLife::hub() const { return _run ? _run->hub.get() : nullptr; }
talvo_relay::Files* RelayHostLife::files() const { return _run ? _run->files.get() : nullptr; }
talvo_relay::Traffic* RelayHostLife::traffic() const { return _run ? _run->traffic.get() : nullptr; }

const std::optional<HostLimits>& RelayHostLife::limits() const { return _ops.limits(); }

void RelayHostLife::step(std::string_view name) {
  if (_stepHook) _stepHook(name);
}

void RelayHostLife::start(Done done) {
  if (_run) {
    if (done) done(std::nullopt);
    return;
  }
  _start.waiters.push_back(std::move(done));
  if (_start.underWay) return;
  _start.underWay = true;
  beginStart();
}

void RelayHostLife::beginStart() {
  _state = HostState::starting;
  _startProblem.reset();
  _host.notify();
  // The rest runs after the current handler, so that starts asked for in the
  // same turn join this one.
  _loop.defer([this, alive = _alive.watch()] {
    if (!alive.gone()) startFromFolder();
  });
}

void RelayHostLife::startFromFolder() {
  try {
    step("folder");
    _relayDir = _relayFolder ? _relayFolder() : std::nullopt;
    if (_relayDir) makeFolders(_io, *_relayDir);
    if (_handover.home() != RelaySide::window) {
      _home.away = true;
      armCheckAgain();
      _state = HostState::off;
      _host.notify();
      finishStart(std::nullopt);
      return;
    }
    _home.away = false;
    step("lock");
    _take = _handover.takeWithin([this, alive = _alive.watch()](bool taken, std::exception_ptr error) {
      if (alive.gone()) return;
      afterLock(taken, error);
    });
  } catch (...) {
    failStart(std::current_exception());
  }
}

void RelayHostLife::afterLock(bool taken, std::exception_ptr error) {
  // The retry timer has done its work; dropping it after this turn keeps it
  // from being cancelled inside its own callback.
  _loop.defer([this, alive = _alive.watch()] {
    if (!alive.gone() && !_start.underWay) _take.cancel();
  });
  try {
    if (error) std::rethrow_exception(error);
    if (!taken) throw StillThere(RelaySide::app);
  } catch (...) {
    failStart(std::current_exception());
    return;
  }
  _door.afterPass([this, alive = _alive.watch()] {
    if (alive.gone()) return;
    try {
      build();
    } catch (...) {
      failStart(std::current_exception());
    }
  });
}

void RelayHostLife::build() {
  step("handed");
  takeHanded();
  step("limits");
  _ops.loadLimits();

  step("storage");
  std::optional<fs::path> storage;
  if (limits()) storage = !limits()->drive.empty() ? std::optional<fs::path>(limits()->drive) : _relayDir;
  if (storage) makeFolders(_io, *storage);

  _start.made = std::make_unique<RunningRelay>();
  RunningRelay& r = *_start.made;
  step("traffic");
  if (limits()) {
    // setLimits keeps a record as given; one the relay cannot take fails the start.
    auto relayLimits = limits()->forRelay();
    if (!relayLimits) throw std::runtime_error(HostLimits::kOutOfBounds);
    r.traffic = std::make_unique<talvo_relay::Traffic>(
        _loop, storage, std::move(*relayLimits),
        _relayDir ? std::optional<fs::path>(relayUsageFile(*_relayDir)) : std::nullopt, _io);
    r.traffic->circles(_ops.circlesForMeter());
  }

  step("pass");

  const json raw = rawLimits(_relayDir, _io);
  auto pub = raw.find("public");
  const bool publicShare = pub != raw.end() && pub->is_boolean() && pub->get<bool>();

  talvo_relay::PublicConfig publicConfig;
  publicConfig.share = publicShare;
  publicConfig.quota = publicDiskOf(raw);

  // Mode list, no other relays named, the per-peer allowances and
  // "grants.json" in the relay folder.
  const talvo_relay::FedConfig config =
      talvo_relay::FedConfig::ofRelayHost(_host.canonicalVia(), _relayDir, publicConfig);

  step("stores");
  // The circle store (with limits and storage) and the public share store
  // (when public) are the federation's from its start.
  _publicShare = publicShare;
  talvo_relay::FederationParts parts;
  if (limits() && storage) {
    RunningRelay* run = &r;
    r.circleStore = std::make_unique<talvo_relay::CircleStore>(
        [run] { return run->federation ? run->federation->ownGrantRooms() : std::set<std::string>(); },
        *storage / "circles",
        // What the hub's history and held mail leave of the disk.
        [this] { return limits() ? limits()->filesBytes() : std::int64_t{0}; }, [publicShare] { return publicShare; },
        [this] {
          std::map<std::string, double> weights;
          if (limits()) {
            for (const auto& [room, weight] : limits()->shares) weights[room] = static_cast<double>(weight);
          }
          return weights;
        }, _io);
    talvo_relay::CircleStore* store = r.circleStore.get();
    parts.circleAnswerer = talvo_relay::CircleAnswerer{
        [store](const talvo_relay::FedJson& request) { return store->answer(request); },
        [store](const std::string& room) { store->dropRoom(room); }};
  }
  if (publicShare) {
    r.publicStore = std::make_unique<talvo_relay::PublicStore>(
        _loop, publicConfig.quota, _relayDir ? std::optional<fs::path>(*_relayDir / "public") : std::nullopt,
        _io);
    parts.publicStore = r.publicStore.get();
  }

  step("federation");
  r.homes = std::make_unique<talvo_relay::HomeBook>(
      _loop, _relayDir ? std::optional<fs::path>(*_relayDir / "homes.json") : std::nullopt, _io, _worker);
  r.federation =
      std::make_unique<talvo_relay::Federation>(_loop, _io, config, _relayDir, *r.homes, std::move(parts));

  const std::int64_t heldCap = limits() ? limits()->heldCap() : talvo_relay::HubOptions::kDefaultHeldCap;
  const std::int64_t keptCap = limits() ? limits()->keptCap() : talvo_relay::HubOptions::kDefaultKeptCap;

  step("budget");
  r.budget = std::make_unique<talvo_relay::WireBudget>(_loop, RelayHost::kBudgetMost, RelayHost::kBudgetEach,
                                                       r.traffic.get());

  step("hub");
  const std::string id = r.federation->id();
  r.hub = std::make_unique<talvo_relay::Hub>(
      _loop, *r.federation, *r.budget,
      talvo_relay::HubOptions{.io = _io,
                              .worker = _worker,
                              .traffic = r.traffic.get(),
                              .relayDir = _relayDir,
                              .heldCap = heldCap,
                              .keptCap = keptCap,
                              .store = limits() && storage,
                              .heldDir = storage ? std::optional<fs::path>(*storage / "held") : std::nullopt,
                              .helpers = helpers(),
                              .names = {id},
                              .pass = _door.pass(),
                              .passUnread = !_door.passIsKnown(),
                              .relayId = id});

  step("hub start");
  r.hubStarted = true;  // a hub whose start fails part way is stopped too
  r.hub->start();

  step("files");
  if (limits() && storage) {
    r.files =
        std::make_unique<talvo_relay::Files>(_loop, talvo_relay::FilesConfig::forBudget(limits()->filesBytes()),
                                             *storage / "files", r.traffic.get(), _io, _worker);
    r.filesStarted = true;
    r.files->start();
  }

  step("traffic start");
  if (r.traffic) r.traffic->start();

  _run = std::move(_start.made);
  _runningSince = _loop.nowMs();
  _stats.log(RelayEvent::started);
  if (limits() && limits()->wifiOnly) startNetworkWatch();

  step("relay id");
  if (_settings.read(host_keys::kId) != id) _settings.write(host_keys::kId, id);
  _state = HostState::up;
  // A door that cannot open becomes the door problem; the relay runs on.
  if (_host.lan()) _door.openLan();
  step("watch");
  startWatch();
  _host.notify();
  finishStart(std::nullopt);
}

void RelayHostLife::failStart(std::exception_ptr error) {
  teardown();
  _state = HostState::failed;
  _startProblem = std::string(RelayHost::kStartProblem) + firstLineOf(error);
  _host.notify();
  finishStart(_startProblem);
}

void RelayHostLife::finishStart(const std::optional<std::string>& problem) {
  _start.underWay = false;
  std::vector<Done> waiters = std::move(_start.waiters);
  _start.waiters.clear();
  for (auto& done : waiters) {
    if (done) done(problem);
  }
}

void RelayHostLife::teardown() {
  _watch.timer.cancel();
  std::unique_ptr<RunningRelay> pieces[] = {std::move(_run), std::move(_start.made)};
  _runningSince.reset();
  _stats.clear();
  _door.forgetUrls();
  for (auto& r : pieces) {
    if (!r) continue;
    if (r->hub && r->hubStarted) guarded("the hub", [&] { r->hub->stop(); });
    if (r->files && r->filesStarted) guarded("the file store", [&] { r->files->stop(); });
    if (r->traffic) guarded("the traffic meter", [&] { r->traffic->close(); });
  }
  // After the hub's close frames are queued, before any piece a request in
  // flight could reach is dropped.
  guarded("closing the local-network door", [&] { _door.closeDoor(); });
  for (auto& r : pieces) {
    if (!r) continue;
    // Each piece holds on to the ones made before it.
    r->hub.reset();
    r->files.reset();
    r->federation.reset();
    r->circleStore.reset();
    r->publicStore.reset();
    r->homes.reset();
    r->budget.reset();
    r->traffic.reset();
  }
  guarded("releasing the relay lock", [&] { _handover.release(); });
}

void RelayHostLife::stop(Done done, bool restarting) {
  if (_start.underWay) {
    _start.waiters.push_back([this, done = std::move(done), restarting](const std::optional<std::string>&) mutable {
      stop(std::move(done), restarting);
    });
    return;
  }
  // A quit is not a pause the user chose: its entry says so.
  if (_run && !restarting) {
    if (_quitting) {
      _stats.log(RelayEvent::paused, kQuitComment);
    } else {
      _stats.log(RelayEvent::paused);
    }
  }
  teardown();
  _state = HostState::off;
  _startProblem.reset();
  _door.clearProblem();
  _host.notify();
  if (done) done(std::nullopt);
}

// ---- Operations on the lifecycle

void RelayHostLife::startIfOn(Done done) {
  checkHandover([this, alive = _alive.watch(), done = std::move(done)](std::optional<std::string> stepProblem) mutable {
    if (alive.gone()) return;
    if (_host.on()) {
      start(std::move(done));
      return;
    }
    try {
      _ops.loadLimits();
    } catch (...) {
      reportCaught("the limits could not be read");
    }
    // Not set up: the wizard is next, and it says beforehand when no
    // keyring can keep a pass phrase. Nothing is kept yet, so no prompt.
    if (!_host.setUp()) _door.askPass();
    if (done) done(std::move(stepProblem));
  });
}

void RelayHostLife::setOn(bool flag, Done done) {
  if (flag) {
    claimHome();
    _settings.write(host_keys::kOn, "on");
    _host.notify();
    start(std::move(done));
  } else {
    _settings.write(host_keys::kOn, "");
    stop(std::move(done));
  }
}

void RelayHostLife::runIn(Done done) {
  _handover.setHome(RelaySide::window);
  checkHandover([this, alive = _alive.watch(), done = std::move(done)](std::optional<std::string> stepProblem) {
    if (alive.gone()) return;
    _host.notify();
    if (done) done(std::move(stepProblem));
  });
}

void RelayHostLife::claimHome() {
  // Switching hosting on here is asking to run it here. Without this, a
  // relay whose home is still the messaging app's (no "home.json" yet) would
  // wait for a program that may never come; one that runs it keeps it.
  try {
    if (_handover.home() != RelaySide::window && _handover.free())
      _handover.setHome(RelaySide::window);
  } catch (...) {
    reportCaught("the relay could not be made this program's");
  }
}

void RelayHostLife::shutdown(Done done) {
  _home.checkAgain.cancel();
  _watch.network.cancel();
  _quitting = true;
  stop(std::move(done));
}

// ---- Handover

void RelayHostLife::checkHandover(Done done) {
  if (_home.stepUnderWay) {
    if (done) done(std::nullopt);
    return;
  }
  _home.stepUnderWay = true;
  auto finish = [this, alive = _alive.watch(), done = std::move(done)](std::optional<std::string> problem = {}) {
    if (!alive.gone()) _home.stepUnderWay = false;
    if (done) done(std::move(problem));
  };
  std::optional<std::string> problem;
  try {
    if (_handover.home() == RelaySide::window) {
      if (_home.away) {
        _home.away = false;
        _host.notify();
        if (_host.on() && !_run) start();
      }
      if (_run && _handover.held() && takeHanded()) {
        // New settings or pass phrase from the messaging app: run with them.
        stop([this, alive = _alive.watch(), finish](const std::optional<std::string>&) {
          if (alive.gone()) return finish();
          start(finish);
        });
        return;
      }
      finish();
      return;
    }
    _home.away = true;
    armCheckAgain();
    const bool appRuns = _handover.runner() == RelaySide::app;
    if (appRuns != _home.appRuns) {
      _home.appRuns = appRuns;
      _host.notify();
    }
    // The relay goes over with its pass phrase; one that cannot be read yet
    // is never handed over as none: the handing waits for it (below, on a
    // later check).
    if (_run) {
      if (_door.passIsKnown()) {
        _handover.give(moved(), _door.pass());
        _settings.write(host_keys::kGiven, std::to_string(_handover.homeAt()));
      }
      stop(finish);
      return;
    }
    if (!_start.underWay) {
      const std::string at = std::to_string(_handover.homeAt());
      if (at != "0" && !_settings.read(host_keys::kId).empty() && _settings.read(host_keys::kGiven) != at) {
        if (_door.passIsKnown()) {
          _handover.give(moved(), _door.pass());
          _settings.write(host_keys::kGiven, at);
          _host.notify();
        } else if (!_door.passFailed()) {
          _door.askPass();  // after a failure the retry timer asks
        }
      }
    }
  } catch (...) {
    reportCaught("the relay handover step failed");
    problem = "The relay couldn't be handed over: " + firstLineOf(std::current_exception());
  }
  finish(std::move(problem));
}

bool RelayHostLife::takeHanded() {
  auto handed = _handover.receive();
  if (!handed) return false;
  for (const char* key : kMovedKeys) {
    for (const auto& [k, v] : handed->settings) {
      if (k == key) _settings.write(key, v);
    }
  }
  const std::string pass(talvo_relay::trimmed(handed->pass.value_or("")));
  try {
    _settings.secretKeep(host_keys::kPass, pass);
    _host.forgetNoPass();
  } catch (...) {
    if (!pass.empty()) _host.forgetNoPass();
    // The relay runs with the handed phrase even when it cannot be kept.
    talvo_relay::logLine("relay: the handed pass phrase could not be kept in the secret store");
  }
  _door.passKnown(pass.empty() ? std::nullopt : std::optional(pass));
  return true;
}

std::vector<std::string> RelayHostLife::helpers() const {
  std::vector<std::string> out;
  json j = json::parse(_settings.read(host_keys::kHelpers), nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& item : j) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

HandedSettings RelayHostLife::moved() const {
  HandedSettings out;
  for (const char* key : kMovedKeys) out.emplace_back(key, _settings.read(key));
  return out;
}

void RelayHostLife::armCheckAgain() {
  if (_home.checkAgain.active()) return;
  _home.checkAgain = _loop.after(RelayHost::kCheckAgainMs, [this, alive = _alive.watch()] {
    if (alive.gone()) return;
    if (_home.away) checkHandover();
  });
}

// ---- Watch

void RelayHostLife::watchClosely(bool closely) {
  if (closely == _watch.closely) return;
  _watch.closely = closely;
  if (!_run || !_watch.timer.active()) return;
  if (closely) _stats.look();
  startWatch();
}

void RelayHostLife::startWatch() {
  _watch.timer = _loop.after(_watch.closely ? RelayHost::kWatchMs : RelayHost::kWatchRestMs,
                             [this, alive = _alive.watch()] {
                               if (!alive.gone()) watchTick();
                             });
}

void RelayHostLife::watchTick() {
  if (!_run) return;
  // Every 30 s the door looks at this computer's addresses again.
  _watch.ticks += _watch.closely ? RelayHost::kWatchMs : RelayHost::kWatchRestMs;
  if (_watch.ticks >= 30'000) {
    _watch.ticks = 0;
    _door.lookAtAddresses();
  }
  // A door whose port another program held is tried again on every tick:
  // once the port is free, devices reach the relay without anyone asking.
  if (_door.problem() && !_door.lanDoor() && _host.lan()) {
    _door.openLan();
    if (_door.lanDoor()) {
      talvo_relay::logLine("relay: the local-network door opened on port " + std::to_string(_host.port()));
      _host.notify();
    }
  }
  checkHandover();
  _stats.look();
  _host.notifyIfChanged();
  if (_run) startWatch();
}

// The network watch: while the limits ask for a local network, the relay
// pauses when this computer has no LAN address and comes back with one.
void RelayHostLife::startNetworkWatch() {
  if (_watch.network.active()) return;
  _watch.network = _loop.every(RelayHost::kNetworkWatchMs, [this, alive = _alive.watch()] {
    if (!alive.gone()) networkTick();
  });
}

void RelayHostLife::networkTick() {
  if (!_host.on() || !limits() || !limits()->wifiOnly) {
    _watch.network.cancel();
    _watch.offNetwork = false;
    return;
  }
  networkSeen(!(_addressLook ? _addressLook() : RelayHostDoor::lanAddresses()).empty());
}

void RelayHostLife::networkSeen(bool anyAddress) {
  if (!anyAddress && _run) {
    _watch.offNetwork = true;
    _stats.log(RelayEvent::offNetwork);
    stop();
  } else if (anyAddress && _watch.offNetwork && !_run) {
    _watch.offNetwork = false;
    _stats.log(RelayEvent::backOnNetwork);
    start();
  }
}

}  // namespace talvo_messaging
