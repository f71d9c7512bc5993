// Relay links against a via hub written apart from this code
// (fake_via_hub.py, Python websockets and cryptography): the handshake and
// its refusals, back-off, frame limits and stop.
#include "talvo_relay/federation/relay_links.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <fstream>

#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/federation/fed_test_util.h"
#include "talvo_relay/federation/home_book.h"
#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/federation/relay_links_test_util.h"
#include "talvo_relay/wire/wire_budget.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using talvo_test::homeValue;
using talvo_test::TempDir;
using talvo_test::TestKey;
using links_test::FakeHub;
using links_test::Outcome;
using links_test::Relay;

// Pins both waits at their edges. The back-off is 5 s for 0 or 1 failures and then doubles: 2
// gives 10, 7 gives 320, and 8 would give 640 but is capped at 600. The pause starts at 15 s and
// doubles the same way: 8 gives 1920, and 9 would give 3840 but is capped at 3600. Large counts
// such as 50 must stay at the cap and not overflow.
TEST(RelayLinks, BackOffAndPauseTables) {
  const std::vector<std::pair<std::int64_t, std::int64_t>> backoff = {
      {0, 5}, {1, 5}, {2, 10}, {3, 20}, {7, 320}, {8, 600}, {11, 600}, {50, 600}};
  for (auto [n, s] : backoff) EXPECT_EQ(backoffMs(n), s * 1000) << n;
  const std::vector<std::pair<std::int64_t, std::int64_t>> pauses = {{1, 15}, {2, 30}, {8, 1920}, {9, 3600}, {20, 3600}};
  for (auto [n, s] : pauses) EXPECT_EQ(pauseAfterMs(n), s * 1000) << n;
}

TEST(RelayLinks, SizedTextsAndDialText) {
  // A sized text is one length byte followed by the text, so an empty text is a single zero byte.
  // The length must fit that byte, so a longer text is cut: 300 characters become 255, plus the
  // length byte, 256 in all.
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
  // Length is counted in UTF-16 units, not bytes or characters: the letter a is 1, the accented e
  // is 1 and the emoji is a pair of 2, making 4 from 7 bytes.
  EXPECT_EQ(textUnits(viewOf(std::string("a\xc3\xa9\xf0\x9f\x98\x80"))), 4u);
  // The limit itself is allowed: 64 open brackets pass and 65 do not, even though none is closed.
  // Brackets inside a quoted string are text and add no depth, so 100 of them pass.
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
  // Checked before the loop is turned, so the dial must be made inside start() and not on a later
  // tick.
  EXPECT_EQ(r.dialled, 1);
  ASSERT_TRUE(r.until([&] { return r.links().links().size() == 1; }));
  auto hellos = hub.of("hello");
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0]["good"], true) << hellos[0].dump();
  const FedJson& hello = hellos[0]["hello"];
  std::vector<std::string> keys;
  for (auto& [k, v] : hello.items()) keys.push_back(k);
  // Compares the order of the keys as well as their names, so adding or moving a hello field fails
  // here.
  EXPECT_EQ(keys, (std::vector<std::string>{"fed", "id", "key", "sig", "c", "stay"}));
  auto via = r.fed->viaLink();
  ASSERT_TRUE(via);
  EXPECT_TRUE(via->linked);
  EXPECT_TRUE(via->stays);
  EXPECT_EQ((*r.fed->card())["fed"], true);
  r.fed->stop();
  // The link leaves the relay's list when it stops, but the hub notes the close only once the
  // sockets have had their turn, so the loop has to keep running after stop().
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
  // Each mode gets a new hub, folder and relay, so no failure count or refusal carries over from
  // the case before.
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
    auto peer = r->links().peers().of("u:" + hub->url);
    ASSERT_TRUE(peer);
    // A busy hub counts as a plain failure, while the other words mark the peer as refused.
    EXPECT_EQ(r->links().peers().refusedNow(*peer), c.refused);
    // Even a refused via hub is due again after the first back-off step of 5 s, not after the 600
    // s of kRefusedMs. The lower bound leaves 100 ms for time that passes between the failure and
    // this check.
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
    // The hub answers with this relay's own id and key, so its proof of identity holds and only
    // the nonce can tell the two cases apart.
    FakeHub hub(dir, {"--mode", "self", "--as-id", id, "--as-key", base64Of(r.fed->key()), "--as-nonce",
                      std::string(64, 'c')});
    // The hub keeps sending the nonce of c's. What changes is the nonce the host below claims as
    // its own: c's match, d's do not.
    r.ownNonce = own ? std::string(64, 'c') : std::string(64, 'd');
    // A second federation over the same folder (same key) with the via set.
    FedConfig config;
    config.via = hub.url;
    HomeBook homes(r.loop, std::nullopt, talvo_relay::realFileIo(), r.worker);
    // The homes and the host are declared before the federation that uses them, so they are
    // destroyed after it.
    talvo_test::StubHost host;
    host.ownNonce = [&](const std::string& n) { return n == r.ownNonce; };
    Federation fed(r.loop, talvo_relay::realFileIo(), config, r.dir.path(), homes, talvo_test::loopbackParts(talvo_test::loopbackDial(r.loop, r.budget)));
    // If the folder did not give the same key, the hub would be posing as some other relay and
    // neither case would test what it means to.
    ASSERT_EQ(fed.id(), id);
    fed.bind(host);
    fed.start();
    ASSERT_TRUE(r.until([&] { return !hub.of("closed").empty(); }));
    auto closed = hub.of("closed")[0];
    EXPECT_EQ(closed["code"], 1000);
    if (own) {
      EXPECT_EQ(closed["reason"], "self");
      // A hub found to be this relay itself leaves no peer record behind. What stays is the
      // policy's note that the URL is its own.
      EXPECT_FALSE(fed.links()->peers().of("u:" + hub.url));
      EXPECT_TRUE(fed.links()->policy().isSelfUrl(hub.url));
    } else {
      EXPECT_EQ(closed["reason"], "no");
      // With a foreign nonce the peer stays in the table and carries the same word as a hub that
      // is no relay at all.
      EXPECT_EQ(*fed.viaLink()->lastError, "not a relay that talks to others");
      EXPECT_FALSE(fed.links()->policy().isSelfUrl(hub.url));
    }
    fed.stop();
  }
}

