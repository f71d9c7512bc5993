/*
 * Carries the pane's calls from the UI thread to the relay loop and brings the answers back. A
 * call that needs an answer goes through onHost, which posts work to the loop with the host and a
 * Back. Calling that Back reads the facts there and queues a step to the UI thread, which stores
 * them, runs the caller's callback and then tells the listeners. The first watch starts listening
 * to the host and the last one to end stops it.
 */
#include "orvane_relay/pane_host.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <stdexcept>

#include "orvane_relay/shell/relay_shell.h"

namespace orvane_relay {

using talvo_messaging::DriveChoice;
using talvo_messaging::HostLimits;
using talvo_messaging::RelayHost;

namespace {

constexpr const char* kStopped = "The relay has stopped";

// Reads the host directly, so it must run on the relay loop. A null host gives the defaults: off,
// not set up, no limits.
PaneFacts factsOf(RelayHost* host) {
  PaneFacts f;
  if (!host) return f;
  f.limits = host->limits();
  f.setUp = host->setUp();
  f.on = host->on();
  f.state = host->state();
  f.problem = host->problem();
  f.circles = host->notedCircles();
  f.chosen = host->circlesChosen();
  f.host = host_model::factsOf(*host);
  return f;
}

}  // namespace

// ---- PaneHost

void PaneHost::runIn(std::function<void(std::exception_ptr)> done) {
  done(std::make_exception_ptr(std::runtime_error("This host can't move the relay")));
}

std::shared_ptr<void> PaneHost::watch(std::function<void()> heard) {
  const std::uint64_t id = _nextWatcher++;
  _watchers[id] = std::move(heard);
  if (_watchers.size() == 1) follow(true);
  auto alive = _watchAlive.watch();
  // The pointer is null, but its deleter still runs when the last copy of the handle goes. The
  // handle may outlive this object, so the deleter asks before it touches the map.
  return std::shared_ptr<void>(nullptr, [this, alive, id](void*) {
    if (alive.gone()) return;
    _watchers.erase(id);
    if (_watchers.empty()) follow(false);
  });
}

void PaneHost::changed() {
  auto alive = _watchAlive.watch();
  if (_changed) _changed();
  // A listener may end the pane, this object or another watch.
  std::vector<std::uint64_t> ids;
  for (const auto& [id, _] : _watchers) ids.push_back(id);
  // Copied ids let a listener end or add watches: with 1, 2 and 3, if 1 ends 2, the lookup skips 2
  // and goes on to 3, and a new watch waits for the next change.
  for (std::uint64_t id : ids) {
    if (alive.gone()) return;
    auto it = _watchers.find(id);
    if (it == _watchers.end()) continue;
    // A copy, since a listener that ends its own watch erases the entry it was found in.
    auto heard = it->second;
    if (heard) heard();
  }
}

// ---- ShellPaneHost

// Relay loop only, once made: the listeners on the host, and whether a
// fresh copy is already on its way (a watch tick brings a notice and a
// snapshot together; one copy carries both).
struct ShellPaneHost::Following {
  RelayHost* host = nullptr;
  std::uint64_t notices = 0;
  std::uint64_t snapshots = 0;
  bool queued = false;
  bool stopped = false;
};

ShellPaneHost::ShellPaneHost(RelayShell& shell) : _shell(shell) {}

// Answers already queued are cut off first, then the listeners are taken off on the relay loop.
// The shell must outlive this object for that.
ShellPaneHost::~ShellPaneHost() {
  _alive.end();
  follow(false);
}

void ShellPaneHost::follow(bool on) {
  if (!on) {
    if (!_following) return;
    // Moving the state out lets a later follow(true) start afresh while the old one is still being
    // ended. The ids belong to the host that gave them, hence the comparison.
    _shell.onRelay([f = std::move(_following)](RelayHost* host) {
      f->stopped = true;
      if (host && host == f->host) {
        host->unlisten(f->notices);
        host->stats().unlisten(f->snapshots);
      }
    });
    _following.reset();
    return;
  }
  if (_following) return;
  auto f = _following = std::make_shared<Following>();
  // The listeners run on the relay loop, where this object may already be gone, so they reach the
  // shell without it.
  RelayShell* shell = &_shell;
  onHost([f, shell](RelayHost* host, Back back) {
    if (!host || f->stopped) return;
    auto heard = [f, shell, back] {
      if (f->queued || f->stopped) return;
      f->queued = true;
      // After the handler that told us, so the copy holds all it changed.
      shell->onRelay([f, back](RelayHost* h) {
        // Cleared before the copy is taken, so a later notice asks for a new one.
        f->queued = false;
        if (h && !f->stopped) back({});
      });
    };
    f->host = host;
    f->notices = host->listen(heard);
    f->snapshots = host->stats().listen([heard](const std::shared_ptr<const talvo_messaging::RelayStats>&) { heard(); });
    // The facts as they are now, snapshot included.
    back({});
  });
}

// f runs even if this object has gone by then, so it must not touch members. It may keep back and
// call it many times, as follow does; each call takes its own copy of the facts.
void ShellPaneHost::onHost(std::function<void(RelayHost*, Back)> f) {
  auto alive = _alive.watch();
  _shell.onRelay([this, alive, f = std::move(f)](RelayHost* host) {
    Back back = [this, alive, host](std::function<void()> g) {
      auto facts = std::make_shared<PaneFacts>(factsOf(host));
      QMetaObject::invokeMethod(
          qApp,
          [this, alive, facts, g = std::move(g)] {
            if (alive.gone()) return;
            // Stored before g runs, so the callback already sees the facts that go with its
            // answer.
            _facts = std::move(*facts);
            if (g) g();
            // The answer may have dropped the pane and this object with it.
            if (!alive.gone()) changed();
          },
          Qt::QueuedConnection);
    };
    f(host, std::move(back));
  });
}

void ShellPaneHost::load(std::function<void()> done) {
  onHost([done = std::move(done)](RelayHost* host, Back back) {
    // A failed load only means no limits yet.
    try {
      if (host) host->loadLimits();
    } catch (...) {
    }
    back(done);
  });
}

void ShellPaneHost::drives(std::function<void(std::optional<std::vector<DriveChoice>>)> done) {
  onHost([done = std::move(done)](RelayHost* host, Back back) {
    if (!host) {
      // No list at all means the host could not be asked; an empty list is a real answer.
      back([done] { done(std::nullopt); });
      return;
    }
    try {
      host->drives([done, back](std::vector<DriveChoice> drives) {
        back([done, drives = std::move(drives)]() mutable { done(std::move(drives)); });
      });
    } catch (...) {
      back([done] { done(std::nullopt); });
    }
  });
}

void ShellPaneHost::setLimits(const HostLimits& limits, std::function<void(std::optional<std::string>)> done) {
  onHost([limits, done = std::move(done)](RelayHost* host, Back back) {
    if (!host) {
      back([done] { done(std::string(kStopped)); });
      return;
    }
    try {
      host->setLimits(limits, [done, back](std::optional<std::string> problem) {
        back([done, problem = std::move(problem)] { done(problem); });
      });
    } catch (const std::exception& e) {
      // The text is copied because the exception is gone by the time the UI thread runs this.
      back([done, text = std::string(e.what())] { done(text); });
    }
  });
}

void ShellPaneHost::circleRooms(const std::map<std::string, std::set<std::string>>& rooms) {
  // Told on every rebuild: only a change goes to the relay loop.
  if (_sentRooms && *_sentRooms == rooms) return;
  _sentRooms = rooms;
  // Goes straight to the loop and not through onHost, so no facts are copied and no listener is
  // told.
  _shell.onRelay([rooms](RelayHost* host) {
    if (host) host->circleRooms(rooms);
  });
}

void ShellPaneHost::chooseCircle(const std::string& room, bool on, const std::string& name) {
  onHost([room, on, name](RelayHost* host, Back back) {
    if (!host) return;
    host->chooseCircle(room, on, name);
    back({});
  });
}

void ShellPaneHost::setPass(const std::string& text, std::function<void(std::exception_ptr)> done) {
  onHost([text, done = std::move(done)](RelayHost* host, Back back) {
    if (!host) {
      back([done] { done(std::make_exception_ptr(std::runtime_error(kStopped))); });
      return;
    }
    try {
      host->setPass(text, [done, back](std::exception_ptr e) { back([done, e] { done(e); }); });
    } catch (...) {
      back([done, e = std::current_exception()] { done(e); });
    }
  });
}

void ShellPaneHost::setOn(bool on, std::function<void(std::exception_ptr)> done) {
  onHost([on, done = std::move(done)](RelayHost* host, Back back) {
    if (!host) {
      back([done] { done(std::make_exception_ptr(std::runtime_error(kStopped))); });
      return;
    }
    try {
      // The host's callback carries no result here, so a null exception stands for success and a
      // failure comes only by a throw.
      host->setOn(on, [done, back] { back([done] { done(nullptr); }); });
    } catch (...) {
      back([done, e = std::current_exception()] { done(e); });
    }
  });
}

void ShellPaneHost::runIn(std::function<void(std::exception_ptr)> done) {
  onHost([done = std::move(done)](RelayHost* host, Back back) {
    if (!host) {
      back([done] { done(std::make_exception_ptr(std::runtime_error(kStopped))); });
      return;
    }
    try {
      host->runIn([done, back] { back([done] { done(nullptr); }); });
    } catch (...) {
      back([done, e = std::current_exception()] { done(e); });
    }
  });
}

}  // namespace orvane_relay
