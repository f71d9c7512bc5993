#include "orvane_relay/shell/relay_shell.h"

#include <exception>
#include <mutex>
#include <vector>

#include "talvo_messaging/relay_host/relay_stats.h"
#include "talvo_relay/base/log.h"

namespace orvane_relay {

using talvo_messaging::HostState;
using talvo_messaging::RelayHandover;
using talvo_messaging::RelayHost;
using talvo_messaging::RelaySide;

namespace {

std::string whatOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::string t = x.what();
    return t.substr(0, t.find('\n'));
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

struct RelayShell::Gate {
  explicit Gate(talvo_relay::Loop& loop) : loop(&loop) {}
  void post(Task task) {
    std::lock_guard lock(mutex);
    if (loop) loop->post(std::move(task));
  }
  void close() {
    std::lock_guard lock(mutex);
    loop = nullptr;
  }
  std::mutex mutex;
  talvo_relay::Loop* loop;
};

// The objects that live on the relay loop.
struct RelayShell::Relay {
  Relay(talvo_relay::Loop& loop, const RelayPlaces& places, RelayPrefs& prefs, const std::shared_ptr<Gate>& gate)
      : io(talvo_relay::newRealFileIo()),
        folder([dir = places.relay()] { return std::optional(dir); }),
        handover(loop, folder, *io),
        host(loop, prefs.hostSettings([gate](Task task) { gate->post(std::move(task)); }), folder, handover, *io) {}

  // The relay's own file system, which tells the host of damaged files.
  std::unique_ptr<talvo_relay::FileIo> io;
  talvo_messaging::RelayFolderFn folder;
  RelayHandover handover;
  RelayHost host;  // after the handover, so it goes first
  std::uint64_t listener = 0;
  talvo_relay::Timer look;
  // What the UI was last told of home and runner (relay loop side).
  std::optional<std::pair<RelaySide, std::optional<RelaySide>>> told;
};

RelayShell::RelayShell(talvo_relay::Loop& relayLoop, ShellThreads threads, SystemAutostart& autostart,
                       RelayPlaces places, RelayPrefs& prefs)
    : _loop(relayLoop), _gate(std::make_shared<Gate>(relayLoop)), _threads(std::move(threads)),
      _autostart(autostart), _places(std::move(places)), _prefs(prefs) {
  _threads.toRelay([this] {
    _relay = std::make_unique<Relay>(_loop, _places, _prefs, _gate);
    Relay& r = *_relay;
    // The host also moves the relay's home itself (the dashboard's "Run it
    // here"): look at the handover with every notice, not only every 2 s.
    r.listener = r.host.listen([this, &r] {
      lookNow(r);
      pushView(r);
    });
  });
}

RelayShell::~RelayShell() {
  _gate->close();
  _alive.end();
  // The relay loop has ended by now (see the constructor's note).
  _relay.reset();
}

ShellState RelayShell::state() const { return shellStateOf(_host.state, _busy, _home, _runner); }

std::uint64_t RelayShell::listen(Listener listener) {
  const std::uint64_t id = _nextListener++;
  _listeners.emplace(id, std::move(listener));
  return id;
}

void RelayShell::unlisten(std::uint64_t id) { _listeners.erase(id); }

void RelayShell::tell() {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, l] : _listeners) ids.push_back(id);
  for (auto id : ids) {
    auto it = _listeners.find(id);
    if (it == _listeners.end()) continue;
    Listener l = it->second;
    l();
  }
}

void RelayShell::ui(Task task) {
  _threads.toUi([alive = _alive.watch(), task = std::move(task)] {
    if (!alive.gone()) task();
  });
}

void RelayShell::pushView(Relay& r) {
  HostView v;
  v.state = r.host.state();
  v.problem = r.host.problem();
  v.relayId = r.host.relayId();
  v.on = r.host.on();
  v.away = r.host.away();
  v.appRuns = r.host.appRuns();
  v.connections = r.host.connections();
  v.words = talvo_messaging::hostStateWords(r.host);
  v.viaLink = r.host.viaLink();
  v.via = r.host.via();
  v.lanUrls = r.host.lanUrls();
  ui([this, v = std::move(v)] {
    _host = v;
    tell();
  });
}

void RelayShell::lookNow(Relay& r, Task then) {
  RelaySide home = RelaySide::app;
  std::optional<RelaySide> runner;
  try {
    home = r.handover.home();
    runner = r.handover.runner();
  } catch (...) {
    talvo_relay::logLine("relay: the handover files could not be read: " + whatOf(std::current_exception()));
  }
  // The UI thread wakes only for news.
  const std::pair<RelaySide, std::optional<RelaySide>> now{home, runner};
  if (!then && r.told == now) return;
  r.told = now;
  ui([this, home, runner, then = std::move(then)] {
    if (home != _home || runner != _runner) {
      _home = home;
      _runner = runner;
      tell();
    }
    if (then) then();
  });
}

