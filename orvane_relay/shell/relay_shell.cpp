#include "orvane_relay/shell/relay_shell.h"

#include <exception>
#include <stdexcept>
#include <vector>

#include "orvane_relay_headless/relay_prefs.h"
#include "talvo_messaging/relay_host/relay_handover.h"
#include "talvo_messaging/relay_host/relay_host.h"
#include "talvo_relay/base/log.h"
#include "talvo_relay/base/loop.h"
#include "talvo_relay/base/loop_gate.h"
#include "talvo_relay/base/text.h"
#include "talvo_relay/base/worker.h"

namespace orvane_relay {

using talvo_messaging::DriveChoice;
using talvo_messaging::HostLimits;
using talvo_messaging::HostSnapshot;
using talvo_messaging::HostState;
using talvo_messaging::RelayHandover;
using talvo_messaging::RelayHost;
using talvo_messaging::RelaySide;

namespace {

constexpr const char* kStopped = "The relay has stopped";

std::exception_ptr stopped() { return std::make_exception_ptr(std::runtime_error(kStopped)); }

std::string whatOf(std::exception_ptr e) { return talvo_relay::firstLineOf(e, "unknown error"); }

// The screens take a problem as an exception carrying its text.
std::exception_ptr errorOf(const std::optional<std::string>& problem) {
  return problem ? std::make_exception_ptr(std::runtime_error(*problem)) : nullptr;
}

// A pause, a resume or a handover step ends without a problem of its own:
// how the relay went shows in its state and problem, which the next look
// reads.
RelayHost::Done startShown(std::function<void(std::optional<std::string>)> finish) {
  return [finish = std::move(finish)](const std::optional<std::string>&) { finish(std::nullopt); };
}

}  // namespace

// The objects that live on the relay loop.
struct RelayShell::Relay {
  Relay(talvo_relay::Loop& loop, const RelayPlaces& places, RelayPrefs& prefs, const std::shared_ptr<talvo_relay::LoopGate>& gate)
      : io(talvo_relay::newRealFileIo()),
        folder([dir = places.relay()] { return std::optional(dir); }),
        handover(loop, folder, *io),
        host(loop, prefs.hostSettings([gate](Task task) { gate->post(std::move(task)); }), folder, handover, *io,
             worker) {}

