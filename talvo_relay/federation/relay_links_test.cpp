// Relay links against a via hub written apart from this code
// (fake_via_hub.py, Python websockets and cryptography): the handshake and
// its refusals, back-off, the peer table, frame limits, stop, and the
// forwarding queues with their caps.
#include "talvo_relay/federation/relay_links.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <fstream>

#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/federation/fed_test_util.h"
#include "talvo_relay/federation/home_book.h"
#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/wire/wire_budget.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using talvo_test::homeValue;
using talvo_test::TempDir;
using talvo_test::TestKey;

using Outcome = std::pair<std::optional<bool>, std::optional<std::string>>;

using FakeHub = talvo_test::FakeViaHub;

struct Relay {
  // `anyShape`: no URL is refused for its shape (the test's hubs are on
  // loopback); else the guard's shape check holds.
  explicit Relay(std::string via, FedMode mode = FedMode::list, bool dials = true, bool anyShape = true)
      : homes(loop, dir / "homes.json", talvo_relay::realFileIo()) {
    FedConfig config;
    config.mode = mode;
    config.via = std::move(via);
    Federation::DialOp dial = [this, dials](const std::string& url, DialDone done) {
      ++dialled;
      if (!dials) return;  // a dial that never finishes
      connectPinned(loop, url, boost::asio::ip::make_address("127.0.0.1"), linkBudget, std::move(done));
    };
    FederationParts parts = talvo_test::loopbackParts(std::move(dial));
    if (!anyShape) parts.shapeCheck = {};
    fed = std::make_unique<Federation>(loop, talvo_relay::realFileIo(), config, dir.path(), homes, std::move(parts));
    host.deliver = [this](const std::string& to, const std::string& from, SharedBytes bytes,
                          Federation::Delivered done) {
      delivered.push_back({to, from, bytes ? *bytes : Bytes()});
      done(here.count(to) != 0);
    };
    host.here = [this](const std::string& id) { return here.count(id) != 0; };
    host.ownNonce = [this](const std::string& nonce) { return nonce == ownNonce; };
    fed->bind(host);
  }
  RelayLinks& links() { return *fed->links(); }
  // Turns sockets and virtual time until `done` holds.
  template <typename P>
  bool until(P done) {
    return loop.waitUntil(done);
  }
  // Starts the federation and waits for its link to the via hub.
  bool startLinked() {
    fed->start();
    return until([&] { return links().links().size() == 1; });
  }
  // A member homed here, established (its record held 48 h and more).
  TestKey member(const std::string& seed) {
    TestKey key(seed);
    auto r = HomeRecord::read(homeValue(key, {"talvo-relay://" + fed->id()}, 1, loop.nowMs()), loop.nowMs());
    homes.keep(*r.second, true);
    return key;
  }
  // A member homed at another hub.
  TestKey elsewhere(const std::string& seed, const std::string& hub = "wss://far.example/hub") {
    TestKey key(seed);
    auto r = HomeRecord::read(homeValue(key, {hub}, 1, loop.nowMs()), loop.nowMs());
    homes.keep(*r.second, false);
    return key;
  }
  std::shared_ptr<Outcome> pass(const TestKey& to, const TestKey& from, std::size_t size = 1, bool* taken = nullptr) {
    auto outcome = std::make_shared<Outcome>();
    auto told = std::make_shared<int>(0);
    bool t = fed->pass(to.id, from.id, std::make_shared<const Bytes>(size, 7),
                       [outcome, told](std::optional<bool> r, std::optional<std::string> e) {
                         ++*told;
                         EXPECT_EQ(*told, 1) << "told twice";
                         *outcome = {r, e};
                       },
                       "place of " + from.id);
    if (taken) *taken = t;
    return outcome;
  }

  ManualLoop loop;
  WireBudget linkBudget{loop};
  TempDir dir;
  HomeBook homes;
  talvo_test::StubHost host;
  std::unique_ptr<Federation> fed;
  std::set<std::string> here;
  std::string ownNonce = std::string(64, 'a');
  struct Delivery {
    std::string to, from;
    Bytes bytes;
  };
  std::vector<Delivery> delivered;
  int dialled = 0;
};

TEST(RelayLinks, BackOffAndPauseTables) {
  const std::vector<std::pair<std::int64_t, std::int64_t>> backoff = {
      {0, 5}, {1, 5}, {2, 10}, {3, 20}, {7, 320}, {8, 600}, {11, 600}, {50, 600}};
  for (auto [n, s] : backoff) EXPECT_EQ(backoffMs(n), s * 1000) << n;
  const std::vector<std::pair<std::int64_t, std::int64_t>> pauses = {{1, 15}, {2, 30}, {8, 1920}, {9, 3600}, {20, 3600}};
  for (auto [n, s] : pauses) EXPECT_EQ(pauseAfterMs(n), s * 1000) << n;
}

