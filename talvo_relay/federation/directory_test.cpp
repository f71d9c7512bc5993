// Directory questions: members posting and reading back their home records
// (with the bounds on full signature checks), and whois questions asked of
// the fake via hub (Python websockets and cryptography), which signs the
// records it names.
#include <gtest/gtest.h>

#include <set>

#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/federation/directory_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using talvo_test::DirRelay;
using talvo_test::homeValue;
using talvo_test::TempDir;
using talvo_test::TestKey;
using talvo_test::WssFakeHub;

FedJson post(const FedJson& rec) {
  FedJson r = FedJson::object();
  r["dir"] = "home";
  r["rec"] = rec;
  return r;
}

FedJson homeAsk(const std::string& a) {
  FedJson r = FedJson::object();
  r["dir"] = "home?";
  r["a"] = a;
  return r;
}

FedJson whois(const FedJson& name, const std::string& at) {
  FedJson r = FedJson::object();
  r["dir"] = "whois";
  r["name"] = name;
  r["at"] = at;
  return r;
}

FedJson ok(const std::string& a, std::int64_t n) {
  FedJson j = FedJson::object();
  j["dir"] = "home";
  j["a"] = a;
  j["ok"] = true;
  j["n"] = n;
  return j;
}

// Every word a member hears about a record.
std::set<std::string> gWords;

FedJson one(const std::vector<FedJson>& heard) {
  EXPECT_EQ(heard.size(), 1u);
  if (heard.empty()) return FedJson();
  if (heard[0].contains("err") && heard[0]["dir"] == "home") gWords.insert(heard[0]["err"].get<std::string>());
  return heard[0];
}

std::string err(const std::vector<FedJson>& heard) {
  FedJson j = one(heard);
  EXPECT_EQ(j["ok"], false) << j.dump();
  return j.contains("err") ? j["err"].get<std::string>() : "";
}

TEST(Directory, TakesOnlyItsOwnRequests) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({"dir":"home"})", true},          {R"({"dir":"home?"})", true},
      {R"({"dir":"whois","at":"x"})", true}, {R"({"dir":"whois"})", false},
      {R"({"dir":"whois","at":1})", false}, {R"({"dir":"claim"})", false},
      {R"({"dir":1})", false},
  };
  DirRelay r("");
  for (const auto& [text, taken] : cases) EXPECT_EQ(r.fed->takes(parseJson(text)), taken) << text;
}

TEST(Directory, HubAtTakesAHostAndPort) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {" Hub.Example.com ", "wss://hub.example.com/hub"},
      {"hub.example:443", "wss://hub.example/hub"},
      {"hub.example:8443", "wss://hub.example:8443/hub"},
      {"127.0.0.1:7", "wss://127.0.0.1:7/hub"},
      {"-hub.example", std::nullopt},
      {"hub-.example", std::nullopt},
      {"hub..example", std::nullopt},
      {"hub.example:", std::nullopt},
      {"hub.example:123456", std::nullopt},
      {"hub.example/x", std::nullopt},
      {"user@hub.example", std::nullopt},
      {"", std::nullopt},
      {std::string(121, 'a'), std::nullopt},
      {std::string(64, 'a') + ".example", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Directory::hubAt(text), want) << text;
}

