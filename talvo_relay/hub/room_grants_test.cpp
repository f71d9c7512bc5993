// Anchored room ids, the owner's signed grants and the cache of their checks.

#include "talvo_relay/hub/room_grants.h"

#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/hub/room_grant_book.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/sha256.h"
#include "talvo_relay/federation/fed_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using talvo_test::TestKey;

const TestKey kOwner("owner");

std::string ownerHex() { return hexOf(kOwner.pub); }

std::string signatureHex(const TestKey& key, const Bytes& message) { return hexOf(key.sign(message)); }

std::string idOf(int i) { return TestKey("admin " + std::to_string(i)).id; }

HubJson grantsOf(const std::vector<std::string>& ids) {
  HubJson g = HubJson::object();
  for (const auto& id : ids) g[id] = signatureHex(kOwner, RoomGrants::grantMessage(ownerHex(), id));
  return g;
}

// A versioned set signed over its grants.
HubJson setOf(std::int64_t version, const HubJson& g) {
  // take checks the text over ids in ascending order, so the set must be signed over the same
  // order.
  std::map<std::string, std::string> sorted;
  for (const auto& [id, sig] : g.items()) sorted[id] = sig.get<std::string>();
  return HubJson{
      {"gv", version}, {"g", g}, {"gs", signatureHex(kOwner, RoomGrants::grantsMessage(ownerHex(), version, sorted))}};
}

// An anchor as a new room would have it: the owner already writes and the version is still -1.
// That lets a test tell an anchor that took nothing (-1) from one that took unversioned grants
// (0).
RoomGrants::Anchor anchor() {
  RoomGrants::Anchor a;
  a.owner = ownerHex();
  a.ownerId = kOwner.id;
  a.writers.insert(a.ownerId);
  return a;
}

// The owner is put in here, since take keeps it among the writers on both paths.
std::unordered_set<std::string> writersOf(std::initializer_list<std::string> ids) {
  std::unordered_set<std::string> out{kOwner.id};
  out.insert(ids.begin(), ids.end());
  return out;
}

// The expected names are computed with OpenSSL's SHA256 and literal labels, not with the project's
// own hash and constants, so a change in either of those shows up here.
TEST(RoomGrants, NamesAreHashesOfLabelBaseAndOwner) {
  const Bytes base = *bytesOfHex("00112233445566778899aabbccddeeff");
  for (const auto& [label, name] :
       {std::pair{std::string("talvo ro1"), RoomGrants::anchoredName(base, kOwner.pub)},
        std::pair{std::string("talvo adm1"), RoomGrants::adminsOnlyName(base, kOwner.pub)}}) {
    Bytes text = bytesOf(label);
    text.insert(text.end(), base.begin(), base.end());
    text.insert(text.end(), kOwner.pub.begin(), kOwner.pub.end());
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(text.data(), text.size(), digest);
    EXPECT_EQ(name, hexOf(ByteView(digest, 16))) << label;
  }
  EXPECT_NE(RoomGrants::anchoredName(base, kOwner.pub), RoomGrants::adminsOnlyName(base, kOwner.pub));
}

// The expected bytes are spelled out because signatures cover them exactly: a changed separator or
// order would make existing grants fail. The second case passes bb before aa and expects aa first,
// and the last one needs escaping.
TEST(RoomGrants, SignedTexts) {
  EXPECT_EQ(RoomGrants::grantMessage("02ab", "cd"), bytesOf("talvo room grant v102ab|cd"));
  EXPECT_EQ(RoomGrants::grantsMessage("02ab", 7, {{"bb", "22"}, {"aa", "11"}}),
            bytesOf(R"(talvo room grants v102ab|7|{"aa":"11","bb":"22"})"));
  EXPECT_EQ(RoomGrants::grantsMessage("02ab", 1, {}), bytesOf("talvo room grants v102ab|1|{}"));
  EXPECT_EQ(RoomGrants::grantsMessage("02ab", 1, {{"a\"b", "c\\d"}}),
            bytesOf(R"(talvo room grants v102ab|1|{"a\"b":"c\\d"})"));
}