TEST(RelayLinks, SizedTextsAndDialText) {
  EXPECT_EQ(sizedOf(""), Bytes{0});
  const std::string long300(300, 'h');
  Bytes sized = sizedOf(long300);
  ASSERT_EQ(sized.size(), 256u);
  EXPECT_EQ(sized[0], 255);
  const Bytes nonce(32, 1), c(32, 2);
  const std::string a(32, 'a'), b(32, 'b');
  Bytes dial = dialBytes(nonce, a, b, c, true, "wss://x/hub", "");
  EXPECT_EQ(dial.size(), 18u + 32 + 16 + 16 + 32 + 1 + 1 + 11 + 1);
  EXPECT_EQ(dial.back(), 0);  // the empty own URL
  EXPECT_EQ(answerBytes(c, a, b, "wss://x/hub").size(), 13u + 32 + 16 + 16 + 1 + 11);
  EXPECT_EQ(textUnits(viewOf(std::string("a\xc3\xa9\xf0\x9f\x98\x80"))), 4u);
  EXPECT_TRUE(nestsDeeper(viewOf(std::string(65, '[')), 64));
  EXPECT_FALSE(nestsDeeper(viewOf(std::string(64, '[')), 64));
  EXPECT_FALSE(nestsDeeper(viewOf("\"" + std::string(100, '[') + "\""), 64));
}

TEST(RelayLinks, TheFirstTickDialsTheViaHubAndStopSends1001) {
  TempDir dir;
  FakeHub hub(dir, {"--mode", "good"});
  ASSERT_FALSE(hub.port.empty());
  Relay r(hub.url);
  r.fed->start();
  EXPECT_EQ(r.dialled, 1);
  ASSERT_TRUE(r.until([&] { return r.links().links().size() == 1; }));
  auto hellos = hub.of("hello");
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0]["good"], true) << hellos[0].dump();
  const FedJson& hello = hellos[0]["hello"];
  std::vector<std::string> keys;
  for (auto& [k, v] : hello.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"fed", "id", "key", "sig", "c", "stay"}));
  auto via = r.fed->viaLink();
  ASSERT_TRUE(via);
  EXPECT_TRUE(via->linked);
  EXPECT_TRUE(via->stays);
  EXPECT_EQ((*r.fed->card())["fed"], true);
  r.fed->stop();
  ASSERT_TRUE(r.until([&] { return !hub.of("closed").empty(); }));
  EXPECT_EQ(hub.of("closed")[0]["code"], 1001);
  EXPECT_TRUE(r.links().links().empty());
}

TEST(RelayLinks, RefusedHandshakes) {
  struct Case {
    std::string mode;
    std::string word;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"notrelay", "not a relay that talks to others", true},
      {"badsig", "bad answer", true},
      {"idmismatch", "bad answer", true},
      {"busy", "busy", false},
      {"refuse", "refused", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    auto hub = std::make_unique<FakeHub>(dir, std::vector<std::string>{"--mode", c.mode});
    auto r = std::make_unique<Relay>(hub->url);
    r->fed->start();
    ASSERT_TRUE(r->until([&] {
      auto via = r->fed->viaLink();
      return via && via->lastError;
    }));
    auto via = r->fed->viaLink();
    EXPECT_EQ(*via->lastError, c.word);
    EXPECT_FALSE(via->linked);
    auto peer = r->links().peerOf("u:" + hub->url);
    ASSERT_TRUE(peer);
    EXPECT_EQ(r->links().refusedNow(*peer), c.refused);
    EXPECT_LE(*peer->nextDial - r->loop.nowMs(), 5000);
    EXPECT_GT(*peer->nextDial - r->loop.nowMs(), 4900);
    ASSERT_TRUE(r->until([&] { return !hub->of("closed").empty(); }));
    auto closed = hub->of("closed")[0];
    if (c.mode != "notrelay") {
      EXPECT_EQ(closed["code"], 1000);
      EXPECT_EQ(closed["reason"], "no");
    }
    r->fed->stop();
  }
}

