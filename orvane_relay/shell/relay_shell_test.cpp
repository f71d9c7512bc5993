#include "orvane_relay/shell/relay_shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "native_host/login_item.h"
#include "orvane_relay_headless/relay_prefs.h"
#include "talvo_messaging/relay_host/relay_handover.h"
#include "talvo_messaging/relay_host/relay_host.h"
#include "talvo_messaging/relay_host/relay_host_test_util.h"
#include "talvo_relay/base/log.h"
#include "talvo_relay/hub/hub.h"
#include "talvo_relay/base/manual_loop.h"
#include "tests/util/temp_dir_test_util.h"

namespace orvane_relay {
namespace {

namespace fs = std::filesystem;
using talvo_messaging::HostState;
using talvo_messaging::RelaySide;
using talvo_test::writeText;
using json = nlohmann::ordered_json;

TEST(ShellStateTest, Table) {
  using H = HostState;
  using S = ShellState;
  const auto A = RelaySide::app;
  const auto W = RelaySide::window;
  struct Case {
    H host;
    bool busy;
    RelaySide home;
    std::optional<RelaySide> runner;
    S want;
    bool setUp = true;
    bool admits = true;
    bool reachable = true;
  };
  const Case cases[] = {
      {H::off, false, A, std::nullopt, S::nowhere},      // before the first check
      {H::up, false, W, W, S::running},
      {H::up, true, W, W, S::running},                   // a pause begins: still running
      {H::starting, false, W, W, S::starting},
      {H::off, true, W, std::nullopt, S::starting},      // an action under way
      {H::failed, false, W, std::nullopt, S::failed},
      {H::failed, true, W, std::nullopt, S::starting},   // during a resume
      {H::failed, false, A, A, S::failed},               // failed wins over the rest
      {H::off, false, W, A, S::paused},                  // lives here, switched off
      {H::off, false, W, std::nullopt, S::paused},
      {H::off, false, A, A, S::inOrvane},
      {H::off, false, A, W, S::nowhere},
      {H::off, false, A, std::nullopt, S::nowhere},
      {H::off, false, W, std::nullopt, S::nowhere, false},  // lives here, never set up: it never ran
      {H::off, false, W, A, S::inOrvane, false},
      {H::up, false, W, W, S::locked, true, false},         // up, but it lets nobody in
      {H::starting, false, W, W, S::starting, true, false},
      {H::up, false, W, W, S::unreachable, true, true, false},  // door shut, no via hub: nobody reaches it
      {H::up, false, W, W, S::locked, true, false, false},      // letting nobody in says more
      {H::off, false, W, W, S::paused, true, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shellStateOf(c.host, c.busy, c.home, c.runner, c.setUp, c.admits, c.reachable), c.want)
        << talvo_messaging::nameOf(c.host) << " busy=" << c.busy << " home=" << talvo_messaging::nameOf(c.home);
  }
}

// A secret store in memory; `beforeRead` may hold a read the way a locked
// keyring asking the user does.
class MapSecrets final : public SecretStore {
 public:
  std::optional<std::string> read(const std::string& key) override {
    if (beforeRead) beforeRead();
    std::lock_guard lock(mutex);
    auto it = values.find(key);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  }
  void keep(const std::string& key, const std::string& value) override {
    std::lock_guard lock(mutex);
    if (value.empty()) {
      values.erase(key);
    } else {
      values[key] = value;
    }
  }
  std::mutex mutex;
  std::map<std::string, std::string> values;
  std::function<void()> beforeRead;
};

// The relay loop is a manual loop on the test's thread; the UI is a queue
// that the test drains.
struct Bench {
  talvo_test::TempDir tmp;
  RelayPlaces places{tmp / "desk", tmp / "app"};
  talvo_relay::ManualLoop loop;
  MapSecrets secrets;
  std::unique_ptr<RelayPrefs> prefs;
  native_host::Messenger messenger;
  native_host::Autostart autostart{tmp / "autostart" / native_host::login_item::kEntryName, "/usr/bin/orvane-relay", talvo_relay::realFileIo()};
  SystemAutostart system{messenger};
  std::mutex mutex;
  std::deque<Task> uiQueue;
  int relayPosts = 0;
  int told = 0;
  std::unique_ptr<RelayShell> shell;

