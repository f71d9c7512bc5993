/*
 * Drives a federation through its public calls and checks what shows from outside: files in its
 * folder, timers on the loop, words sent to a socket and errors handed to a dial's callback. Time
 * is moved by hand with `advance` where timers alone matter, and the loop is run with `runFor` or
 * `waitUntil` where a dial or a real loopback connection has to make progress. Incoming hellos and
 * the tests' own dials are made inside `loop.run`. A recording socket stands in for one the hub
 * hands over, and a dial operation given to the rig replaces the guard's.
 */
#include "talvo_relay/federation/federation.h"

#include <gtest/gtest.h>

#include "talvo_relay/base/log.h"
#include "talvo_relay/base/loop_asio.h"
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/federation/fed_test_util.h"
#include "talvo_relay/federation/home_book.h"
#include "talvo_relay/federation/python_peer_test_util.h"
#include "talvo_relay/base/manual_loop.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

namespace fs = std::filesystem;
using talvo_test::TempDir;

constexpr const char* kVia = "wss://hub.example/hub";

// A socket the hub handed over: records what the federation does with it.
struct RecordingSocket : HubSocket {
  std::vector<std::string> texts;
  // Empty while the socket is open; the first close sets it, and a later one leaves the first code
  // and reason in place.
  std::optional<std::pair<std::uint16_t, std::string>> closed;
  // Text after the close is dropped, so an answer found in `texts` was sent before the socket
  // closed.
  void addText(std::string_view text) override {
    if (!closed) texts.emplace_back(text);
  }
  void addBinary(SharedBytes) override {}
  // `done` runs on a repeated close too, so a caller waiting for it is not left hanging.
  void close(std::uint16_t code, std::string_view reason, Task done) override {
    if (!closed) closed = {code, std::string(reason)};
    if (done) done();
  }
  bool isOpen() const override { return !closed; }
  // The listener is dropped: a test plays the other side by calling `heard` and `gone` on what
  // `incoming` returned.
  void listen(Listener) override {}
};

// A federation no hub has bound, its dials through the guard unless given.
struct Relay : talvo_test::FedRig {
  explicit Relay(FedMode mode, std::string via = kVia, Federation::DialOp dial = {}) : FedRig(std::move(via), mode) {
    make(FederationParts{.dial = std::move(dial)}, Host::none);
  }
};

// The byte allowance is 512 MiB a day (512 * 1,048,576 = 536,870,912). The grants path is built
// from the relay folder, so without a folder it is empty.
TEST(Federation, TheRelayHostsSettings) {
  auto config = FedConfig::ofRelayHost(kVia, fs::path("/srv/relay"), PublicConfig{true, 123});
  EXPECT_EQ(config.mode, FedMode::list);
  EXPECT_TRUE(config.allow.empty() && config.deny.empty() && config.standing.empty() && config.kept.empty());
  EXPECT_EQ(config.ownUrl, "");
  EXPECT_EQ(config.via, kVia);
  EXPECT_EQ(config.packetsPerMinute, 1200);
  EXPECT_EQ(config.bytesPerDay, 536'870'912);
  EXPECT_EQ(config.asksPerHour, 600);
  EXPECT_EQ(config.grantsPath, "/srv/relay/grants.json");
  EXPECT_TRUE(config.publicConfig.share);
  EXPECT_EQ(config.publicConfig.quota, 123);
  EXPECT_EQ(FedConfig::ofRelayHost(kVia, std::nullopt, {}).grantsPath, "");
}

