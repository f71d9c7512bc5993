/*
 * Runs the hello code with generated keys and real pins and moves on a manual loop, opening no
 * socket. Bench builds correctly signed hellos of either version; a test spoils one field, or
 * prepares the pins, moves or clock, and compares the refusal's JSON, close code and reason.
 * Verdicts can change the pins, so within one Bench the order of calls matters, and a test that
 * needs unmarked pins builds another.
 */
#include "talvo_relay/hub/hello.h"

#include <gtest/gtest.h>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/federation/fed_test_util.h"
#include "talvo_relay/federation/moves.h"
#include "talvo_relay/hub/pass_pins.h"
#include "talvo_relay/base/manual_loop.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using talvo_test::TestKey;

// Serves both as one of the relay's names and as the salt from which the pass key is made.
const std::string kRelay = "0123456789abcdef0123456789abcdef";
const std::string kPlace = "10.1.2.3";

// The pins are built from the loop and worker, and moves holds on to the same two, so those are
// declared first.
struct Bench {
  ManualLoop loop;
  Worker worker;
  Moves moves{loop, std::nullopt, Moves::kMaxEntries, talvo_relay::realFileIo(), worker};
  PassPins pins;
  NameSet names = hubNames({kRelay, "relay.example"});
  // One fixed nonce for signing, proving and judging. A signature or proof made early in a test
  // therefore still fits when it is judged later.
  Bytes nonce = Bytes(32, 0x5a);
  TestKey key{"member"};

  explicit Bench(std::optional<std::string> phrase = std::nullopt, bool unread = false)
      : pins(loop, realFileIo(), worker, std::nullopt, phrase, kRelay, unread) {}

  // Holds pointers into this Bench, so it must not outlive it. A test may change its own copy, for
  // example to turn the federation off.
  HelloSetting setting() { return {.federationOn = true, .moves = &moves, .pins = &pins, .names = &names}; }

  HubJson v2(const std::string& host = "relay.example") {
    HubJson o = HubJson::object();
    o["key"] = base64Of(key.pub);
    // Signs the host exactly as given, while judgeHello lowers it first. A host with capitals
    // therefore needs a new signature over the lower-case form.
    o["sig"] = base64Of(key.sign(signedV2(host, nonce)));
    o["id"] = key.id;
    o["v"] = 2;
    o["host"] = host;
    return o;
  }
  HubJson v1() {
    HubJson o = HubJson::object();
    o["key"] = base64Of(key.pub);
    o["sig"] = base64Of(key.sign(signedV1(nonce)));
    o["id"] = key.id;
    return o;
  }
  std::string proof(const std::string& phrase) {
    // The proof depends on phrase, salt, nonce and account id, so it fits just this Bench's key
    // and nonce.
    return hexOf(PassPins::passProof(PassPins::passKeyOf(phrase, kRelay), nonce, key.id));
  }
  HelloVerdict judge(const HubJson& o) { return judgeHello(&o, nonce, kPlace, setting()); }
};

TEST(ServerHello, KeysInOrder) {
  HubJson card = {{"id", kRelay}};
  EXPECT_EQ(serverHello("ab", &card, true, true, kRelay).dump(),
            "{\"hello\":\"ab\",\"peek\":true,\"react\":true,\"adm\":true,\"quiet\":true,\"relay\":{\"id\":\"" + kRelay +
                "\"},\"v2\":true,\"hosted\":true,\"pass\":true,\"salt\":\"" + kRelay + "\"}");
  // Without a card and with both flags off, those keys are left out altogether instead of being
  // sent as false. The salt passed in must not appear either.
  EXPECT_EQ(serverHello("ab", nullptr, false, false, kRelay).dump(),
            "{\"hello\":\"ab\",\"peek\":true,\"react\":true,\"adm\":true,\"quiet\":true,\"hosted\":true}");
}