  explicit Bench(const std::string& choices = R"({"relay_host_via":"ws://127.0.0.1:9/hub","relay_host_lan":"off"})") {
    fs::create_directories(places.app);
    writeText(places.app / "choices.json", choices);
    prefs = RelayPrefs::open(places.app, secrets, talvo_relay::realFileIo());
    native_host::LoginItem::registerChannel(messenger, autostart, false);
    ShellThreads threads;
    threads.toRelay = [this](Task t) {
      ++relayPosts;
      loop.post(std::move(t));
    };
    threads.toUi = [this](Task t) {
      std::lock_guard lock(mutex);
      uiQueue.push_back(std::move(t));
    };
    shell = std::make_unique<RelayShell>(loop, threads, system, places, *prefs);
    shell->listen([this] { ++told; });
  }

  ~Bench() {
    bool stopped = false;
    shell->stop([&] { stopped = true; });
    settle([&] { return stopped; });
  }

  bool runUi() {
    std::deque<Task> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(uiQueue);
    }
    for (auto& t : batch) t();
    return !batch.empty();
  }

  // Turns both sides until `done` holds.
  bool settle(const std::function<bool()>& done, int ms = 20'000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      loop.poll();
      runUi();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Turns both sides until what each had queued has run: a task through the
  // relay loop and back comes after all of it.
  bool settle() {
    auto back = std::make_shared<bool>(false);
    shell->onRelay([this, back](talvo_messaging::RelayHost*) {
      std::lock_guard lock(mutex);
      uiQueue.push_back([back] { *back = true; });
    });
    return settle([back] { return *back; });
  }

  void home(RelaySide side) {
    fs::create_directories(places.relay());
    writeText(places.relay() / "home.json",
              json({{"v", 1}, {"home", talvo_messaging::nameOf(side)}, {"at", loop.nowMs()}}).dump());
  }

  // Limits saved by a set-up.
  void limits() {
    fs::create_directories(places.relay());
    writeText(places.relay() / "limits.json", R"({"v":1,"disk":1000000000,"up":0,"down":0,"month":0,"resetDay":1})");
  }

  void start() {
    bool started = false;
    shell->start([&] { started = true; });
    ASSERT_TRUE(settle([&] { return started; }));
  }
};

TEST(RelayShellTest, BeforeTheFirstCheckNothingRuns) {
  Bench b;
  ASSERT_TRUE(b.settle());
  EXPECT_EQ(b.shell->state(), ShellState::nowhere);
  EXPECT_EQ(b.shell->home(), RelaySide::app);
  EXPECT_EQ(b.shell->runner(), std::nullopt);
  b.start();
  EXPECT_EQ(b.shell->state(), ShellState::nowhere);  // no home.json: the messaging app's
  EXPECT_TRUE(fs::exists(b.places.desk));
  EXPECT_FALSE(b.shell->startsWithComputer());
}

TEST(RelayShellTest, TwoResumesGiveOneSetOn) {
  Bench b;
  b.limits();
  b.home(RelaySide::window);
  b.start();
  EXPECT_EQ(b.shell->state(), ShellState::paused);
  EXPECT_EQ(b.prefs->read("relay_host_on"), "");

  const int posts = b.relayPosts;
  const int told = b.told;
  b.shell->resume();
  EXPECT_TRUE(b.shell->busy());
  EXPECT_EQ(b.shell->state(), ShellState::starting);
  EXPECT_EQ(b.relayPosts, posts + 1);
  EXPECT_EQ(b.told, told + 1);
  b.shell->resume();  // the second click does nothing
  EXPECT_EQ(b.relayPosts, posts + 1);
  EXPECT_EQ(b.told, told + 1);

  ASSERT_TRUE(b.settle([&] { return b.shell->state() == ShellState::running; }));
  b.settle([&] { return !b.shell->busy(); });
  EXPECT_EQ(b.shell->state(), ShellState::running);
  EXPECT_EQ(b.prefs->read("relay_host_on"), "on");
  EXPECT_EQ(b.shell->runner(), RelaySide::window);
  EXPECT_TRUE(b.shell->relayId().has_value());

  b.shell->pause();
  ASSERT_TRUE(b.settle([&] { return !b.shell->busy() && b.shell->state() == ShellState::paused; }));
  EXPECT_EQ(b.prefs->read("relay_host_on"), "");
}

TEST(RelayShellTest, RunItHereThenBack) {
  Bench b;
  b.limits();
  b.start();
  EXPECT_EQ(b.shell->state(), ShellState::nowhere);
  std::vector<ShellState> seen;
  b.shell->listen([&] {
    if (seen.empty() || seen.back() != b.shell->state()) seen.push_back(b.shell->state());
  });
  b.shell->moveHere();
  ASSERT_TRUE(b.settle([&] { return !b.shell->busy() && b.shell->state() == ShellState::running; }));
  EXPECT_EQ(b.shell->home(), RelaySide::window);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), ShellState::starting);  // no action items on the way
  EXPECT_EQ(seen.back(), ShellState::running);