TEST(RoomGrants, UnversionedGrantsAddWritersUntilASignedSetGoverns) {
  SignatureChecks checks;
  auto a = anchor();
  HubJson g = grantsOf({idOf(1)});
  // The failing grant must stand after the good one, since the first failure ends an unversioned
  // message. By then idOf(1) is already a writer.
  g[idOf(2)] = std::string(128, '0');  // does not verify
  g[idOf(3)] = "short";                // malformed
  g["NOT AN ID"] = g[idOf(1)];         // malformed key
  RoomGrants::take(a, HubJson{{"g", g}}, checks);
  EXPECT_EQ(a.writers, writersOf({idOf(1)}));
  EXPECT_EQ(a.grantsVersion, 0);
  // The version is a string here and reads as none. The grant is therefore added, where a set of
  // version 2 without its signature would have been refused.
  RoomGrants::take(a, HubJson{{"g", grantsOf({idOf(4)})}, {"gv", "2"}}, checks);
  EXPECT_EQ(a.writers, writersOf({idOf(1), idOf(4)})) << "earlier writers stay";

  RoomGrants::take(a, setOf(2, grantsOf({idOf(5)})), checks);
  EXPECT_EQ(a.writers, writersOf({idOf(5)}));
  EXPECT_EQ(a.grantsVersion, 2);
  RoomGrants::take(a, HubJson{{"g", grantsOf({idOf(6)})}}, checks);
  EXPECT_EQ(a.writers, writersOf({idOf(5)})) << "unversioned grants after a set are ignored";
  RoomGrants::take(a, setOf(3, grantsOf({idOf(7)})), checks);
  EXPECT_EQ(a.writers, writersOf({idOf(7)}));
  // One set is older than version 3 and the next is equal to it; a set must be strictly newer to
  // be taken.
  RoomGrants::take(a, setOf(2, grantsOf({idOf(8)})), checks);
  RoomGrants::take(a, setOf(3, grantsOf({idOf(8)})), checks);
  EXPECT_EQ(a.writers, writersOf({idOf(7)})) << "stale sets are ignored";
  EXPECT_EQ(a.grantsVersion, 3);
}

TEST(RoomGrants, BadSetsChangeNothingAndABadGrantOnlyLeavesItsAccountOut) {
  SignatureChecks checks;
  auto a = anchor();
  RoomGrants::take(a, HubJson{{"g", grantsOf({idOf(1)})}}, checks);

  HubJson set = setOf(4, grantsOf({idOf(2)}));
  HubJson forged = set;
  // The set signature does not cover the added entry, so the whole set fails and not just idOf(3).
  forged["g"][idOf(3)] = forged["g"][idOf(2)];
  HubJson noSignature = set;
  noSignature.erase("gs");
  HubJson wrongVersion = set;
  // The version is part of the signed text, so a signature made for 4 does not hold for 5.
  wrongVersion["gv"] = 5;
  for (const HubJson& bad : {forged, noSignature, wrongVersion}) RoomGrants::take(a, bad, checks);
  EXPECT_EQ(a.writers, writersOf({idOf(1)}));
  EXPECT_EQ(a.grantsVersion, 0);

  // A set whose signature covers a grant that itself does not verify.
  HubJson g = grantsOf({idOf(2)});
  // setOf signs over this bad grant as well, so the set itself verifies and version 4 is taken.
  // idOf(3) then fails its own check, and idOf(1) goes because a set replaces the earlier writers.
  g[idOf(3)] = std::string(128, 'a');
  RoomGrants::take(a, setOf(4, g), checks);
  EXPECT_EQ(a.writers, writersOf({idOf(2)}));
}

TEST(RoomGrants, AtMost200Grants) {
  std::vector<std::string> ids;
  for (int i = 0; i < 201; ++i) ids.push_back(idOf(i));
  const HubJson g = grantsOf(ids);

  SignatureChecks checks;
  auto a = anchor();
  // The refused set leaves the anchor at -1, so the same anchor can serve for the unversioned case
  // below.
  RoomGrants::take(a, setOf(1, g), checks);
  EXPECT_EQ(a.grantsVersion, -1) << "a set of 201 is ignored as a whole";
  EXPECT_EQ(a.writers.size(), 1u);

  RoomGrants::take(a, HubJson{{"g", g}}, checks);
  EXPECT_EQ(a.writers.size(), 201u) << "unversioned: the owner and the first 200";
  EXPECT_FALSE(a.writers.count(ids.back()));
}

// Junk grants cost one check a message, not one each: the first that fails
// ends the message's grants, and those before it stay.
TEST(RoomGrants, TheFirstFailedGrantEndsTheMessage) {
  SignatureChecks checks;
  auto a = anchor();
  HubJson g = grantsOf({idOf(1)});
  // The first grant verifies and the first of the stranger's fails, which makes the two checks
  // expected below. This needs the object to be walked in the order of insertion.
  for (int i = 0; i < 199; ++i) g[idOf(100 + i)] = signatureHex(TestKey("stranger"), bytesOf(std::to_string(i)));
  g[idOf(2)] = grantsOf({idOf(2)})[idOf(2)];
  RoomGrants::take(a, HubJson{{"anchor", std::string(32, 'a')}, {"g", g}}, checks);
  EXPECT_EQ(checks.verifies(), 2u);
  EXPECT_EQ(a.writers, writersOf({idOf(1)}));
}

