// Circle grants on relay links: against the via hub written apart from this
// code (fake_via_hub.py, Python websockets and cryptography) the relay
// offers its grants in the hello, re-dials when grants appear, follows
// "withdrawn", answers chunk requests and signs at most 240 management
// answers a minute. On links of circle relays the test takes on directly
// (no hello admits them here) the hub side splices hops between relays of
// one circle and checks the grants they present.
#include <gtest/gtest.h>

#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/federation/canonical_json.h"
#include "talvo_relay/federation/circle_grants.h"
#include "talvo_relay/federation/fed_test_util.h"
#include "talvo_relay/federation/home_book.h"
#include "talvo_relay/federation/hop_links.h"
#include "talvo_relay/federation/relay_links.h"
#include "talvo_relay/wire/wire_budget.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {

namespace TALVO_UNIT {

namespace fs = std::filesystem;
using talvo_test::TempDir;
using talvo_test::TestKey;

constexpr std::int64_t kNinetyDaysMs = 90LL * 86'400'000;

std::string room(char c) { return std::string(64, c); }

const TestKey& circleOwner() {
  static const TestKey key("circle links owner");
  return key;
}

FedJson grant(const std::string& relay, const std::string& roomHash, std::int64_t until) {
  FedJson r = FedJson::object();
  r["t"] = "relay-grant";
  r["v"] = 1;
  r["relay"] = relay;
  r["addr"] = "talvo-relay://" + relay;
  r["room"] = roomHash;
  r["owner"] = circleOwner().id;
  r["disk"] = 1000;
  r["up"] = 1000;
  r["down"] = 1000;
  r["until"] = until;
  r["roster"] = "";
  r["by"] = circleOwner().id;
  r["key"] = hexOf(circleOwner().pub);
  r["sig"] = base64Of(circleOwner().sign(viewOf(canonicalJson(r))));
  return r;
}

FedJson sized(FedJson r, std::size_t length) {
  r["direct"] = "";
  r["direct"] = std::string(length - jsonLengthOf(r), 'd');
  return r;
}

void writeGrants(const fs::path& file, const std::vector<FedJson>& records) {
  FedJson f = FedJson::object();
  f["grants"] = FedJson(records);
  talvo_test::writeText(file, dumpJson(f));
}

using ViaHub = talvo_test::FakeViaHub;

struct GrantsRelay : talvo_test::FedRig {
  explicit GrantsRelay(std::string via, FedMode mode = FedMode::list) : FedRig(std::move(via), mode) {
    config.grantsPath = (dir / "grants.json").string();
  }
  // Made once the test has laid out the relay folder.
  Federation& make(CircleAnswerer answerer = {}) { return FedRig::make(loopback(nullptr, std::move(answerer))); }
};

std::string withdrawn(const std::string& roomHash) {
  return R"({"text":"{\"t\":\"withdrawn\",\"room\":\")" + roomHash + R"(\"}"})";
}

