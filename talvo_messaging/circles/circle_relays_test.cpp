// Taking circle relay records made by Python, the status that follows, the
// timeline notes and the record-making actions.

#include "talvo_messaging/circles/circle_relays.h"

#include <gtest/gtest.h>

#include "talvo_messaging/circles/circle_test_util.h"

namespace talvo_messaging {
namespace {

using talvo_test::circleVectors;
using talvo_test::vectorRecord;

// One day in milliseconds, the unit of the relay clock and of the grant periods.
constexpr std::int64_t kDay = 86'400'000;

// Fixture for the relay tests. Every test gets an empty `Circles`, one circle and relay from the
// shared vectors, and a clock the test moves by hand. Records enter either by name from the
// vectors or through `signedBy`, which signs altered ones with a vector key.
class CircleRelaysTest : public testing::Test {
 protected:
  CircleRelaysTest() : circle(talvo_test::vectorCircle()) {
    now = circleVectors().at("now").get<std::int64_t>();
    // The lambda reads the field on each call, so assigning to `now` in a test moves the clock for
    // everything already held. That is how grants run out or come near their end without waiting.
    circles.now = [this] { return now; };
    circles.list.push_back(circle);
    relay = circleVectors().at("relay").get<std::string>();
  }
  bool take(const std::string& name) { return relays().take(circle, vectorRecord(name)); }
  std::optional<CircleRelayStatus> status() { return relays().statusIn(circle, relay); }
  CircleRelays& relays() { return circles.relays(); }
  // A record of our own making, signed by one of the vector keys.
  Record signedBy(const std::string& who, Record record) {
    // `signer` and `made` are locals that the callback uses by reference, so this helper relies on
    // `sign` calling back before it returns. A later callback would leave the returned record
    // empty and write to a dead variable.
    const KeysSigner signer(talvo_test::vectorKeys(who));
    Record made;
    RelayCanon::sign(record, signer, [&](Record r) { made = std::move(r); });
    return made;
  }
  std::vector<SystemNoteKind> noteKinds() {
    std::vector<SystemNoteKind> out;
    // Kinds come in the order the notes are held. Indexing the map adds an empty list when the
    // circle has no notes yet, so the result is then simply empty.
    for (const auto& n : circles.notes[circle.seed]) out.push_back(n.kind);
    return out;
  }