TEST(RoomGrants, ARepeatedSetCostsNoVerify) {
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(idOf(i));
  const HubJson set = setOf(1, grantsOf(ids));
  SignatureChecks checks;
  auto a = anchor();
  RoomGrants::take(a, set, checks);
  // One check for the set and one for each of its 200 grants. The writers also come to 201, but as
  // the owner and 200 admins.
  EXPECT_EQ(checks.verifies(), 201u);
  EXPECT_EQ(a.writers.size(), 201u);
  // A fresh anchor is needed: the first one already holds version 1 and would return before any
  // check, which would say nothing about the cache.
  auto b = anchor();
  RoomGrants::take(b, set, checks);
  EXPECT_EQ(b.writers, a.writers);
  EXPECT_EQ(checks.verifies(), 201u);
}

TEST(RoomGrants, CacheKeysAreUnambiguousAndTheCacheIsBounded) {
  SignatureChecks checks;
  const Bytes message = bytesOf("m");
  const Bytes good = kOwner.sign(message);
  EXPECT_TRUE(checks.verify(kOwner.pub, message, good));
  // The same bytes split differently between the fields are another check.
  Bytes longerMessage = message;
  // The first byte of the signature moves to the end of the message, so the two fields joined read
  // the same as before while each differs.
  longerMessage.push_back(good[0]);
  EXPECT_FALSE(checks.verify(kOwner.pub, longerMessage, ByteView(good).subspan(1)));
  EXPECT_FALSE(checks.verify(TestKey("other").pub, message, good));
  EXPECT_EQ(checks.verifies(), 3u);
  EXPECT_TRUE(checks.verify(kOwner.pub, message, good));
  EXPECT_EQ(checks.verifies(), 3u);

  SignatureChecks small(4);
  // None of these verify, yet their verdicts are cached. Of n0 to n5 the last four stay, so n5 is
  // answered from the cache and n0 has to be run again.
  for (int i = 0; i < 6; ++i) small.verify(kOwner.pub, bytesOf("n" + std::to_string(i)), good);
  EXPECT_EQ(small.size(), 4u);
  small.verify(kOwner.pub, bytesOf("n5"), good);
  EXPECT_EQ(small.verifies(), 6u);
  small.verify(kOwner.pub, bytesOf("n0"), good);
  EXPECT_EQ(small.verifies(), 7u) << "the oldest was dropped";
}

// Kept grant sets are bounded in rooms and in writers over all rooms; the
// room whose set came longest ago goes first.
TEST(RoomGrantBook, KeepsTheNewestSetsWithinItsBounds) {
  ManualLoop loop;
  Worker worker;
  // Without a folder the book has no log, so this covers the bounds in memory only.
  RoomGrantBook book(loop, realFileIo(), worker, std::nullopt);
  auto keyOf = [](std::size_t i) {
    const std::string n = std::to_string(i);
    // Padding with the letter a keeps each key at 35 characters and valid hex, and the number at
    // the end keeps the keys distinct.
    return "ro:" + std::string(32 - n.size(), 'a') + n;
  };
  constexpr std::size_t kPerSet = 200;
  auto a = anchor();
  a.grantsVersion = 1;
  for (std::size_t w = 0; w < kPerSet; ++w) {
    const Digest256 digest = sha256(bytesOf(std::to_string(w)));
    a.writers.insert(hexOf(ByteView(digest.data(), 16)));
  }
  // With 201 writers a set, 100000 / 201 gives 497 sets, or 99897 writers; one more would make
  // 100098. The 500 rooms kept here therefore lose their first three to the bound on writers, far
  // below the bound on rooms.
  const std::size_t rooms = RoomGrantBook::kMaxWriters / (kPerSet + 1) + 3;
  for (std::size_t i = 0; i < rooms; ++i) book.keep(keyOf(i), a);
  EXPECT_LE(book.writers(), RoomGrantBook::kMaxWriters);
  EXPECT_EQ(book.size(), RoomGrantBook::kMaxWriters / (kPerSet + 1));
  auto first = anchor();
  book.startFrom(keyOf(0), first);
  EXPECT_EQ(first.grantsVersion, -1) << "the oldest went";
  auto last = anchor();
  book.startFrom(keyOf(rooms - 1), last);
  EXPECT_EQ(last.grantsVersion, 1);
  EXPECT_EQ(last.writers.size(), kPerSet + 1);

  book.sweep([&](const std::string& key) { return key == keyOf(rooms - 1); });
  EXPECT_EQ(book.size(), 1u);
  // The count must fall with the swept sets, or later rooms would be dropped too early.
  EXPECT_EQ(book.writers(), kPerSet + 1);
}

}  // namespace
}  // namespace talvo_relay