  b.shell->moveBack();
  ASSERT_TRUE(b.settle([&] { return !b.shell->busy() && b.shell->state() != ShellState::running; }));
  ASSERT_TRUE(b.settle());
  EXPECT_EQ(b.shell->home(), RelaySide::app);
  EXPECT_EQ(b.shell->state(), ShellState::nowhere);
  EXPECT_TRUE(fs::exists(b.places.relay() / "handover.json"));  // handed to the messaging app
}

// Without limits neither action switches hosting on: the set-up is asked
// for, and "run it here" still makes the relay this program's.
TEST(RelayShellTest, WithoutLimitsTheSetUpIsAskedForAndNothingRuns) {
  struct Case {
    const char* name;
    bool livesHere;
    void (RelayShell::*act)();
  };
  for (const Case& c : {Case{"run it here", false, &RelayShell::moveHere}, Case{"resume", true, &RelayShell::resume}}) {
    SCOPED_TRACE(c.name);
    Bench b;
    if (c.livesHere) b.home(RelaySide::window);
    b.start();
    std::vector<ShellState> seen{b.shell->state()};
    b.shell->listen([&] { seen.push_back(b.shell->state()); });
    ((*b.shell).*c.act)();
    ASSERT_TRUE(b.settle([&] { return !b.shell->busy(); }));
    ASSERT_TRUE(b.settle());
    EXPECT_EQ(b.shell->setUpAsked(), 1u);
    EXPECT_EQ(b.shell->home(), RelaySide::window);
    EXPECT_EQ(b.shell->state(), ShellState::nowhere);  // never "Paused": it never ran
    EXPECT_EQ(std::count(seen.begin(), seen.end(), ShellState::paused), 0);
    EXPECT_EQ(b.prefs->read("relay_host_on"), "");
    EXPECT_FALSE(b.shell->actionProblem());
  }
}

// Resume with no "home.json" (a first run, no messaging app): the relay
// becomes this program's and runs; one that the messaging app runs stays
// with it.
TEST(RelayShellTest, ResumeRunsItHereUnlessTheMessagingAppRunsIt) {
  {
    Bench b;
    b.limits();
    b.start();
    EXPECT_EQ(b.shell->state(), ShellState::nowhere);
    b.shell->resume();
    ASSERT_TRUE(b.settle([&] { return !b.shell->busy() && b.shell->state() == ShellState::running; }));
    EXPECT_EQ(b.shell->home(), RelaySide::window);
    EXPECT_EQ(b.shell->runner(), RelaySide::window);
  }
  {
    Bench b;
    b.limits();
    b.start();
    talvo_test::OtherProgramLock app(b.places.relay() / "run.lock");
    writeText(b.places.relay() / "runner.json", R"({"v":1,"by":"app","pid":1,"at":1})");
    b.shell->resume();
    ASSERT_TRUE(b.settle([&] { return !b.shell->busy(); }));
    ASSERT_TRUE(b.settle());
    EXPECT_EQ(b.shell->home(), RelaySide::app);
    EXPECT_EQ(b.shell->state(), ShellState::inOrvane);
  }
}

