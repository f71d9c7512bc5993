// The management door, handle rules and canonical JSON: the text checked
// against Python's json module sorting keys by UTF-16 code units, and
// management requests signed by Python's cryptography package arriving
// through the fake via hub.
#include "talvo_relay/base/file_io.h"
#include "talvo_relay//federation/manage_door.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <tuple>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/federation/canonical_json.h"
#include "talvo_relay/federation/directory_test_util.h"
#include "talvo_relay/federation/handles.h"
#include "tests/util/build_paths_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using talvo_test::DirRelay;
using talvo_test::TempDir;
using talvo_test::TestKey;
using talvo_test::WssFakeHub;

// Only the bytes a to z change, so digits, dots and bytes above ASCII pass through as they are.
// The tests use it to write keys and reserved names in the other case.
std::string asciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Collects what the script prints. The result is empty when the pipe cannot be opened and the exit
// status is not looked at, so a caller has to check the text it gets.
std::string runPython(const std::string& script) {
  const std::string command = "/usr/bin/python3 " + talvo_test::sourceDir() + "/talvo_relay/federation/" + script;
  // The pipe closes through pclose on every return, which also waits for the script to end.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) out.append(buffer.data(), n);
  return out;
}

TEST(CanonicalJson, MatchesPythonWithKeysInUtf16Order) {
  const FedJson cases = parseJson(runPython("canonical_cases.py"));
  // A script that failed prints no array, so the test stops here instead of passing over zero
  // cases; the lower bound of ten guards against a shortened list in the same way.
  ASSERT_TRUE(cases.is_array());
  ASSERT_GE(cases.size(), 10u);
  for (const auto& c : cases) {
    const FedJson in = parseJson(c["in"].get<std::string>());
    ASSERT_FALSE(in.is_discarded()) << c["in"];
    EXPECT_EQ(canonicalJson(in), c["out"].get<std::string>()) << c["in"];
  }
}

TEST(CanonicalJson, OrderOfKeysAndLists) {
  // Keys are sorted at both levels while the list stays 3, 1, 2. Upper case sorts first because B
  // is 0x42 and a is 0x61.
  EXPECT_EQ(canonicalJson(parseJson(R"({"b":1,"a":[3,1,2],"B":{"y":0,"x":0}})")),
            R"({"B":{"x":0,"y":0},"a":[3,1,2],"b":1})");
  // U+1F600 is the pair D83D DE00: before U+E000 in code units, after it in
  // code points.
  // a, b, whether a sorts before b.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"\xf0\x9f\x98\x80", "\xee\x80\x80", true},
      {"\xee\x80\x80", "\xf0\x9f\x98\x80", false},
      {"\xf0\x9f\x98\x80", "\xef\xbf\xbd", true},
      {"\xf4\x8f\xbf\xbf", "\xef\xbd\x9e", true},
      {"\xf0\x90\x80\x80", "\xf0\x90\x80\x80" "a", true},
      {"a", "b", true},
      {"a", "ab", true},
      {"ab", "ab", false},
      {"Z", "a", true},
      {"", "a", true},
      {"a", "", false},
      // A broken sequence counts as U+FFFD, as it is written.
      {"\x80", "\xef\xbf\xbe", true},
      {"\xef\xbf\xbc", "\x80", true},
      {"\x80", "\xef\xbf\xbd", false},
      {"\xef\xbf\xbd", "\x80", false},
  };
  // The order is strict, so equal texts give false both ways. U+10FFFF is the pair DBFF DFFF and
  // therefore sorts before U+FF5E, although its code point is larger.
  for (const auto& [a, b, before] : cases) EXPECT_EQ(utf16Before(a, b), before) << a << " / " << b;
  // Top level only for the signed records' text; "sig" is left out.
  const FedJson record = parseJson(R"({"sig":"x","b":{"y":0,"x":0},"\ue000":1,"\ud83d\ude00":2,"B":3})");
  // The inner map keeps y before x as received, unlike in canonicalJson. At the top level the
  // order is B (42), b (62), then D83D, then E000.
  EXPECT_EQ(signedRecordText(record), "{\"B\":3,\"b\":{\"y\":0,\"x\":0},\"\xf0\x9f\x98\x80\":2,\"\xee\x80\x80\":1}");
  EXPECT_EQ(signedRecordText(FedJson::array()), "{}");
}

TEST(Handles, TidyAndGoodNames) {
  // Outer white space and the leading @ signs go, and letters become lower case. A text of @ signs
  // alone tidies to nothing.
  EXPECT_EQ(Handles::tidyName("  @@Alice.B \n"), "alice.b");
  EXPECT_EQ(Handles::tidyName("@@@"), "");
  const std::vector<std::pair<std::string, bool>> cases = {
      {"alice", true},       {"a1_", true},
      {" @Bob.Smith ", true}, {std::string(20, 'a'), true},
      {"ab", false},         {std::string(21, 'a'), false},
      {"_alice", false},     {".alice", false},
      {"al..ice", false},    {"al ice", false},
      {"alic\xc3\xa9", false}, {"", false},
  };
  // goodName tidies before it judges, which is why " @Bob.Smith " passes. The cases put the length
  // limits at 3 and 20, and let an underscore end a name but not start it.
  for (const auto& [name, good] : cases) EXPECT_EQ(Handles::goodName(name), good) << name;
  for (std::string_view reserved : Handles::kReserved) {
    EXPECT_FALSE(Handles::goodName(reserved)) << reserved;
    // A reserved name must stay refused when it is disguised by a leading @ and capitals.
    EXPECT_FALSE(Handles::goodName("@" + asciiUpper(reserved))) << reserved;
  }
}