TEST(SignedTexts, Layout) {
  Bytes nonce(32, 1);
  Bytes v1 = signedV1(nonce);
  // A 13-byte label and a 32-byte nonce.
  EXPECT_EQ(v1.size(), 45u);
  EXPECT_EQ(textOf(ByteView(v1).first(13)), "talvo hello 1");
  Bytes v2 = signedV2("relay.example", nonce);
  EXPECT_EQ(textOf(ByteView(v2).first(13)), "talvo hello 2");
  // Byte 13 is the host's length, the host fills bytes 14 to 26, and the nonce starts at 27,
  // giving 59 bytes in all.
  EXPECT_EQ(v2[13], 13);
  EXPECT_EQ(textOf(ByteView(v2).subspan(14, 13)), "relay.example");
  EXPECT_EQ(v2.size(), 13u + 1 + 13 + 32);
  // 300 characters are cut to 255, the most one length byte can express, and the total follows the
  // cut length.
  Bytes long2 = signedV2(std::string(300, 'h'), nonce);
  EXPECT_EQ(long2[13], 255);
  EXPECT_EQ(long2.size(), 13u + 1 + 255 + 32);
}

TEST(ClientHello, AdmitsBothVersions) {
  Bench b;
  HubJson o = b.v2("Relay.Example");
  // Replaces the helper's signature over "Relay.Example" with one over the lower-case host, the
  // text the relay rebuilds.
  o["sig"] = base64Of(b.key.sign(signedV2("relay.example", b.nonce)));
  o["device"] = "phone";
  o["stamp"] = true;
  o["mode"] = "busy";
  auto v = b.judge(o);
  ASSERT_EQ(v.kind, HelloVerdict::Kind::admit) << v.refusal.message.dump();
  EXPECT_EQ(v.hello->id, b.key.id);
  EXPECT_TRUE(v.hello->v2);
  EXPECT_EQ(v.hello->device, "phone");
  EXPECT_TRUE(v.hello->stamp);
  EXPECT_EQ(v.hello->mode, "busy");
  EXPECT_FALSE(v.passProven);
  EXPECT_TRUE(b.pins.signsV2(b.key.id)) << "a version-2 hello pins the account";

  Bench c;
  HubJson one = c.v1();
  one["device"] = std::string(65, 'd');
  auto w = c.judge(one);
  ASSERT_EQ(w.kind, HelloVerdict::Kind::admit);
  EXPECT_FALSE(w.hello->v2);
  EXPECT_EQ(w.hello->device, "") << "over 64 characters";
  // The first character takes four bytes but two UTF-16 units, so the name is 66 bytes long and
  // still exactly at the limit of 64 units.
  one["device"] = "\xF0\x9F\x98\x80" + std::string(62, 'd');  // 64 UTF-16 units
  EXPECT_EQ(c.judge(one).hello->device.size(), 66u);
}