// A pane that follows the statistics hears of them when they change, not
// with every check while nothing moves; at least once a minute all the same.
TEST(RelayShellTest, FollowedStatisticsComeWhenTheyChange) {
  Bench b;
  b.limits();
  b.home(RelaySide::window);
  b.start();
  b.shell->resume();
  ASSERT_TRUE(b.settle([&] { return !b.shell->busy() && b.shell->state() == ShellState::running; }));
  b.shell->followStats(true);
  auto pass = [&](std::int64_t ms) {
    b.loop.advance(ms);
    return b.settle();
  };
  ASSERT_TRUE(pass(62'000));  // the meter's first minute fills its series
  const int told = b.told;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pass(talvo_messaging::RelayHost::kWatchMs));
  // A measure of the drive may find other figures; no other check tells.
  EXPECT_LE(b.told - told, 1);
  ASSERT_TRUE(pass(RelayShell::kSameStatsMs));
  EXPECT_GE(b.told - told, 1);
}

TEST(RelayShellTest, TheHostMovingTheHomeHereIsSeenAtOnce) {
  Bench b;
  b.start();
  EXPECT_EQ(b.shell->home(), RelaySide::app);
  // As the dashboard does: the host itself, not the shell, runs it here.
  const auto asked = b.loop.nowMs();
  b.shell->onRelay([](talvo_messaging::RelayHost* host) { host->runIn({}); });
  ASSERT_TRUE(b.settle([&] { return b.shell->home() == RelaySide::window; }));
  // Before the shell's own check every 2 s could have seen it.
  EXPECT_LT(b.loop.nowMs() - asked, RelayShell::kCheckMs);
}

TEST(RelayShellTest, AFailedActionIsCaughtLoggedAndShown) {
  Bench b;
  b.limits();  // read at the start, kept by the host
  b.start();
  // The relay folder cannot be written: a file stands where it should be.
  fs::remove_all(b.places.relay());
  writeText(b.places.relay(), "in the way");
  talvo_relay::LogCapture log;
  b.shell->moveHere();
  ASSERT_TRUE(b.settle([&] { return !b.shell->busy(); }));
  ASSERT_TRUE(b.shell->actionProblem().has_value());
  EXPECT_EQ(log.count("relay: run it here failed"), 1u);
  EXPECT_NE(b.shell->state(), ShellState::starting);
  // The next action runs again.
  fs::remove(b.places.relay());
  b.shell->moveHere();
  ASSERT_TRUE(b.settle([&] { return !b.shell->busy() && b.shell->state() == ShellState::running; }));
  EXPECT_FALSE(b.shell->actionProblem().has_value());
}

TEST(RelayShellTest, StartAtLoginFollowsTheChannel) {
  Bench b;
  b.start();
  b.shell->setStartsWithComputer(true);
  EXPECT_TRUE(b.shell->startsWithComputer());
  EXPECT_TRUE(b.autostart.enabled());
  b.shell->setStartsWithComputer(false);
  EXPECT_FALSE(b.shell->startsWithComputer());

  // A system that refuses: the switch stays off and the listeners hear of it.
  b.messenger.setHandler(native_host::login_item::kChannel,
                         [](const std::string& method, const native_host::ChannelValue&) {
                           if (method == native_host::login_item::kIsEnabled) {
                             return native_host::ChannelReply::success(false);
                           }
                           return native_host::ChannelReply::error("unsupported", "not on this system");
                         });
  const int told = b.told;
  talvo_relay::LogCapture log;
  b.shell->setStartsWithComputer(true);
  EXPECT_FALSE(b.shell->startsWithComputer());
  EXPECT_EQ(b.told, told + 1);
  EXPECT_EQ(log.count("relay: start at login"), 1u);
}

TEST(RelayShellTest, ThePassPhraseIsReadOffTheRelayLoop) {
  // The read waits for this (10 s at most, so that a loop it blocks comes
  // free again and the test fails rather than hangs).
  std::mutex mutex;
  std::condition_variable wake;
  bool released = false;
  std::atomic<bool> reading = false, read = false;
  auto release = [&] {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    wake.notify_all();
  };

  Bench b(R"({"relay_host_via":"ws://127.0.0.1:9/hub","relay_host_lan":"off","relay_host_on":"on"})");
  b.secrets.values["relay_host_pass"] = "open sesame";
  b.secrets.beforeRead = [&] {
    reading = true;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    read = true;
  };
  b.home(RelaySide::window);
  b.shell->start();
  ASSERT_TRUE(b.settle([&] { return reading.load(); }));

  bool served = false, whileReading = false;
  b.loop.post([&] {
    served = true;
    whileReading = !read;
  });
  ASSERT_TRUE(b.settle([&] { return served; }));
  EXPECT_TRUE(whileReading);

  // Past the start's wait the relay runs, admitting nobody, and says why;
  // never "Running" meanwhile.
  b.loop.advance(talvo_messaging::RelayHost::kPassWaitMs);
  const std::string unread = talvo_messaging::RelayHost::kPassUnread;
  EXPECT_TRUE(b.settle([&] { return b.shell->state() == ShellState::locked && b.shell->problem() == unread; }))
      << b.shell->problem().value_or("");
  EXPECT_STREQ(stateWords(b.shell->state()), "Letting nobody in");

  release();
  EXPECT_TRUE(b.settle([&] { return b.shell->state() == ShellState::running && !b.shell->problem(); }))
      << b.shell->problem().value_or("");
  std::atomic<int> hasPass = -1;
  b.shell->onRelay([&](talvo_messaging::RelayHost* host) {
    hasPass = host && host->hub() && host->hub()->passPins().hasPass();
  });
  ASSERT_TRUE(b.settle([&] { return hasPass >= 0; }));
  EXPECT_EQ(hasPass, 1);
}

TEST(RelayShellTest, ThePaneReadsTheShellsOneSnapshot) {
  Bench b(R"({"relay_host_on":"on","relay_host_via":"ws://127.0.0.1:9/hub","relay_host_lan":"off"})");
  b.home(RelaySide::window);
  b.start();
  ASSERT_TRUE(b.settle([&] { return b.shell->state() == ShellState::running; }));
  std::shared_ptr<PaneHost> pane = b.shell->paneHost();
  EXPECT_EQ(&pane->facts(), &b.shell->host());

  // While watched, each statistics snapshot reaches the pane as the host's
  // own object, with no copy on the way.
  int heard = 0;
  auto watch = pane->watch([&] { ++heard; });
  ASSERT_TRUE(b.settle([&] { return heard > 0; }));
  const auto first = pane->facts().stats;
  b.loop.advance(talvo_messaging::RelayHost::kWatchMs);
  ASSERT_TRUE(b.settle([&] { return pane->facts().stats != first; }));
  std::shared_ptr<const talvo_messaging::RelayStats> hosts;
  bool read = false;
  b.shell->onRelay([&](talvo_messaging::RelayHost* host) {
    hosts = host->stats().value();
    read = true;
  });
  ASSERT_TRUE(b.settle([&] { return read; }));
  EXPECT_EQ(pane->facts().stats, hosts);
  EXPECT_EQ(&pane->facts(), &b.shell->host());

  // An answer comes back with the facts taken after it; a failure is an
  // exception, like every other answer's.
  talvo_messaging::HostLimits limits;
  limits.disk = 3'000'000'000;
  bool answered = false;
  std::exception_ptr failure;
  pane->setLimits(limits, [&](std::exception_ptr e) {
    failure = e;
    answered = true;
    ASSERT_TRUE(pane->facts().limits);
    EXPECT_EQ(pane->facts().limits->disk, 3'000'000'000);
  });
  ASSERT_TRUE(b.settle([&] { return answered; }));
  EXPECT_FALSE(failure);
  watch.reset();
  pane.reset();
  EXPECT_TRUE(b.settle());
}

TEST(RelayShellTest, StopShutsTheRelayDownAndFlushes) {
  Bench b(R"({"relay_host_on":"on","relay_host_via":"ws://127.0.0.1:9/hub","relay_host_lan":"off"})");
  b.home(RelaySide::window);
  b.start();
  ASSERT_TRUE(b.settle([&] { return b.shell->state() == ShellState::running; }));
  bool stopped = false;
  b.shell->stop([&] { stopped = true; });
  ASSERT_TRUE(b.settle([&] { return stopped; }));
  // The relay lock is free for the next program.
  talvo_test::OtherProgramLock other(b.places.relay() / "run.lock");
  EXPECT_NE(talvo_test::readText(b.places.app / "choices.json").find("relay_host_id"), std::string::npos);
}

}  // namespace
}  // namespace orvane_relay
