#include "talvo_messaging/relay_host/relay_host.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <nlohmann/json.hpp>

#include "talvo_messaging/relay_host/relay_host_test_util.h"
#include "talvo_relay/federation/federation.h"
#include "talvo_relay/federation/public_store.h"
#include "talvo_relay/hub/hub.h"
#include "talvo_relay/hub/hub_test_util.h"
#include "talvo_relay/traffic/traffic.h"
#include "talvo_relay/base/log.h"
#include "talvo_relay/base/manual_loop.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_messaging {
namespace TALVO_UNIT {

using namespace relay_host_tests;

const std::string kStill = "It couldn't start: Orvane still runs it. Quit the relay there, or try again in a moment.";

struct Bench {
  talvo_test::TempDir desk;
  fs::path relay = desk / "relay";
  // The local-network door stays shut here: it would listen on every
  // interface (its own tests open it).
  std::map<std::string, std::string> plain{
      {host_keys::kOn, "on"}, {host_keys::kVia, "ws://127.0.0.1:9/hub"}, {host_keys::kLan, "off"}};
  std::map<std::string, std::string> secret;
  int secretKeeps = 0;
  bool secretFails = false;  // no Secret Service, or a locked keyring
  bool secretLocked = false;  // the keyring stays locked: its prompt dismissed
  int secretAsks = 0;
  // A keyring that answers but has nowhere to keep a phrase (no login
  // collection): reads find none, keeping one fails.
  bool keepFails = false;
  talvo_relay::ManualLoop loop;
  RelayFolderFn folder = [this] { return std::optional(relay); };
  talvo_relay::Worker worker;
  std::unique_ptr<talvo_relay::FileIo> io = talvo_relay::newRealFileIo();
  RelayHandover handover{loop, folder, *io};
  std::unique_ptr<RelayHost> host;
  std::vector<HostState> states;

  Bench() {
    HostSettings s;
    s.read = [this](const std::string& k) {
      auto it = plain.find(k);
      return it == plain.end() ? std::string() : it->second;
    };
    s.write = [this](const std::string& k, const std::string& v) { plain[k] = v; };
    s.secretAsk = [this](const std::string& k, HostSettings::SecretAnswer answer) {
      ++secretAsks;
      struct Locked : std::runtime_error, SecretLocked {
        Locked() : std::runtime_error("the keyring holding the secret is locked") {}
      };
      if (secretLocked) return answer(std::nullopt, std::make_exception_ptr(Locked()));
      if (secretFails) return answer(std::nullopt, std::make_exception_ptr(std::runtime_error("no secret service")));
      auto it = secret.find(k);
      answer(it == secret.end() ? std::nullopt : std::optional(it->second), nullptr);
    };
    s.secretKeep = [this](const std::string& k, const std::string& v) {
      ++secretKeeps;
      if (secretFails) throw std::runtime_error("no secret service");
      if (keepFails && !v.empty()) throw std::runtime_error("no collection at /org/freedesktop/secrets/collection/login");
      if (v.empty()) {
        secret.erase(k);
      } else {
        secret[k] = v;
      }
    };
    host = std::make_unique<RelayHost>(loop, s, folder, handover, *io, worker);
    host->listen([this] {
      if (states.empty() || states.back() != host->state()) states.push_back(host->state());
    });
    fs::create_directories(relay);
  }

  void limits(const std::string& extra = "") {
    writeText(relay / "limits.json",
              R"({"v":1,"disk":1000000000,"up":0,"down":0,"month":0,"resetDay":1)" + extra + "}");
  }
  void home(RelaySide side, std::int64_t at = 0) {
    writeText(relay / "home.json", json({{"v", 1}, {"home", nameOf(side)}, {"at", at ? at : loop.nowMs()}}).dump());
  }
  void start() {
    loop.run([&] { host->start(); });
  }
  void stop() {
    loop.run([&] { host->stop(); });
  }
};

TEST(RelayHost, StartsInOrderAndStopsInReverse) {
  Bench b;
  b.limits();
  b.home(RelaySide::window);
  b.secret[host_keys::kPass] = "open sesame";
  std::vector<std::string> steps;
  b.host->setStepHook([&](std::string_view s) { steps.emplace_back(s); });
  b.start();
  ASSERT_EQ(b.host->state(), HostState::up) << b.host->problem().value_or("");
  EXPECT_EQ(steps, (std::vector<std::string>{"folder", "lock", "handed", "limits", "storage", "traffic", "pass",
                                             "stores", "federation", "budget", "hub", "hub start", "files",
                                             "traffic start", "relay id", "watch"}));
  EXPECT_EQ(b.states, (std::vector<HostState>{HostState::starting, HostState::up}));
  ASSERT_NE(b.host->hub(), nullptr);
  EXPECT_NE(b.host->files(), nullptr);
  EXPECT_NE(b.host->traffic(), nullptr);
  const std::string id = b.host->federation()->id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(b.plain[host_keys::kId], id);
  EXPECT_EQ(b.host->relayId(), id);
  const auto& fed = b.host->federation()->config();
  EXPECT_EQ(fed.via, "ws://127.0.0.1:9/hub");
  EXPECT_EQ(fed.mode, talvo_relay::FedMode::list);
  EXPECT_EQ(fed.grantsPath, (b.relay / "grants.json").string());
  EXPECT_EQ(fed.publicConfig.quota, 350'000'000);  // 35 % of disk without shares
  EXPECT_EQ(json::parse(readText(b.relay / "runner.json"))["by"], "window");
  EXPECT_TRUE(fs::exists(b.relay / "relay-key.json"));
  EXPECT_EQ(b.host->connections(), 0);

  (void)b.host->traffic()->inWait(1'000);  // a month with bytes in it
  b.start();                               // running: nothing more is built
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "hub"), 1);