TEST(ClientHello, Refusals) {
  struct Case {
    const char* name;
    // Receives the case's own Bench, so a case can start from a good hello and sign again with the
    // same key.
    std::function<HubJson(Bench&)> make;
    std::string err;
    int code;
    std::string reason;
  };
  const std::string bad = "bad hello";
  std::vector<Case> cases = {
      {"not an object", [](Bench&) { return HubJson(); }, bad, 4400, bad},
      {"bad signature",
       [](Bench& b) {
         HubJson o = b.v2();
         // A real signature by the right key, but over another host than the one the hello names.
         o["sig"] = base64Of(b.key.sign(signedV2("other", b.nonce)));
         return o;
       },
       bad, 4400, bad},
      {"bad version-1 signature",
       [](Bench& b) {
         HubJson o = b.v1();
         // The key and nonce are right, but the label and layout are those of version 2. A
         // signature for one version must not pass as the other.
         o["sig"] = base64Of(b.key.sign(signedV2("relay.example", b.nonce)));
         return o;
       },
       bad, 4400, bad},
      {"upper-case id",
       [](Bench& b) {
         HubJson o = b.v2();
         std::string id = b.key.id;
         // Same id, different case: ids are accepted in lower-case hex alone, so one account has
         // one spelling.
         for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         o["id"] = id;
         return o;
       },
       bad, 4400, bad},
      {"id of another key",
       [](Bench& b) {
         HubJson o = b.v2();
         o["id"] = TestKey("other").id;
         return o;
       },
       bad, 4400, bad},
      {"key not base64",
       [](Bench& b) {
         HubJson o = b.v2();
         o["key"] = "***";
         return o;
       },
       bad, 4400, bad},
      {"sig a number",
       [](Bench& b) {
         HubJson o = b.v2();
         o["sig"] = 5;
         return o;
       },
       bad, 4400, bad},
      {"wrong host", [](Bench& b) { return b.v2("elsewhere.example"); },
       "This relay isn't reached as elsewhere.example.", 4400, bad},
      {"long wrong host", [](Bench& b) { return b.v2(std::string(250, 'h')); }, "This relay isn't reached as that.",
       4400, bad},
      {"host not a string",
       [](Bench& b) {
         HubJson o = b.v2();
         // The signature still covers the good host, yet the answer is about the host, because the
         // host is judged before the signature.
         o["host"] = 7;
         return o;
       },
       "This relay isn't reached as that.", 4400, bad},
      {"relay hello while the federation is off",
       [](Bench&) {
         HubJson o = HubJson::object();
         o["fed"] = 1;
         return o;
       },
       bad, 4400, bad},
  };
  // A new Bench for each case keeps pins made in one from changing the next.
  for (auto& c : cases) {
    Bench b;
    HubJson o = c.make(b);
    HelloSetting s = b.setting();
    s.federationOn = false;
    // A value that isn't an object is passed as null, which is how judgeHello expects such a frame
    // to be reported.
    auto v = judgeHello(o.is_object() ? &o : nullptr, b.nonce, kPlace, s);
    ASSERT_EQ(v.kind, HelloVerdict::Kind::refuse) << c.name;
    EXPECT_EQ(v.refusal.message.dump(), HubJson({{"ok", false}, {"err", c.err}}).dump()) << c.name;
    EXPECT_EQ(v.refusal.code, c.code) << c.name;
    EXPECT_EQ(v.refusal.reason, c.reason) << c.name;
    // A refused hello must leave no pin, even when its signature was good, as with the wrong
    // hosts.
    EXPECT_FALSE(b.pins.signsV2(b.key.id)) << c.name;
  }
}

TEST(ClientHello, RelayHelloGoesToTheFederation) {
  Bench b;
  // No key, signature or id is needed: the relay branch returns before they are read.
  HubJson o = {{"fed", 1}};
  EXPECT_EQ(b.judge(o).kind, HelloVerdict::Kind::federation);
}

TEST(ClientHello, MovedAccount) {
  Bench b;
  TestKey to("new home");
  // The statement is dated one second before the loop's present time. The hello judged next is
  // valid in every other way, so the refusal can come from the move alone.
  auto [entry, take] = b.moves.take(talvo_test::moveValue(b.key, to, b.loop.nowMs() - 1000));
  ASSERT_NE(entry, nullptr);
  auto v = b.judge(b.v2());
  ASSERT_EQ(v.kind, HelloVerdict::Kind::refuse);
  EXPECT_EQ(v.refusal.code, 4410);
  EXPECT_EQ(v.refusal.reason, "moved");
  EXPECT_EQ(v.refusal.message["err"], "moved");
  EXPECT_EQ(v.refusal.message["move"], *b.moves.statementOf(b.key.id));
}

TEST(ClientHello, PassPhrase) {
  Bench b("open sesame");
  HubJson o = b.v2();
  auto needed = b.judge(o);
  EXPECT_EQ(needed.refusal.message.dump(),
            R"({"ok":false,"err":"This relay asks for a pass phrase.","pass":"needed"})");
  EXPECT_EQ(needed.refusal.code, 4401);
  EXPECT_EQ(needed.refusal.reason, "pass");

  o["pass"] = b.proof("open sesame");
  auto right = b.judge(o);
  ASSERT_EQ(right.kind, HelloVerdict::Kind::admit);
  EXPECT_TRUE(right.passProven);

  o["pass"] = b.proof("wrong");
  // All five guesses are answered "wrong"; the wait shows first on the hello after them, which
  // carries the right proof.
  for (int i = 0; i < 5; ++i) {
    auto wrong = b.judge(o);
    EXPECT_EQ(wrong.refusal.message.dump(),
              R"({"ok":false,"err":"That pass phrase isn't this relay's.","pass":"wrong"})");
    EXPECT_EQ(wrong.refusal.code, 4401);
  }
  o["pass"] = b.proof("open sesame");
  // Part of the wait passes here, so the answer must give the remaining time. Rounded up, 59 means
  // that between 58,001 and 59,000 ms are left.
  b.loop.advance(1500);
  auto busy = b.judge(o);
  EXPECT_EQ(
      busy.refusal.message.dump(),
      R"({"ok":false,"err":"Too many wrong pass phrases lately. Try again in a while.","pass":"busy","wait":59})");
  EXPECT_EQ(busy.refusal.code, 4401);

  // A pass refusal comes before the signature is checked.
  Bench c("open sesame");
  // Uses a second Bench because the first is still in its wait and would answer "busy".
  HubJson unsigned_ = c.v2();
  unsigned_["sig"] = base64Of(Bytes(64, 1));
  unsigned_["pass"] = "nope";
  EXPECT_EQ(c.judge(unsigned_).refusal.message["pass"], "wrong");
}

