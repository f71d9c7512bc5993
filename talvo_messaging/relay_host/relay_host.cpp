// The relay host's operations, its handover step, its watch and its
// settings.

#include "talvo_messaging/relay_host/relay_host.h"

#include <iostream>

#include "talvo_messaging/relay_host/relay_host_running.h"
#include "talvo_relay/base/log.h"
#include "talvo_relay/store/whole_file.h"
#include "talvo_relay/federation/home_record.h"
#include "talvo_relay/traffic/drive_space.h"
#include "talvo_messaging/net/text.h"
#include "talvo_relay/base/text.h"

// None is built in: without a "relay_host_via" setting it serves the local
// network only.
#ifndef TALVO_DEFAULT_VIA
#define TALVO_DEFAULT_VIA ""
#endif

namespace talvo_messaging {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The keys that go over with the relay, in order.
constexpr const char* kMovedKeys[] = {host_keys::kLan, host_keys::kPort, host_keys::kVia, host_keys::kHelpers,
                                      host_keys::kId};

void report(const char* what) {
  try {
    throw;
  } catch (const std::exception& e) {
    talvo_relay::logf("relay: %s: %s", what, e.what());
  } catch (...) {
    talvo_relay::logf("relay: %s failed", what);
  }
}

}  // namespace

const char* nameOf(HostState state) {
  switch (state) {
    case HostState::off:
      return "off";
    case HostState::starting:
      return "starting";
    case HostState::up:
      return "up";
    case HostState::failed:
      return "failed";
  }
  return "off";
}

RelayHost::RelayHost(talvo_relay::Loop& loop, HostSettings settings, RelayFolderFn relayFolder, RelayHandover& handover,
                     talvo_relay::FileIo& io)
    : _loop(loop), _settings(std::move(settings)), _relayFolder(std::move(relayFolder)), _handover(handover), _io(io),
      _driveLooks(loop) {
  _io.setDamageReporter(this);
}

RelayHost::~RelayHost() {
  _alive.end();
  teardown();
  _io.setDamageReporter(nullptr);
}

std::string RelayHost::defaultVia() { return TALVO_DEFAULT_VIA; }

// ---- Operations

void RelayHost::startIfOn(Done done) {
  lookAtHandover([this, alive = _alive.watch(), done = std::move(done)]() mutable {
    if (alive.gone()) return;
    if (on()) {
      start(std::move(done));
      return;
    }
    try {
      loadLimits();
    } catch (...) {
      report("the limits could not be read");
    }
    if (done) done();
  });
}

void RelayHost::setOn(bool flag, Done done) {
  if (flag) {
    claimHome();
    _settings.write(host_keys::kOn, "on");
    notify();
    start(std::move(done));
  } else {
    _settings.write(host_keys::kOn, "");
    stop(std::move(done));
  }
}

void RelayHost::runIn(Done done) {
  _handover.setHome(RelaySide::window);
  lookAtHandover([this, alive = _alive.watch(), done = std::move(done)] {
    if (alive.gone()) return;
    notify();
    if (done) done();
  });
}

void RelayHost::claimHome() {
  // Switching hosting on here is asking to run it here. Without this, a
  // relay whose home is still the messaging app's (no "home.json" yet) would
  // wait for a program that may never come; one that runs it keeps it.
  try {
    if (_handover.home() != RelaySide::window && _handover.free()) _handover.setHome(RelaySide::window);
  } catch (...) {
    report("the relay could not be made this program's");
  }
}

void RelayHost::shutdown(Done done) {
  _lookAgain.cancel();
  _network.cancel();
  stop(std::move(done));
}

const std::optional<HostLimits>& RelayHost::loadLimits() {
  if (_limitsLoaded) return _limits;
  _limitsLoaded = true;
  auto dir = _relayFolder ? _relayFolder() : std::nullopt;
  // The circles noted there can be read at once from now on.
  if (dir && !_circleDir) _circleDir = dir;
  std::optional<std::string> text;
  if (dir) {
    text = talvo_relay::readWholeFile(relayLimitsFile(*dir), _io);
  } else {
    text = _settings.read(host_keys::kLimits);
  }
  _limits = text ? HostLimits::decode(*text) : std::nullopt;
  // Limits that were kept but cannot be used are never taken silently for
  // none: the activity says what was wrong and what runs instead.
  if (text && !text->empty() && !_limits) {
    const std::string why = HostLimits::whyNot(*text).value_or("it could not be read");
    talvo_relay::logLine("relay: limits.json was not used: " + why);
    log(RelayEvent::limitsChanged, "limits.json was not used (" + why + "): it runs with no limits until you set them");
  }
  if (_limits && !_run && !_starting) _stats.set(restingStats());
  notify();
  return _limits;
}

