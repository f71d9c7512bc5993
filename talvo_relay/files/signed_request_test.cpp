// Bearer tokens, signatures, the replay table and the rate per identity.

#include "talvo_relay/files/signed_request.h"

#include <gtest/gtest.h>

#include "talvo_relay/files/files_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using namespace files_detail;
using talvo_test::Member;

// A whole multiple of 60'000, so it is the first millisecond of a clock minute; the rate tests
// below can step to the next minute by simple sums.
constexpr std::int64_t kNow = 1'773'144'000'000;

// Spells the signed text out in full, so a change to the label, the order of the lines or the line
// breaks, any of which would break clients, shows up here.
TEST(SignedWords, LabelMethodTargetTimeAndHash) {
  EXPECT_EQ(signedWords("PUT", "/files/ab?x=1", 17, "ff"), "talvo files v1\nPUT\n/files/ab?x=1\n17\nff");
}

TEST(BearerToken, OnlyTheExactSchemeAndLowerHex) {
  const std::string t(64, 'a');
  EXPECT_EQ(tokenOf("Talvo " + t), t);
  // Blanks around the token are trimmed, though the scheme with its single space must match
  // exactly.
  EXPECT_EQ(tokenOf("Talvo   " + t + " \t"), t);
  // One fault each: the scheme's case, another scheme, no space, upper-case hex, 63 digits, 65
  // digits, a letter that is no hex digit, and nothing at all.
  for (const std::string& bad :
       {"talvo " + t, "TALVO " + t, "Bearer " + t, "Talvo" + t, "Talvo " + std::string(64, 'A'), "Talvo " + t.substr(1),
        "Talvo " + t + "a", "Talvo " + t.substr(1) + "g", std::string()}) {
    EXPECT_FALSE(tokenOf(bad)) << bad;
  }
  // The hash is of the token's text, not of the bytes it spells.
  EXPECT_EQ(tokenHashOf(t), hexOf(sha256(viewOf(t))));
  EXPECT_TRUE(sameHash(tokenHashOf(t), tokenHashOf(t)));
  EXPECT_FALSE(sameHash(tokenHashOf(t), tokenHashOf(std::string(64, 'b'))));
  // Texts of different length are unequal even when one begins the other.
  EXPECT_FALSE(sameHash("ab", "abc"));
}

// Ten minutes either side is still good, and one millisecond more is not.
TEST(VerifySigned, TimeWindowEdges) {
  const Member m(1);
  struct Case {
    std::int64_t offset;
    bool good;
  } cases[] = {{0, true}, {-600'000, true}, {600'000, true}, {-600'001, false}, {600'001, false}};
  for (const Case& c : cases) {
    // A new table for each case, so no result depends on what an earlier case recorded.
    ReplayTable seen;
    const std::int64_t t = kNow + c.offset;
    auto who = verifySigned(m.headers("POST", "/files/x/log", t, "op"), "POST", "/files/x/log",
                            hexOf(sha256(viewOf("op"))), kNow, seen);
    EXPECT_EQ(who.has_value(), c.good) << c.offset;
    if (who) {
      EXPECT_EQ(who->by, m.id());
      EXPECT_EQ(who->key, m.keyHex());
    }
  }
}

TEST(VerifySigned, RefusesReplaysAndAnythingThatDoesNotMatch) {
  const Member m(2), other(3);
  const std::string hash = hexOf(sha256(viewOf("op")));
  ReplayTable seen;
  auto h = m.headers("POST", "/files/x/log", kNow, "op");
  EXPECT_TRUE(verifySigned(h, "POST", "/files/x/log", hash, kNow, seen));
  EXPECT_FALSE(verifySigned(h, "POST", "/files/x/log", hash, kNow, seen));  // replay
  // The refused replay left no second entry.
  EXPECT_EQ(seen.size(), 1u);

  // Signed one millisecond after the request already taken, so its replay key is new and each case
  // below fails for its own mismatch, not as a replay.
  auto fresh = [&] { return m.headers("POST", "/files/x/log", kNow + 1, "op"); };
  struct Case {
    const char* what;
    SignedHeaders h;
    std::string method, uri, hash;
  };
  SignedHeaders otherKey = fresh();
  // The signature stays the first member's, so it must not verify under another member's key.
  otherKey.key = base64Of(other.key);
  SignedHeaders badTime = fresh();
  badTime.time = "1e3";
  SignedHeaders noSig = fresh();
  noSig.sig = "";
  SignedHeaders badBase64 = fresh();
  badBase64.sig += "=";
  const Case cases[] = {
      {"other method", fresh(), "PUT", "/files/x/log", hash},
      {"other target", fresh(), "POST", "/files/x/log?after=1", hash},
      {"other body", fresh(), "POST", "/files/x/log", hexOf(sha256(viewOf("po")))},
      {"other key", otherKey, "POST", "/files/x/log", hash},
      {"time not decimal", badTime, "POST", "/files/x/log", hash},
      {"no signature", noSig, "POST", "/files/x/log", hash},
      {"not base64", badBase64, "POST", "/files/x/log", hash},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(verifySigned(c.h, c.method, c.uri, c.hash, kNow, seen)) << c.what;
  }
  // The same headers pass once everything matches, which also shows that none of the refused cases
  // recorded them and used them up.
  EXPECT_TRUE(verifySigned(fresh(), "POST", "/files/x/log", hash, kNow, seen));
}