// The hub answers as this relay itself: with our own nonce it is our own hub
// ("self"), with any other it is refused.
TEST(RelayLinks, OwnHubIsSelfAndAForeignNonceIsRefused) {
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "own nonce" : "foreign nonce");
    TempDir dir;
    Relay r("");  // makes the key; the via is set below
    const std::string id = r.fed->id();
    FakeHub hub(dir, {"--mode", "self", "--as-id", id, "--as-key", base64Of(r.fed->key()), "--as-nonce",
                      std::string(64, 'c')});
    r.ownNonce = own ? std::string(64, 'c') : std::string(64, 'd');
    // A second federation over the same folder (same key) with the via set.
    FedConfig config;
    config.via = hub.url;
    HomeBook homes(r.loop, std::nullopt, talvo_relay::realFileIo());
    talvo_test::StubHost host;
    host.ownNonce = [&](const std::string& n) { return n == r.ownNonce; };
    Federation fed(r.loop, talvo_relay::realFileIo(), config, r.dir.path(), homes, talvo_test::loopbackParts(talvo_test::loopbackDial(r.loop, r.linkBudget)));
    ASSERT_EQ(fed.id(), id);
    fed.bind(host);
    fed.start();
    ASSERT_TRUE(r.until([&] { return !hub.of("closed").empty(); }));
    auto closed = hub.of("closed")[0];
    EXPECT_EQ(closed["code"], 1000);
    if (own) {
      EXPECT_EQ(closed["reason"], "self");
      EXPECT_FALSE(fed.links()->peerOf("u:" + hub.url));
      EXPECT_TRUE(fed.links()->isSelfUrl(hub.url));
    } else {
      EXPECT_EQ(closed["reason"], "no");
      EXPECT_EQ(*fed.viaLink()->lastError, "not a relay that talks to others");
      EXPECT_FALSE(fed.links()->isSelfUrl(hub.url));
    }
    fed.stop();
  }
}

TEST(RelayLinks, BackOffBetweenDials) {
  TempDir dir;
  FakeHub hub(dir, {"--mode", "busy"});
  Relay r(hub.url);
  r.fed->start();
  for (std::int64_t failures = 1; failures <= 3; ++failures) {
    SCOPED_TRACE(failures);
    ASSERT_TRUE(r.until([&] { return (std::int64_t)hub.of("closed").size() == failures; }));
    auto peer = r.links().peerOf("u:" + hub.url);
    ASSERT_EQ(peer->failures, failures);
    const std::int64_t wait = *peer->nextDial - r.loop.nowMs();
    EXPECT_LE(wait, backoffMs(failures));
    EXPECT_GT(wait, backoffMs(failures) - 1000);
    const int before = r.dialled;
    r.loop.advance(wait - 1);
    EXPECT_EQ(r.dialled, before);
    r.loop.advance(1000);
    EXPECT_EQ(r.dialled, before + 1);
  }
  r.fed->stop();
}

TEST(RelayLinks, TheSeventeenthPeerEvictsTheLeastRecentlyUsedIdleOne) {
  Relay r("wss://via.example/hub", FedMode::list, false);
  auto& links = r.links();
  std::vector<RelayLinks::PeerPtr> peers;
  for (int i = 0; i < 16; ++i) {
    peers.push_back(links.peerAt("wss://h" + std::to_string(i) + ".example/hub"));
    ASSERT_TRUE(peers.back());
    r.loop.advance(10);
  }
  EXPECT_EQ(links.peerCount(), 16u);
  auto seventeenth = links.peerAt("wss://h16.example/hub");
  ASSERT_TRUE(seventeenth);
  EXPECT_FALSE(links.peerOf("u:wss://h0.example/hub"));
  EXPECT_TRUE(links.peerOf("u:wss://h1.example/hub"));
  EXPECT_EQ(links.peerCount(), 16u);
  // Every peer busy: none can go, and no peer is made.
  for (auto& p : peers) p->dialling = true;
  seventeenth->dialling = true;
  EXPECT_FALSE(links.peerAt("wss://h17.example/hub"));
  EXPECT_EQ(links.peerCount(), 16u);
}

TEST(RelayLinks, FrameLimitsOnALink) {
  struct Case {
    std::string name;
    FedJson after;
    std::optional<int> code;  // the close the hub hears, or none: the link stays
    std::string answer;       // a text the hub must get back
  };
  auto deep = [](int depth) {
    return std::string("{\"fed\":\"whois\",\"q\":7,\"name\":\"x\",\"pad\":") + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  std::vector<Case> cases = {
      {"65,537 characters", FedJson::parse(R"([{"textlen":65537}])"), 1009, ""},
      {"65,792 bytes taken", FedJson::parse(R"([{"byteslen":65792},{"text":"{\"ping\":4}"}])"), std::nullopt,
       R"({"pong":4})"},
      {"past the client guard", FedJson::parse(R"([{"textlen":300000}])"), 1009, ""},
      {"65,793 bytes", FedJson::parse(R"([{"byteslen":65793}])"), 1009, ""},
      {"9000 characters dropped", FedJson::parse(R"([{"textlen":9000},{"text":"{\"ping\":5}"}])"), std::nullopt,
       R"({"pong":5})"},
      {"64 deep answered", FedJson::array({FedJson::object({{"text", deep(64)}})}), std::nullopt, R"({"fed":"whois","q":7,"none":true})"},
      {"65 deep dropped", FedJson::array({FedJson::object({{"text", deep(65)}}), FedJson::object({{"text", "{\"ping\":\"y\"}"}})}), std::nullopt,
       R"({"pong":"y"})"},
      {"long ping text", FedJson::array({FedJson::object({{"text", "{\"ping\":\"" + std::string(33, 'x') + "\"}"}}),
                                         FedJson::object({{"text", "{\"ping\":6}"}})}),
       std::nullopt, R"({"pong":6})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeHub hub(dir, {"--mode", "good", "--after", c.after.dump()});
    Relay r(hub.url);
    r.fed->start();
    if (c.code) {
      ASSERT_TRUE(r.until([&] { return !hub.of("closed").empty(); }));
      EXPECT_EQ(hub.of("closed")[0]["code"], *c.code);
      EXPECT_EQ(hub.of("closed")[0]["reason"], "too big");
      EXPECT_TRUE(r.links().links().empty());
    } else {
      ASSERT_TRUE(r.until([&] { return !hub.of("text").empty(); }));
      auto texts = hub.of("text");
      EXPECT_EQ(texts.size(), 1u);
      EXPECT_EQ(texts[0]["json"].dump(), c.answer);
      EXPECT_EQ(r.links().links().size(), 1u);
    }
    r.fed->stop();
  }
}

