#include "orvane_relay/app.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QFileSystemWatcher>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <csignal>
#include <memory>

#include "native_host/method_channel.h"
#include "orvane_relay/guarded.h"
#include "orvane_relay/relay_looks.h"
#include "orvane_relay/relay_tray.h"
#include "orvane_relay/relay_window.h"
#include "orvane_relay/shell/quit_steps.h"
#include "orvane_relay/shell/relay_shell.h"
#include "orvane_relay/shell/relay_thread.h"
#include "orvane_relay/shell/system_autostart.h"
#include "orvane_relay_headless/one_copy.h"
#include "orvane_relay_headless/relay_places.h"
#include "orvane_relay_headless/relay_prefs.h"
#include "orvane_relay_headless/secret_store.h"
#include "talvo_relay/base/log.h"

namespace orvane_relay {

namespace {

// SIGTERM and SIGINT reach the UI thread through a socket pair.
int gSignalPipe[2] = {-1, -1};

void onSignal(int) {
  const char c = 1;
  [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &c, 1);
}

void toUi(Task task) {
  QMetaObject::invokeMethod(
      qApp, [task = std::move(task)] { guarded("a queued step", task); }, Qt::QueuedConnection);
}

class App {
 public:
  App(native_host::Messenger& messenger, talvo_relay::FileIo& io, RelayPlaces places, std::unique_ptr<OneCopy> copy,
      std::shared_ptr<const brimsel::TokenSheet> sheet)
      : _places(std::move(places)),
        _copy(std::move(copy)),
        _secrets(makeSecretService()),
        _prefs(RelayPrefs::open(_places.app, *_secrets, io)),
        _autostart(messenger),
        _shell(_relayThread.loop(),
               ShellThreads{[this](Task t) { _relayThread.post(std::move(t)); }, [](Task t) { toUi(std::move(t)); }},
               _autostart, _places, *_prefs),
        _window(_shell, std::move(sheet)),
        _tray(
            _shell, [this] { _window.open(); }, [this] { _window.askQuit([this] { quit(); }); }) {}

  ~App() {
    // Nothing of the relay may outlive its loop, nor run past this point.
    _relayThread.stop();
  }

  void start(bool hidden) {
    _window.place();
    HomeActions actions = _window.actions();
    // The user's quit asks first about limits chosen and not kept; a
    // signal (the session ending) does not.
    actions.quit = [this] { _window.askQuit([this] { quit(); }); };
    _window.setActions(std::move(actions));
    if (const auto& aside = _prefs->setAside()) {
      _window.noticeOnOpen("choices.json could not be read, so the relay's settings and chosen circles start afresh. "
                           "The old file is kept as " + aside->filename().string() + ".");
    }
    const bool tray = QSystemTrayIcon::isSystemTrayAvailable();
    _window.setTray(tray);
    if (!tray) {
      // Never hidden and unreachable.
      talvo_relay::logLine("relay: no system tray");
      hidden = false;
    }
    if (!hidden) _window.open();
    // A second launch leaves its show request in the folder: the folder is
    // watched (no timer wakes a hidden application), and looked at once now.
    auto look = [this] {
      guarded("the show request", [&] {
        if (!_quitting && _copy->takeShowRequest()) _window.open();
      });
    };
    _showWatch.addPath(QString::fromStdString(_copy->folder().string()));
    QObject::connect(&_showWatch, &QFileSystemWatcher::directoryChanged, look);
    look();
    listenForSignals();
    // The icon is made even without a tray: it docks when a tray comes up
    // later (at login the panel may start after this program).
    _shell.start([this] {
      if (!_quitting) _tray.start();
    });
  }

  // `status` is the program's exit status; a relay whose loop has ended is
  // not asked to stop (nothing would run the stop).
  void quit(int status = 0, bool relayEnded = false) {
    if (_quitting) return;
    _quitting = true;
    _showWatch.removePaths(_showWatch.directories());
    std::vector<QuitStep> steps = {
        {"stopping the tray", [this](auto next) {
           _tray.stop();
           next();
         }},
        {"stopping the relay", [this](auto next) { _shell.stop(next); }},
        {"ending the relay thread", [this](auto next) {
           _relayThread.stop();
           next();
         }},
        {"releasing the lock", [this](auto next) {
           _copy->release();
           next();
         }},
    };
    if (relayEnded) steps.erase(steps.begin() + 1);
    runQuitSteps(std::move(steps), [status] { QCoreApplication::exit(status); });
  }

 private:
  void listenForSignals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalPipe) != 0) {
      talvo_relay::logLine("relay: SIGTERM will end the program without the quit steps");
      return;
    }
    ::fcntl(gSignalPipe[1], F_SETFL, O_NONBLOCK);
    _signals = std::make_unique<QSocketNotifier>(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(_signals.get(), &QSocketNotifier::activated, [this] {
      char buf[16];
      [[maybe_unused]] ssize_t n = ::read(gSignalPipe[0], buf, sizeof buf);
      quit();
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
  }

  RelayPlaces _places;
  std::unique_ptr<OneCopy> _copy;
  std::unique_ptr<SecretStore> _secrets;
  std::unique_ptr<RelayPrefs> _prefs;
  SystemAutostart _autostart;
  // A relay loop that a failure ended: the program cannot go on.
  RelayThread _relayThread{[this](const std::string&) { toUi([this] { quit(1, true); }); }};
  RelayShell _shell;
  RelayWindow _window;
  RelayTray _tray;
  QFileSystemWatcher _showWatch;
  std::unique_ptr<QSocketNotifier> _signals;
  bool _quitting = false;
};

}  // namespace

int runApp(QApplication& app, native_host::Messenger& messenger, talvo_relay::FileIo& io, const QStringList& args) {
  RelayPlaces places;
  try {
    places = RelayPlaces::here();
  } catch (const std::exception& e) {
    talvo_relay::logLine(std::string("relay: ") + e.what());
    return 1;
  }
  auto copy = std::make_unique<OneCopy>(places.app, io);
  try {
    if (!copy->claim()) {
      // Another copy runs: ask it to show its window.
      copy->askToShow();
      return 0;
    }
  } catch (const OneCopyError& e) {
    talvo_relay::logLine(std::string("relay: ") + e.what());
    return 1;
  }
  const bool hidden = args.contains(QStringLiteral("--hidden")) || SystemAutostart::launchedAtLogin(messenger);
  std::shared_ptr<const brimsel::TokenSheet> sheet;
  if (!guarded("loading the looks", [&] { sheet = loadRelayLooks(); })) return 1;
  std::unique_ptr<App> a;
  if (!guarded("starting", [&] { a = std::make_unique<App>(messenger, io, places, std::move(copy), sheet); })) return 1;
  if (!guarded("starting", [&] { a->start(hidden); })) return 1;
  const int status = app.exec();
  a.reset();
  return status;
}

}  // namespace orvane_relay