void RelayHost::drives(std::function<void(std::vector<DriveChoice>)> done) {
  std::optional<fs::path> dir;
  try {
    dir = _relayFolder ? _relayFolder() : std::nullopt;
  } catch (...) {
    report("the relay folder could not be found");
  }
  std::error_code ec;
  const fs::path path = dir ? *dir : fs::temp_directory_path(ec);
  _driveLooks.of(path, [this, alive = _alive.watch(), path, done = std::move(done)](auto own) mutable {
    if (alive.gone()) return;
    _driveLooks.all([path, own, done = std::move(done)](auto all) { done(driveChoices(path, own, all)); });
  });
}

// ---- Getters

std::optional<std::string> RelayHost::problem() const {
  if (_state == HostState::failed && _startProblem) return _startProblem;
  if (_run && !_passKnown) return std::string(kPassUnread);
  return _doorProblem;
}

std::int64_t RelayHost::connections() const { return _run && _run->hub ? _run->hub->connected() : 0; }

bool RelayHost::on() const { return _settings.read(host_keys::kOn) == "on"; }

std::string RelayHost::via() const {
  auto c = talvo_relay::canonicalHub(_settings.read(host_keys::kVia));
  if (c && endsWithHub(*c)) return *c;
  return defaultVia();
}

std::string RelayHost::canonicalVia() const {
  const std::string v = via();
  return talvo_relay::canonicalHub(v).value_or(v);
}

std::optional<std::string> RelayHost::relayId() const {
  if (_run && _run->federation) return _run->federation->id();
  std::string id = _settings.read(host_keys::kId);
  if (id.size() == 32) return id;
  return std::nullopt;
}

int RelayHost::port() const {
  const std::string text(talvo_relay::trimmed(_settings.read(host_keys::kPort)));
  if (text.empty() || text.size() > 5) return kDefaultPort;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultPort;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535 ? n : kDefaultPort;
}

bool RelayHost::lan() const { return _settings.read(host_keys::kLan) != "off"; }

talvo_relay::Hub* RelayHost::hub() const { return _run ? _run->hub.get() : nullptr; }
talvo_relay::Federation* RelayHost::federation() const { return _run ? _run->federation.get() : nullptr; }
talvo_relay::Files* RelayHost::files() const { return _run ? _run->files.get() : nullptr; }
talvo_relay::Traffic* RelayHost::traffic() const { return _run ? _run->traffic.get() : nullptr; }

std::uint64_t RelayHost::listen(Listener listener) {
  const std::uint64_t id = _nextListener++;
  _listeners.emplace(id, std::move(listener));
  return id;
}

void RelayHost::unlisten(std::uint64_t id) { _listeners.erase(id); }

void RelayHost::notify() {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, l] : _listeners) ids.push_back(id);
  for (auto id : ids) {
    auto it = _listeners.find(id);
    if (it == _listeners.end()) continue;
    Listener l = it->second;  // a listener may unlisten itself
    l();
  }
}

// ---- Handover

void RelayHost::lookAtHandover(Done done) {
  if (_stepUnderWay) {
    if (done) done();
    return;
  }
  _stepUnderWay = true;
  auto finish = [this, alive = _alive.watch(), done = std::move(done)]() {
    if (!alive.gone()) _stepUnderWay = false;
    if (done) done();
  };
  try {
    if (_handover.home() == RelaySide::window) {
      if (_away) {
        _away = false;
        notify();
        if (on() && !_run) start();
      }
      if (_run && _handover.held() && takeHanded()) {
        // New settings or pass phrase from the messaging app: run with them.
        stop([this, alive = _alive.watch(), finish]() {
          if (alive.gone()) return finish();
          start(finish);
        });
        return;
      }
      finish();
      return;
    }
    _away = true;
    armLookAgain();
    const bool appRuns = _handover.runner() == RelaySide::app;
    if (appRuns != _appRuns) {
      _appRuns = appRuns;
      notify();
    }
    // The relay goes over with its pass phrase; one that cannot be read yet
    // is never handed over as none: the handing waits for it (below, on a
    // later look).
    if (_run) {
      if (_passKnown) {
        _handover.give(moved(), _pass);
        _settings.write(host_keys::kGiven, std::to_string(_handover.homeAt()));
      }
      stop(finish);
      return;
    }
    if (!_starting) {
      const std::string at = std::to_string(_handover.homeAt());
      if (at != "0" && !_settings.read(host_keys::kId).empty() && _settings.read(host_keys::kGiven) != at) {
        if (_passKnown) {
          _handover.give(moved(), _pass);
          _settings.write(host_keys::kGiven, at);
          notify();
        } else if (!_passFailed) {
          askPass();  // after a failure the retry timer asks
        }
      }
    }
  } catch (...) {
    report("the relay handover step failed");
  }
  finish();
}

bool RelayHost::takeHanded() {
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
  } catch (...) {
    // The relay runs with the handed phrase even when it cannot be kept.
    talvo_relay::logLine("relay: the handed pass phrase could not be kept in the secret store");
  }
  passKnown(pass.empty() ? std::nullopt : std::optional(pass));
  return true;
}

// ---- Pass phrase