TEST(ManageDoor, ManagersFileIsReadAtEveryUse) {
  TempDir dir;
  ManualLoop loop;
  const auto file = dir / "managers.json";
  ManageDoor door(loop, file, realFileIo());
  // The file has not been written yet, and a missing file means no managers rather than an error.
  EXPECT_TRUE(door.managers().empty());
  const std::string k1 = "02" + std::string(64, 'a');
  const std::string k2 = "03" + std::string(64, 'b');
  const std::vector<std::pair<std::string, std::set<std::string>>> cases = {
      {"[\"" + k1 + "\", {\"key\": \"" + k2 + "\"}, 5, {\"k\": \"x\"}]", {k1, k2}},
      {"{\"managers\": [\"02" + std::string(64, 'A') + "\"]}", {k1}},
      {"{\"managers\": \"" + k1 + "\"}", {}},
      {"{\"other\": []}", {}},
      {"[\"" + k1 + "\"", {}},
      {"\"" + k1 + "\"", {}},
  };
  // One door object reads all the texts, so a cached result would fail from the second case on.
  // Items of the wrong kind are skipped without losing the good keys beside them, but a text of
  // the wrong overall shape or cut short gives no keys.
  for (const auto& [text, want] : cases) {
    talvo_test::writeText(file, text);
    EXPECT_EQ(door.managers(), want) << text;
  }
  // A relay without a folder has no file, and so nobody is a manager.
  ManageDoor none(loop, std::nullopt, realFileIo());
  EXPECT_TRUE(none.managers().empty());
}

TEST(ManageDoor, AnswerMessageIsCanonical) {
  FedJson answer = FedJson::object();
  answer["ok"] = false;
  answer["err"] = "seen";
  const Bytes message = ManageDoor::answerMessage(answer, "ab", "cd");
  // The answer sits under "a" beside the nonce and the relay id, so the signature holds for this
  // one request and relay only. "err" comes before "ok" although it was set later.
  EXPECT_EQ(std::string(message.begin(), message.end()), R"({"a":{"err":"seen","ok":false},"n":"ab","relay":"cd"})");
}

