#pragma once
// The application's state holder. It owns the relay host and its handover
// object, which live on the relay loop; it lives on the UI thread and keeps
// the host's latest snapshot, which the tray, the window and the host-relay
// pane all show. The UI reaches the relay only by posting to its loop, and
// everything comes back queued to the UI thread, through this shell alone.
//
// The four user actions (pause, resume, run it here, run it in Orvane) run
// one at a time: a second one while one runs is dropped without a word.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane_relay/shell/pane_host.h"
#include "orvane_relay/shell/shell_state.h"
#include "orvane_relay/shell/system_autostart.h"
#include "orvane_relay_headless/relay_places.h"
#include "talvo_messaging/relay_host/relay_host_snapshot.h"
#include "talvo_messaging/relay_host/relay_side.h"
#include "talvo_relay/base/alive.h"
#include "common/listeners.h"

namespace talvo_relay {
class Loop;
class LoopGate;
}  // namespace talvo_relay

namespace talvo_messaging {
class RelayHost;
}  // namespace talvo_messaging

namespace orvane_relay {

class RelayPrefs;

using Task = std::function<void()>;

// How the shell reaches its two threads; both may be called from any thread.
struct ShellThreads {
  std::function<void(Task)> toRelay;
  std::function<void(Task)> toUi;
};

class RelayShell {
 public:
  // The shell's own check of the handover, for what the messaging app does
  // while the host is not watching; the host tells its own moves at once.
  static constexpr std::int64_t kCheckMs = 10'000;
  // Statistics that did not change go to the screens at most this often.
  static constexpr std::int64_t kSameStatsMs = 60'000;

  // Makes the handover object and the relay host on the relay loop; starts
  // nothing. `prefs` and `autostart` must outlive the shell, and the relay
  // loop must have ended (or the shell been stopped) before it goes.
  RelayShell(talvo_relay::Loop& relayLoop, ShellThreads threads, SystemAutostart& autostart, RelayPlaces places,
             RelayPrefs& prefs);
  ~RelayShell();
  RelayShell(const RelayShell&) = delete;
  RelayShell& operator=(const RelayShell&) = delete;

  // UI thread only, below.
  ShellState state() const;
  std::optional<std::string> problem() const { return _host->problem; }
  std::optional<std::string> relayId() const { return _host->relayId; }
  talvo_messaging::RelaySide home() const { return _home; }
  std::optional<talvo_messaging::RelaySide> runner() const { return _runner; }
  bool busy() const { return _busy; }
  bool startsWithComputer() const { return _startsWithComputer; }
  // The host's latest snapshot; the same object until the next one comes.
  const talvo_messaging::HostSnapshot& host() const { return *_host; }
  // What the host-relay pane asks of the relay, answered through this
  // shell; it must not outlive the shell.
  std::shared_ptr<PaneHost> paneHost();
  // The last failure of an action or a step the user started; cleared by
  // the next action.
  const std::optional<std::string>& actionProblem() const { return _actionProblem; }
  // Counts the times an action found no limits and wants the set-up wizard.
  std::uint64_t setUpAsked() const { return _setUpAsked; }

  using Listener = std::function<void()>;
  std::uint64_t listen(Listener listener);
  void unlisten(std::uint64_t id);

  using Done = std::function<void()>;
  // Folders owner-only, start-at-login read, a first check, the host's
  // startIfOn, then a check every 2 s. `done` runs on the UI thread.
  void start(Done done = {});
  // Ends the checks, shuts the host down, drops the relay objects on the
  // relay loop and waits for the settings saves. `done` runs on the UI
  // thread; it always runs, whatever failed on the way.
  void stop(Done done = {});

  void pause();
  // Without saved limits these two only ask for the set-up (below) and
  // switch nothing on; "run it here" still makes this program the home.
  void resume();
  void moveHere();
  void moveBack();
  void setStartsWithComputer(bool on);

  // For tests: runs on the relay loop with the host (null once stopped).
  void onRelay(std::function<void(talvo_messaging::RelayHost*)> f);
  // While any pane watches, each statistics snapshot that changed reaches
  // the UI.
  void followStats(bool on);

 private:
  struct Relay;
  using Finish = std::function<void(std::optional<std::string> error)>;
  using Action = std::function<void(Relay& relay, Finish finish)>;

  void doing(const char* name, Action action);
  // Relay loop: whether the relay has no limits yet (the UI is told).
  bool setUpFirst(Relay& relay);
  void tell();
  // Relay loop: read home and runner and hand them to the UI.
  void checkNow(Relay& relay, Task then = {});
  // Relay loop: a fresh snapshot to the UI thread, which keeps it, runs
  // `then` and tells the listeners.
  void pushView(Relay& relay, Task then = {});
  // Relay loop: one snapshot after the handler under way, however many
  // statistics ticks ask for it.
  void pushSoon(Relay& relay);
  void ui(Task task);

  class Pane;
  // The pane's own: runs `f` on the relay loop with the host, or null once
  // stopped.
  void onHost(std::function<void(Relay* relay)> f);

  talvo_relay::Loop& _loop;
  // Takes tasks from other threads (the secret store's answers) to the
  // relay loop while the shell lives; closed when it goes, as the loop may
  // go right after.
  std::shared_ptr<talvo_relay::LoopGate> _gate;
  ShellThreads _threads;
  SystemAutostart& _autostart;
  RelayPlaces _places;
  RelayPrefs& _prefs;

  // Relay loop only.
  std::unique_ptr<Relay> _relay;

  // UI thread only.
  std::shared_ptr<const talvo_messaging::HostSnapshot> _host = std::make_shared<talvo_messaging::HostSnapshot>();
  talvo_messaging::RelaySide _home = talvo_messaging::RelaySide::app;
  std::optional<talvo_messaging::RelaySide> _runner;
  bool _startsWithComputer = false;
  bool _busy = false;
  std::optional<std::string> _actionProblem;
  std::uint64_t _setUpAsked = 0;
  common::Listeners<> _listeners;
  talvo_relay::Alive _alive;
};

}  // namespace orvane_relay