void RelayHost::askPass() {
  if (_passAsking) return;
  _passAsking = true;
  const std::uint64_t ask = ++_passAsk;
  try {
    _settings.secretAsk(host_keys::kPass, [this, alive = _alive.watch(), ask](std::optional<std::string> pass,
                                                                               std::exception_ptr error) {
      if (!alive.gone()) passAnswered(ask, std::move(pass), error);
    });
  } catch (...) {
    passAnswered(ask, std::nullopt, std::current_exception());
  }
}

void RelayHost::passAnswered(std::uint64_t ask, std::optional<std::string> pass, std::exception_ptr error) {
  if (ask != _passAsk || !_passAsking) return;
  _passAsking = false;
  _passWait.cancel();
  if (error) {
    // Never taken as "no phrase": the hub goes on refusing until a retry
    // reads it.
    if (_passRetryMs == 0) {
      talvo_relay::logLine("relay: the pass phrase could not be read from the secret store (" + firstLineOf(error) +
                           "); members are refused until it can be");
    }
    _passFailed = true;
    _passRetryMs = _passRetryMs == 0 ? kPassRetryMs : std::min(_passRetryMs * 2, kPassRetryMostMs);
    _passRetry = _loop.after(_passRetryMs, [this, alive = _alive.watch()] {
      if (alive.gone()) return;
      // Asked again while the hub refuses for want of it; otherwise when it
      // is next needed (a start, a handover), so that a locked keyring's
      // prompt does not come back while nothing waits.
      if (_run) {
        askPass();
      } else {
        _passFailed = false;
      }
    });
    passWaitOver();
    notify();
    return;
  }
  if (_passRetryMs != 0) talvo_relay::logLine("relay: the pass phrase could be read again");
  const bool hubWaits = _run && _run->hub && !_passKnown;
  passKnown(pass && !pass->empty() ? pass : std::nullopt);
  if (hubWaits && _run && _run->hub) _run->hub->passReadLate(_pass);
  notify();
}

void RelayHost::passKnown(std::optional<std::string> pass) {
  _pass = std::move(pass);
  _passKnown = true;
  _passFailed = false;
  _passAsking = false;
  ++_passAsk;  // an answer still on its way is older than this
  _passRetryMs = 0;
  _passRetry.cancel();
  _passWait.cancel();
  passWaitOver();
}

void RelayHost::afterPass(Done then) {
  if (!_passKnown && !_passFailed) askPass();
  if (_passKnown || _passFailed) return then();
  _passWaiters.push_back(std::move(then));
  if (!_passWait.active()) {
    _passWait = _loop.after(kPassWaitMs, [this, alive = _alive.watch()] {
      if (!alive.gone()) passWaitOver();
    });
  }
}

void RelayHost::passWaitOver() {
  std::vector<Done> waiters = std::move(_passWaiters);
  _passWaiters.clear();
  for (auto& done : waiters) {
    if (done) done();
  }
}

std::vector<std::string> RelayHost::helpers() const {
  std::vector<std::string> out;
  json j = json::parse(_settings.read(host_keys::kHelpers), nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& item : j) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

HandedSettings RelayHost::moved() const {
  HandedSettings out;
  for (const char* key : kMovedKeys) out.emplace_back(key, _settings.read(key));
  return out;
}

void RelayHost::armLookAgain() {
  if (_lookAgain.active()) return;
  _lookAgain = _loop.after(kLookAgainMs, [this, alive = _alive.watch()] {
    if (alive.gone()) return;
    if (_away) lookAtHandover();
  });
}

// ---- Watch

void RelayHost::watchClosely(bool closely) {
  if (closely == _closely) return;
  _closely = closely;
  if (!_run || !_watch.active()) return;
  if (closely) lookAtStats();
  startWatch();
}

void RelayHost::startWatch() {
  _watch = _loop.after(_closely ? kWatchMs : kWatchRestMs, [this, alive = _alive.watch()] {
    if (!alive.gone()) watchTick();
  });
}

void RelayHost::watchTick() {
  if (!_run) return;
  // Every 30 s the door looks at this computer's addresses again.
  _ticks += _closely ? kWatchMs : kWatchRestMs;
  if (_ticks >= 30'000) {
    _ticks = 0;
    lookAtAddresses();
  }
  lookAtHandover();
  lookAtStats();
  notifyIfChanged();
  if (_run) startWatch();
}

void RelayHost::notifyIfChanged() {
  json record = json::array();
  record.push_back(connections());
  const ViaLink link = viaLink();
  record.push_back(nameOf(link.kind));
  record.push_back(link.reason.value_or(""));
  record.push_back(directUrl().value_or(""));
  std::string urls;
  for (const auto& u : _lanUrls) urls += (urls.empty() ? "" : " ") + u;
  record.push_back(urls);
  std::string text = record.dump(-1, ' ', false, json::error_handler_t::replace);
  if (_lastNotice == text) return;
  _lastNotice = std::move(text);
  notify();
}

}  // namespace talvo_messaging