TEST(RelayLinks, SixtyPingsAMinute) {
  TempDir dir;
  FedJson after = FedJson::array();
  for (int i = 0; i < 61; ++i) after.push_back(FedJson::object({{"text", "{\"ping\":" + std::to_string(i) + "}"}}));
  // A packet last: its answer comes after whatever the pings drew.
  after.push_back(FedJson::object({{"kind", 5}, {"seq", 1}, {"payload", 3}}));
  FakeHub hub(dir, {"--mode", "good", "--after", after.dump()});
  Relay r(hub.url);
  r.fed->start();
  ASSERT_TRUE(r.until([&] { return !hub.of("text").empty() && hub.of("text").back()["json"].contains("nak"); }));
  EXPECT_EQ(hub.of("text").size(), 61u);
  r.fed->stop();
}

// With no grants and no managers the federation sends no keep-alive of its
// own; a hub that stops answering is still dropped by the WebSocket pings.
TEST(RelayLinks, ADeafHubIsDroppedByTheWebSocketPings) {
  TempDir dir;
  FakeHub hub(dir, {"--mode", "good", "--after", R"([{"deaf":true}])"});
  Relay r(hub.url);
  r.fed->start();
  ASSERT_TRUE(r.until([&] { return r.links().links().size() == 1; }));
  EXPECT_EQ(r.dialled, 1);
  // Two ping periods, then the close handshake's wait.
  // Each virtual second gets real time enough for the sockets' own events,
  // however loaded the machine is.
  for (int i = 0; i < 80 && !r.links().links().empty(); ++i) {
    r.loop.advance(1000);
    for (int turn = 0; turn < 20 && !r.links().links().empty(); ++turn) r.loop.runFor(5);
  }
  EXPECT_TRUE(r.links().links().empty());
  ASSERT_TRUE(r.until([&] { return r.dialled == 2; }));
  EXPECT_TRUE(hub.of("text").empty());  // never a {"ping"} of the federation's
  r.fed->stop();
}

// Forwarded frames from the via hub, at the edges of their layout.
TEST(RelayLinks, FramesFromTheViaHub) {
  TempDir dir;
  FakeHub hub(dir, {"--mode", "good", "--after",
                    R"([{"kind":5,"seq":1,"payload":0},{"kind":6,"seq":2,"payload":1},)"
                    R"({"kind":5,"seq":3,"payload":65568},{"kind":5,"seq":4,"payload":65569},)"
                    R"({"kind":5,"seq":5,"payload":3,"to":"44444444444444444444444444444444"},)"
                    R"({"text":"{\"ping\":1}"}])"});
  Relay r(hub.url);
  r.here.insert(std::string(32, '4'));
  r.fed->start();
  // The last ping's pong comes after every answer to the frames.
  ASSERT_TRUE(r.until([&] { return hub.ponged(); }));
  std::vector<std::string> answers;
  for (auto& e : hub.of("text")) answers.push_back(e["json"].dump());
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"nak":2,"err":"far"})", R"({"nak":3,"err":"to"})",
                                                R"({"nak":4,"err":"big"})", R"({"ack":5})", R"({"pong":1})"}));
  ASSERT_EQ(r.delivered.size(), 1u);
  EXPECT_EQ(r.delivered[0].to, std::string(32, '4'));
  EXPECT_EQ(r.delivered[0].from, std::string(32, '2'));
  EXPECT_EQ(r.delivered[0].bytes, Bytes(3, 0));
  r.fed->stop();
}

