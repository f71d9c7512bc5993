/*
 * Drives the handover object against real files in a temporary folder, with a hand-advanced clock
 * in place of real time. The tests play the other program by writing its JSON documents directly
 * or by holding "run.lock" through a helper, then check what the object answers and what it leaves
 * on disk. Most start from a fresh Desk, whose relay folder does not exist until a call or the
 * test creates it.
 */
#include "talvo_messaging/relay_host/relay_handover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "talvo_messaging/relay_host/relay_host_test_util.h"
#include "talvo_relay/base/manual_loop.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_messaging {
namespace TALVO_UNIT {

using namespace relay_host_tests;

// Member order matters: `relay` is built from `dir`, and `handover` keeps a reference to `loop`,
// so both must be declared before what uses them. The lambda captures `this`, so a Desk must stay
// where it was built.
struct Desk {
  talvo_test::TempDir dir;
  fs::path relay = dir / "relay";
  talvo_relay::ManualLoop loop;
  RelayHandover handover{loop, [this] { return std::optional(relay); }, talvo_relay::realFileIo()};
};

TEST(RelayHandover, HomeDocument) {
  Desk d;
  EXPECT_EQ(d.handover.home(), RelaySide::app);
  EXPECT_EQ(d.handover.homeAt(), 0);
  // This write also creates the relay folder, which the writeText calls further down rely on.
  d.handover.setHome(RelaySide::window);
  EXPECT_EQ(d.handover.home(), RelaySide::window);
  EXPECT_EQ(d.handover.homeAt(), d.loop.nowMs());
  auto doc = json::parse(readText(d.relay / "home.json"));
  // Comparing dumped text is stricter than comparing values: 1 and 1.0 are equal as JSON values
  // but dump differently.
  EXPECT_EQ(doc.dump(), json({{"v", 1}, {"home", "window"}, {"at", d.loop.nowMs()}}).dump());

  // The version gates the whole document, while the other fields fail one by one. With "v" 2 both
  // answers fall back, but an unknown side still lets 5.9 through, cut to 5. A time given as text,
  // or one too large for 64 bits such as 1e300, reads as 0 and leaves the side intact.
  struct Case {
    const char* text;
    RelaySide home;
    std::int64_t at;
  } cases[] = {
      {R"({"v":2,"home":"window","at":5})", RelaySide::app, 0},
      {R"({"v":1,"home":"phone","at":5.9})", RelaySide::app, 5},
      {R"({"v":1,"home":"window","at":"5"})", RelaySide::window, 0},
      {R"({"v":1,"home":"window","at":1e300})", RelaySide::window, 0},
      {R"(["v",1])", RelaySide::app, 0},
      {"{", RelaySide::app, 0},
  };
  for (const auto& c : cases) {
    writeText(d.relay / "home.json", c.text);
    EXPECT_EQ(d.handover.home(), c.home) << c.text;
    EXPECT_EQ(d.handover.homeAt(), c.at) << c.text;
  }
}

TEST(RelayHandover, LockTakeReleaseFreeRunner) {
  Desk d;
  EXPECT_TRUE(d.handover.free());
  EXPECT_EQ(d.handover.runner(), std::nullopt);
  ASSERT_TRUE(d.handover.take());
  EXPECT_TRUE(d.handover.held());
  auto runner = json::parse(readText(d.relay / "runner.json"));
  EXPECT_EQ(runner["by"], "window");
  EXPECT_EQ(runner["pid"], ::getpid());
  EXPECT_EQ(d.handover.runner(), RelaySide::window);
  EXPECT_FALSE(d.handover.free());

  // A second take writes no second runner document.
  fs::remove(d.relay / "runner.json");
  EXPECT_TRUE(d.handover.take());
  EXPECT_FALSE(fs::exists(d.relay / "runner.json"));

  // Another handover object in this process over the same folder (by
  // another spelling of its path) may neither take nor probe the lock.
  RelayHandover second(d.loop, [&] { return std::optional(d.dir / "relay" / ".." / "relay"); },
                       talvo_relay::realFileIo());
  // The refusal has to hold inside one process too, and however the folder's path is spelled.
  EXPECT_FALSE(second.take());
  EXPECT_FALSE(second.free());
  EXPECT_EQ(second.runner(), RelaySide::app);  // no runner document now: app

  // Puts back a document naming this side, so that release has one to delete; the pid of 1 shows
  // that deletion does not depend on the pid matching.
  writeText(d.relay / "runner.json", R"({"v":1,"by":"window","pid":1,"at":1})");
  d.handover.release();
  EXPECT_FALSE(d.handover.held());
  EXPECT_FALSE(fs::exists(d.relay / "runner.json"));
  EXPECT_TRUE(d.handover.free());
  EXPECT_TRUE(second.free());
  EXPECT_TRUE(fs::exists(d.relay / "run.lock"));  // present, not locked
  EXPECT_EQ(second.runner(), std::nullopt);
  EXPECT_TRUE(second.take());
}

TEST(RelayHandover, LockedByTheOtherProgram) {
  Desk d;
  fs::create_directories(d.relay);
  talvo_test::OtherProgramLock app(d.relay / "run.lock");
  EXPECT_FALSE(d.handover.take());
  EXPECT_FALSE(d.handover.free());
  // A held lock without a runner document counts as the messaging app, and so does an unknown name
  // such as "toaster" below. Only a document that names the window changes the answer.
  EXPECT_EQ(d.handover.runner(), RelaySide::app);
  writeText(d.relay / "runner.json", R"({"v":1,"by":"window","pid":1,"at":1})");
  EXPECT_EQ(d.handover.runner(), RelaySide::window);
  writeText(d.relay / "runner.json", R"({"v":1,"by":"toaster"})");
  EXPECT_EQ(d.handover.runner(), RelaySide::app);
  EXPECT_FALSE(d.handover.held());
}

TEST(RelayHandover, TakeWithinRetriesFor15Seconds) {
  Desk d;
  fs::create_directories(d.relay);
  int calls = 0;
  // Starts as true so that the false seen at the deadline must have come from the callback.
  bool taken = true;
  {
    auto app = std::make_unique<talvo_test::OtherProgramLock>(d.relay / "run.lock");
    auto timer = d.handover.takeWithin([&](bool t, std::exception_ptr e) {
      ++calls;
      taken = t;
      EXPECT_FALSE(e);
    });
    // 15 s at 250 ms a try is 60 periods: nothing may be answered at 14,999 ms, and the failure
    // comes exactly at 15,000 ms. The further 5 s prove that no later try answers a second time.
    d.loop.advance(14'999);
    EXPECT_EQ(calls, 0);
    d.loop.advance(1);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(taken);
    d.loop.advance(5'000);
    EXPECT_EQ(calls, 1);
  }
  // Freed part way: taken at the next try.
  auto app = std::make_unique<talvo_test::OtherProgramLock>(d.relay / "run.lock");
  auto timer = d.handover.takeWithin([&](bool t, std::exception_ptr) {
    ++calls;
    taken = t;
  });
  d.loop.advance(1'000);
  // Dropping the lock alone notifies nobody; the waiting side finds out only at its next timer
  // try, 250 ms later.
  app.reset();
  EXPECT_EQ(calls, 1);
  d.loop.advance(250);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(taken);
  EXPECT_TRUE(d.handover.held());

  // Free at once: answered before takeWithin returns.
  d.handover.release();
  // The callback runs before `again` is assigned, so a caller's `done` must not rely on the
  // returned timer.
  auto again = d.handover.takeWithin([&](bool t, std::exception_ptr) { taken = t, ++calls; });
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(again.active());
}

TEST(RelayHandover, GiveAndReceive) {
  Desk d;
  d.handover.give({{"relay_host_lan", ""}, {"relay_host_port", "7787"}}, std::string("sesame"));
  const fs::path file = d.relay / "handover.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto doc = json::parse(readText(file));
  EXPECT_EQ(doc.dump(), json({{"v", 1},
                              {"from", "window"},
                              {"to", "app"},
                              {"at", d.loop.nowMs()},
                              {"settings", {{"relay_host_lan", ""}, {"relay_host_port", "7787"}}},
                              {"pass", "sesame"}})
                            .dump());
  // Addressed to the messaging app: left for it.
  EXPECT_FALSE(d.handover.receive());
  EXPECT_TRUE(fs::exists(file));
  // An empty phrase is handed over like a missing one: the key is left out, not written as empty
  // text.
  d.handover.give({}, std::string());
  EXPECT_FALSE(json::parse(readText(file)).contains("pass"));

  // A document addressed here is used up even when its sender is not accepted, so it can't be read
  // again on the next call.
  writeText(file, R"({"v":1,"from":"phone","to":"window","settings":{"relay_host_id":"x"}})");
  EXPECT_FALSE(d.handover.receive());
  EXPECT_FALSE(fs::exists(file));

  writeText(
      file,
      R"({"v":1,"from":"app","to":"window","at":1,"settings":{"relay_host_port":7788,"relay_host_via":"ws://x/hub"},"pass":"p"})");
  // Only text values survive: the port given as the number 7788 is dropped, while the via address
  // is kept.
  auto h = d.handover.receive();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->settings, (HandedSettings{{"relay_host_via", "ws://x/hub"}}));
  EXPECT_EQ(h->pass, "p");
  EXPECT_FALSE(fs::exists(file));

  // Fields of the wrong type cost only themselves: the result is still a Handed, with no settings
  // and no phrase.
  writeText(file, R"({"v":1,"from":"app","to":"window","settings":[1],"pass":5})");
  h = d.handover.receive();
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->settings.empty());
  EXPECT_FALSE(h->pass);

  writeText(file, R"({"v":1,"from":"app","to":"moon"})");
  EXPECT_FALSE(d.handover.receive());
  EXPECT_TRUE(fs::exists(file));
}

// Without a folder there is nothing to lock, so taking succeeds and the held flag alone decides
// the runner: window after take, nobody after release.
TEST(RelayHandover, NoRelayFolder) {
  talvo_relay::ManualLoop loop;
  RelayHandover h(loop, [] { return std::optional<fs::path>(); }, talvo_relay::realFileIo());
  EXPECT_TRUE(h.free());
  EXPECT_TRUE(h.take());
  EXPECT_EQ(h.runner(), RelaySide::window);
  h.release();
  EXPECT_EQ(h.runner(), std::nullopt);
  EXPECT_EQ(h.home(), RelaySide::app);
  EXPECT_FALSE(h.receive());
}

}  // namespace
}  // namespace talvo_messaging