TEST(Federation, OffMakesNoKeyRunsNoTimerAndSavesNothing) {
  Relay r(FedMode::off);
  EXPECT_FALSE(fs::exists(r.dir / "relay-key.json"));
  EXPECT_EQ(r.fed->id(), "");
  EXPECT_FALSE(r.fed->card());
  EXPECT_FALSE(r.fed->viaLink());
  EXPECT_FALSE(r.fed->hosted());
  r.fed->start();
  EXPECT_FALSE(r.fed->ticking());
  EXPECT_EQ(r.loop.pendingTimers(), 0u);
  r.fed->stop();
  // Looked at after `stop`, so this covers a home book written on the way out as well as a key
  // file written at the start.
  EXPECT_TRUE(fs::is_empty(r.dir.path()));
  EXPECT_EQ(textOf(FedMode::off), "FedMode.off");
  EXPECT_EQ(textOf(FedMode::open), "FedMode.open");
}

TEST(Federation, KeyCardAndViaLinkAsTheRelayHostMakesIt) {
  Relay r(FedMode::list);
  ASSERT_TRUE(fs::exists(r.dir / "relay-key.json"));
  EXPECT_EQ(r.fed->id().size(), 32u);
  auto card = r.fed->card();
  ASSERT_TRUE(card);
  // The comparison is of order as well as content: sorted by name, the card would begin with
  // "fed", so this fails if the fields are written in another order.
  std::vector<std::string> keys;
  for (auto& [k, v] : card->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "key", "via", "fed"}));
  EXPECT_EQ((*card)["id"], r.fed->id());
  EXPECT_EQ((*card)["key"], base64Of(r.fed->key()));
  EXPECT_EQ((*card)["via"], kVia);
  EXPECT_EQ((*card)["fed"], false);  // not linked to the via hub
  auto via = r.fed->viaLink();
  ASSERT_TRUE(via);
  EXPECT_FALSE(via->linked);
  EXPECT_FALSE(via->stays);
  EXPECT_FALSE(via->nextDial);
  EXPECT_FALSE(via->lastError);

  // The same relay id on the next run.
  HomeBook homes(r.loop, std::nullopt, talvo_relay::realFileIo(), r.worker);
  // The second federation gets the same folder while the first still exists, so an equal id shows
  // that it read the key file there and made no key of its own.
  FedConfig config;
  config.via = kVia;
  Federation second(r.loop, talvo_relay::realFileIo(), config, r.dir.path(), homes, {});
  EXPECT_EQ(second.id(), r.fed->id());
}

TEST(Federation, StartTicksEverySecondAndStopSavesTheHomeBook) {
  Relay r(FedMode::list);
  r.fed->start();
  EXPECT_TRUE(r.fed->ticking());
  EXPECT_FALSE(r.fed->stopped());
  r.loop.advance(5000);
  r.fed->stop();
  EXPECT_TRUE(r.fed->stopped());
  EXPECT_FALSE(r.fed->ticking());
  // Nothing is left unsaved in the home book once `stop` has returned.
  EXPECT_FALSE(r.homes.dirty());
  // A new start after stop runs a new ticker.
  r.fed->start();
  EXPECT_TRUE(r.fed->ticking());
  r.fed->stop();
}