TEST(RelayLinks, BackOffBetweenDials) {
  TempDir dir;
  FakeHub hub(dir, {"--mode", "busy"});
  Relay r(hub.url);
  r.fed->start();
  // Each pass starts from one more failed dial, so the waits checked are 5, 10 and 20 s. The hub's
  // closes add up across dials, which is why their number must equal the failures so far.
  for (std::int64_t failures = 1; failures <= 3; ++failures) {
    SCOPED_TRACE(failures);
    ASSERT_TRUE(r.until([&] { return (std::int64_t)hub.of("closed").size() == failures; }));
    auto peer = r.links().peers().of("u:" + hub.url);
    ASSERT_EQ(peer->failures, failures);
    const std::int64_t wait = *peer->nextDial - r.loop.nowMs();
    EXPECT_LE(wait, backoffMs(failures));
    EXPECT_GT(wait, backoffMs(failures) - 1000);
    const int before = r.dialled;
    // One millisecond before the wait ends nothing may be dialled. The next advance covers a full
    // second because a dial that is due goes out on a tick, and exactly one dial must come of it.
    r.loop.advance(wait - 1);
    EXPECT_EQ(r.dialled, before);
    r.loop.advance(1000);
    EXPECT_EQ(r.dialled, before + 1);
  }
  r.fed->stop();
}