// A via link dialled without grants is closed "grants" when they appear,
// and the next dial carries them; once the relay stands as a circle relay
// a change is told as a "grants" message instead.
TEST(CircleLinks, GrantsAppearingMakeTheViaLinkDialAgainWithThem) {
  TempDir dir;
  ViaHub hub(dir, {"--standing", "grants"});
  GrantsRelay r(hub.url);
  r.make().start();
  ASSERT_TRUE(r.until([&] { return r.link() != nullptr; }));
  EXPECT_FALSE(r.link()->asCircle);
  auto hellos = hub.of("hello");
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_FALSE(hellos[0]["hello"].contains("grants"));
  EXPECT_EQ(hellos[0]["hello"]["stay"], true);

  const FedJson a = grant(r.fed->id(), room('1'), r.loop.nowMs() + kNinetyDaysMs);
  writeGrants(r.dir / "grants.json", {a});
  // Within 10 s of the last look nothing is read.
  r.loop.advance(8'000);
  EXPECT_TRUE(r.fed->ownGrantRooms().empty());
  r.loop.advance(2'000);
  EXPECT_EQ(r.fed->ownGrantRooms(), std::set<std::string>{room('1')});
  ASSERT_TRUE(r.until([&] { return hub.of("hello").size() == 2 && r.link() && r.link()->asCircle; }));
  // The hub notes the old link's close when its own side of it ends, which
  // may come after the new hello.
  ASSERT_TRUE(r.until([&] { return !hub.of("closed").empty(); }));
  auto closed = hub.of("closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["code"], 1000);
  EXPECT_EQ(closed[0]["reason"], "grants");
  hellos = hub.of("hello");
  EXPECT_EQ(hellos[1]["hello"]["grants"], FedJson::array({a}));
  EXPECT_EQ(hellos[1]["hello"]["stay"], true);
  EXPECT_TRUE(hellos[1]["good"]);
  EXPECT_TRUE(hub.texts().empty());

  // Standing as a circle relay: a second grant is told, not re-dialled.
  const FedJson b = grant(r.fed->id(), room('2'), r.loop.nowMs() + kNinetyDaysMs);
  writeGrants(r.dir / "grants.json", {a, b});
  r.loop.advance(10'000);
  ASSERT_TRUE(r.until([&] { return !hub.texts().empty(); }));
  ASSERT_TRUE(talvo_test::markHeard(r.loop, *r.link(), hub));
  EXPECT_EQ(hub.texts(), std::vector<FedJson>{FedJson({{"t", "grants"}, {"grants", FedJson::array({a, b})}})});
  EXPECT_EQ(hub.of("hello").size(), 2u);
  EXPECT_EQ(hub.of("closed").size(), 1u);

  // The file gone: the link hears the empty list.
  fs::remove(r.dir / "grants.json");
  r.loop.advance(10'000);
  ASSERT_TRUE(r.until([&] { return hub.texts().size() == 2; }));
  EXPECT_EQ(hub.texts()[1], FedJson({{"t", "grants"}, {"grants", FedJson::array()}}));
  EXPECT_TRUE(r.fed->ownGrantRooms().empty());
  r.fed->stop();
}

// "withdrawn" for a granted room drops it from the own grants and the
// store, and every circle-standing link hears the shorter list; a room
// that is not granted changes nothing.
TEST(CircleLinks, WithdrawnDropsTheRoom) {
  TempDir dir;
  const std::string script = "[" + withdrawn(room('9')) + "," + withdrawn(room('1')) + "," + withdrawn(room('1')) +
                             R"(,{"text":"{\"ping\":1}"}])";
  ViaHub hub(dir, {"--standing", "grants", "--after", script});
  GrantsRelay r(hub.url);
  const std::string relay(32, 'e');
  const std::int64_t until = r.loop.nowMs() + kNinetyDaysMs;
  writeGrants(r.dir / "grants.json", {grant(relay, room('1'), until), grant(relay, room('2'), until)});
  std::vector<std::string> dropped;
  r.make(CircleAnswerer{.dropRoom = [&](const std::string& roomHash) { dropped.push_back(roomHash); }});
  EXPECT_EQ(r.fed->ownGrantRooms(), (std::set<std::string>{room('1'), room('2')}));
  r.fed->start();
  // The script's last ping: its pong comes after every answer to the rest.
  ASSERT_TRUE(r.until([&] { return hub.ponged(); }));
  ASSERT_TRUE(r.link() && r.link()->asCircle);
  EXPECT_EQ(hub.of("hello")[0]["hello"]["grants"].size(), 2u);
  EXPECT_EQ(hub.texts(), (std::vector<FedJson>{
                             FedJson({{"t", "grants"}, {"grants", FedJson::array({grant(relay, room('2'), until)})}}),
                             FedJson({{"pong", 1}})}));
  EXPECT_EQ(r.fed->ownGrantRooms(), std::set<std::string>{room('2')});
  EXPECT_EQ(dropped, std::vector<std::string>{room('1')});
  EXPECT_EQ(r.fed->circleGrants().withdrawn, std::set<std::string>{room('1')});
  r.fed->stop();
}

// Three grants of 5,000 characters: the hello carries two and the third
// follows in a "grants" message with all three once the hub takes the relay
// on as a circle relay.
TEST(CircleLinks, TheGrantsThatMissTheHelloFollowIt) {
  TempDir dir;
  ViaHub hub(dir, {"--standing", "grants"});
  GrantsRelay r(hub.url);
  std::vector<FedJson> own;
  for (char c : {'1', '2', '3'}) own.push_back(sized(grant(std::string(32, 'e'), room(c), 1), 5'000));
  writeGrants(r.dir / "grants.json", own);
  r.make().start();
  ASSERT_TRUE(r.until([&] { return !hub.texts().empty(); }));
  auto hello = hub.of("hello").at(0);
  EXPECT_TRUE(hello["good"]);
  EXPECT_EQ(hello["hello"]["grants"], FedJson::array({own[0], own[1]}));
  EXPECT_EQ(hub.texts().at(0), FedJson({{"t", "grants"}, {"grants", FedJson(own)}}));
  r.fed->stop();
}

// Chunk requests on a circle-standing link go to the answerer; without one
// a numbered request is answered "full". Elsewhere they are ignored.
TEST(CircleLinks, ChunkRequestsOnACircleLink) {
  const std::string script =
      R"([{"text":"{\"t\":\"chunk-put\",\"id\":7,\"room\":\"x\"}"},)"
      R"({"text":"{\"t\":\"chunk-get\"}"},)"
      R"({"text":"{\"t\":\"chunk-room\",\"id\":8}"},)"
      R"({"text":"{\"t\":\"chunk-ans\",\"id\":8}"},)"
      R"({"text":"{\"t\":\"other\",\"id\":9}"},)"
      R"({"text":"{\"ping\":1}"}])";
  const FedJson full7 = {{"t", "chunk-ans"}, {"id", 7}, {"a", "full"}, {"left", 0}};
  const FedJson full8 = {{"t", "chunk-ans"}, {"id", 8}, {"a", "full"}, {"left", 0}};
  const FedJson pong = {{"pong", 1}};
  struct Case {
    const char* name;
    bool grants;
    bool store;
    std::vector<FedJson> want;
  };
  const std::vector<Case> cases = {
      {"no store", true, false, {full7, full8, pong}},
      {"store", true, true,
       {FedJson({{"t", "chunk-ans"}, {"id", 7}, {"a", "ok"}, {"of", "chunk-put"}}),
        FedJson({{"t", "chunk-ans"}, {"id", nullptr}, {"a", "ok"}, {"of", "chunk-get"}}),
        FedJson({{"t", "chunk-ans"}, {"id", 8}, {"a", "ok"}, {"of", "chunk-room"}}), pong}},
      {"not a circle link", false, true, {pong}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ViaHub hub(dir, {"--standing", "grants", "--after", script});
    GrantsRelay r(hub.url);
    if (c.grants) writeGrants(r.dir / "grants.json", {grant(std::string(32, 'e'), room('1'), 1)});
    std::vector<FedJson> asked;
    CircleAnswerer answerer;
    if (c.store) {
      answerer.answer = [&](const FedJson& m) -> std::optional<FedJson> {
        asked.push_back(m);
        return FedJson({{"t", "chunk-ans"}, {"id", m.contains("id") ? m["id"] : FedJson()}, {"a", "ok"},
                        {"of", m["t"]}});
      };
    }
    Federation& fed = r.make(std::move(answerer));
    fed.start();
    ASSERT_TRUE(r.until([&] { return !hub.texts().empty() && hub.texts().back() == pong; }));
    EXPECT_EQ(hub.texts(), c.want);
    EXPECT_EQ(asked.size(), c.store && c.grants ? 3u : 0u);
    fed.stop();
  }
}