  b.stop();
  EXPECT_EQ(b.host->state(), HostState::off);
  EXPECT_EQ(b.host->hub(), nullptr);
  EXPECT_FALSE(fs::exists(b.relay / "runner.json"));
  EXPECT_TRUE(b.handover.free());
  EXPECT_TRUE(fs::exists(b.relay / "usage.json"));  // the meter saved its month
  EXPECT_EQ(b.host->relayId(), id);                 // known while stopped
}

// A pause the user chose and a quit read differently in the activity.
TEST(RelayHost, AQuitIsLoggedAsAQuit) {
  Bench b;
  b.limits();
  b.home(RelaySide::window);
  b.start();
  b.stop();
  ASSERT_FALSE(b.host->activity().empty());
  EXPECT_EQ(b.host->activity().front().event, RelayEvent::paused);
  EXPECT_EQ(b.host->activity().front().comment, std::nullopt);
  b.start();
  b.loop.run([&] { b.host->shutdown(); });
  EXPECT_EQ(b.host->activity().front().event, RelayEvent::paused);
  EXPECT_EQ(b.host->activity().front().comment, std::string(kQuitComment));
}

TEST(RelayHost, WithoutLimitsOnlyTheHubRuns) {
  Bench b;
  b.home(RelaySide::window);
  b.start();
  ASSERT_EQ(b.host->state(), HostState::up) << b.host->problem().value_or("");
  EXPECT_NE(b.host->hub(), nullptr);
  EXPECT_EQ(b.host->files(), nullptr);
  EXPECT_EQ(b.host->traffic(), nullptr);
  EXPECT_FALSE(fs::exists(b.relay / "held"));
  EXPECT_FALSE(b.host->setUp() && !b.host->on());
}

TEST(RelayHost, NotRunningItShowsTheMonthsUseUnderItsCap) {
  Bench b;
  b.limits(R"(,"month":100000000000)");
  // Twenty-four megabytes counted this month by an earlier run.
  talvo_relay::HostUsage usage(talvo_relay::HostUsage::monthOf(b.loop.nowMs(), 1));
  usage.up = 20'000'000;
  usage.down = 4'000'000;
  writeText(b.relay / "usage.json", usage.toJson().dump());
  b.host->loadLimits();
  auto s = b.host->stats().value();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->monthUp + s->monthDown, 24'000'000);
  EXPECT_EQ(s->monthCap, 100'000'000'000);
  EXPECT_TRUE(s->resets.has_value());
  // Started and paused: the count it reached stays in view.
  b.home(RelaySide::window);
  b.start();
  ASSERT_EQ(b.host->state(), HostState::up) << b.host->problem().value_or("");
  b.stop();
  s = b.host->stats().value();
  EXPECT_EQ(s->monthUp + s->monthDown, 24'000'000);
  EXPECT_EQ(s->monthCap, 100'000'000'000);
}

TEST(RelayHost, KeptLimitsOutOfRangeAreNamedInTheActivity) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {R"({"v":1,"disk":5,"up":0,"down":0,"month":0,"resetDay":1})", "its disk is missing or below 1 GB"},
      {R"({"v":1,"disk":1000000000,"up":0,"down":0,"month":0,"resetDay":31})", "its reset day is not 1 to 28"},
      {R"({"v":1,"disk":1000000000,"up":-4,"down":0,"month":0,"resetDay":1})", "its up is missing or out of range"},
      {"[1, 2", "it is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Bench b;
    writeText(b.relay / "limits.json", c.text);
    talvo_relay::LogCapture log;
    EXPECT_EQ(b.host->loadLimits(), std::nullopt);
    ASSERT_FALSE(b.host->activity().empty());
    const RelayActivity& a = b.host->activity().front();
    EXPECT_EQ(a.event, RelayEvent::limitsChanged);
    EXPECT_EQ(a.comment.value_or(""),
              std::string("limits.json was not used (") + c.why + "): it runs with no limits until you set them");
    EXPECT_EQ(log.count(std::string("relay: limits.json was not used: ") + c.why), 1u);
  }
}

TEST(RelayHost, StandsAsideUntilHomeIsHere) {
  Bench b;
  b.start();  // no "home.json": the messaging app's
  EXPECT_EQ(b.host->state(), HostState::off);
  EXPECT_TRUE(b.host->away());
  EXPECT_FALSE(fs::exists(b.relay / "run.lock"));
  b.home(RelaySide::window);
  b.loop.advance(RelayHost::kCheckAgainMs);
  EXPECT_FALSE(b.host->away());
  EXPECT_EQ(b.host->state(), HostState::up);
}