// A frame the via hub sends again (the same bytes: the relay behind it
// re-sent it after a lost link) is answered again and handed over once; the
// same number with another payload is another packet.
TEST(RelayLinks, AFrameSentAgainIsAnsweredAgainAndHandedOverOnce) {
  TempDir dir;
  const std::string to(32, '4');
  FakeHub hub(dir, {"--mode", "good", "--after",
                    R"([{"kind":5,"seq":9,"payload":3,"to":")" + to + R"("},)"
                    R"({"kind":5,"seq":9,"payload":3,"to":")" + to + R"("},)"
                    R"({"kind":5,"seq":9,"payload":4,"to":")" + to + R"("},)"
                    R"({"text":"{\"ping\":1}"}])"});
  Relay r(hub.url);
  r.here.insert(to);
  r.fed->start();
  ASSERT_TRUE(r.until([&] { return hub.ponged(); }));
  std::vector<std::string> answers;
  for (auto& e : hub.texts()) answers.push_back(e.dump());
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"ack":9})", R"({"ack":9})", R"({"ack":9})", R"({"pong":1})"}));
  ASSERT_EQ(r.delivered.size(), 2u);
  EXPECT_EQ(r.delivered[0].bytes, Bytes(3, 0));
  EXPECT_EQ(r.delivered[1].bytes, Bytes(4, 0));
  EXPECT_EQ(r.links().taken().size(), 2u);
  r.fed->stop();
}