  Circles circles;
  Circle circle;
  std::int64_t now = 0;
  std::string relay;
};

// Walks one relay through its whole life: unknown, offered, accepted, withdrawn. The order of the
// takes matters, because every answer depends on what is already held.
TEST_F(CircleRelaysTest, OfferGrantAndWithdrawal) {
  // Set before the first record is taken, so that the notes can pick the name up. The spaces and
  // leading @ signs are dropped, which gives the "Mia" expected below.
  circles.seen[circle.seed][talvo_test::vectorId("member")] = "  @@Mia ";
  EXPECT_EQ(status(), std::nullopt);
  EXPECT_TRUE(take("offer"));
  EXPECT_EQ(status(), CircleRelayStatus::offered);
  EXPECT_FALSE(take("offer")) << "the same time again";
  EXPECT_FALSE(take("offerByStranger")) << "another author for the same relay";
  EXPECT_TRUE(take("offerLater"));
  // The later offer replaces the held terms, but the status stays offered. That is why the note
  // list further down has a single `relayOffered` entry, dated by the first offer.
  EXPECT_EQ(relays().offerOf(circle, relay)->disk, 6'000'000'000);
  EXPECT_TRUE(relays().liveOf(circle).empty());

  EXPECT_TRUE(take("grantByOwner"));
  EXPECT_EQ(status(), CircleRelayStatus::accepted);
  const auto live = relays().liveOf(circle);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].relay, relay);
  EXPECT_EQ(live[0].by, talvo_test::vectorId("member"));
  // A live relay has the terms of the grant, 5'000'000'000 here, and not the 6'000'000'000 of the
  // newest offer. Its `by` still comes from the offer.
  EXPECT_EQ(live[0].disk, 5'000'000'000);
  EXPECT_EQ(*live[0].grant, vectorRecord("grantByOwner"));
  EXPECT_FALSE(take("grantByOwner")) << "not newer";

  EXPECT_TRUE(take("withdrawByMember"));
  EXPECT_EQ(status(), CircleRelayStatus::withdrawn);
  EXPECT_TRUE(relays().liveOf(circle).empty());
  EXPECT_EQ(noteKinds(), (std::vector<SystemNoteKind>{SystemNoteKind::relayOffered, SystemNoteKind::relayAccepted,
                                                      SystemNoteKind::relayWithdrawn}));
  const auto& notes = circles.notes[circle.seed];
  EXPECT_EQ(notes[0].n, "Mia");
  EXPECT_EQ(notes[0].at, vectorRecord("offer")["at"].get<std::int64_t>());
  // A grant has an end but no time of its own, so the note is dated by counting back the 90 days
  // of `kGrantMs` from `until`.
  EXPECT_EQ(notes[1].at, vectorRecord("grantByOwner")["until"].get<std::int64_t>() - CircleRelays::kGrantMs);
  EXPECT_EQ(notes[2].at, now);
  // Compares the exact text, so the key order and the short kind code are fixed along with the
  // values.
  EXPECT_EQ(notes[2].toJson().dump(), R"({"k":"rw","i":")" + relay + R"(","n":"Mia","at":)" + std::to_string(now) + "}");
}

// A refused grant must leave the earlier state untouched, so the status is read again after the
// three refusals and before a good grant is taken.
TEST_F(CircleRelaysTest, GrantsMustBeBelieved) {
  ASSERT_TRUE(take("offer"));
  EXPECT_FALSE(take("grantTooFar")) << "more than 91 days ahead";
  EXPECT_FALSE(take("grantByStranger")) << "not signed by the owner or an admin";
  EXPECT_FALSE(take("grantByAdminOtherRoster")) << "the roster names another owner key";
  EXPECT_EQ(status(), CircleRelayStatus::offered);
  EXPECT_TRUE(take("grantByAdmin"));
  EXPECT_EQ(status(), CircleRelayStatus::accepted);
  // Once the grant has run out, the relay is only offered again.
  now = vectorRecord("grantByAdmin")["until"].get<std::int64_t>();
  // The clock now equals `until`, and the grant already counts as ended at that very millisecond.
  // No record was taken in between: the status is worked out from the clock at the time of asking.
  EXPECT_EQ(status(), CircleRelayStatus::offered);
  EXPECT_TRUE(relays().liveOf(circle).empty());
}

// The same admin record gives two results: declined when the relay was merely offered, withdrawn
// when a grant was already held.
TEST_F(CircleRelaysTest, AnAdminDeclinesOrWithdraws) {
  ASSERT_TRUE(take("offer"));
  EXPECT_FALSE(take("withdrawByStranger")) << "neither the author nor an admin";
  EXPECT_TRUE(take("withdrawByAdmin"));
  EXPECT_EQ(status(), CircleRelayStatus::declined);
  EXPECT_EQ(noteKinds().back(), SystemNoteKind::relayDeclined);

  // A second, empty `Circles` is needed because the fixture's one already holds the withdrawal.
  // The copied clock function still reads the fixture's `now`, so both agree on the time.
  Circles other;
  other.now = circles.now;
  Circle c = circle;
  other.list.push_back(c);
  ASSERT_TRUE(other.relays().take(c, vectorRecord("offer")));
  ASSERT_TRUE(other.relays().take(c, vectorRecord("grantByOwner")));
  ASSERT_TRUE(other.relays().take(c, vectorRecord("withdrawByAdmin")));
  EXPECT_EQ(other.relays().statusIn(c, relay), CircleRelayStatus::withdrawn);
}

// When an offer and a withdrawal carry the same time, the withdrawal wins.
TEST_F(CircleRelaysTest, WithdrawalAndOfferAtTheSameTime) {
  Record offer = vectorRecord("offer");
  // Changing the time breaks the signature made over the vector record, so the signing fields are
  // removed and the record is signed afresh.
  offer.erase("by"), offer.erase("key"), offer.erase("sig");
  offer["at"] = now;
  ASSERT_TRUE(relays().take(circle, signedBy("member", offer)));
  ASSERT_TRUE(take("withdrawByAdmin"));  // also at now
  EXPECT_EQ(status(), CircleRelayStatus::declined);
}

TEST_F(CircleRelaysTest, MalformedRecordsAreRefused) {
  Record base = vectorRecord("offer");
  base.erase("by"), base.erase("key"), base.erase("sig");
  // Each case starts from its own copy of the good offer and is signed after the edit. The
  // signature therefore holds, and a refusal comes from the edited field.
  auto variant = [&](auto edit) {
    Record r = base;
    edit(r);
    return signedBy("member", r);
  };
  const std::string node = circleVectors().at("node");
  // One fault per case, in version, room, relay id, address, direct node, record type or time. An
  // upper-case relay id is refused although it is valid hex, and a null `direct` is refused rather
  // than read as absent.
  const Record cases[] = {
      variant([](Record& r) { r["v"] = 2; }),
      variant([](Record& r) { r.erase("v"); }),
      variant([](Record& r) { r["room"] = std::string(64, '0'); }),
      variant([](Record& r) { r["relay"] = "0123456789ABCDEF0123456789ABCDEF"; }),
      variant([](Record& r) { r["relay"] = 7; }),
      variant([&](Record& r) { r["addr"] = r["addr"].get<std::string>() + "&n=" + node; }),
      variant([](Record& r) { r["addr"] = 1; }),
      variant([](Record& r) { r["direct"] = "ab"; }),
      variant([](Record& r) { r["direct"] = nullptr; }),
      variant([](Record& r) { r["t"] = "relay-note"; }),
      variant([](Record& r) { r["at"] = 1.5; }),
      variant([](Record& r) { r["at"] = "1"; }),
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_FALSE(relays().take(circle, cases[i])) << i;
  Record tampered = vectorRecord("offer");
  // Edited after signing, unlike the cases above, so here it is the signature that no longer
  // matches.
  tampered["disk"] = 1;
  EXPECT_FALSE(relays().take(circle, tampered));
  // A record for another circle's room.
  Circle elsewhere;
  // Another seed gives another room hash, so the room named in the validly signed offer does not
  // fit this circle.
  elsewhere.seed = std::string(64, '1');
  EXPECT_FALSE(relays().take(elsewhere, vectorRecord("offer")));
  // Odd terms read as 0; the record is still an offer.
  EXPECT_TRUE(relays().take(circle, variant([](Record& r) {
    // A negative number, a text and a fraction each read as 0, whereas a fraction in `at` refuses
    // the whole record. This offer has the same time as the refused ones, so its being taken also
    // shows that none of those was kept for this relay.
    r["disk"] = -4;
    r["up"] = "x";
    r["down"] = 2.5;
  })));
  const CircleRelayOffer* held = relays().offerOf(circle, relay);
  // The pointer is null when no offer is held, so the test must stop here before reading through
  // it.
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->disk, 0);
  EXPECT_EQ(held->up, 0);
  EXPECT_EQ(held->down, 0);
}

TEST_F(CircleRelaysTest, NotesKeepTheNewest200) {
  std::vector<CircleSystemNote> notes;
  // Times run from 1000 down to 800, newest first. The list is held oldest first, so the one note
  // over the limit, 800, is dropped and 801 becomes the front.
  for (int i = 0; i < 201; ++i) notes.push_back({SystemNoteKind::relayOffered, relay, "", 1000 - i, ""});
  circles.note(circle.seed, notes);
  const auto& held = circles.notes[circle.seed];
  ASSERT_EQ(held.size(), 200u);
  EXPECT_EQ(held.front().at, 800 + 1);
  EXPECT_EQ(held.back().at, 1000);
  // An equal note (same kind, relay and time) is not added again.
  circles.note(circle.seed, {{SystemNoteKind::relayOffered, relay, "other name", 1000, "x"}});
  EXPECT_EQ(held.size(), 200u);
}

// Takes 261 relays into a table of 256, so ids 0 to 4 must go and id 260 must remain. All records
// carry the same time, so the age that counts is the order of taking and not `at`.
TEST_F(CircleRelaysTest, TheRelayTableIsBounded) {
  for (std::size_t i = 0; i < CircleRelays::kMostRelays + 5; ++i) {
    // Room for 32 hex digits and the closing zero. The format pads with zeros and writes lower
    // case, the form a relay id must have.
    char id[33];
    std::snprintf(id, sizeof id, "%032zx", i);
    // A withdrawal is taken even when no offer is held, and makes an entry that reads as declined.
    // With no offer there is no author to match, so an admin signs it.
    Record r = {{"t", "relay-withdraw"}, {"v", 1}, {"relay", id}, {"room", circle.roomHash()}, {"at", now}};
    EXPECT_TRUE(relays().take(circle, signedBy("admin", r)));
  }
  EXPECT_EQ(relays().statusIn(circle, std::string(31, '0') + "0"), std::nullopt) << "the oldest went first";
  char last[33];
  std::snprintf(last, sizeof last, "%032zx", CircleRelays::kMostRelays + 4);
  EXPECT_EQ(relays().statusIn(circle, last), CircleRelayStatus::declined);
}

// Adds what `offerRelay` needs one piece at a time: a signer, then a room, then an address that
// fits the relay. Once all are there, the offer is sent and also kept locally.
TEST_F(CircleRelaysTest, AnOfferIsSealedIntoTheRoomAndOpensInPython) {
  const KeysSigner member(talvo_test::vectorKeys("member"));
  auto room = std::make_shared<CircleRoom>(circle);
  std::vector<talvo_relay::Bytes> sent;
  // Catches the sealed bytes in place of a connection, so that they can be counted and opened
  // below.
  room->send = [&](talvo_relay::Bytes b) { sent.push_back(std::move(b)); };
  const std::string addr = circleVectors().at("addr"), node = circleVectors().at("node");
  const CircleRelayLimits limits{7, 8, 9, true};

  // Starts as true, so the first refusal passes only if `done` was really called with false.
  bool answer = true;
  relays().offerRelay(circle, limits, addr, node, relay, [&](bool made) { answer = made; });
  EXPECT_FALSE(answer) << "no signer";
  circles.signer = &member;
  relays().offerRelay(circle, limits, addr, node, relay, [&](bool made) { answer = made; });
  EXPECT_FALSE(answer) << "no room";
  circles.rooms[circle.seed] = room;
  relays().offerRelay(circle, limits, addr + "x", node, relay, [&](bool made) { answer = made; });
  EXPECT_FALSE(answer) << "not this relay's address";
  relays().offerRelay(circle, limits, addr, node, relay, [&](bool made) { answer = made; });
  EXPECT_TRUE(answer);
  EXPECT_EQ(status(), CircleRelayStatus::offered);
  // The signer made this offer itself, so its status also appears in the map kept by circle seed.
  EXPECT_EQ(relays().statuses().at(circle.seed), CircleRelayStatus::offered);
  // Exactly one message: the three refused calls sent nothing.
  ASSERT_EQ(sent.size(), 1u);

  // Python derives the room key itself and opens the message.
  const std::string out = talvo_test::runPython(
      "import json, base64\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "from cryptography.hazmat.primitives import hashes\n"
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature\n"
      "sealed = bytes.fromhex('" + NetCrypto::hex(sent[0]) + "')\n"
      "key = bytes.fromhex('" + circleVectors().at("roomKey").get<std::string>() + "')\n"
      "plain = AESGCM(key).decrypt(sealed[:12], sealed[12:], b'talvo seal 1')\n"
      "r = json.loads(plain.decode('utf-8'))\n"
      "sig = base64.b64decode(r['sig'])\n"
      "pub = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), bytes.fromhex(r['key']))\n"
      "body = json.dumps({k: v for k, v in r.items() if k != 'sig'}, sort_keys=True, separators=(',', ':'),"
      " ensure_ascii=False).encode()\n"
      "pub.verify(encode_dss_signature(int.from_bytes(sig[:32], 'big'), int.from_bytes(sig[32:], 'big')), body,"
      " ec.ECDSA(hashes.SHA256()))\n"
      "print(plain.decode('utf-8'))\n");
  // By now the script has split off the 12-byte nonce, opened the rest with AES-GCM, and checked
  // the signature over the JSON without `sig`, with sorted keys and no spaces. The signature is
  // two raw 32-byte numbers, which Python needs as DER. `verify` raises on a mismatch, so the text
  // is printed only if the signature holds.
  const auto record = Record::parse(out);
  EXPECT_EQ(record["t"], "relay-offer");
  EXPECT_EQ(record["relay"], relay);
  EXPECT_EQ(record["addr"], addr);
  // The node is carried because the limits have `direct` set to true.
  EXPECT_EQ(record["direct"], node);
  EXPECT_EQ(record["room"], circleVectors().at("roomHash"));
  EXPECT_EQ(record["disk"], 7);
  EXPECT_EQ(record["at"], now);
  EXPECT_EQ(record["by"], talvo_test::vectorId("member"));
}

// An owner's grant is built from the held offer, then replaced by a fresh one once fewer than 30
// days are left.
TEST_F(CircleRelaysTest, TheOwnerAcceptsAndRenews) {
  const KeysSigner owner(talvo_test::vectorKeys("owner"));
  circles.signer = &owner;
  circles.rooms[circle.seed] = std::make_shared<CircleRoom>(circle);
  bool answer = false;
  relays().accept(circle, relay, [&](bool made) { answer = made; });
  EXPECT_FALSE(answer) << "nothing offered yet";
  ASSERT_TRUE(take("offer"));
  relays().accept(circle, relay, [&](bool made) { answer = made; });
  EXPECT_TRUE(answer);
  EXPECT_EQ(status(), CircleRelayStatus::accepted);
  // The copy keeps the first grant after the temporary list from `liveOf` is gone.
  const auto first = relays().liveOf(circle).at(0).grant;
  EXPECT_EQ((*first)["until"], now + CircleRelays::kGrantMs);
  // The owner's own signature is enough, so no roster goes with it.
  EXPECT_EQ((*first)["roster"], "");
  EXPECT_EQ((*first)["direct"], circleVectors().at("node"));

  // Starts at -1 so that an answer of 0 can be told from no answer.
  int renewed = -1;
  relays().renew([&](int n) { renewed = n; });
  EXPECT_EQ(renewed, 0) << "far from its end";
  // 90 days less 61 leaves 29, just inside the 30-day `kRenewMs` window.
  now += 61 * kDay;  // 29 days left
  relays().renew([&](int n) { renewed = n; });
  EXPECT_EQ(renewed, 1);
  // The new end counts from the moved clock and not from the old end. That puts it 90 days off
  // again, so the next pass finds nothing to renew.
  EXPECT_EQ((*relays().liveOf(circle).at(0).grant)["until"], now + CircleRelays::kGrantMs);
  relays().renew([&](int n) { renewed = n; });
  EXPECT_EQ(renewed, 0);
}

// Who may do what follows from the current signer, so the test swaps `circles.signer` between
// admin, member and stranger on the same relay.
TEST_F(CircleRelaysTest, AnAdminGrantsWithTheRoster) {
  const KeysSigner admin(talvo_test::vectorKeys("admin"));
  circles.signer = &admin;
  circles.rooms[circle.seed] = std::make_shared<CircleRoom>(circle);
  ASSERT_TRUE(take("offer"));
  bool answer = false;
  relays().accept(circle, relay, [&](bool made) { answer = made; });
  EXPECT_TRUE(answer);
  // An admin's right to grant has to be shown, so the circle's roster travels inside the grant.
  EXPECT_EQ((*relays().liveOf(circle).at(0).grant)["roster"], circleVectors().at("roster"));
  // A member who is not an admin may not grant, but may withdraw its own offer.
  const KeysSigner member(talvo_test::vectorKeys("member"));
  circles.signer = &member;
  // Makes the withdrawal one millisecond later than the grant accepted above.
  now += 1;
  relays().accept(circle, relay, [&](bool made) { answer = made; });
  EXPECT_FALSE(answer);
  relays().withdraw(circle, relay, [&](bool made) { answer = made; });
  EXPECT_TRUE(answer);
  EXPECT_EQ(status(), CircleRelayStatus::withdrawn);
  const KeysSigner stranger(talvo_test::vectorKeys("stranger"));
  circles.signer = &stranger;
  relays().withdraw(circle, relay, [&](bool made) { answer = made; });
  EXPECT_FALSE(answer);
}

}  // namespace
}  // namespace talvo_messaging

