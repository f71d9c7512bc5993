/*
 * Tests move statements from both sides: verdicts on ready-made signed cases, and statements built
 * here from test keys. The layout test pins each field to its byte offset, because a shifted byte
 * would break signatures made by others. The remaining tests cover the map that is kept, the
 * comparison with it, and the limit on the clock.
 */
#include "talvo_relay/federation/move.h"

#include <gtest/gtest.h>

#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/federation/fed_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using talvo_test::kCaseNow;
using talvo_test::pythonCases;
using talvo_test::TestKey;

// A read without an error word counts as "ok", which is also what a null "want" in the cases
// becomes.
std::string wordOf(const MoveStatement::Read& r) { return r.first.value_or("ok"); }

// Statements signed by the cryptography package over its own copy of the
// layout: every verdict word, and the signed bytes byte for byte.
TEST(MoveStatement, VerdictsOfIndependentlySignedStatements) {
  const FedJson& cases = pythonCases().at("moves");
  // An empty or shortened list would otherwise pass without checking much.
  ASSERT_GE(cases.size(), 30u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at("case").get<std::string>());
    const std::string want = c.at("want").is_null() ? "ok" : c.at("want").get<std::string>();
    auto verdict = MoveStatement::read(c.at("value"), kCaseNow);
    EXPECT_EQ(wordOf(verdict), want);
    // The pair holds either a word or a statement, never both and never neither.
    EXPECT_EQ(verdict.second.has_value(), want == "ok");
    EXPECT_EQ(MoveStatement::check(c.at("value"), kCaseNow).has_value(), want == "ok");
    // Without verify only the clock and the signatures are skipped.
    auto unverified = MoveStatement::read(c.at("value"), kCaseNow, false);
    // These two words come from the last checks in read, so without them such a case has already
    // passed everything else.
    const bool skipped = want == "future" || want == "signature";
    EXPECT_EQ(wordOf(unverified), skipped ? "ok" : want);
    // A case that carries "signed" must be an accepted one, since its statement is dereferenced
    // here.
    if (c.contains("signed")) {
      const auto& map = verdict.second->map();
      Bytes mine = MoveStatement::signedBytes(map["o"].get<std::string>(), *bytesOfBase64(map["ok"].get<std::string>()),
                                              map["n"].get<std::string>(), *bytesOfBase64(map["nk"].get<std::string>()),
                                              map["t"].get<std::uint64_t>(), map["d"].get<std::string>());
      EXPECT_EQ(hexOf(mine), c.at("signed").get<std::string>());
    }
  }
}

TEST(MoveStatement, SignedLayout) {
  TestKey a("a"), b("b"), c("c");
  // Eight different bytes make a wrong byte order visible; the highest byte goes first.
  const std::uint64_t t = 0x0102030405060708;
  Bytes plain = MoveStatement::signedBytes(a.id, a.pub, b.id, b.pub, t, "");
  // The parts are 14 for the label, 16 + 33 for the old id and key, 16 + 33 for the new ones, 8
  // for the time and 1 for the length of d.
  ASSERT_EQ(plain.size(), 121u);
  EXPECT_EQ(textOf(ByteView(plain).first(14)), "talvo moved v1");
  EXPECT_EQ(hexOf(ByteView(plain).subspan(14, 16)), a.id);
  EXPECT_EQ(Bytes(plain.begin() + 30, plain.begin() + 63), a.pub);
  EXPECT_EQ(hexOf(ByteView(plain).subspan(63, 16)), b.id);
  EXPECT_EQ(Bytes(plain.begin() + 79, plain.begin() + 112), b.pub);
  EXPECT_EQ(hexOf(ByteView(plain).subspan(112, 8)), "0102030405060708");
  EXPECT_EQ(plain.back(), 0);

  Bytes withD = MoveStatement::signedBytes(a.id, a.pub, b.id, b.pub, t, c.id);
  ASSERT_EQ(withD.size(), 153u);
  // Byte 120 is the length of d, which follows as 32 text characters and not as 16 decoded bytes.
  EXPECT_EQ(withD[120], 32);
  EXPECT_EQ(textOf(ByteView(withD).last(32)), c.id);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end() - 1, withD.begin()));

  Bytes so(64, 0xab);
  Bytes counter = MoveStatement::countersignedBytes(plain, so);
  // 121 signed bytes and a 64-byte signature.
  ASSERT_EQ(counter.size(), 185u);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), counter.begin()));
  EXPECT_EQ(Bytes(counter.begin() + 121, counter.end()), so);

  // Five characters are neither none nor 32, and "AB" is not an id in lower case.
  EXPECT_THROW(MoveStatement::signedBytes(a.id, a.pub, b.id, b.pub, t, "short"), std::invalid_argument);
  EXPECT_THROW(MoveStatement::signedBytes("AB", a.pub, b.id, b.pub, t, ""), std::invalid_argument);
}

TEST(MoveStatement, MapKeepsNineKeysAndSameAsAllowsMore) {
  TestKey a("a"), b("b");
  FedJson sent = talvo_test::moveValue(a, b, kCaseNow);
  sent["x"] = "extra";
  sent["v"] = 1.0;  // a decoder may give the version as a fraction
  auto statement = MoveStatement::check(sent, kCaseNow);
  ASSERT_TRUE(statement);
  EXPECT_EQ(statement->o(), a.id);
  EXPECT_EQ(statement->n(), b.id);
  std::vector<std::string> keys;
  for (const auto& item : statement->map().items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "o", "ok", "n", "nk", "t", "d", "so", "sn"}));
  EXPECT_EQ(dumpJson(statement->map()["v"]), "1");
  // The extra "x" is ignored, and the 1.0 sent equals the 1 kept because numbers compare by value.
  EXPECT_TRUE(statement->sameAs(sent));
  EXPECT_TRUE(statement->sameAs(statement->map()));

  FedJson other = sent;
  other["t"] = kCaseNow + 1;
  EXPECT_FALSE(statement->sameAs(other));
  FedJson missing = sent;
  missing.erase("sn");
  EXPECT_FALSE(statement->sameAs(missing));
  EXPECT_FALSE(statement->sameAs(FedJson::array({sent})));
  EXPECT_FALSE(statement->sameAs(FedJson("text")));
}

TEST(MoveStatement, ClockBoundaryAndNoLowerBound) {
  TestKey a("a"), b("b");
  const std::int64_t t = kCaseNow;
  // Exactly 600000 ms ahead still passes and one more is refused, while a statement dated 0 is
  // accepted however late it is read.
  EXPECT_TRUE(MoveStatement::check(talvo_test::moveValue(a, b, t), t - 600'000));
  EXPECT_EQ(wordOf(MoveStatement::read(talvo_test::moveValue(a, b, t), t - 600'001)), "future");
  EXPECT_TRUE(MoveStatement::check(talvo_test::moveValue(a, b, 0), t));
}

}  // namespace
}  // namespace talvo_relay