  // First, so it stops last: every store of the host posts to it until the host goes.
  talvo_relay::Worker worker;
  // The relay's own file system, which tells the host of damaged files.
  std::unique_ptr<talvo_relay::FileIo> io;
  talvo_messaging::RelayFolderFn folder;
  RelayHandover handover;
  RelayHost host;  // after the handover, so it goes first
  std::uint64_t listener = 0;
  std::uint64_t statsListener = 0;
  int statsFollowers = 0;  // panes watching the statistics
  // The statistics the screens were last given, and when.
  std::shared_ptr<const talvo_messaging::RelayStats> shownStats;
  std::int64_t shownAt = 0;
  bool pushQueued = false;
  talvo_relay::Timer check;
  // What the UI was last told of home and runner (relay loop side).
  std::optional<std::pair<RelaySide, std::optional<RelaySide>>> told;
};

RelayShell::RelayShell(talvo_relay::Loop& relayLoop, ShellThreads threads, SystemAutostart& autostart,
                       RelayPlaces places, RelayPrefs& prefs)
    : _loop(relayLoop), _gate(std::make_shared<talvo_relay::LoopGate>(relayLoop)), _threads(std::move(threads)),
      _autostart(autostart), _places(std::move(places)), _prefs(prefs) {
  _threads.toRelay([this] {
    _relay = std::make_unique<Relay>(_loop, _places, _prefs, _gate);
    Relay& r = *_relay;
    // The host also moves the relay's home itself (the dashboard's "Run it
    // here"): check the handover with every notice, not only every 10 s.
    r.listener = r.host.listen([this, &r] {
      checkNow(r);
      pushView(r);
    });
    // Statistics come every 2 s while the relay runs and a pane follows
    // them (every 5 s else); only a pane that is watched wants them.
    r.statsListener = r.host.stats().listen([this, &r](const std::shared_ptr<const talvo_messaging::RelayStats>& s) {
      if (r.statsFollowers <= 0) return;
      // Figures equal to those on screen change nothing there; the words of
      // time beside them ("2 min ago") still move once a minute.
      if (s && r.shownStats && *s == *r.shownStats && _loop.nowMs() - r.shownAt < kSameStatsMs) return;
      pushSoon(r);
    });
    r.host.watchClosely(false);
  });
}

RelayShell::~RelayShell() {
  _gate->close();
  _alive.end();
  // The relay loop has ended by now (see the constructor's note).
  _relay.reset();
}

ShellState RelayShell::state() const {
  // A door that could not open, or one that answers no address here, leaves
  // only the via hub's link to reach it.
  const bool doorUseless = _host->doorShut || talvo_messaging::noLanAddress(*_host);
  return shellStateOf(_host->state, _busy, _home, _runner, _host->setUp, !_host->passUnread,
                      !(doorUseless && !_host->viaSet));
}

std::uint64_t RelayShell::listen(Listener listener) { return _listeners.add(std::move(listener)).release(); }

void RelayShell::unlisten(std::uint64_t id) { _listeners.remove(id); }

void RelayShell::tell() { _listeners.tell(); }

void RelayShell::ui(Task task) {
  _threads.toUi([alive = _alive.watch(), task = std::move(task)] {
    if (!alive.gone()) task();
  });
}

void RelayShell::pushView(Relay& r, Task then) {
  r.pushQueued = false;
  std::shared_ptr<const HostSnapshot> snap = std::make_shared<HostSnapshot>(r.host.snapshot());
  r.shownStats = snap->stats;
  r.shownAt = _loop.nowMs();
  ui([this, snap = std::move(snap), then = std::move(then)] {
    _host = snap;
    auto alive = _alive.watch();
    if (then) then();
    if (!alive.gone()) tell();
  });
}

void RelayShell::pushSoon(Relay& r) {
  if (r.pushQueued) return;
  r.pushQueued = true;
  // After the handler that told us, so the copy holds all it changed.
  _loop.defer([this] {
    if (_relay && _relay->pushQueued) pushView(*_relay);
  });
}

void RelayShell::checkNow(Relay& r, Task then) {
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
    for (const auto& p : _places.close(*_relay->io)) talvo_relay::logLine("relay: " + p);
    ui([this, done = std::move(done)]() mutable {
      try {
        _startsWithComputer = _autostart.enabled();
      } catch (const std::exception& e) {
        _startsWithComputer = false;
        talvo_relay::logLine(std::string("relay: start at login could not be read: ") + e.what());
      }
      _threads.toRelay([this, done = std::move(done)]() mutable {
        if (!_relay) return;
        checkNow(*_relay);
        pushView(*_relay);
        // A failed start shows in the relay's state and problem.
        _relay->host.startIfOn([this, done = std::move(done)](const std::optional<std::string>&) mutable {
          if (!_relay) return;
          Relay& r = *_relay;
          r.check = _loop.every(kCheckMs, [this, &r] { checkNow(r); });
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
      _relay->check.cancel();
      _relay->host.unlisten(_relay->listener);
      _relay->host.stats().unlisten(_relay->statsListener);
      _relay->host.shutdown([this, flushed](const std::optional<std::string>&) mutable {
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
      // Relay loop: check again, then clear busy on the UI thread.
      auto after = [this, name, error] {
        _busy = false;
        if (error) {
          talvo_relay::logLine(std::string("relay: ") + name + " failed: " + *error);
          _actionProblem = *error;
        }
        tell();
      };
      if (_relay) {
        checkNow(*_relay, after);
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
  doing("pause", [](Relay& r, Finish finish) { r.host.setOn(false, startShown(finish)); });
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
    r.host.setOn(true, startShown(finish));
  });
}

void RelayShell::moveHere() {
  doing("run it here", [this](Relay& r, Finish finish) {
    r.handover.setHome(RelaySide::window);
    r.told.reset();  // the next check tells the UI again
    ui([this] {
      _home = RelaySide::window;
      tell();
    });
    if (setUpFirst(r)) return finish(std::nullopt);
    r.host.setOn(true, startShown(finish));
  });
}

void RelayShell::moveBack() {
  doing("run it in the Orvane app", [this](Relay& r, Finish finish) {
    r.handover.setHome(RelaySide::app);
    r.told.reset();  // the next check tells the UI again
    ui([this] { _home = RelaySide::app; });
    r.host.checkHandover(startShown(finish));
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

void RelayShell::onHost(std::function<void(Relay*)> f) {
  _threads.toRelay([this, f = std::move(f)] {
    try {
      f(_relay.get());
    } catch (...) {
      talvo_relay::logLine("relay: a pane's call failed: " + whatOf(std::current_exception()));
    }
  });
}

void RelayShell::followStats(bool on) {
  _threads.toRelay([this, on] {
    if (!_relay) return;
    _relay->statsFollowers += on ? 1 : -1;
    _relay->host.watchClosely(_relay->statsFollowers > 0);
    // A new watcher starts from the facts as they are now.
    if (on) pushSoon(*_relay);
  });
}

// ---- The host-relay pane's calls

// Each call runs on the relay loop; its answer comes back to the UI thread
// with a snapshot taken after it, through the shell's one way back.
class RelayShell::Pane final : public PaneHost {
 public:
  explicit Pane(RelayShell& shell) : _shell(shell) {
    _listener = _shell.listen([this] {
      // The host's own notices reach the facts while a watch lasts.
      if (_seen == _shell._host) return;
      _seen = _shell._host;
      if (watched()) changed();
    });
  }
  ~Pane() override {
    _alive.end();
    _shell.unlisten(_listener);
    if (_following) _shell.followStats(false);
  }

  const HostSnapshot& facts() const override { return *_shell._host; }

  void load(std::function<void()> done) override {
    call([done = std::move(done)](Relay* r, Back back) {
      // A failed load only means no limits yet.
      try {
        if (r) r->host.loadLimits();
      } catch (...) {
      }
      back(done);
    });
  }

  void drives(std::function<void(std::optional<std::vector<DriveChoice>>)> done) override {
    call([done = std::move(done)](Relay* r, Back back) {
      if (!r) return back([done] { done(std::nullopt); });
      try {
        r->host.drives([done, back](std::vector<DriveChoice> drives) {
          back([done, drives = std::move(drives)]() mutable { done(std::move(drives)); });
        });
      } catch (...) {
        back([done] { done(std::nullopt); });
      }
    });
  }

  void circleRooms(const std::map<std::string, std::set<std::string>>& rooms) override {
    // Told on every rebuild: only a change goes to the relay loop.
    if (_sentRooms && *_sentRooms == rooms) return;
    _sentRooms = rooms;
    _shell.onHost([rooms](Relay* r) {
      if (r) r->host.circleRooms(rooms);
    });
  }

  void setLimits(const HostLimits& limits, std::function<void(std::exception_ptr)> done) override {
    call([limits, done = std::move(done)](Relay* r, Back back) {
      if (!r) return back([done] { done(stopped()); });
      try {
        r->host.setLimits(limits, [done, back](const std::optional<std::string>& problem) {
          back([done, e = errorOf(problem)] { done(e); });
        });
      } catch (...) {
        back([done, e = std::current_exception()] { done(e); });
      }
    });
  }

  void chooseCircle(const std::string& room, bool on, const std::string& name) override {
    call([room, on, name](Relay* r, Back back) {
      if (!r) return;
      r->host.chooseCircle(room, on, name);
      back({});
    });
  }

  void setPass(const std::string& text, std::function<void(std::exception_ptr)> done) override {
    call([text, done = std::move(done)](Relay* r, Back back) {
      if (!r) return back([done] { done(stopped()); });
      try {
        r->host.setPass(text, [done, back](const std::optional<std::string>& problem) {
          back([done, e = errorOf(problem)] { done(e); });
        });
      } catch (...) {
        back([done, e = std::current_exception()] { done(e); });
      }
    });
  }

  void askKeyring() override {
    call([](Relay* r, Back back) {
      if (!r) return;
      r->host.askPassAgain();
      back({});
    });
  }

  void setReach(int port, const std::string& via, std::function<void(std::exception_ptr)> done) override {
    call([port, via, done = std::move(done)](Relay* r, Back back) {
      if (!r) return back([done] { done(stopped()); });
      try {
        r->host.setReach(port, via, [done, back](const std::optional<std::string>& problem) {
          back([done, e = errorOf(problem)] { done(e); });
        });
      } catch (...) {
        back([done, e = std::current_exception()] { done(e); });
      }
    });
  }

  void setOn(bool on, std::function<void(std::exception_ptr)> done) override {
    call([on, done = std::move(done)](Relay* r, Back back) {
      if (!r) return back([done] { done(stopped()); });
      try {
        // A failed start shows in the relay's state and problem.
        r->host.setOn(on, [done, back](const std::optional<std::string>&) { back([done] { done(nullptr); }); });
      } catch (...) {
        back([done, e = std::current_exception()] { done(e); });
      }
    });
  }

  void runIn(std::function<void(std::exception_ptr)> done) override {
    call([done = std::move(done)](Relay* r, Back back) {
      if (!r) return back([done] { done(stopped()); });
      try {
        // "Run it here" runs it: once here, a relay that was set up is
        // switched on, as the window's own "Run it here" does.
        r->host.runIn([r, done, back](const std::optional<std::string>&) {
          if (!r->host.limits()) return back([done] { done(nullptr); });
          try {
            r->host.setOn(true, [done, back](const std::optional<std::string>&) { back([done] { done(nullptr); }); });
          } catch (...) {
            back([done, e = std::current_exception()] { done(e); });
          }
        });
      } catch (...) {
        back([done, e = std::current_exception()] { done(e); });
      }
    });
  }

 protected:
  void follow(bool on) override {
    if (on == _following) return;
    _following = on;
    _shell.followStats(on);
  }

 private:
  // `back(g)` (relay loop) takes a snapshot there and runs g on the UI
  // thread once it is kept, unless this object is gone by then.
  using Back = std::function<void(std::function<void()>)>;

  void call(std::function<void(Relay*, Back)> f) {
    auto alive = _alive.watch();
    RelayShell* shell = &_shell;
    _shell.onHost([this, alive, shell, f = std::move(f)](Relay* r) {
      Back back = [this, alive, shell](std::function<void()> g) {
        auto answer = [this, alive, g = std::move(g)] {
          if (alive.gone()) return;
          _seen = _shell._host;
          if (g) g();
          // The answer may have dropped the pane and this object with it.
          if (!alive.gone()) changed();
        };
        if (shell->_relay) {
          shell->pushView(*shell->_relay, std::move(answer));
        } else {
          shell->ui(std::move(answer));
        }
      };
      f(r, std::move(back));
    });
  }

  RelayShell& _shell;
  std::uint64_t _listener = 0;
  std::shared_ptr<const HostSnapshot> _seen;
  std::optional<std::map<std::string, std::set<std::string>>> _sentRooms;
  bool _following = false;
  talvo_relay::Alive _alive;
};

std::shared_ptr<PaneHost> RelayShell::paneHost() { return std::make_shared<Pane>(*this); }

}  // namespace orvane_relay