TEST(Directory, MembersPostAndReadBackTheirRecords) {
  DirRelay r("");
  const std::int64_t now = r.loop.nowMs();
  const std::string here = "talvo-relay://" + r.fed->id();
  TestKey a("member a"), b("member b");
  const FedJson recA = homeValue(a, {here}, 1, now);

  EXPECT_EQ(one(r.say(a.id, post(recA))), ok(a.id, 1));
  EXPECT_TRUE(r.homes.isOwn(a.id));
  // Posting the same record again costs no signature check: ten more in the
  // same millisecond all pass, where full checks stop at five a second.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(one(r.say(a.id, post(recA))), ok(a.id, 1)) << i;

  FedJson back = one(r.say(a.id, homeAsk(a.id)));
  EXPECT_EQ(back["dir"], "home?");
  EXPECT_EQ(back["rec"], recA);

  // Another account's record is kept as cached, never handed back.
  EXPECT_EQ(one(r.say(a.id, post(homeValue(b, {"wss://far.example/hub"}, 1, now)))), ok(b.id, 1));
  EXPECT_FALSE(r.homes.isOwn(b.id));
  ASSERT_TRUE(r.homes.of(b.id));
  FedJson none = FedJson::object();
  none["dir"] = "home?";
  none["a"] = b.id;
  none["none"] = true;
  EXPECT_EQ(one(r.say(a.id, homeAsk(b.id))), none);

  // Time: 301 s ahead is refused, 299 s ahead taken.
  EXPECT_EQ(err(r.say(a.id, post(homeValue(a, {here}, 2, now + 301'000)))), "bad");
  EXPECT_EQ(one(r.say(a.id, post(homeValue(a, {here}, 2, now + 299'000)))), ok(a.id, 2));
  // An older record than the one held: still ok, the answer names the newer.
  EXPECT_EQ(one(r.say(a.id, post(recA))), ok(a.id, 2));

  // Refusals: members hear only "busy", "old" and "bad".
  TestKey c("member c");
  FedJson forged = homeValue(c, {here}, 1, now);
  forged["n"] = 2;
  FedJson v2 = homeValue(c, {here}, 1, now);
  v2["v"] = 2;
  const std::vector<std::pair<FedJson, std::string>> refused = {
      {homeValue(c, {here}, 1, now - 2'592'000'000), "old"},
      {forged, "bad"},
      {v2, "bad"},
      {homeValue(c, {}, 1, now), "bad"},
      {homeValue(c, {here}, 0, now), "bad"},
  };
  for (const auto& [rec, word] : refused) EXPECT_EQ(err(r.say(c.id, post(rec))), word) << rec.dump();
  FedJson notObject = one(r.say(c.id, post(FedJson("text"))));
  EXPECT_FALSE(notObject.contains("a"));
  EXPECT_EQ(notObject["err"], "bad");
  EXPECT_TRUE(gWords.size() <= 3 && !gWords.count("future") && !gWords.count("signature")) << gWords.size();
}

TEST(Directory, TheHomeBookIsSavedTwoSecondsAfterAChange) {
  DirRelay r("");
  const std::int64_t now = r.loop.nowMs();
  TestKey a("saved");
  r.fed->start();
  EXPECT_EQ(one(r.say(a.id, post(homeValue(a, {"talvo-relay://" + r.fed->id()}, 1, now)))), ok(a.id, 1));
  auto saved = [&] {
    std::error_code ec;
    return std::filesystem::exists(r.dir / "homes.json", ec) &&
           talvo_test::readText(r.dir / "homes.json").find(a.id) != std::string::npos;
  };
  r.loop.advance(1999);
  ASSERT_TRUE(r.workerSettled());
  EXPECT_FALSE(saved());
  r.loop.advance(1);
  EXPECT_TRUE(r.until(saved));
  r.fed->stop();
}

// Full checks: 20 a second in the whole relay, 5 a second per member; what
// one step took is given back when a later bound refuses.
TEST(Directory, TheTwentyFirstFullCheckInASecondIsBusy) {
  DirRelay r("");
  const std::int64_t t0 = r.loop.nowMs();
  const std::string here = "talvo-relay://" + r.fed->id();
  for (int i = 0; i < 16; ++i) {
    TestKey m("m" + std::to_string(i));
    EXPECT_EQ(one(r.say(m.id, post(homeValue(m, {here}, 1, t0)))), ok(m.id, 1)) << i;
  }
  r.loop.advance(500);
  TestKey s("source");
  for (int i = 0; i < 4; ++i) {
    TestKey other("other" + std::to_string(i));
    EXPECT_EQ(one(r.say(s.id, post(homeValue(other, {"wss://far.example/hub"}, 1, t0)))), ok(other.id, 1)) << i;
  }
  // The 21st full check within one second, whatever its source.
  TestKey late("late"), fifth("fifth");
  EXPECT_EQ(err(r.say(s.id, post(homeValue(fifth, {"wss://far.example/hub"}, 1, t0)))), "busy");
  EXPECT_EQ(err(r.say(late.id, post(homeValue(late, {here}, 1, t0)))), "busy");
  // A second after the first check: the source's own second has not run out
  // and holds 4 (the refused one was given back), so a fifth passes.
  r.loop.advance(500);
  EXPECT_EQ(one(r.say(s.id, post(homeValue(fifth, {"wss://far.example/hub"}, 1, t0)))), ok(fifth.id, 1));
  TestKey sixth("sixth");
  EXPECT_EQ(err(r.say(s.id, post(homeValue(sixth, {"wss://far.example/hub"}, 1, t0)))), "busy");
}

// Throw-away accounts from one place bring in at most the place's share of
// own records, then hear "busy"; members posting from elsewhere are kept.
TEST(Directory, OnePlaceBringsInAtMostItsShareOfOwnRecords) {
  DirRelay r("");
  const std::string here = "talvo-relay://" + r.fed->id();
  std::map<std::string, int> heard;
  for (std::size_t i = 0; i < talvo_relay::HomeBook::kOwnPerPlace + 3; ++i) {
    TestKey m("throw-away " + std::to_string(i));
    r.loop.advance(100);  // within the relay's full checks a second
    FedJson answer = one(r.say(m.id, post(homeValue(m, {here}, 1, r.loop.nowMs())), "10.9.9.9"));
    ++heard[answer.contains("err") ? answer["err"].get<std::string>() : "ok"];
  }
  EXPECT_EQ(heard, (std::map<std::string, int>{{"ok", static_cast<int>(talvo_relay::HomeBook::kOwnPerPlace)},
                                               {"busy", 3}}));
  TestKey member("member");
  EXPECT_EQ(one(r.say(member.id, post(homeValue(member, {here}, 1, r.loop.nowMs())), "10.8.8.8")),
            ok(member.id, 1));
  EXPECT_TRUE(r.homes.isOwn(member.id));
}

TEST(Directory, WhoisIsAskedOfTheViaHub) {
  TempDir dir;
  const std::int64_t now = ManualLoop().nowMs();
  const FedJson after = parseJson(R"([{"text": "{\"fed\":\"dir\",\"q\":5,\"said\":{\"dir\":\"claim\",\"name\":\"x\"}}"},
                                      {"text": "{\"fed\":\"dir\",\"q\":6,\"said\":{\"dir\":\"other\"}}"}])");
  WssFakeHub hub(dir, {"--now", std::to_string(now), "--after", dumpJson(after)});
  ASSERT_FALSE(hub.port.empty());
  DirRelay r(hub.url);
  r.fed->start();
  ASSERT_TRUE(r.until([&] { return r.linked(); }));
  const std::string at = "127.0.0.1:" + hub.port;
  TestKey asker("asker");

  FedJson known = r.ask(asker.id, whois(" @@Known1 ", at));
  EXPECT_EQ(known["dir"], "whois");
  EXPECT_EQ(known["name"], "known1");
  EXPECT_EQ(known["at"], at);
  ASSERT_TRUE(known.contains("id")) << known.dump();
  ASSERT_TRUE(known.contains("home")) << known.dump();
  EXPECT_EQ(known["home"]["a"], known["id"]);
  EXPECT_EQ(known["home"]["k"], known["key"]);
  EXPECT_TRUE(r.homes.of(known["id"].get<std::string>()));

  // A "home" for another account is left out; the rest stands.
  FedJson stray = r.ask(asker.id, whois("stray1", at));
  ASSERT_TRUE(stray.contains("id")) << stray.dump();
  EXPECT_FALSE(stray.contains("home"));
  // A key that does not name the id: none, without a reason.
  FedJson liar = r.ask(asker.id, whois("liar1", at));
  EXPECT_EQ(liar["none"], true);
  EXPECT_FALSE(liar.contains("why")) << liar.dump();
  EXPECT_FALSE(liar.contains("id"));
  EXPECT_EQ(r.ask(asker.id, whois("busy1", at))["why"], "busy");
  FedJson nobody = r.ask(asker.id, whois("nobody1", at));
  EXPECT_EQ(nobody["none"], true);
  EXPECT_FALSE(nobody.contains("why"));

  // Refused here: a bad name, or a host this relay may not link.
  FedJson badName = one(r.say(asker.id, whois("ab", at)));
  EXPECT_EQ(badName["none"], true);
  EXPECT_FALSE(badName.contains("why"));
  EXPECT_EQ(one(r.say(asker.id, whois("alice", "other.example")))["why"], "off");

  // The relay keeps no usernames for other relays.
  ASSERT_TRUE(r.until([&] {
    for (const auto& e : hub.of("text")) {
      if (e["json"].value("fed", "") == "dir") return true;
    }
    return false;
  }));
  ASSERT_TRUE(talvo_test::markHeard(r.loop, *r.fed->links()->links().front(), hub));
  std::vector<FedJson> dirAnswers;
  for (const auto& e : hub.of("text")) {
    if (e["json"].value("fed", "") == "dir") dirAnswers.push_back(e["json"]);
  }
  ASSERT_EQ(dirAnswers.size(), 1u);
  EXPECT_EQ(dirAnswers[0], parseJson(R"({"fed":"dir","q":5,"ans":{"dir":"err","about":"claim",
                                          "err":"This relay keeps no usernames for yours."}})"));

  // A question the hub never answers is answered "down" after 8 s.
  auto heard = std::make_shared<std::vector<FedJson>>();
  r.fed->said(asker.id, whois("silent1", at), [heard](const FedJson& j) { heard->push_back(j); }, "p");
  r.until([&] {
    for (const auto& e : hub.of("text")) {
      if (e["json"].value("name", "") == "silent1") return true;
    }
    return false;
  });
  r.loop.advance(6900);
  EXPECT_TRUE(heard->empty());
  // The tick after the eighth second.
  r.loop.advance(2100);
  ASSERT_EQ(heard->size(), 1u);
  EXPECT_EQ((*heard)[0]["why"], "down");
  r.fed->stop();
}

TEST(Directory, The121stWhoisInAnHourIsLimited) {
  TempDir dir;
  const std::int64_t now = ManualLoop().nowMs();
  WssFakeHub hub(dir, {"--now", std::to_string(now)});
  ASSERT_FALSE(hub.port.empty());
  DirRelay r(hub.url);
  r.fed->start();
  ASSERT_TRUE(r.until([&] { return r.linked(); }));
  const std::string at = "127.0.0.1:" + hub.port;
  TestKey asker("asker"), other("other");
  for (int i = 0; i < 120; ++i) {
    FedJson answer = r.ask(asker.id, whois("name" + std::to_string(i), at));
    ASSERT_EQ(answer["dir"], "whois") << i << answer.dump();
  }
  FedJson limited = one(r.say(asker.id, whois("name120", at)));
  EXPECT_EQ(limited, parseJson(R"({"dir":"err","about":"whois","at":")" + at +
                               R"(","err":"Too many lookups. Try again in a while."})"));
  // Bad names are refused before they count.
  EXPECT_EQ(one(r.say(asker.id, whois("x", at)))["none"], true);
  EXPECT_EQ(r.ask(other.id, whois("name0", at))["dir"], "whois");
  r.loop.advance(3'600'000);
  EXPECT_EQ(r.ask(asker.id, whois("name121", at))["dir"], "whois");
  r.fed->stop();
}

}  // namespace TALVO_UNIT
}  // namespace talvo_relay
