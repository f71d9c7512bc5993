// The relay host's start, its teardown and its stop.

#include <iostream>
#include <system_error>

#include "talvo_messaging/net/text.h"
#include "talvo_messaging/relay_host/relay_host.h"
#include "talvo_messaging/relay_host/relay_host_running.h"
#include "talvo_relay/base/log.h"
#include "talvo_relay/files/files_config.h"
#include "talvo_relay/store/whole_file.h"

namespace talvo_messaging {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// "limits.json" as a raw JSON map; empty on any failure.
json rawLimits(const std::optional<fs::path>& relayDir, talvo_relay::FileIo& io) {
  if (!relayDir) return json::object();
  auto text = talvo_relay::readWholeFile(relayLimitsFile(*relayDir), io);
  if (!text) return json::object();
  // Parsing with exceptions turned off gives a discarded value for bad text. That is no object
  // either, so it ends as the empty map too.
  json j = json::parse(*text, nullptr, false);
  return j.is_object() ? j : json::object();
}

// Runs one teardown action; a failure is reported and the teardown goes on.
template <typename F>
void guarded(const char* what, F&& f) {
  // Both catches are needed, since whatever one action throws, teardown() must still get to
  // dropping the pieces and releasing the lock.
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

// The hook hears the name before the step's work is done, so it also sees a step that then fails.
void RelayHost::step(std::string_view name) {
  if (_stepHook) _stepHook(name);
}

// With a relay running, `done` is answered at once. Otherwise it waits in _startWaiters and only
// the first caller begins a start; the others share its outcome. A failure is not passed to
// `done`, it shows in the state and the problem.
void RelayHost::start(Done done) {
  if (_run) {
    if (done) done();
    return;
  }
  _startWaiters.push_back(std::move(done));
  if (_starting) return;
  _starting = true;
  beginStart();
}

void RelayHost::beginStart() {
  _state = HostState::starting;
  _startProblem.reset();
  notify();
  // The rest runs after the current handler, so that starts asked for in the
  // same turn join this one.
  _loop.defer([this, alive = _alive.watch()] {
    if (!alive.gone()) startFromFolder();
  });
}

void RelayHost::startFromFolder() {
  try {
    step("folder");
    _relayDir = _relayFolder ? _relayFolder() : std::nullopt;
    if (_relayDir) makeFolders(_io, *_relayDir);
    // A home elsewhere is no failure: the start ends as off and away without asking for the lock,
    // and its waiters are still answered.
    if (_handover.home() != RelaySide::window) {
      _away = true;
      armLookAgain();
      _state = HostState::off;
      notify();
      finishStart();
      return;
    }
    _away = false;
    step("lock");
    // The answer may come in a later turn. _starting stays true until then, so further starts keep
    // joining and a stop queues behind this one.
    _take = _handover.takeWithin([this, alive = _alive.watch()](bool taken, std::exception_ptr error) {
      if (alive.gone()) return;
      afterLock(taken, error);
    });
  } catch (...) {
    failStart(std::current_exception());
  }
}

void RelayHost::afterLock(bool taken, std::exception_ptr error) {
  // The retry timer has done its work; dropping it after this turn keeps it
  // from being cancelled inside its own callback.
  _loop.defer([this, alive = _alive.watch()] {
    // While a start is under way _take is left alone, since it may by then hold the wait of a
    // newer start.
    if (!alive.gone() && !_starting) _take.cancel();
  });
  try {
    if (error) std::rethrow_exception(error);
    // A lock that was not taken becomes an exception, so it goes the same way through failStart()
    // as an error from the wait itself.
    if (!taken) throw StillThere(RelaySide::app);
  } catch (...) {
    failStart(std::current_exception());
    return;
  }
  afterPass([this, alive = _alive.watch()] {
    if (alive.gone()) return;
    // This callback may run after afterLock() has returned, outside any try block of that method,
    // so build() needs a catch of its own.
    try {
      build();
    } catch (...) {
      failStart(std::current_exception());
    }
  });
}

// Makes the pieces in _made and moves them to _run only once they have started. A throw at any
// step leaves the finished pieces where teardown() finds them. The order is fixed by what each
// constructor takes: the federation needs the stores and the home book, the hub needs the
// federation, the budget and the meter.
void RelayHost::build() {
  step("handed");
  takeHanded();
  step("limits");
  loadLimits();

  step("storage");
  std::optional<fs::path> storage;
  // Storage exists only with limits: the drive they name, or the relay folder when that name is
  // empty. Without limits there is no meter, circle store or file store, and the hub gets no
  // folder for held mail.
  if (_limits) storage = !_limits->drive.empty() ? std::optional<fs::path>(_limits->drive) : _relayDir;
  if (storage) makeFolders(_io, *storage);

  _made = std::make_unique<Running>();
  Running& r = *_made;
  step("traffic");
  if (_limits) {
    // The usage count stays in the relay folder even when the limits put the storage on another
    // drive.
    r.traffic = std::make_unique<talvo_relay::Traffic>(
        _loop, storage, _limits->forRelay(),
        _relayDir ? std::optional<fs::path>(relayUsageFile(*_relayDir)) : std::nullopt, _io);
    r.traffic->circles(circlesForMeter());
  }

  step("pass");

  const json raw = rawLimits(_relayDir, _io);
  auto pub = raw.find("public");
  // Only a JSON true counts. A missing key, the number 1 or the text "true" leaves the share off.
  const bool publicShare = pub != raw.end() && pub->is_boolean() && pub->get<bool>();

  talvo_relay::PublicConfig publicConfig;
  publicConfig.flag = false;
  publicConfig.periodS = 600;
  publicConfig.share = publicShare;
  publicConfig.quota = publicDiskOf(raw);

  // Mode list, no other relays named, the per-peer allowances, circle link
  // limits 8, 256, 32, and "grants.json" in the relay folder.
  const talvo_relay::FedConfig config = talvo_relay::FedConfig::ofRelayHost(canonicalVia(), _relayDir, publicConfig);

  step("stores");
  // The circle store (with limits and storage) and the public share store
  // (when public) are the federation's from its start.
  _publicShare = publicShare;
  talvo_relay::FederationParts parts;
  if (_limits && storage) {
    // The lambda below may keep this pointer: moving _made to _run moves the ownership, not the
    // object. It tests `federation` because the store is made first and could ask before there is
    // one.
    Running* run = &r;
    r.circleStore = std::make_unique<talvo_relay::CircleStore>(
        [run] { return run->federation ? run->federation->ownGrantRooms() : std::set<std::string>(); },
        *storage / "circles",
        // What the hub's history and held mail leave of the disk.
        [this] { return _limits ? _limits->filesBytes() : std::int64_t{0}; }, [publicShare] { return publicShare; },
        [this] {
          std::map<std::string, double> weights;
          if (_limits) {
            for (const auto& [room, weight] : _limits->shares) weights[room] = static_cast<double>(weight);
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
        _loop, publicConfig.quota, _relayDir ? std::optional<fs::path>(*_relayDir / "public") : std::nullopt, _io);
    parts.publicStore = r.publicStore.get();
  }

  step("federation");
  r.homes = std::make_unique<talvo_relay::HomeBook>(
      _loop, _relayDir ? std::optional<fs::path>(*_relayDir / "homes.json") : std::nullopt, _io);
  r.federation = std::make_unique<talvo_relay::Federation>(_loop, _io, config, _relayDir, *r.homes, std::move(parts));

  const std::int64_t heldCap = _limits ? _limits->heldCap() : kHeldCapBare;
  const std::int64_t keptCap = _limits ? _limits->keptCap() : kKeptCapBare;

  step("budget");
  r.budget = std::make_unique<talvo_relay::WireBudget>(_loop, kBudgetMost, kBudgetEach, r.traffic.get());

  step("hub");
  const std::string id = r.federation->id();
  // `storage` can be missing although there are limits, when no drive is named and the relay
  // folder is unknown; the hub then gets no store. An unknown pass phrase is passed on as
  // passUnread, apart from a phrase known to be empty.
  r.hub = std::make_unique<talvo_relay::Hub>(
      _loop, *r.federation, *r.budget,
      talvo_relay::HubOptions{.io = _io,
                              .traffic = r.traffic.get(),
                              .relayDir = _relayDir,
                              .heldCap = heldCap,
                              .keptCap = keptCap,
                              .store = _limits && storage,
                              .heldDir = storage ? std::optional<fs::path>(*storage / "held") : std::nullopt,
                              .helpers = helpers(),
                              .names = {id},
                              .pass = _pass,
                              .passUnread = !_passKnown,
                              .relayId = id});

  step("hub start");
  r.hubStarted = true;  // a hub whose start fails part way is stopped too
  r.hub->start();

  step("files");
  if (_limits && storage) {
    r.files = std::make_unique<talvo_relay::Files>(_loop, talvo_relay::FilesConfig::forBudget(_limits->filesBytes()),
                                                   *storage / "files", r.traffic.get(), _io);
    // Set before the start, as for the hub, so that teardown() also stops a file store whose start
    // threw.
    r.filesStarted = true;
    r.files->start();
  }

  step("traffic start");
  if (r.traffic) r.traffic->start();

  // From here on start() answers at once. A throw further down still ends in teardown(), which
  // clears _run as well as _made.
  _run = std::move(_made);
  _runningSince = _loop.nowMs();
  log(RelayEvent::started);
  if (_limits && _limits->wifiOnly) startNetworkWatch();

  step("relay id");
  // Written only when it differs, so an ordinary start leaves the setting alone.
  if (_settings.read(host_keys::kId) != id) _settings.write(host_keys::kId, id);
  _state = HostState::up;
  // A door that cannot open becomes the door problem; the relay runs on.
  if (lan()) openLan();
  step("watch");
  startWatch();
  // Listeners are told after the door and the watch are set, and before the callers waiting for
  // the start are answered.
  notify();
  finishStart();
}

// The teardown comes first: it releases the lock and drops what was made, so listeners hear of the
// failure when nothing is left half running.
void RelayHost::failStart(std::exception_ptr error) {
  teardown();
  _state = HostState::failed;
  _startProblem = std::string(kStartProblem) + firstLineOf(error);
  notify();
  finishStart();
}

// _starting is cleared and the list emptied before any waiter runs, because a waiter may call
// start() or stop() again. A queued stop() would otherwise find _starting still true and queue
// itself once more.
void RelayHost::finishStart() {
  _starting = false;
  std::vector<Done> waiters = std::move(_startWaiters);
  _startWaiters.clear();
  for (auto& done : waiters) {
    if (done) done();
  }
}

// Also serves a start that failed part way and a host that is already off, so each piece may be
// missing. The first pass stops the pieces while all of them still exist; the second drops them.
void RelayHost::teardown() {
  _watch.cancel();
  std::unique_ptr<Running> pieces[] = {std::move(_run), std::move(_made)};
  _runningSince.reset();
  clearStats();
  _lanUrls.clear();
  for (auto& r : pieces) {
    if (!r) continue;
    if (r->hub && r->hubStarted) guarded("the hub", [&] { r->hub->stop(); });
    if (r->files && r->filesStarted) guarded("the file store", [&] { r->files->stop(); });
    if (r->traffic) guarded("the traffic meter", [&] { r->traffic->close(); });
  }
  // After the hub's close frames are queued, before any piece a request in
  // flight could reach is dropped.
  guarded("closing the local-network door", [&] { closeDoor(); });
  for (auto& r : pieces) {
    if (!r) continue;
    // Each piece holds on to the ones made before it.
    r->hub.reset();
    r->files.reset();
    // Dropped by hand because the struct's own destructor, going backwards through its members,
    // would drop both stores before the federation that points to them.
    r->federation.reset();
    r->circleStore.reset();
    r->publicStore.reset();
    r->homes.reset();
    r->budget.reset();
    r->traffic.reset();
  }
  // Comes last, so that nobody else can take the lock while a piece still has the relay's files in
  // use.
  guarded("releasing the relay lock", [&] { _handover.release(); });
}

// During a start the stop waits as one more waiter and runs once that start has ended, after the
// callers who asked earlier.
void RelayHost::stop(Done done) {
  if (_starting) {
    _startWaiters.push_back([this, done = std::move(done)]() mutable { stop(std::move(done)); });
    return;
  }
  // Logged before the teardown, which empties _run. Stopping a host that does not run logs
  // nothing.
  if (_run) log(RelayEvent::paused);
  teardown();
  _state = HostState::off;
  _startProblem.reset();
  _doorProblem.reset();
  notify();
  if (done) done();
}

}  // namespace talvo_messaging