// Requests made and signed by the fake via hub (Python cryptography) reach
// the relay as {"t": "manage"}; each answer comes back signed by the relay.
TEST(ManageDoor, SignedRequestsThroughTheViaHub) {
  TempDir dir;
  const TestKey manager("manager");
  // A fresh loop gives the starting time of the manual clock. The hub is told the same time, since
  // the "at" offsets in the plans count from it.
  const std::int64_t now = ManualLoop().nowMs();
  const std::string fixedNonce = std::string(32, '7');
  struct Case {
    std::string name;
    FedJson plan;
    std::optional<std::string> word;  // none: no answer
  };
  auto plan = [](const char* text) { return parseJson(text); };
  std::vector<Case> cases = {
      {"not an object", plan(R"({"raw": "text"})"), "bad"},
      {"unknown op", plan(R"({"op": "reboot"})"), "bad"},
      {"body a list", plan(R"({"body": []})"), "bad"},
      {"another relay", plan(R"({"relay": "00112233445566778899aabbccddeeff"})"), "not this relay"},
      {"at a fraction", plan(R"({"set": {"at": 1.5}})"), "bad"},
      {"at a string", plan(R"({"set": {"at": "1"}})"), "bad"},
      {"nonce upper case", plan(R"({"n": "ABCDEF0123456789ABCDEF0123456789"})"), "bad"},
      {"nonce picked to be signed", plan(R"({"n": "\"},\"relay\":\"x"})"), "bad"},
      {"key upper case", plan(R"({"upper key": true})"), "bad"},
      {"no signature", plan(R"({"sig": "none"})"), "bad"},
      {"300001 ms behind", plan(R"({"at": -300001})"), "old"},
      {"300001 ms ahead", plan(R"({"at": 300001})"), "old"},
      {"old before a bad signature", plan(R"({"at": 400000, "sig": "bad"})"), "old"},
      {"signature not base64", plan(R"({"sig": "!!!"})"), "bad"},
      {"signature over other bytes", plan(R"({"sig": "bad"})"), "bad signature"},
      {"not a manager", plan(R"({"signer": "other"})"), "not a manager"},
      {"300000 ms ahead", plan(R"({"at": 300000, "n": "77777777777777777777777777777777"})"), "not set up"},
      {"300000 ms behind", plan(R"({"at": -300000, "op": "pause", "body": {"x": 1}})"), "not set up"},
      {"the nonce again", plan(R"({"n": "77777777777777777777777777777777"})"), "seen"},
      {"q a string", plan(R"({"q": "9"})"), std::nullopt},
  };
  FedJson manage = FedJson::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    FedJson s = cases[i].plan;
    // Numbering the requests from 1 lets each answer be matched to its case. The case that brings
    // its own "q" keeps it.
    if (!s.contains("q")) s["q"] = static_cast<std::int64_t>(i + 1);
    s["name"] = cases[i].name;
    // "upper key" is a mark of this test alone. The manager's key is known only at run time, so
    // the mark is replaced here by the real key in capitals.
    if (s.contains("upper key")) {
      std::string upper = asciiUpper(hexOf(manager.pub));
      s["set"] = FedJson::object();
      s["set"]["key"] = upper;
      s.erase("upper key");
    }
    manage.push_back(s);
  }
  // A ping after the requests: its pong shows that all of them were read.
  WssFakeHub hub(dir, {"--now", std::to_string(now), "--manager", hexOf(manager.scalar), "--manage",
                       dumpJson(manage), "--then", R"([{"text":"{\"ping\":1}"}])"});
  ASSERT_FALSE(hub.port.empty());
  DirRelay r(hub.url);
  // Upper-case keys in the file still match.
  talvo_test::writeText(r.dir / "managers.json",
                        "{\"managers\": [{\"key\": \"" + asciiUpper(hexOf(manager.pub)) + "\"}, \"03" +
                            std::string(64, '1') + "\"]}");
  // The file holds the key in capitals, so finding it in lower case shows that managers() folds
  // it.
  ASSERT_EQ(r.fed->manage().managers().count(hexOf(manager.pub)), 1u);
  r.fed->start();
  // The one case without an answer has to stay last, because the loop below pairs answers and
  // cases by index.
  const std::size_t answered = cases.size() - 1;
  ASSERT_TRUE(r.until([&] {
    for (const auto& e : hub.of("text")) {
      if (e["json"] == FedJson({{"pong", 1}})) return true;
    }
    return false;
  }));
  auto backs = hub.of("manage-back");
  // An exact count also proves that the request with a text as "q" got no answer.
  ASSERT_EQ(backs.size(), answered);
  // The clock must not have moved, or the cases at exactly 300000 and 300001 ms would no longer
  // test the edge.
  EXPECT_EQ(r.loop.nowMs(), now);
  for (std::size_t i = 0; i < answered; ++i) {
    SCOPED_TRACE(cases[i].name);
    const FedJson& b = backs[i];
    EXPECT_EQ(b["q"], static_cast<std::int64_t>(i + 1));
    FedJson want = FedJson::object();
    want["ok"] = false;
    want["err"] = *cases[i].word;
    EXPECT_EQ(b["a"], want);
    EXPECT_EQ(b["good"], true) << b.dump();
    EXPECT_EQ(b["relay_key"], true);
    // A nonce that is not 32 lowercase hex is never signed.
    if (cases[i].name.rfind("nonce", 0) == 0) {
      EXPECT_EQ(b["raw"], false) << b.dump();
    }
  }
  // Only the two requests answered "not set up" left a nonce. Refused ones, even those well signed
  // by a key that is not a manager's, take no room in the memory.
  EXPECT_EQ(r.fed->manage().nonces(), 2u);
  r.fed->stop();
}

// Nonces are kept 600 s and at most 100,000 at once.
TEST(ManageDoor, NoncesAreForgottenAfterTenMinutes) {
  TempDir dir;
  ManualLoop loop;
  const TestKey manager("manager");
  const std::string keyHex = hexOf(manager.pub);
  talvo_test::writeText(dir / "managers.json", "[\"" + keyHex + "\"]");
  ManageDoor door(loop, dir / "managers.json", realFileIo());
  const std::string relay(32, 'e');
  auto request = [&](const std::string& n) {
    FedJson m = FedJson::object();
    m["op"] = "stats";
    m["relay"] = relay;
    // The time is read at each call, so the request is fresh after every advance and only its
    // nonce can get it refused.
    m["at"] = loop.nowMs();
    m["n"] = n;
    m["key"] = keyHex;
    // The signed text is made before "sig" is added, as a signature cannot cover itself.
    const std::string text = canonicalJson(m);
    m["sig"] = base64Of(manager.sign(viewOf(text)));
    return m;
  };
  const std::string n1(32, '1');
  EXPECT_EQ(door.answer(request(n1), relay)["err"], "not set up");
  // After exactly 600000 ms the nonce is still known. A request dated 300000 ms ahead passes the
  // clock check for just that long, so forgetting it sooner would let it be used twice.
  loop.advance(600'000);
  EXPECT_EQ(door.answer(request(n1), relay)["err"], "seen");
  // One millisecond later the nonce is dropped and the same text counts as new.
  loop.advance(1);
  EXPECT_EQ(door.answer(request(n1), relay)["err"], "not set up");
  // A null value is answered like any other malformed request, without a throw.
  EXPECT_EQ(door.answer(FedJson(), relay)["err"], "bad");
}

}  // namespace TALVO_UNIT
}  // namespace talvo_relay