// Replaces s by n - s in the second half of the signature. Both forms are valid ECDSA, and signing
// libraries differ in which one they give, so a client may send either.
TEST(VerifySigned, EitherValueOfSIsTaken) {
  const Member m(4);
  auto h = m.headers("GET", "/files", kNow, "");
  Bytes sig = *bytesOfBase64(h.sig);
  auto flipped = P256::nMinus(ByteView(sig).subspan(32));
  std::copy(flipped.begin(), flipped.end(), sig.begin() + 32);
  h.sig = base64Of(sig);
  ReplayTable seen;
  EXPECT_TRUE(verifySigned(h, "GET", "/files", hexOf(sha256(ByteView())), kNow, seen));
}

TEST(ReplayTable, FullTableFirstDropsWhatIsOutsideTheWindow) {
  const Member m(5);
  const std::string hash = hexOf(sha256(viewOf("")));
  // Only the size is lowered to 3; the share keeps its default of 12'500 and plays no part here.
  ReplayTable seen(3);
  seen.record("old1", kNow - 600'001, "x");
  seen.record("old2", kNow - 900'000, "x");
  seen.record("inside", kNow - 600'000, "x");
  // Full: the two entries outside the window make room; the one inside stays.
  EXPECT_TRUE(verifySigned(m.headers("GET", "/a", kNow, ""), "GET", "/a", hash, kNow, seen));
  // Of the three old entries only "inside" is left, beside the request just taken.
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen.contains("inside"));
  EXPECT_TRUE(verifySigned(m.headers("GET", "/b", kNow, ""), "GET", "/b", hash, kNow, seen));
  // Full of entries inside the window: every signed request fails until they age.
  EXPECT_FALSE(verifySigned(m.headers("GET", "/c", kNow, ""), "GET", "/c", hash, kNow, seen));
  // Takes only "inside"; the two requests signed exactly at kNow stay until the bound moves one
  // millisecond past them.
  seen.dropBefore(kNow);
  EXPECT_EQ(seen.size(), 2u);
  seen.dropBefore(kNow + 1);
  EXPECT_EQ(seen.size(), 0u);
}

TEST(ReplayTable, OneSignerHoldsAtMostItsShare) {
  const Member flood(6), other(7);
  const std::string hash = hexOf(sha256(viewOf("")));
  // Room for 100 in all but 3 per signer, so the refusals below come from the share and not from a
  // full table.
  ReplayTable seen(100, 3);
  // Counts towards the signer's 3 until a request meets the limit and the purge removes it.
  seen.record("gone", kNow - 600'001, flood.id());
  auto sign = [&](const Member& m, std::int64_t t, const std::string& uri) {
    return verifySigned(m.headers("GET", uri, t, ""), "GET", uri, hash, kNow, seen).has_value();
  };
  // The entry outside the window makes room for the third.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sign(flood, kNow, "/" + std::to_string(i)));
  EXPECT_FALSE(sign(flood, kNow, "/3"));
  EXPECT_EQ(seen.sizeOf(flood.id()), 3u);
  // Another signer is still served while the first one is at its limit.
  EXPECT_TRUE(sign(other, kNow, "/3"));
  seen.dropBefore(kNow + 1);
  EXPECT_EQ(seen.sizeOf(flood.id()), 0u);
  EXPECT_TRUE(sign(flood, kNow + 1, "/4"));
}

// Many signers from one address hold at most the address's share; the
// table full of entries still inside the window is "busy", never "bad".
TEST(ReplayTable, OneAddressHoldsAtMostItsShare) {
  const std::string hash = hexOf(sha256(viewOf("")));
  // Four entries in all, two per address.
  ReplayTable seen(4, 2);
  // Each seed is a signer of its own, so no signer nears its share and "slow" can only come from
  // the address.
  auto check = [&](std::uint8_t seed, const std::string& address, const std::string& uri) {
    const SignedCheck at{.nowMs = kNow, .address = address};
    Signer w = checkSigned(Member(seed).headers("GET", uri, kNow, ""), "GET", uri, hash, at, seen);
    return w ? std::string("taken") : w.refusal == SignedRefusal::slow ? "slow" : w.refusal == SignedRefusal::busy ? "busy" : "bad";
  };
  EXPECT_EQ(check(1, "10.0.0.1", "/a"), "taken");
  EXPECT_EQ(check(2, "10.0.0.1", "/a"), "taken");
  EXPECT_EQ(check(3, "10.0.0.1", "/a"), "slow");
  EXPECT_EQ(seen.sizeFrom("10.0.0.1"), 2u);
  // The signer just refused gets in from another address: the refusal was the address's, and it
  // left nothing recorded for the request.
  EXPECT_EQ(check(3, "10.0.0.2", "/a"), "taken");
  EXPECT_EQ(check(4, "10.0.0.3", "/a"), "taken");
  // This address holds nothing, so its share is free; the table itself has its 4 entries, all
  // still inside the window.
  EXPECT_EQ(check(5, "10.0.0.4", "/a"), "busy");
  EXPECT_EQ(check(5, "10.0.0.4", "/a"), "busy");  // nothing was recorded
  seen.dropBefore(kNow + 1);
  // Dropping entries gives the address its share back as well.
  EXPECT_EQ(seen.sizeFrom("10.0.0.1"), 0u);
  EXPECT_EQ(check(5, "10.0.0.4", "/a"), "taken");
}

TEST(VerifySigned, SignerPastItsRateOrBeforeAnUncleanStartIsNotRecorded) {
  const Member m(8);
  const std::string hash = hexOf(sha256(viewOf("")));
  ReplayTable seen;
  RateCounter rate(600);
  // Uses up the allowance exactly: `spent` is true from 600 counted, before any request has been
  // refused.
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(rate.allowed(m.id(), kNow));
  const SignedCheck check{.nowMs = kNow, .notBeforeMs = kNow - 1'000, .rate = &rate};
  // At the allowance the request is told to slow down before it is recorded.
  Signer slow = checkSigned(m.headers("GET", "/a", kNow, ""), "GET", "/a", hash, check, seen);
  EXPECT_FALSE(slow);
  EXPECT_EQ(slow.refusal, SignedRefusal::slow);
  // The refusal came before the recording, so a flood at the rate limit takes no room in the
  // table.
  EXPECT_EQ(seen.size(), 0u);
  // The next minute starts afresh.
  const std::int64_t next = (kNow / 60'000 + 1) * 60'000;
  // Signed a minute before the `nowMs` it is checked at, well inside the window, so only the new
  // minute decides the outcome.
  EXPECT_TRUE(verifySigned(m.headers("GET", "/b", kNow, ""), "GET", "/b", hash,
                           SignedCheck{.nowMs = next, .rate = &rate}, seen));

  EXPECT_FALSE(verifySigned(m.headers("GET", "/c", kNow - 1'001, ""), "GET", "/c", hash, check, seen));
  // Signed exactly at the bound, which is still good; no rate is given, so the used-up allowance
  // can't interfere.
  EXPECT_TRUE(verifySigned(m.headers("GET", "/c", kNow - 1'000, ""), "GET", "/c", hash,
                           SignedCheck{.nowMs = kNow, .notBeforeMs = kNow - 1'000}, seen));
}

TEST(ReplayTable, TextRoundTripAndRefusals) {
  ReplayTable seen;
  const std::string k1(64, 'a'), k2(64, 'b');
  seen.record(k1, kNow, "x");
  // Recorded second but signed earlier, so the table's time order differs from the order of
  // insertion.
  seen.record(k2, kNow - 5, "y");
  auto back = ReplayTable::fromText(seen.toText());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 2u);
  EXPECT_TRUE(back->contains(k1));
  EXPECT_EQ(back->sizeOf("y"), 1u);
  // Shows that the times came back too: k2 was signed 5 ms before the bound and goes.
  back->dropBefore(kNow);
  EXPECT_FALSE(back->contains(k2));
  // In turn: no JSON, not a list, a key that isn't a string, a key of the wrong length, and a time
  // no 64-bit integer can hold.
  for (const char* bad : {"", "{}", "[[1,2,3]]", "[[\"aa\",1,\"x\"]]", "[[\"" "0000000000000000000000000000000000000000000000000000000000000000" "\",1.5e300,\"x\"]]"})
    EXPECT_FALSE(ReplayTable::fromText(bad)) << bad;
}

TEST(RateCounter, SixHundredAMinutePerIdentity) {
  RateCounter rate(600);
  const std::int64_t minute = (kNow / 60'000) * 60'000;
  // Counts in the last millisecond of the minute, while later calls use its first: both fall in
  // the same minute, so they share one count.
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(rate.allowed("a", minute + 59'999));
  EXPECT_FALSE(rate.allowed("a", minute + 59'999));
  EXPECT_TRUE(rate.allowed("b", minute));
  // 601 were counted, the refused one included; two refunds leave 599, so one more request passes
  // as the 600th and the next is refused.
  rate.refund("a");
  rate.refund("a");
  EXPECT_TRUE(rate.allowed("a", minute));
  EXPECT_FALSE(rate.allowed("a", minute));
  // Refunding an identity that was never counted does nothing.
  rate.refund("nobody");
  EXPECT_TRUE(rate.allowed("a", minute + 60'000));

  // A bounded table: the first identity counted is forgotten first.
  RateCounter small(2, 2);
  EXPECT_TRUE(small.allowed("a", minute));
  EXPECT_TRUE(small.allowed("a", minute));
  EXPECT_FALSE(small.allowed("a", minute));
  EXPECT_TRUE(small.allowed("b", minute));
  // The table holds two, so counting "c" forgets "a", the first counted.
  EXPECT_TRUE(small.allowed("c", minute));
  // "a" had used up its allowance, but once forgotten it counts from 1 again, pushing out "b" in
  // turn.
  EXPECT_TRUE(small.allowed("a", minute));
}

}  // namespace
}  // namespace talvo_relay