namespace talvo_messaging {
namespace {

TEST(Circles, SameAsAndNames) {
  Circles circles;
  // A ring of three and an entry that points to itself: following either without a stop would
  // never end.
  circles.sameAsMap = {{"a", "b"}, {"b", "c"}, {"c", "a"}, {"x", "x"}};
  EXPECT_EQ(circles.sameAs("a"), "c") << "stops before leading back to the start";
  EXPECT_EQ(circles.sameAs("x"), "x");
  EXPECT_EQ(circles.sameAs("none"), "none");
  // Builds a chain of 12 links, n0 to n12, longer than the step limit, so the walk ends at n8 and
  // not at the end of the chain.
  for (int i = 0; i < 12; ++i) circles.sameAsMap["n" + std::to_string(i)] = "n" + std::to_string(i + 1);
  EXPECT_EQ(circles.sameAs("n0"), "n8") << "at most 8 steps";

  Circle circle;
  circle.seed = "00";
  // Spaces, tabs and leading @ signs are removed from a seen name. "@@@" has nothing left after
  // that and gives the same empty text as an id never seen.
  circles.seen["00"] = {{"c", " @carol\t"}, {"d", "@@@"}};
  EXPECT_EQ(circles.nameIn(circle, "c"), "carol");
  // Replaces the whole map, so the ring and the chain above no longer play a part. "e" has no seen
  // name of its own and gets the one of "c".
  circles.sameAsMap = {{"e", "c"}};
  EXPECT_EQ(circles.nameIn(circle, "e"), "carol") << "through the same-as map";
  EXPECT_EQ(circles.nameIn(circle, "d"), "");
  EXPECT_EQ(circles.nameIn(circle, "zzz"), "");
}

}  // namespace
}  // namespace talvo_messaging