TEST(RelayLinks, FrameLimitsOnALink) {
  struct Case {
    std::string name;
    FedJson after;
    std::optional<int> code;  // the close the hub hears, or none: the link stays
    std::string answer;       // a text the hub must get back
  };
  // The outer object is one level, so depth - 1 nested arrays bring the whole text to the given
  // depth: deep(64) has 63 arrays inside the object.
  auto deep = [](int depth) {
    return std::string("{\"fed\":\"whois\",\"q\":7,\"name\":\"x\",\"pad\":") + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  // Frames that are too big close the link, while those that are merely unacceptable are dropped
  // and the link lives on. A dropped or silently taken frame draws no answer, so those cases send
  // a short ping after it, whose pong shows the link still works. The byte limit is tested on both
  // sides: 65,792 is taken and 65,793 closes.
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
      // Exactly one text may come back. As frames are handled in order, a reply to the earlier
      // frame would have been counted here too.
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
  // One ping more than the minute's allowance, all sent within the same minute.
  for (int i = 0; i < 61; ++i) after.push_back(FedJson::object({{"text", "{\"ping\":" + std::to_string(i) + "}"}}));
  // A packet last: its answer comes after whatever the pings drew.
  after.push_back(FedJson::object({{"kind", 5}, {"seq", 1}, {"payload", 3}}));
  FakeHub hub(dir, {"--mode", "good", "--after", after.dump()});
  Relay r(hub.url);
  r.fed->start();
  ASSERT_TRUE(r.until([&] { return !hub.of("text").empty() && hub.of("text").back()["json"].contains("nak"); }));
  // 60 pongs and the packet's nak make 61, so the last ping drew nothing. That the packet was
  // still answered shows the link was not closed for it.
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
  // The handshake must be complete first, or the drop below could be that of a hello that ran out
  // of time.
  ASSERT_TRUE(r.until([&] { return r.links().links().size() == 1; }));
  EXPECT_EQ(r.dialled, 1);
  // Two ping periods, then the close handshake's wait.
  // Each virtual second gets real time enough for the sockets' own events,
  // however loaded the machine is.
  for (int i = 0; i < 80 && !r.links().links().empty(); ++i) {
    r.loop.advance(1000);
    // Leaves both loops as soon as the link is gone, so a quick drop does not use up all 80
    // virtual seconds.
    for (int turn = 0; turn < 20 && !r.links().links().empty(); ++turn) r.loop.runFor(5);
  }
  EXPECT_TRUE(r.links().links().empty());
  // Losing the link is not final: the via hub is dialled again.
  ASSERT_TRUE(r.until([&] { return r.dialled == 2; }));
  EXPECT_TRUE(hub.of("text").empty());  // never a {"ping"} of the federation's
  r.fed->stop();
}

// With the relay host's settings only the via hub may be linked: any other
// hub is refused "off" at its first dial, for 600 s.
TEST(RelayLinks, OnlyTheViaHubMayBeLinked) {
  // The last two arguments make dials never finish and keep the guard's real shape check. The
  // federation is not started, so no tick dials the via hub and the dial count below belongs to
  // this test alone.
  Relay r("wss://via.example/hub", FedMode::list, false, false);
  auto& links = r.links();
  auto other = links.peers().at("wss://other.example/hub");
  links.wantLink(other);
  // The refusal is settled inside wantLink(), before any dial is made.
  EXPECT_EQ(other->lastError, "off");
  EXPECT_TRUE(links.peers().refusedNow(*other));
  EXPECT_EQ(r.dialled, 0);
  r.loop.advance(599'000);
  EXPECT_TRUE(links.peers().refusedNow(*other));
  // This brings the clock to exactly 600,000 ms after the refusal, and at that moment it no longer
  // holds.
  r.loop.advance(1'000);
  EXPECT_FALSE(links.peers().refusedNow(*other));
  EXPECT_TRUE(links.policy().isSelfUrl(""));
}

// A hub that never answered as a relay is given up at its fourth failed
// dial: its packets are "far", and its URL is dead for 600 s.
TEST(RelayLinks, AHubThatNeverAnsweredIsGivenUp) {
  Relay r("", FedMode::open);
  int dials = 0;
  // Every dial fails at once.
  HomeBook homes(r.loop, std::nullopt, talvo_relay::realFileIo(), r.worker);
  FedConfig config;
  config.mode = FedMode::open;
  Federation fed(r.loop, talvo_relay::realFileIo(), config, r.dir.path(), homes,
                 talvo_test::loopbackParts([&dials](const std::string&, DialDone done) {
                   ++dials;
                   // The failure is reported before the dial function returns, so the federation
                   // must cope with hearing it while still inside its own dialling call.
                   done(nullptr, std::make_exception_ptr(std::runtime_error("refused")));
                 }));
  TestKey a("a"), far("far");
  const std::string hub = "ws://127.0.0.1:9/hub";
  homes.keep(*HomeRecord::read(homeValue(a, {"talvo-relay://" + fed.id()}, 1, r.loop.nowMs()), r.loop.nowMs()).second,
             true);
  homes.keep(*HomeRecord::read(homeValue(far, {hub}, 1, r.loop.nowMs()), r.loop.nowMs()).second, false);
  fed.start();
  auto outcome = std::make_shared<Outcome>();
  // The packet is taken although the dial has already failed. Its outcome stays open until the hub
  // is given up.
  EXPECT_TRUE(fed.pass(far.id, a.id, std::make_shared<const Bytes>(1, 1),
                       [outcome](std::optional<bool> x, std::optional<std::string> e) { *outcome = {x, e}; }, ""));
  EXPECT_EQ(dials, 1);
  // The waits of 5, 10 and 20 s put the four dials at about 0, 5, 15 and 35 s, so 60 steps of a
  // second are enough even with each dial held to a tick.
  for (int i = 0; i < 60 && dials < 4; ++i) r.loop.advance(1000);
  EXPECT_EQ(dials, 4);
  EXPECT_EQ(*outcome, Outcome(std::nullopt, "far"));
  EXPECT_FALSE(fed.links()->peers().of("u:" + hub));
  EXPECT_TRUE(fed.links()->peers().deadNow(hub));
  // Sent again while dead: "far" at once, no dial.
  auto again = std::make_shared<Outcome>();
  fed.pass(far.id, a.id, std::make_shared<const Bytes>(1, 1),
           [again](std::optional<bool> x, std::optional<std::string> e) { *again = {x, e}; }, "");
  // The loop has not been turned since the call, so the answer must come from within pass()
  // itself.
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
    // A hub that never answers leaves every packet in flight, so none of the four links becomes
    // idle.
    if (!answering) args.insert(args.end(), {"--answer", "none"});
    FakeHub hub(dir, args);
    Relay r("", FedMode::open);
    auto a = r.member("a");
    std::vector<TestKey> far;
    for (int i = 0; i < 5; ++i) {
      // One hub process serves all five, but the differing paths make five URLs and so five
      // separate peers and links.
      far.push_back(r.elsewhere("far" + std::to_string(i), "ws://127.0.0.1:" + hub.port + "/" + std::to_string(i) + "/hub"));
    }
    // Takes the member's record past the 48 h it must be held to count as established.
    r.loop.advance(49 * 3'600'000LL);
    r.fed->start();
    for (int i = 0; i < 4; ++i) {
      r.pass(far[i], a);
      ASSERT_TRUE(r.until([&] { return r.links().links().size() == static_cast<std::size_t>(i + 1); }));
      r.loop.advance(1000);  // usedAt in order
    }
    // Waits until every packet has reached the hub. A link whose packet had not yet been sent
    // would have nothing in flight and look idle too early.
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
      // The newest link is at the back. The one to path 0, used longest ago, was closed, so path 1
      // is now at the front and the number is still four.
      EXPECT_EQ(r.links().links().size(), 4u);
      EXPECT_EQ(r.links().links().back()->url, url);
      EXPECT_EQ(r.links().links().front()->url, "ws://127.0.0.1:" + hub.port + "/1/hub");
    } else {
      auto peer = r.links().peers().of("u:" + url);
      ASSERT_TRUE(peer);
      // Read straight after pass(), so the want of room is settled within that call. Being busy is
      // not a refusal, and no working link was closed to make room.
      EXPECT_EQ(peer->lastError, "busy");
      EXPECT_FALSE(r.links().peers().refusedNow(*peer));
      EXPECT_TRUE(hub.of("closed").empty());
    }
    r.fed->stop();
  }
}

}  // namespace
}  // namespace talvo_relay