// Management answers are signatures over text the hub partly chooses: at
// most 240 a minute, and a nonce that is not 32 lowercase hex (here 300
// characters) is signed as "".
TEST(CircleLinks, AtMostTwoHundredFortyManagementAnswersAMinute) {
  TempDir dir;
  FedJson plans = FedJson::array();
  for (int q = 1; q <= 241; ++q) {
    plans.push_back(FedJson({{"q", q}, {"raw", FedJson({{"n", std::string(300, 'a')}, {"op", "stats"}})}}));
  }
  // A ping after the requests: its pong shows that all of them were read.
  ViaHub hub(dir, {"--manage", dumpJson(plans), "--then", R"([{"text":"{\"ping\":1}"}])"});
  GrantsRelay r(hub.url);
  r.make().start();
  ASSERT_TRUE(r.until([&] { return hub.ponged(); }));
  auto backs = hub.of("manage-back");
  ASSERT_EQ(backs.size(), 240u);
  EXPECT_EQ(backs.back()["q"], 240);
  for (const auto& b : backs) {
    EXPECT_EQ(b["good"], true);
    EXPECT_EQ(b["raw"], false);
  }
  r.fed->stop();
}

// ---- the hub side, on circle relays' links taken on directly ----

struct CircleSocket : HubSocket {
  std::vector<std::string> texts;
  std::vector<Bytes> binaries;
  std::optional<std::pair<std::uint16_t, std::string>> closed;
  void addText(std::string_view text) override {
    if (!closed) texts.emplace_back(text);
  }
  void addBinary(SharedBytes bytes) override {
    if (!closed) binaries.push_back(*bytes);
  }
  void close(std::uint16_t code, std::string_view reason, Task done) override {
    if (!closed) closed = {code, std::string(reason)};
    if (done) done();
  }
  bool isOpen() const override { return !closed; }
  void listen(Listener) override {}
};