// A phrase that cannot be read: every member hello is refused as needing
// one, proof or not and without counting a wrong guess; relays still get
// through. Once read, it is checked as usual.
TEST(ClientHello, UnreadPassPhrase) {
  Bench b(std::nullopt, true);
  const std::string needed = R"({"ok":false,"err":"This relay asks for a pass phrase.","pass":"needed"})";
  HubJson withProof = b.v2();
  // Kept for later: once the phrase has been read, this same hello must be admitted.
  withProof["pass"] = b.proof("open sesame");
  for (const HubJson& o : {b.v1(), b.v2(), withProof}) {
    auto v = b.judge(o);
    ASSERT_EQ(v.kind, HelloVerdict::Kind::refuse) << o.dump();
    EXPECT_EQ(v.refusal.message.dump(), needed);
    EXPECT_EQ(v.refusal.code, 4401);
  }
  EXPECT_EQ(b.judge(HubJson{{"fed", 1}}).kind, HelloVerdict::Kind::federation);

  b.pins.phraseRead("open sesame");
  // The text is the same as before but the cause differs: the phrase is known now, and this hello
  // carries no proof.
  EXPECT_EQ(b.judge(b.v2()).refusal.message.dump(), needed);
  EXPECT_TRUE(b.judge(withProof).passProven);

  Bench none(std::nullopt, true);
  none.pins.phraseRead(std::nullopt);  // the store holds none: no phrase asked
  EXPECT_EQ(none.judge(none.v2()).kind, HelloVerdict::Kind::admit);
}

TEST(ClientHello, PinnedAccountsVersionOneHello) {
  Bench b;
  // Pins the account, which the version-1 hellos below depend on.
  ASSERT_EQ(b.judge(b.v2()).kind, HelloVerdict::Kind::admit);
  auto first = b.judge(b.v1());
  ASSERT_EQ(first.kind, HelloVerdict::Kind::refuse);
  EXPECT_EQ(first.refusal.message.dump(),
            R"({"ok":false,"err":"This account signs in a newer way now: update Orvane on this device."})");
  EXPECT_EQ(first.refusal.code, 4400);
  EXPECT_EQ(first.refusal.reason, "bad hello");
  b.loop.advance(60'000);
  EXPECT_EQ(b.judge(b.v1()).kind, HelloVerdict::Kind::refuseLater) << "a second within the hour waits";

  // Someone without the key learns nothing about the pin.
  HubJson forged = b.v1();
  // Signed by another key, so it must get the plain refusal and not the request to update, which
  // would show that the account is pinned.
  forged["sig"] = base64Of(TestKey("other").sign(signedV1(b.nonce)));
  EXPECT_EQ(b.judge(forged).refusal.message["err"], "bad hello");

  // Without names a pinned account may still use version 1.
  NameSet none;
  HelloSetting s = b.setting();
  // An empty set of names makes judgeHello skip the pin, although the account is still pinned in
  // this Bench.
  s.names = &none;
  HubJson one = b.v1();
  EXPECT_EQ(judgeHello(&one, b.nonce, kPlace, s).kind, HelloVerdict::Kind::admit);
}

}  // namespace
}  // namespace talvo_relay