void RelayShell::start(Done done) {
  _threads.toRelay([this, done = std::move(done)]() mutable {
    for (const auto& p : _places.close()) talvo_relay::logLine("relay: " + p);
    ui([this, done = std::move(done)]() mutable {
      try {
        _startsWithComputer = _autostart.enabled();
      } catch (const std::exception& e) {
        _startsWithComputer = false;
        talvo_relay::logLine(std::string("relay: start at login could not be read: ") + e.what());
      }
      _threads.toRelay([this, done = std::move(done)]() mutable {
        if (!_relay) return;
        lookNow(*_relay);
        pushView(*_relay);
        _relay->host.startIfOn([this, done = std::move(done)]() mutable {
          if (!_relay) return;
          Relay& r = *_relay;
          r.look = _loop.every(kLookMs, [this, &r] { lookNow(r); });
          ui([this, done = std::move(done)] {
            tell();
            if (done) done();
          });
        });
      });
    });
  });
}

void RelayShell::stop(Done done) {
  _threads.toRelay([this, done = std::move(done)]() mutable {
    // Whatever fails below, the settings are flushed and `done` runs.
    auto flushed = [this, done = std::move(done)]() mutable {
      _prefs.flush([this, done = std::move(done)]() mutable {
        _threads.toUi([done = std::move(done)] {
          if (done) done();
        });
      });
    };
    if (!_relay) return flushed();
    try {
      _relay->look.cancel();
      _relay->host.unlisten(_relay->listener);
      _relay->host.shutdown([this, flushed]() mutable {
        // Not from inside the host's own callback: on the next turn.
        _loop.post([this, flushed]() mutable {
          try {
            _relay.reset();
          } catch (...) {
            talvo_relay::logLine("relay: the relay could not be let go: " + whatOf(std::current_exception()));
          }
          flushed();
        });
      });
    } catch (...) {
      talvo_relay::logLine("relay: the relay did not shut down: " + whatOf(std::current_exception()));
      flushed();
    }
  });
}

void RelayShell::doing(const char* name, Action action) {
  if (_busy) return;
  _busy = true;
  _actionProblem.reset();
  tell();
  _threads.toRelay([this, name, action = std::move(action)] {
    auto finish = [this, name](std::optional<std::string> error) {
      // Relay loop: look again, then clear busy on the UI thread.
      auto after = [this, name, error] {
        _busy = false;
        if (error) {
          talvo_relay::logLine(std::string("relay: ") + name + " failed: " + *error);
          _actionProblem = *error;
        }
        tell();
      };
      if (_relay) {
        lookNow(*_relay, after);
      } else {
        ui(after);
      }
    };
    if (!_relay) return finish(std::string("the relay has stopped"));
    try {
      action(*_relay, finish);
    } catch (...) {
      finish(whatOf(std::current_exception()));
    }
  });
}

void RelayShell::pause() {
  doing("pause", [](Relay& r, Finish finish) { r.host.setOn(false, [finish] { finish(std::nullopt); }); });
}

bool RelayShell::setUpFirst(Relay& r) {
  try {
    r.host.loadLimits();
  } catch (...) {
    talvo_relay::logLine("relay: the limits could not be read: " + whatOf(std::current_exception()));
  }
  if (r.host.limits()) return false;
  // A relay never runs without limits: the set-up wizard asks for them first.
  ui([this] {
    ++_setUpAsked;
    tell();
  });
  return true;
}

void RelayShell::resume() {
  doing("resume", [this](Relay& r, Finish finish) {
    if (setUpFirst(r)) return finish(std::nullopt);
    r.host.setOn(true, [finish] { finish(std::nullopt); });
  });
}

void RelayShell::moveHere() {
  doing("run it here", [this](Relay& r, Finish finish) {
    r.handover.setHome(RelaySide::window);
    r.told.reset();  // the next look tells the UI again
    ui([this] {
      _home = RelaySide::window;
      tell();
    });
    if (setUpFirst(r)) return finish(std::nullopt);
    r.host.setOn(true, [finish] { finish(std::nullopt); });
  });
}

void RelayShell::moveBack() {
  doing("run it in Orvane", [this](Relay& r, Finish finish) {
    r.handover.setHome(RelaySide::app);
    r.told.reset();  // the next look tells the UI again
    ui([this] { _home = RelaySide::app; });
    r.host.lookAtHandover([finish] { finish(std::nullopt); });
  });
}

void RelayShell::setStartsWithComputer(bool on) {
  try {
    _autostart.set(on);
    _startsWithComputer = _autostart.enabled();
  } catch (const std::exception& e) {
    talvo_relay::logLine(std::string("relay: start at login could not be changed: ") + e.what());
  }
  tell();
}

void RelayShell::onRelay(std::function<void(RelayHost*)> f) {
  _threads.toRelay([this, f = std::move(f)] { f(_relay ? &_relay->host : nullptr); });
}

}  // namespace orvane_relay