// Switching hosting on is asking to run it here: with no other program
// holding "run.lock" the relay becomes this program's and starts; while the
// messaging app runs it, it stays the messaging app's.
TEST(RelayHost, SwitchingOnRunsItHereUnlessAnotherProgramRunsIt) {
  {
    Bench b;
    b.plain[host_keys::kOn] = "";
    b.limits();
    b.start();  // no "home.json": the messaging app's
    EXPECT_TRUE(b.host->away());
    b.loop.run([&] { b.host->setOn(true); });
    EXPECT_EQ(b.host->state(), HostState::up) << b.host->problem().value_or("");
    EXPECT_FALSE(b.host->away());
    EXPECT_EQ(json::parse(readText(b.relay / "home.json"))["home"], "window");
  }
  {
    Bench b;
    b.plain[host_keys::kOn] = "";
    talvo_test::OtherProgramLock app(b.relay / "run.lock");
    b.loop.run([&] { b.host->setOn(true); });
    EXPECT_EQ(b.host->state(), HostState::off);
    EXPECT_TRUE(b.host->away());
    EXPECT_FALSE(fs::exists(b.relay / "home.json"));
  }
}

// The set-up lists the circles noted when it is shown: once the limits are
// loaded, the relay folder is known and the circles read without a turn.
TEST(RelayHost, CirclesAreKnownOnceTheLimitsAreLoaded) {
  Bench b;
  writeText(b.relay / "circles.json", R"({"circles":[{"room":"c1","name":"Climbing","members":3}]})");
  b.host->loadLimits();
  auto list = b.host->notedCircles();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Climbing");
}

TEST(RelayHost, TwoStartsAtOnceBuildOnce) {
  Bench b;
  b.home(RelaySide::window);
  int hubs = 0, done = 0;
  b.host->setStepHook([&](std::string_view s) { hubs += s == "hub"; });
  b.loop.run([&] {
    b.host->start([&](const auto&) { ++done; });
    b.host->start([&](const auto&) { ++done; });
  });
  EXPECT_EQ(done, 2);
  EXPECT_EQ(hubs, 1);
  EXPECT_EQ(b.host->state(), HostState::up);
}

TEST(RelayHost, EveryStartWaitingAnswersHowItWent) {
  Bench b;
  b.home(RelaySide::window);
  bool fail = true;
  b.host->setStepHook([&](std::string_view s) {
    if (s == "hub" && fail) throw std::runtime_error("boom");
  });
  std::vector<std::optional<std::string>> answers;
  auto answer = [&](std::optional<std::string> p) { answers.push_back(std::move(p)); };
  b.loop.run([&] {
    b.host->start(answer);
    b.host->start(answer);
  });
  EXPECT_EQ(answers, (std::vector<std::optional<std::string>>(2, "It couldn't start: boom")));
  EXPECT_EQ(b.host->problem(), answers.front());

  fail = false;
  answers.clear();
  b.loop.run([&] { b.host->setOn(true, answer); });
  ASSERT_EQ(b.host->state(), HostState::up);
  b.loop.run([&] { b.host->start(answer); });  // already up
  b.loop.run([&] { b.host->stop(answer); });
  EXPECT_EQ(answers, (std::vector<std::optional<std::string>>(3, std::nullopt)));
}