// With nothing in flight the tick sleeps between the via hub's dials: few
// wakeups, and each dial still comes when its back-off ends.
TEST(Federation, TheTickRestsBetweenDialsOfAViaHubThatIsDown) {
  std::vector<std::int64_t> dials;
  // The dial operation has to be given before the rig and its loop exist, so it reaches the clock
  // through this pointer, which must be set before `start` lets a dial happen.
  ManualLoop* clock = nullptr;
  Relay r(FedMode::list, kVia, [&](const std::string&, DialDone done) {
    dials.push_back(clock->nowMs());
    // Fails within the dial call itself, so no time passes in a dial and the times recorded show
    // the back-off alone.
    done(nullptr, std::make_exception_ptr(std::runtime_error("down")));
  });
  clock = &r.loop;
  const std::int64_t t0 = r.loop.nowMs();
  r.fed->start();
  const std::size_t before = r.loop.fired();
  r.loop.advance(40'000);
  // Dials at 0, then after 5, 10 and 20 s of back-off; given up on after the
  // fourth, the via hub is dialled afresh on the next second.
  EXPECT_EQ(dials, (std::vector<std::int64_t>{t0, t0 + 5'000, t0 + 15'000, t0 + 35'000, t0 + 36'000}));
  // The four dials after the one at t0, at 5, 15, 35 and 36 s, account for the four wakeups
  // allowed.
  EXPECT_LE(r.loop.fired() - before, 4u);  // a tick a second would be 40
  r.loop.advance(600'000);
  // `dials` has grown during the second advance, so its size allows one wakeup per dial over the
  // whole run; 600 / 30 = 20 more allow for the longest rest of 30 s.
  EXPECT_LE(r.loop.fired() - before, dials.size() + 600 / 30);
  r.fed->stop();
}

TEST(Federation, WithoutAViaHubItSaysSoAndCardsFedTrue) {
  Relay r(FedMode::list, "");
  // Capturing begins after the federation is made, so the exact match below is against what
  // `start` logs.
  LogCapture captured;
  r.fed->start();
  const std::string err = captured.text();
  EXPECT_EQ(err,
            "relay: no via hub set (relay_host_via in choices.json): this relay can ask other relays who someone is, "
            "but can't pass its people's packets to them, and takes no other relay's hello\n");
  EXPECT_FALSE(r.fed->viaLink());
  auto card = r.fed->card();
  ASSERT_TRUE(card);
  EXPECT_FALSE(card->contains("via"));
  // With no via hub there is no link to wait for, so "fed" is true here, while a relay with an
  // unlinked via hub says false.
  EXPECT_EQ((*card)["fed"], true);
  r.fed->stop();
}

TEST(Federation, RefusesEveryIncomingRelayHello) {
  Relay r(FedMode::list);
  r.fed->start();
  auto socket = std::make_shared<RecordingSocket>();
  const Bytes nonce(32, 7);
  FedJson hello = parseJson(R"({"fed":1})");
  std::shared_ptr<Federation::In> in;
  r.loop.run([&] { in = r.fed->incoming(socket, hello, nonce, "1.2.3.4"); });
  // A refused hello still gets an object back, since the hub goes on to report frames and the end
  // of the socket to it.
  ASSERT_TRUE(in);
  EXPECT_EQ(socket->texts, std::vector<std::string>{R"({"ok":false,"err":"no address"})"});
  EXPECT_EQ(socket->closed, (std::pair<std::uint16_t, std::string>{4403, "no address"}));
  // Both calls come after the refusal closed the socket and must do no harm.
  in->heard(WsMessage{true, bytesOf("{}")});
  in->gone();

  // After `stop` the refusal word changes to "fed off", with the same close code.
  r.fed->stop();
  auto late = std::make_shared<RecordingSocket>();
  r.loop.run([&] { r.fed->incoming(late, hello, nonce, "1.2.3.4"); });
  EXPECT_EQ(late->texts, std::vector<std::string>{R"({"ok":false,"err":"fed off"})"});
  EXPECT_EQ(late->closed, (std::pair<std::uint16_t, std::string>{4403, "fed off"}));
}

TEST(Federation, TakesNothingItCannotCarryYet) {
  Relay r(FedMode::list);
  r.fed->start();
  bool called = false;
  auto packet = std::make_shared<const Bytes>(Bytes{1, 2, 3});
  // False means the packet stays with the hub, so the callback must not be called as well;
  // `called` is checked for that below.
  EXPECT_FALSE(r.fed->pass(
      std::string(32, 'a'), std::string(32, 'b'), packet,
      [&](std::optional<bool>, std::optional<std::string>) { called = true; }, "1.2.3.4"));
  // Directory requests are the federation's now.
  EXPECT_TRUE(r.fed->takes(parseJson(R"({"dir":"home?","a":"x"})")));
  EXPECT_FALSE(called);
  EXPECT_EQ(r.fed->queuedBytes(), 0);
  EXPECT_TRUE(r.fed->ownGrantRooms().empty());
  EXPECT_FALSE(r.fed->established(std::string(32, 'a')));
  r.fed->stop();
}

// Dials `url` and returns the error's text, or "" when the dial succeeded. `out`, which may be
// null, receives the socket. `wait` lets the loop run between looks at the result, at most 200
// times.
std::string dialError(Federation& fed, Loop& loop, const std::string& url, std::shared_ptr<WebSocketHubSocket>* out,
                      std::function<void()> wait) {
  std::string error;
  bool done = false;
  loop.run([&] {
    fed.dial(url, [&](std::shared_ptr<WebSocketHubSocket> s, std::exception_ptr e) {
      done = true;
      if (out) *out = std::move(s);
      if (e) {
        // An exception pointer can't be read directly; throwing it again is the way to its text.
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          error = x.what();
        }
      }
    });
  });
  for (int i = 0; i < 200 && !done; ++i) wait();
  // A dial that never answered would also leave `error` empty, so this tells it apart from a
  // success.
  EXPECT_TRUE(done);
  return error;
}

TEST(Federation, TheGuardDialsUnlessTheConstructorIsGivenADialOperation) {
  talvo_test::PythonPeer peer("tls_hub_server.py", {"plain"});
  ASSERT_EQ(peer.line().rfind("ready ", 0), 0u) << peer.line();
  // The peer's line is "ready " and its port; the prefix is six characters, so "ready 8765" gives
  // "8765".
  const std::string url = "ws://127.0.0.1:" + peer.line().substr(6) + "/hub";

  // The relay host passes no dial operation: loopback is refused.
  {
    Relay r(FedMode::list);
    r.fed->start();
    // The scheme is accepted here, so the refusal comes from the address.
    EXPECT_EQ(dialError(*r.fed, r.loop, "wss://127.0.0.1/hub", nullptr, [&] { r.loop.runFor(20); }),
              "not a public address");
    // This address is loopback too, yet the error names the scheme: the scheme is judged first.
    EXPECT_EQ(dialError(*r.fed, r.loop, url, nullptr, [&] { r.loop.runFor(20); }), "only wss:// is dialled");
    r.fed->stop();
  }
  // A test's own dial operation reaches the loopback hub.
  {
    // Filled in once the rig exists and before `start`, because the dial operation uses both
    // without a check.
    ManualLoop* loopOf = nullptr;
    WireBudget* budgetOf = nullptr;
    Relay r(FedMode::list, kVia, [&](const std::string& u, DialDone done) {
      connectPinned(*loopOf, u, asio::ip::make_address("127.0.0.1"), *budgetOf, std::move(done));
    });
    loopOf = &r.loop;
    budgetOf = &r.fed->guard().budget();
    r.fed->start();
    std::shared_ptr<WebSocketHubSocket> socket;
    EXPECT_EQ(dialError(*r.fed, r.loop, url, &socket, [&] { r.loop.runFor(20); }), "");
    ASSERT_TRUE(socket);
    std::vector<std::string> heard;
    socket->listen(HubSocket::Listener{[&](WsMessage m) { heard.push_back(textOf(m.data)); }, [] {}});
    socket->addText("over the loopback");
    r.loop.waitUntil([&] { return !heard.empty(); });
    // The peer sends the text back, which shows that the socket carries frames both ways.
    EXPECT_EQ(heard, std::vector<std::string>{"over the loopback"});
    // A dial that finishes after stop is closed and reported to no one.
    bool reported = false;
    r.loop.run([&] { r.fed->dial(url, [&](auto, auto) { reported = true; }); });
    r.fed->stop();
    // Gives the dial time to finish after the stop; without these rounds the check below would
    // pass merely because nothing had happened yet.
    for (int i = 0; i < 20; ++i) r.loop.runFor(10);
    EXPECT_FALSE(reported);
    socket->close(1000);
    // Lets the closing of the socket run its course before the loop and the peer go.
    for (int i = 0; i < 10; ++i) r.loop.runFor(10);
  }
}

}  // namespace
}  // namespace talvo_relay