struct CircleHub {
  explicit CircleHub(FedMode mode = FedMode::list, CircleAnswerer answerer = {}) : homes(loop, dir / "homes.json", talvo_relay::realFileIo(), worker) {
    FedConfig config;
    config.mode = mode;
    fed = std::make_unique<Federation>(loop, talvo_relay::realFileIo(), config, dir.path(), homes,
                                       FederationParts{.circleAnswerer = std::move(answerer)});
  }
  RelayLinks::LinkPtr add(const std::string& id, std::vector<char> rooms, std::shared_ptr<CircleSocket>& socket) {
    std::map<std::string, CircleGrant> grants;
    for (char c : rooms) grants[room(c)] = CircleGrant{1, grant(id, room(c), 1)};
    socket = std::make_shared<CircleSocket>();
    return fed->links()->takeCircle(socket, id, std::move(grants));
  }
  void say(const RelayLinks::LinkPtr& link, const FedJson& message) {
    const std::string text = dumpJson(message);
    fed->links()->heard(link, WsMessage{true, Bytes(text.begin(), text.end())});
  }
  ManualLoop loop;
  TempDir dir;
  Worker worker;
  HomeBook homes;
  std::unique_ptr<Federation> fed;
};

// A hop-open from a circle relay to another one that shares a grant room is
// taken and spliced: bytes flow through and are acknowledged. Without a
// shared room the asker hears "hop-close".
TEST(CircleLinks, AHopBetweenCircleRelaysThatShareAGrantRoom) {
  CircleHub h;
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
  std::shared_ptr<CircleSocket> sa, sb, sc;
  auto la = h.add(a, {'1', '2'}, sa);
  auto lb = h.add(b, {'2', '3'}, sb);
  auto lc = h.add(c, {'9'}, sc);
  EXPECT_EQ(h.fed->links()->circles().links().size(), 3u);

  const std::int64_t asked = 0x8000'0005;  // the dialling side sets the top bit
  h.say(la, FedJson({{"t", "hop-open"}, {"h", asked}, {"to", b}}));
  ASSERT_EQ(sb->texts.size(), 1u);
  const FedJson open = parseJson(sb->texts[0]);
  EXPECT_EQ(open["t"], "hop-open");
  const std::int64_t toB = open["h"];
  EXPECT_LT(toB, 0x8000'0000);  // this side did not dial b's link
  EXPECT_TRUE(sa->texts.empty());
  EXPECT_EQ(h.fed->hops().running(), 2u);

  // Data from a reaches b and is acknowledged to a; b's ack reaches the pipe.
  const Bytes hi = {'h', 'i'};
  h.fed->links()->heard(la, WsMessage{false, hopDataFrame(static_cast<std::uint32_t>(asked), hi)});
  ASSERT_EQ(sb->binaries.size(), 1u);
  EXPECT_EQ(sb->binaries[0], hopDataFrame(static_cast<std::uint32_t>(toB), hi));
  ASSERT_EQ(sa->binaries.size(), 1u);
  EXPECT_EQ(sa->binaries[0], hopAckFrame(static_cast<std::uint32_t>(asked), 2));
  const Bytes back = {'y', 'o', '!'};
  h.fed->links()->heard(lb, WsMessage{false, hopDataFrame(static_cast<std::uint32_t>(toB), back)});
  ASSERT_EQ(sa->binaries.size(), 2u);
  EXPECT_EQ(sa->binaries[1], hopDataFrame(static_cast<std::uint32_t>(asked), back));

  // No room shared with c; a relay it does not hold; itself.
  for (const std::string& to : {c, std::string(32, 'd'), a}) {
    sa->texts.clear();
    h.say(la, FedJson({{"t", "hop-open"}, {"h", asked + 1}, {"to", to}}));
    ASSERT_EQ(sa->texts.size(), 1u) << to;
    EXPECT_EQ(parseJson(sa->texts[0]), FedJson({{"t", "hop-close"}, {"h", asked + 1}}));
  }
  EXPECT_TRUE(sc->texts.empty());
  EXPECT_EQ(h.fed->hops().running(), 2u);

  // "hop-close" from b ends both; a hears it.
  sa->texts.clear();
  h.say(lb, FedJson({{"t", "hop-close"}, {"h", toB}}));
  EXPECT_EQ(h.fed->hops().running(), 0u);
  ASSERT_EQ(sa->texts.size(), 1u);
  EXPECT_EQ(parseJson(sa->texts[0]), FedJson({{"t", "hop-close"}, {"h", asked}}));
}

// A circle relay's "grants" message: with the relay host's policy no grant
// is good and the link is closed 4403 "no grant" (its pipes end); a hub
// whose policy admits the relay keeps the good ones and its standing.
TEST(CircleLinks, GrantsFromACircleRelay) {
  const std::string a(32, 'a'), b(32, 'b');
  {
    CircleHub h;
    std::shared_ptr<CircleSocket> sa, sb;
    auto la = h.add(a, {'1'}, sa);
    auto lb = h.add(b, {'1'}, sb);
    h.say(la, FedJson({{"t", "hop-open"}, {"h", 0x8000'0001}, {"to", b}}));
    ASSERT_EQ(h.fed->hops().running(), 2u);
    h.say(lb, FedJson({{"t", "grants"}, {"grants", FedJson::array({grant(b, room('1'), h.loop.nowMs() + 1000)})}}));
    EXPECT_EQ(sb->closed, (std::pair<std::uint16_t, std::string>{4403, "no grant"}));
    EXPECT_EQ(h.fed->links()->links().size(), 1u);
    EXPECT_EQ(h.fed->hops().running(), 0u);
    ASSERT_FALSE(sa->texts.empty());
    EXPECT_EQ(parseJson(sa->texts.back()), FedJson({{"t", "hop-close"}, {"h", 0x8000'0001}}));
  }
  {
    CircleHub h(FedMode::open);
    std::shared_ptr<CircleSocket> sb;
    auto lb = h.add(b, {}, sb);
    const std::int64_t until = h.loop.nowMs() + 5000;
    h.say(lb, FedJson({{"t", "grants"},
                       {"grants", FedJson::array({grant(b, room('1'), until), grant(a, room('2'), until),
                                                  grant(b, room('3'), h.loop.nowMs())})}}));
    EXPECT_FALSE(sb->closed);
    ASSERT_EQ(lb->grants.size(), 1u);
    EXPECT_EQ(lb->grants.begin()->first, room('1'));
    EXPECT_EQ(h.fed->circleGrants().standing.at(b), until);
    h.say(lb, FedJson({{"t", "grants"}, {"grants", FedJson::array()}}));
    EXPECT_EQ(sb->closed, (std::pair<std::uint16_t, std::string>{4403, "no grant"}));
    EXPECT_EQ(h.fed->circleGrants().standing.at(b), until);
  }
}

// The circle store keeps chunks for hubs that took this relay on: a circle
// relay that dialled in here cannot put, get or size chunks in it, with or
// without a store.
TEST(CircleLinks, ACircleRelayThatDialledInCannotUseTheStore) {
  for (bool store : {true, false}) {
    SCOPED_TRACE(store ? "store" : "no store");
    int asked = 0;
    CircleAnswerer answerer;
    if (store) {
      answerer.answer = [&](const FedJson& m) -> std::optional<FedJson> {
        ++asked;
        return FedJson({{"t", "chunk-ans"}, {"id", m["id"]}, {"a", "ok"}});
      };
    }
    CircleHub h(FedMode::list, std::move(answerer));
    std::shared_ptr<CircleSocket> sa;
    auto la = h.add(std::string(32, 'a'), {'1'}, sa);
    for (const char* t : {"chunk-put", "chunk-get", "chunk-del", "chunk-room", "history-put", "held-put"}) {
      h.say(la, FedJson({{"t", t}, {"id", 3}, {"room", room('1')}}));
    }
    EXPECT_TRUE(sa->texts.empty());
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(sa->closed);
  }
}

}  // namespace TALVO_UNIT
}  // namespace talvo_relay