TEST(RelayHost, StopDuringStartWaitsForIt) {
  Bench b;
  b.home(RelaySide::window);
  auto app = std::make_unique<talvo_test::OtherProgramLock>(b.relay / "run.lock");
  bool stopped = false;
  b.start();
  b.loop.run([&] { b.host->stop([&](const auto&) { stopped = true; }); });
  b.loop.advance(1'000);
  EXPECT_FALSE(stopped);
  EXPECT_EQ(b.host->state(), HostState::starting);
  app.reset();
  b.loop.advance(250);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(b.states, (std::vector<HostState>{HostState::starting, HostState::up, HostState::off}));
  EXPECT_TRUE(b.handover.free());
}

TEST(RelayHost, TheMessagingAppKeepsTheLock) {
  Bench b;
  b.home(RelaySide::window);
  talvo_test::OtherProgramLock app(b.relay / "run.lock");
  const std::string runner = R"({"v":1,"by":"app","pid":1,"at":1})";
  writeText(b.relay / "runner.json", runner);
  b.start();
  b.loop.advance(14'750);
  EXPECT_EQ(b.host->state(), HostState::starting);
  b.loop.advance(250);
  EXPECT_EQ(b.host->state(), HostState::failed);
  EXPECT_EQ(b.host->problem(), kStill);
  EXPECT_EQ(readText(b.relay / "runner.json"), runner);
  b.stop();
  EXPECT_EQ(b.host->problem(), std::nullopt);
}

// A run lock that is no plain file is reported at once: a pipe there must
// not hold the start (nor the loop) until someone opens its other end, and a
// folder is not another program running the relay.
TEST(RelayHost, ARunLockThatIsNoPlainFileIsReported) {
  const std::string kUnopenable = "It couldn't start: the run lock can't be opened";
  for (const std::string kind : {"pipe", "folder", "link"}) {
    SCOPED_TRACE(kind);
    Bench b;
    b.home(RelaySide::window);
    const fs::path lock = b.relay / "run.lock";
    if (kind == "pipe") {
      ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    } else if (kind == "folder") {
      fs::create_directory(lock);
    } else {
      fs::create_symlink(b.relay / "elsewhere", lock);
    }
    // A start blocked in the open is freed by a reader after a generous
    // ceiling, and the test then fails instead of hanging.
    std::atomic<bool> done{false}, freed{false};
    std::thread watchdog;
    if (kind == "pipe") {
      watchdog = std::thread([&] {
        for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done) return;
        freed = true;
        const int reader = ::open(lock.c_str(), O_RDONLY | O_NONBLOCK);
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (reader >= 0) ::close(reader);
      });
    }
    b.start();
    done = true;
    if (watchdog.joinable()) watchdog.join();
    EXPECT_FALSE(freed) << "the start waited on the pipe";
    EXPECT_EQ(b.host->state(), HostState::failed);
    EXPECT_EQ(b.host->problem(), kUnopenable);
    // A link to nothing is no lock anybody holds.
    EXPECT_EQ(b.handover.free(), kind == "link");
    EXPECT_FALSE(fs::exists(b.relay / "elsewhere"));  // no lock made through the link
    b.stop();
    EXPECT_EQ(b.host->state(), HostState::off);
  }
}

// A failure at any step drops what was made, releases the lock and leaves
// a problem made of the error's first line; the next start builds again.
TEST(RelayHost, EveryFailingStepTearsDown) {
  const char* steps[] = {"folder", "lock", "handed", "limits",    "storage", "traffic",       "pass",     "stores",
                         "federation", "budget",  "hub", "hub start", "files",   "traffic start", "relay id", "watch"};
  for (const char* failing : steps) {
    SCOPED_TRACE(failing);
    Bench b;
    b.limits();
    b.home(RelaySide::window);
    bool fired = false;
    b.host->setStepHook([&](std::string_view s) {
      if (s == failing && !fired) {
        fired = true;
        throw std::runtime_error("boom\nsecond line");
      }
    });
    b.start();
    EXPECT_EQ(b.host->state(), HostState::failed);
    EXPECT_EQ(b.host->problem(), "It couldn't start: boom");
    EXPECT_EQ(b.host->hub(), nullptr);
    EXPECT_EQ(b.host->connections(), 0);
    EXPECT_TRUE(b.handover.free());
    EXPECT_FALSE(fs::exists(b.relay / "runner.json"));
    // No timer of any piece (meter, budget, federation, hub, file store) is
    // left behind.
    EXPECT_EQ(b.loop.pendingTimers(), 0u);

    b.start();
    EXPECT_EQ(b.host->state(), HostState::up) << b.host->problem().value_or("");
    b.stop();
  }
}

TEST(RelayHost, RelayFolderThatCannotBeMade) {
  Bench b;
  writeText(b.desk / "blocker", "x");
  b.relay = b.desk / "blocker" / "relay";
  b.start();
  EXPECT_EQ(b.host->state(), HostState::failed);
  ASSERT_TRUE(b.host->problem());
  EXPECT_EQ(b.host->problem()->rfind("It couldn't start: ", 0), 0u);
  EXPECT_EQ(b.host->problem()->find('\n'), std::string::npos);
}

TEST(RelayHost, HandsTheRelayBackWithinOneTick) {
  Bench b;
  b.home(RelaySide::window);
  b.plain[host_keys::kPort] = "7788";
  b.plain[host_keys::kHelpers] = R"(["https://helper.example/x"])";
  b.secret[host_keys::kPass] = "open sesame";
  b.start();
  ASSERT_EQ(b.host->state(), HostState::up);
  b.home(RelaySide::app, 1'234);
  b.loop.advance(RelayHost::kWatchMs);
  EXPECT_EQ(b.host->state(), HostState::off);
  EXPECT_TRUE(b.host->away());
  EXPECT_TRUE(b.handover.free());
  EXPECT_FALSE(fs::exists(b.relay / "runner.json"));
  EXPECT_EQ(b.plain[host_keys::kGiven], "1234");
  const fs::path file = b.relay / "handover.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto doc = json::parse(readText(file));
  EXPECT_EQ(doc["from"], "window");
  EXPECT_EQ(doc["to"], "app");
  EXPECT_EQ(doc["pass"], "open sesame");
  EXPECT_EQ(doc["settings"].dump(), json({{"relay_host_lan", "off"},
                                          {"relay_host_port", "7788"},
                                          {"relay_host_via", "ws://127.0.0.1:9/hub"},
                                          {"relay_host_helpers", R"(["https://helper.example/x"])"},
                                          {"relay_host_id", b.plain[host_keys::kId]}})
                                        .dump());

  // Stopped and away: handed again only for a new "at".
  fs::remove(file);
  b.loop.advance(RelayHost::kCheckAgainMs);
  EXPECT_FALSE(fs::exists(file));
  b.home(RelaySide::app, 5'678);
  b.loop.advance(RelayHost::kCheckAgainMs);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(b.plain[host_keys::kGiven], "5678");
}

TEST(RelayHost, HandedSettingsAreApplied) {
  Bench b;
  b.home(RelaySide::window);
  b.secret[host_keys::kPass] = "old";
  writeText(
      b.relay / "handover.json",
      R"({"v":1,"from":"app","to":"window","at":1,"settings":{"relay_host_port":"7790","relay_host_other":"x"}})");
  b.start();
  ASSERT_EQ(b.host->state(), HostState::up);
  EXPECT_EQ(b.host->port(), 7790);
  EXPECT_FALSE(b.plain.contains("relay_host_other"));
  EXPECT_FALSE(b.secret.contains(host_keys::kPass));  // no pass phrase handed: none here
  EXPECT_FALSE(fs::exists(b.relay / "handover.json"));

  // Handed while running: a restart with them within one tick.
  std::vector<std::string> steps;
  b.host->setStepHook([&](std::string_view s) { steps.emplace_back(s); });
  writeText(b.relay / "handover.json",
            R"({"v":1,"from":"app","to":"window","at":2,"settings":{"relay_host_port":"7791"},"pass":"  new  "})");
  b.loop.advance(RelayHost::kWatchMs);
  EXPECT_EQ(b.host->state(), HostState::up);
  EXPECT_EQ(b.host->port(), 7791);
  EXPECT_EQ(b.secret[host_keys::kPass], "new");
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "hub start"), 1);
}

// A member's version-1 hello to the running hub, with the proof of `phrase`
// when given; answers the socket once the hub has judged it.
std::shared_ptr<talvo_test::FakeHubSocket> hello(Bench& b, const std::optional<std::string>& phrase) {
  auto s = std::make_shared<talvo_test::FakeHubSocket>(b.loop);
  b.host->hub()->attach(s, "10.0.0.7");
  talvo_test::TestKey key("member");
  talvo_relay::HubJson h = talvo_test::helloV1(key, s->nonce());
  if (phrase) {
    const auto passKey = talvo_relay::PassPins::passKeyOf(*phrase, b.host->hub()->relayId());
    h["pass"] = talvo_relay::hexOf(talvo_relay::PassPins::passProof(passKey, s->nonce(), key.id));
  }
  s->say(h);
  return s;
}

// Runs a relay whose owner set a phrase that the secret store cannot give.
void startUnread(Bench& b) {
  b.home(RelaySide::window);
  b.secret[host_keys::kPass] = "open sesame";
  b.secretFails = true;
  b.start();
}

void expectNeeded(const talvo_test::FakeHubSocket& s) {
  ASSERT_TRUE(s.closeCode) << s.texts.back().dump();
  EXPECT_EQ(*s.closeCode, talvo_relay::hub_close::kNoHello);
  EXPECT_EQ(s.texts.back()["err"], talvo_relay::hub_text::kPassNeeded);
}

TEST(RelayHostPass, AnUnreadablePhraseAdmitsNobodyUntilItIsRead) {
  Bench b;
  startUnread(b);
  ASSERT_EQ(b.host->state(), HostState::up) << b.host->problem().value_or("");
  EXPECT_EQ(b.host->problem(), std::string(RelayHost::kPassUnread));

  for (const auto& phrase : {std::optional<std::string>(), std::optional<std::string>("open sesame")}) {
    expectNeeded(*hello(b, phrase));
  }
  EXPECT_EQ(hello(b, std::nullopt)->greeting()["pass"], true);  // members know to send a proof

  // Still failing at the first retry; the view keeps saying why.
  b.loop.advance(RelayHost::kPassRetryMs);
  EXPECT_EQ(b.host->problem(), std::string(RelayHost::kPassUnread));
  expectNeeded(*hello(b, std::nullopt));

  // The store answers again: within the longest back-off the phrase is read.
  b.secretFails = false;
  b.loop.advance(RelayHost::kPassRetryMostMs);
  EXPECT_EQ(b.host->problem(), std::nullopt);
  EXPECT_EQ(hello(b, "open sesame")->texts.back()["ok"], true);
  expectNeeded(*hello(b, std::nullopt));
  EXPECT_EQ(hello(b, "wrong")->texts.back()["err"], talvo_relay::hub_text::kPassWrong);
  EXPECT_EQ(b.host->state(), HostState::up);
}

// A keyring whose unlock prompt was dismissed is not asked again on a timer
// (each ask would bring the prompt back): the relay lets nobody in and says
// how to go on; the user's own ask reads the phrase once it is unlocked.
TEST(RelayHostPass, ALockedKeyringIsAskedAgainOnlyWhenTheUserSays) {
  Bench b;
  b.home(RelaySide::window);
  b.secret[host_keys::kPass] = "open sesame";
  b.secretLocked = true;
  b.start();
  ASSERT_EQ(b.host->state(), HostState::up);
  EXPECT_EQ(b.host->problem(), std::string(RelayHost::kPassLocked));
  EXPECT_TRUE(b.host->snapshot().passLocked);
  const int asks = b.secretAsks;
  b.loop.advance(10 * RelayHost::kPassRetryMostMs);
  EXPECT_EQ(b.secretAsks, asks);
  expectNeeded(*hello(b, "open sesame"));
  // Still locked when asked: still no timer.
  b.loop.run([&] { b.host->askPassAgain(); });
  EXPECT_EQ(b.secretAsks, asks + 1);
  b.loop.advance(10 * RelayHost::kPassRetryMostMs);
  EXPECT_EQ(b.secretAsks, asks + 1);
  // Unlocked, then asked: the phrase is read and members come in.
  b.secretLocked = false;
  b.loop.run([&] { b.host->askPassAgain(); });
  EXPECT_EQ(b.host->problem(), std::nullopt);
  EXPECT_FALSE(b.host->snapshot().passLocked);
  EXPECT_EQ(hello(b, "open sesame")->texts.back()["ok"], true);
}

TEST(RelayHostPass, AnUnreadablePhraseIsNeverHandedOverAsNone) {
  Bench b;
  startUnread(b);
  ASSERT_EQ(b.host->state(), HostState::up);
  b.home(RelaySide::app, 1'234);
  b.loop.advance(RelayHost::kWatchMs);
  EXPECT_EQ(b.host->state(), HostState::off);
  EXPECT_TRUE(b.handover.free());
  const fs::path file = b.relay / "handover.json";
  b.loop.advance(4 * RelayHost::kCheckAgainMs);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_NE(b.plain[host_keys::kGiven], "1234");

  b.secretFails = false;
  b.loop.advance(RelayHost::kPassRetryMostMs);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(json::parse(readText(file))["pass"], "open sesame");
  EXPECT_EQ(b.plain[host_keys::kGiven], "1234");
}

// A bench on the settings `before` kept, as a relaunch finds them; the
// earlier one ends first.
std::unique_ptr<Bench> relaunched(std::unique_ptr<Bench>& before) {
  auto plain = before->plain;
  before.reset();
  auto again = std::make_unique<Bench>();
  again->plain = std::move(plain);
  return again;
}

// Without a keyring: a first run finds out before the set-up; a phrase is
// refused with words for the user and nothing runs on it; choosing none is
// kept as a plain choice that admits members, here and after a relaunch,
// without asking the keyring; a phrase kept later ends that choice.
TEST(RelayHostPass, WithoutAKeyringOnlyAChosenNoPhraseRuns) {
  std::vector<std::shared_ptr<talvo_test::FakeHubSocket>> members;  // outlive the hubs
  auto bench = std::make_unique<Bench>();
  Bench& b = *bench;
  b.plain.erase(host_keys::kOn);
  b.secretFails = true;
  b.loop.run([&] { b.host->startIfOn(); });
  EXPECT_TRUE(b.host->snapshot().noKeyring);  // before the set-up: its pass step can say so
  EXPECT_EQ(b.host->state(), HostState::off);

  std::exception_ptr failed;
  b.loop.run([&] { b.host->setPass("open sesame", [&](const std::optional<std::string>& p) { failed = p ? std::make_exception_ptr(std::runtime_error(*p)) : nullptr; }); });
  ASSERT_TRUE(failed);
  try {
    std::rethrow_exception(failed);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), RelayHost::kPassUnkept);
  }
  EXPECT_NE(b.plain[host_keys::kNoPass], "on");

  failed = nullptr;
  b.loop.run([&] { b.host->setPass("", [&](const std::optional<std::string>& p) { failed = p ? std::make_exception_ptr(std::runtime_error(*p)) : nullptr; }); });
  EXPECT_FALSE(failed);
  EXPECT_EQ(b.plain[host_keys::kNoPass], "on");
  b.home(RelaySide::window);
  b.loop.run([&] { b.host->setOn(true); });
  ASSERT_EQ(b.host->state(), HostState::up);
  EXPECT_FALSE(b.host->snapshot().passUnread);
  EXPECT_EQ(b.host->problem(), std::nullopt);
  members.push_back(hello(b, std::nullopt));
  EXPECT_EQ(members.back()->texts.back()["ok"], true);
  b.stop();

  // A relaunch on the same settings, the keyring still missing.
  bench = relaunched(bench);
  Bench& again = *bench;
  again.secretFails = true;
  again.home(RelaySide::window);
  again.loop.run([&] { again.host->startIfOn(); });
  ASSERT_EQ(again.host->state(), HostState::up);
  EXPECT_FALSE(again.host->snapshot().passUnread);
  members.push_back(hello(again, std::nullopt));
  EXPECT_EQ(members.back()->texts.back()["ok"], true);

  // A keyring again, and a phrase kept: the choice of none ends.
  again.secretFails = false;
  again.loop.run([&] { again.host->setPass("open sesame"); });
  EXPECT_EQ(again.plain[host_keys::kNoPass], "");
  EXPECT_EQ(again.secret[host_keys::kPass], "open sesame");
}

std::optional<std::string> setPassSaying(Bench& b, const std::string& text) {
  std::optional<std::string> said;
  b.loop.run([&] { b.host->setPass(text, [&](const std::optional<std::string>& p) { said = p; }); });
  return said;
}

// A keyring that answers reads but cannot keep a phrase: the phrase given
// is wanted from then on, so a start (here, or after a relaunch) lets
// nobody in and says why, until none is chosen.
TEST(RelayHostPass, APhraseThatCouldNotBeKeptNeverOpensTheDoor) {
  std::vector<std::shared_ptr<talvo_test::FakeHubSocket>> members;  // outlive the hubs
  auto bench = std::make_unique<Bench>();
  Bench& b = *bench;
  b.plain.erase(host_keys::kOn);
  b.keepFails = true;
  b.limits();
  EXPECT_EQ(setPassSaying(b, "open sesame"), std::string(RelayHost::kPassUnkept));
  EXPECT_EQ(b.plain[host_keys::kPassWanted], "on");
  EXPECT_NE(b.plain[host_keys::kNoPass], "on");
  EXPECT_TRUE(b.host->snapshot().noKeyring);  // the set-up can say why
  EXPECT_TRUE(b.host->snapshot().passWanted);

  // "Resume" or "Run it here" later: running, letting nobody in, saying so.
  b.home(RelaySide::window);
  b.loop.run([&] { b.host->setOn(true); });
  ASSERT_EQ(b.host->state(), HostState::up);
  EXPECT_TRUE(b.host->snapshot().passUnread);
  EXPECT_EQ(b.host->problem(), std::string(RelayHost::kPassWantedUnkept));
  members.push_back(hello(b, std::nullopt));
  expectNeeded(*members.back());
  b.stop();

  // After a relaunch on the same settings too.
  bench = relaunched(bench);
  Bench& again = *bench;
  again.keepFails = true;
  again.limits();
  again.home(RelaySide::window);
  again.loop.run([&] { again.host->startIfOn(); });
  ASSERT_EQ(again.host->state(), HostState::up);
  EXPECT_EQ(again.host->problem(), std::string(RelayHost::kPassWantedUnkept));
  members.push_back(hello(again, std::nullopt));
  expectNeeded(*members.back());

  // Starting without one is the user's own choice: members come in.
  EXPECT_EQ(setPassSaying(again, ""), std::nullopt);
  ASSERT_EQ(again.host->state(), HostState::up);
  members.push_back(hello(again, std::nullopt));
  EXPECT_EQ(members.back()->texts.back()["ok"], true);
  // A phrase given while it runs open, that cannot be kept: shut at once.
  EXPECT_EQ(setPassSaying(again, "open sesame"), std::string(RelayHost::kPassUnkept));
  ASSERT_EQ(again.host->state(), HostState::up);
  EXPECT_EQ(again.host->problem(), std::string(RelayHost::kPassWantedUnkept));
  members.push_back(hello(again, std::nullopt));
  expectNeeded(*members.back());

  // And none chosen again: the want ends.
  EXPECT_EQ(setPassSaying(again, ""), std::nullopt);
  EXPECT_EQ(again.plain[host_keys::kPassWanted], "");
  ASSERT_EQ(again.host->state(), HostState::up);
  EXPECT_EQ(again.host->problem(), std::nullopt);
  EXPECT_FALSE(again.host->snapshot().passWanted);
  members.push_back(hello(again, std::nullopt));
  EXPECT_EQ(members.back()->texts.back()["ok"], true);
}

// Once a keyring can keep it, the phrase given again ends the want, and the
// relay asks members for it.
TEST(RelayHostPass, APhraseKeptLaterEndsTheWant) {
  Bench b;
  b.plain.erase(host_keys::kOn);
  b.keepFails = true;
  EXPECT_EQ(setPassSaying(b, "open sesame"), std::string(RelayHost::kPassUnkept));
  b.keepFails = false;  // a keyring set up meanwhile
  EXPECT_EQ(setPassSaying(b, "open sesame"), std::nullopt);
  EXPECT_EQ(b.plain[host_keys::kPassWanted], "");
  EXPECT_FALSE(b.host->snapshot().noKeyring);
  EXPECT_FALSE(b.host->snapshot().passWanted);
  b.home(RelaySide::window);
  b.loop.run([&] { b.host->setOn(true); });
  ASSERT_EQ(b.host->state(), HostState::up);
  EXPECT_EQ(b.host->problem(), std::nullopt);
  EXPECT_EQ(hello(b, "open sesame")->texts.back()["ok"], true);
}

// While the phrase is unread the host tells the screens it lets nobody in.
TEST(RelayHostPass, AnUnreadPhraseIsInTheSnapshot) {
  Bench b;
  startUnread(b);
  ASSERT_EQ(b.host->state(), HostState::up);
  const HostSnapshot s = b.host->snapshot();
  EXPECT_TRUE(s.passUnread);
  EXPECT_TRUE(s.noKeyring);
  EXPECT_EQ(s.problem, std::string(RelayHost::kPassUnread));
}

// A via hub this relay may not dial (here a loopback address) never said
// anything: it is one that can't be reached, not one that answered "off".
TEST(RelayHost, AViaHubNotDialledCantBeReached) {
  Bench b;
  b.home(RelaySide::window);
  b.start();
  ASSERT_EQ(b.host->state(), HostState::up);
  for (int i = 0; i < 10 && b.host->viaLink().kind == ViaKind::linking; ++i) b.loop.advance(RelayHost::kWatchMs);
  const ViaLink link = b.host->viaLink();
  EXPECT_EQ(link.kind, ViaKind::down);
  EXPECT_EQ(viaWords(link, b.host->via()), "127.0.0.1 can't be reached just now. It is tried again by itself.");
}

TEST(RelayHost, DrivesBeginWithTheRelayFoldersVolume) {
  Bench b;
  std::optional<std::vector<DriveChoice>> list;
  b.loop.run([&] { b.host->drives([&](std::vector<DriveChoice> l) { list = std::move(l); }); });
  // The volumes are read off the loop.
  for (int i = 0; i < 2'000 && !list; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    b.loop.poll();
  }
  ASSERT_TRUE(list);
  ASSERT_FALSE(list->empty());
  EXPECT_TRUE((*list)[0].current);
  EXPECT_EQ((*list)[0].folder, b.relay.string());
  for (std::size_t i = 1; i < list->size(); ++i) EXPECT_FALSE((*list)[i].current);
}

TEST(RelayHost, SettingsReadSafely) {
  Bench b;
  struct Case {
    const char* port;
    int want;
  } ports[] = {{"abc", 7787},  {"0", 7787},           {"65536", 7787}, {"-1", 7787},
               {"8080", 8080}, {"99999999999", 7787}, {"65535", 65535}};
  for (const auto& c : ports) {
    b.plain[host_keys::kPort] = c.port;
    EXPECT_EQ(b.host->port(), c.want) << c.port;
  }
  // No via hub unless one is set: never a placeholder to link to.
  b.plain.erase(host_keys::kVia);
  EXPECT_EQ(RelayHost::defaultVia(), "");
  EXPECT_EQ(b.host->via(), "");
  b.plain[host_keys::kVia] = "wss://Hub.Example:443/relay/";
  EXPECT_EQ(b.host->via(), RelayHost::defaultVia());
  b.plain[host_keys::kVia] = "WSS://Hub.Example:443/hub//";
  EXPECT_EQ(b.host->via(), "wss://hub.example/hub");
  b.plain[host_keys::kVia] = "not a url";
  EXPECT_EQ(b.host->canonicalVia(), RelayHost::defaultVia());
  b.plain[host_keys::kLan] = "off";
  EXPECT_FALSE(b.host->lan());
  EXPECT_EQ(b.host->relayId(), std::nullopt);
}

// The circle store with limits and a storage folder, the public share store
// when the limits file's "public" is true; both set on the federation before
// the hub starts.
TEST(RelayHost, MakesTheStoresTheLimitsAllow) {
  {
    Bench b;
    b.limits(R"(,"public":true,"shares":{"public":2,")" + std::string(64, 'a') + R"(":1})");
    b.home(RelaySide::window);
    b.start();
    ASSERT_EQ(b.host->state(), HostState::up) << b.host->problem().value_or("");
    talvo_relay::Federation* fed = b.host->federation();
    ASSERT_NE(fed->publicStore(), nullptr);
    ASSERT_TRUE(fed->circleAnswerer());
    EXPECT_TRUE(fed->config().publicConfig.share);
    // 2 of 3 weights' worth of the disk.
    EXPECT_EQ(fed->publicStore()->quota(), 666'666'666);
    EXPECT_EQ(fed->publicStore()->folder(), b.relay / "public");
    EXPECT_TRUE(fs::is_directory(b.relay / "public"));
    // The circle store gets what the hub's history (20 %) and held mail
    // (10 %) leave; no grants yet, so "public" is the one room.
    auto room = fed->circleAnswerer().answer({{"t", "chunk-room"}, {"id", 1}, {"room", "public"}});
    ASSERT_TRUE(room);
    EXPECT_EQ(room->dump(), R"({"t":"chunk-ans","id":1,"a":"ok","left":700000000,"share":700000000})");
    room = fed->circleAnswerer().answer({{"t", "chunk-room"}, {"id", 2}, {"room", std::string(64, 'a')}});
    EXPECT_EQ(room->dump(), R"({"t":"chunk-ans","id":2,"a":"full","left":0})");
    b.stop();
    EXPECT_EQ(b.host->federation(), nullptr);
  }
  {
    Bench b;
    b.limits();
    b.home(RelaySide::window);
    b.start();
    ASSERT_EQ(b.host->state(), HostState::up);
    EXPECT_EQ(b.host->federation()->publicStore(), nullptr);
    ASSERT_TRUE(b.host->federation()->circleAnswerer());
    auto room = b.host->federation()->circleAnswerer().answer({{"t", "chunk-room"}, {"id", 1}, {"room", "public"}});
    EXPECT_EQ(room->dump(), R"({"t":"chunk-ans","id":1,"a":"full","left":0})");
  }
  {
    Bench b;  // no limits: no storage folder, no circle store
    b.home(RelaySide::window);
    b.start();
    ASSERT_EQ(b.host->state(), HostState::up);
    EXPECT_FALSE(b.host->federation()->circleAnswerer());
  }
}

TEST(RelayHost, APublicShareFolderThatCannotBeMadeFailsTheStart) {
  Bench b;
  b.limits(R"(,"public":true)");
  b.home(RelaySide::window);
  writeText(b.relay / "public", "a file where the folder goes");
  b.start();
  EXPECT_EQ(b.host->state(), HostState::failed);
  EXPECT_EQ(b.host->problem().value_or("").rfind("It couldn't start: the public share cannot make", 0), 0u)
      << b.host->problem().value_or("");
  EXPECT_EQ(b.host->hub(), nullptr);
  EXPECT_TRUE(b.handover.free());
}

}  // namespace
}  // namespace talvo_messaging