// Packets in flight on a link closed "stuck" go again on the next link as
// the same frames, numbers included, whatever the new link numbered since:
// the relay that took them before knows them by their bytes.
TEST(RelayLinks, APacketSentAgainAfterAStuckCloseKeepsItsNumber) {
  TempDir dir;
  FakeHub hub(dir, {"--mode", "good", "--acks", "1"});
  Relay r(hub.url);
  ASSERT_TRUE(r.startLinked());
  auto acked = r.pass(r.elsewhere("far"), r.member("a"), 1);
  ASSERT_TRUE(r.until([&] { return acked->first.has_value(); }));
  r.pass(TestKey("far"), TestKey("a"), 2);
  r.pass(TestKey("far"), TestKey("a"), 3);
  ASSERT_TRUE(r.until([&] { return hub.binaries().size() == 3; }));
  r.loop.advance(RelayLinks::kStuckMs);
  ASSERT_TRUE(r.until([&] { return hub.binaries().size() == 5; }));
  auto closed = hub.of("closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["reason"], "stuck");
  const auto sent = hub.binaries();
  EXPECT_EQ(sent[3], sent[1]);
  EXPECT_EQ(sent[4], sent[2]);
  EXPECT_EQ(sent[3].substr(2, 8), "00000002");
  r.fed->stop();
}

// With the relay host's settings only the via hub may be linked: any other
// hub is refused "off" at its first dial, for 600 s.
TEST(RelayLinks, OnlyTheViaHubMayBeLinked) {
  Relay r("wss://via.example/hub", FedMode::list, false, false);
  auto& links = r.links();
  auto other = links.peerAt("wss://other.example/hub");
  links.wantLink(other);
  EXPECT_EQ(other->lastError, "off");
  EXPECT_TRUE(links.refusedNow(*other));
  EXPECT_EQ(r.dialled, 0);
  r.loop.advance(599'000);
  EXPECT_TRUE(links.refusedNow(*other));
  r.loop.advance(1'000);
  EXPECT_FALSE(links.refusedNow(*other));
  EXPECT_TRUE(links.isSelfUrl(""));
}

// A hub that never answered as a relay is given up at its fourth failed
// dial: its packets are "far", and its URL is dead for 600 s.
TEST(RelayLinks, AHubThatNeverAnsweredIsGivenUp) {
  Relay r("", FedMode::open);
  int dials = 0;
  // Every dial fails at once.
  HomeBook homes(r.loop, std::nullopt, talvo_relay::realFileIo());
  FedConfig config;
  config.mode = FedMode::open;
  Federation fed(r.loop, talvo_relay::realFileIo(), config, r.dir.path(), homes,
                 talvo_test::loopbackParts([&dials](const std::string&, DialDone done) {
                   ++dials;
                   done(nullptr, std::make_exception_ptr(std::runtime_error("refused")));
                 }));
  TestKey a("a"), far("far");
  const std::string hub = "ws://127.0.0.1:9/hub";
  homes.keep(*HomeRecord::read(homeValue(a, {"talvo-relay://" + fed.id()}, 1, r.loop.nowMs()), r.loop.nowMs()).second,
             true);
  homes.keep(*HomeRecord::read(homeValue(far, {hub}, 1, r.loop.nowMs()), r.loop.nowMs()).second, false);
  fed.start();
  auto outcome = std::make_shared<Outcome>();
  EXPECT_TRUE(fed.pass(far.id, a.id, std::make_shared<const Bytes>(1, 1),
                       [outcome](std::optional<bool> x, std::optional<std::string> e) { *outcome = {x, e}; }, ""));
  EXPECT_EQ(dials, 1);
  for (int i = 0; i < 60 && dials < 4; ++i) r.loop.advance(1000);
  EXPECT_EQ(dials, 4);
  EXPECT_EQ(*outcome, Outcome(std::nullopt, "far"));
  EXPECT_FALSE(fed.links()->peerOf("u:" + hub));
  EXPECT_TRUE(fed.links()->deadNow(hub));
  // Sent again while dead: "far" at once, no dial.
  auto again = std::make_shared<Outcome>();
  fed.pass(far.id, a.id, std::make_shared<const Bytes>(1, 1),
           [again](std::optional<bool> x, std::optional<std::string> e) { *again = {x, e}; }, "");
  EXPECT_EQ(*again, Outcome(std::nullopt, "far"));
  EXPECT_EQ(dials, 4);
  fed.stop();
}

// Four links at most: a fifth closes the oldest idle one "room"; when all
// four carry packets the fifth fails "busy".
TEST(RelayLinks, RoomForAFifthLink) {
  for (bool answering : {true, false}) {
    SCOPED_TRACE(answering ? "idle links" : "busy links");
    TempDir dir;
    std::vector<std::string> args = {"--mode", "good"};
    if (!answering) args.insert(args.end(), {"--answer", "none"});
    FakeHub hub(dir, args);
    Relay r("", FedMode::open);
    auto a = r.member("a");
    std::vector<TestKey> far;
    for (int i = 0; i < 5; ++i) {
      far.push_back(r.elsewhere("far" + std::to_string(i), "ws://127.0.0.1:" + hub.port + "/" + std::to_string(i) + "/hub"));
    }
    r.loop.advance(49 * 3'600'000LL);
    r.fed->start();
    for (int i = 0; i < 4; ++i) {
      r.pass(far[i], a);
      ASSERT_TRUE(r.until([&] { return r.links().links().size() == static_cast<std::size_t>(i + 1); }));
      r.loop.advance(1000);  // usedAt in order
    }
    ASSERT_TRUE(r.until([&] { return hub.of("binary").size() == 4; }));
    // Answered links are idle once their answers are in.
    ASSERT_TRUE(r.until([&] {
      for (const auto& link : r.links().links()) {
        if (answering && !link->inFlight.empty()) return false;
      }
      return true;
    }));
    auto fifth = r.pass(far[4], a);
    const std::string url = "ws://127.0.0.1:" + hub.port + "/4/hub";
    if (answering) {
      ASSERT_TRUE(r.until([&] { return !hub.of("closed").empty(); }));
      EXPECT_EQ(hub.of("closed")[0]["reason"], "room");
      ASSERT_TRUE(r.until([&] { return fifth->first.has_value(); }));
      EXPECT_EQ(r.links().links().size(), 4u);
      EXPECT_EQ(r.links().links().back()->url, url);
      EXPECT_EQ(r.links().links().front()->url, "ws://127.0.0.1:" + hub.port + "/1/hub");
    } else {
      auto peer = r.links().peerOf("u:" + url);
      ASSERT_TRUE(peer);
      EXPECT_EQ(peer->lastError, "busy");
      EXPECT_FALSE(r.links().refusedNow(*peer));
      EXPECT_TRUE(hub.of("closed").empty());
    }
    r.fed->stop();
  }
}

// ---- forwarding ----

TEST(RelayLinks, PassDeclinesWhatIsNotForOtherRelays) {
  Relay r("wss://via.example/hub", FedMode::list, false);
  auto a = r.member("a");
  auto b = r.member("b");
  auto far = r.elsewhere("far");
  bool taken = true;
  r.pass(b, a, 1, &taken);
  EXPECT_FALSE(taken);  // homed here: the hub holds it
  r.pass(TestKey("nobody"), a, 1, &taken);
  EXPECT_FALSE(taken);  // no record
  auto stranger = TestKey("stranger");
  auto o = r.pass(far, stranger, 1, &taken);
  EXPECT_TRUE(taken);
  EXPECT_EQ(*o, Outcome(std::nullopt, "home"));
}

// Caps refuse with their word and take nothing: the totals stay.
TEST(RelayLinks, QueueCapsWhileUnlinked) {
  Relay r("wss://via.example/hub", FedMode::list, false);
  r.fed->start();
  std::vector<TestKey> senders, recipients;
  for (int i = 0; i < 11; ++i) {
    senders.push_back(r.member("s" + std::to_string(i)));
    recipients.push_back(r.elsewhere("r" + std::to_string(i)));
  }
  // 200 packets per recipient on a peer, then "full".
  for (int i = 0; i < 200; ++i) EXPECT_FALSE(r.pass(recipients[0], senders[0])->second);
  EXPECT_EQ(*r.pass(recipients[0], senders[0]), Outcome(std::nullopt, "full"));
  EXPECT_EQ(*r.pass(recipients[0], senders[1]), Outcome(std::nullopt, "full"));
  // 200 packets per sender over all peers, then "busy".
  EXPECT_EQ(*r.pass(recipients[1], senders[0]), Outcome(std::nullopt, "busy"));
  const std::int64_t queued = r.fed->queuedBytes();
  EXPECT_EQ(queued, 200 * (1 + 384));
  // New senders get 600 a minute on a peer: the 601st is "busy".
  for (int i = 0; i < 200; ++i) r.pass(recipients[1], senders[1]);
  for (int i = 0; i < 200; ++i) r.pass(recipients[2], senders[2]);
  EXPECT_EQ(*r.pass(recipients[3], senders[3]), Outcome(std::nullopt, "busy"));
  EXPECT_EQ(r.fed->queuedBytes(), 600 * 385);
  r.fed->stop();
}

TEST(RelayLinks, TwoThousandPacketsAndEightMiBPerPeer) {
  Relay r("wss://via.example/hub", FedMode::list, false);
  std::vector<TestKey> senders, recipients;
  for (int i = 0; i < 11; ++i) {
    senders.push_back(r.member("s" + std::to_string(i)));
    recipients.push_back(r.elsewhere("r" + std::to_string(i)));
  }
  r.loop.advance(49 * 3'600'000LL);  // the senders are established now
  r.fed->start();
  for (int s = 0; s < 10; ++s) {
    for (int i = 0; i < 200; ++i) ASSERT_FALSE(r.pass(recipients[s], senders[s])->second) << s << " " << i;
  }
  const std::int64_t before = r.fed->queuedBytes();
  EXPECT_EQ(before, 2000 * 385);
  EXPECT_EQ(*r.pass(recipients[10], senders[10]), Outcome(std::nullopt, "full"));
  EXPECT_EQ(r.fed->queuedBytes(), before);
  auto peer = r.links().peerOf("u:wss://via.example/hub");
  EXPECT_EQ(peer->queue.size(), 2000u);
  EXPECT_EQ(peer->shares.count(recipients[10].id), 0u);
  r.fed->stop();

  // 8 MiB: 60,000-byte payloads from eight senders to eight recipients.
  Relay big("wss://via.example/hub", FedMode::list, false);
  std::vector<TestKey> from, to;
  for (int i = 0; i < 8; ++i) {
    from.push_back(big.member("s" + std::to_string(i)));
    to.push_back(big.elsewhere("r" + std::to_string(i)));
  }
  big.loop.advance(49 * 3'600'000LL);
  big.fed->start();
  int taken = 0;
  Outcome last;
  for (int s = 0; s < 8 && !last.second; ++s) {
    for (int i = 0; i < 18 && !last.second; ++i) {
      last = *big.pass(to[s], from[s], 60'000);
      if (!last.second) ++taken;
    }
  }
  EXPECT_EQ(taken, 138);
  EXPECT_EQ(last, Outcome(std::nullopt, "full"));
  EXPECT_EQ(big.fed->queuedBytes(), 138 * 60'384);
  big.fed->stop();
}

// The tick drops a packet still queued after 7 days, and the member learns
// it did not go.
TEST(RelayLinks, APacketQueuedSevenDaysIsFar) {
  Relay r("wss://via.example/hub", FedMode::list, false);
  auto a = r.member("a");
  auto far = r.elsewhere("far");
  r.fed->start();
  auto o = r.pass(far, a);
  r.loop.advance(6 * 86'400'000LL);
  EXPECT_EQ(*o, Outcome());
  r.loop.advance(86'400'000LL + 1000);
  EXPECT_EQ(*o, Outcome(std::nullopt, "far"));
  EXPECT_EQ(r.fed->queuedBytes(), 0);
  r.fed->stop();
}

// Three linked peers (one hub process under three paths) that answer
// nothing: two fill to their 8 MiB, the third is refused at 16 MiB in all.
TEST(RelayLinks, SixteenMiBInAll) {
  TempDir dir;
  FakeHub hub(dir, {"--mode", "good", "--answer", "none"});
  Relay r("", FedMode::open);
  const std::vector<std::string> paths = {"/a/hub", "/b/hub", "/c/hub"};
  std::vector<std::vector<TestKey>> senders(3), recipients(3);
  for (int p = 0; p < 3; ++p) {
    const std::string url = "ws://127.0.0.1:" + hub.port + paths[p];
    for (int i = 0; i < 8; ++i) {
      senders[p].push_back(r.member("s" + std::to_string(p) + "-" + std::to_string(i)));
      recipients[p].push_back(r.elsewhere("r" + std::to_string(p) + "-" + std::to_string(i), url));
    }
  }
  r.loop.advance(49 * 3'600'000LL);
  r.fed->start();
  // One small packet each links the three peers.
  for (int p = 0; p < 3; ++p) EXPECT_FALSE(r.pass(recipients[p][7], senders[p][7])->second);
  ASSERT_TRUE(r.until([&] { return r.links().links().size() == 3; }));
  auto fill = [&](int p, int most) {
    int taken = 0;
    for (int s = 0; s < 8; ++s) {
      for (int i = 0; i < 18 && taken < most; ++i) {
        auto o = r.pass(recipients[p][s], senders[p][s], 60'000);
        if (o->second) return std::make_pair(taken, *o->second);
        ++taken;
      }
    }
    return std::make_pair(taken, std::string());
  };
  EXPECT_EQ(fill(0, 1000), std::make_pair(138, std::string("full")));  // 8 MiB on the peer
  EXPECT_EQ(fill(1, 1000), std::make_pair(138, std::string("full")));
  const std::int64_t before = r.fed->queuedBytes();
  EXPECT_EQ(before, 2 * (138 * 60'384 + 385) + 385);
  auto third = fill(2, 1000);
  EXPECT_EQ(third.second, "full");
  EXPECT_EQ(third.first, 1);  // far below the peer's own 8 MiB
  EXPECT_GT(r.fed->queuedBytes() + 60'384, Forwarder::kAllBytes);
  EXPECT_LE(r.fed->queuedBytes(), Forwarder::kAllBytes);
  r.fed->stop();
}

TEST(RelayLinks, ForwardedOverTheViaLink) {
  TempDir dir;
  FakeHub hub(dir, {"--mode", "good"});
  Relay r(hub.url);
  auto a = r.member("a");
  auto far = r.elsewhere("far");
  r.fed->start();
  ASSERT_TRUE(r.until([&] { return r.links().links().size() == 1; }));
  auto o = r.pass(far, a, 3);
  ASSERT_TRUE(r.until([&] { return o->first.has_value() || o->second.has_value(); }));
  EXPECT_EQ(*o, Outcome(false, std::nullopt));
  // Both records go first, then the kind 5 frame.
  auto events = hub.events();
  std::vector<std::string> seen;
  for (auto& e : events) {
    if (e["event"] == "text" && e["json"]["fed"] == "home") seen.push_back("home " + e["json"]["rec"]["a"].get<std::string>());
    if (e["event"] == "binary") seen.push_back("bin " + e["hex"].get<std::string>());
  }
  const std::string frame = "05" + std::string("00000001") + far.id + a.id + "070707";
  EXPECT_EQ(seen, (std::vector<std::string>{"home " + a.id, "home " + far.id, "bin " + frame}));
  EXPECT_EQ(r.fed->queuedBytes(), 0);
  // 300 packets a minute from one sender: the 301st is "busy".
  int busy = 0;
  std::vector<std::shared_ptr<Outcome>> outs;
  for (int i = 0; i < 299; ++i) {
    outs.push_back(r.pass(far, a));
    if (i % 50 == 49) r.until([&] { return r.fed->queuedBytes() == 0; });
  }
  r.until([&] { return r.fed->queuedBytes() == 0; });
  for (auto& out : outs) busy += out->second == "busy";
  EXPECT_EQ(busy, 0);
  EXPECT_EQ(*r.pass(far, a), Outcome(std::nullopt, "busy"));
  r.loop.advance(60'000);
  auto again = r.pass(far, a);
  EXPECT_NE(again->second, "busy");
  r.fed->stop();
}

TEST(RelayLinks, SixtyFourInFlight) {
  TempDir dir;
  FakeHub hub(dir, {"--mode", "good", "--answer", "none"});
  Relay r(hub.url);
  auto a = r.member("a");
  auto b = r.member("b");
  std::vector<TestKey> far;
  for (int i = 0; i < 2; ++i) far.push_back(r.elsewhere("far" + std::to_string(i)));
  ASSERT_TRUE(r.startLinked());
  for (int i = 0; i < 50; ++i) r.pass(far[0], a);
  for (int i = 0; i < 50; ++i) r.pass(far[1], b);
  ASSERT_TRUE(r.until([&] { return hub.of("binary").size() >= 64; }));
  ASSERT_TRUE(talvo_test::markHeard(r.loop, *r.links().links()[0], hub));
  EXPECT_EQ(hub.of("binary").size(), 64u);
  EXPECT_EQ(r.links().links()[0]->inFlight.size(), 64u);
  r.fed->stop();
}

}  // namespace
}  // namespace talvo_relay
