// Canonical texts, signature checks, manifests and rosters against records
// made by Python's json and cryptography (tests/vectors/circles).

#include "talvo_messaging/circles/relay_canon.h"

#include <gtest/gtest.h>

#include "talvo_relay/federation/canonical_json.h"
#include "talvo_messaging/circles/circle_manifest.h"
#include "talvo_messaging/circles/circle_test_util.h"
#include "talvo_relay/crypto/base64.h"

namespace talvo_messaging {
namespace {

using talvo_test::circleVectors;
using talvo_test::vectorRecord;

// Runs every record of the vector file through both the canonical form and the signature check, so
// a mismatch in either names the record that caused it.
TEST(RelayCanon, CanonicalBytesMatchPython) {
  const auto& v = circleVectors();
  int checked = 0;
  for (auto it = v.at("records").begin(); it != v.at("records").end(); ++it) {
    EXPECT_EQ(NetCrypto::hex(RelayCanon::canonical(it.value())), v.at("canonical").at(it.key()).get<std::string>())
        << it.key();
    EXPECT_TRUE(RelayCanon::checks(it.value())) << it.key();
    ++checked;
  }
  // Keeps the test from passing on an empty or shortened vector file, where the loop would check
  // little or nothing.
  EXPECT_GE(checked, 12);
}

// Each case applies one edit to a fresh copy of a valid offer. The offer is asserted valid first,
// so a rejection comes from the edit and not from a bad starting record.
TEST(RelayCanon, TamperedRecordsFailTheCheck) {
  const Record offer = vectorRecord("offer");
  ASSERT_TRUE(RelayCanon::checks(offer));
  auto changed = [&](auto edit) {
    Record r = offer;
    edit(r);
    return r;
  };
  // The first four change signed content, including an added and a removed member. The rest break
  // the identity fields: an id and key that no longer match, a key in the wrong case, and
  // signatures or fields of the wrong form or type.
  const Record cases[] = {
      changed([](Record& r) { r["disk"] = r["disk"].get<std::int64_t>() + 1; }),
      changed([](Record& r) { r["addr"] = r["addr"].get<std::string>() + "x"; }),
      changed([](Record& r) { r["extra"] = 1; }),
      changed([](Record& r) { r.erase("at"); }),
      changed([](Record& r) { r["by"] = talvo_test::vectorId("owner"); }),
      changed([](Record& r) { r["key"] = circleVectors().at("keys").at("owner").at("key"); }),
      changed([](Record& r) {
        std::string k = r["key"];
        // The key bytes stay the same and only the spelling changes, so this case fails on the
        // lowercase rule rather than on the signature.
        for (auto& c : k) c = char(std::toupper(static_cast<unsigned char>(c)));
        r["key"] = k;
      }),
      changed([](Record& r) { r["sig"] = "not base64!"; }),
      changed([](Record& r) { r["sig"] = talvo_relay::base64Of(talvo_relay::Bytes(64, 1)); }),
      changed([](Record& r) { r["sig"] = 5; }),
      changed([](Record& r) { r.erase("key"); }),
      changed([](Record& r) { r["by"] = nullptr; }),
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_FALSE(RelayCanon::checks(cases[i])) << i;
  // A value that is not an object must give false before any member is looked up.
  EXPECT_FALSE(RelayCanon::checks(Record::array()));
  // Member order does not change the canonical form.
  Record reordered = Record::object();
  std::vector<std::string> keys;
  for (auto it = offer.begin(); it != offer.end(); ++it) keys.push_back(it.key());
  // Inserts the members in reverse; the old signature still verifies because canonical sorts them
  // before the check.
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) reordered[*k] = offer.at(*k);
  EXPECT_TRUE(RelayCanon::checks(reordered));
}

TEST(RelayCanon, SignedRecordsCheckAndKeepTheirOrder) {
  const KeysSigner signer(talvo_test::vectorKeys("member"));
  Record record = {{"t", "relay-withdraw"}, {"v", 1}, {"relay", circleVectors().at("relay")}, {"at", 5}};
  Record made;
  // The result is read right after this call, so the test relies on KeysSigner running the
  // callback before sign returns.
  RelayCanon::sign(record, signer, [&](Record r) { made = std::move(r); });
  ASSERT_TRUE(made.is_object());
  std::vector<std::string> keys;
  for (auto it = made.begin(); it != made.end(); ++it) keys.push_back(it.key());
  // The caller's members keep their places and the three identity fields follow, with sig last
  // because it is computed over the others.
  EXPECT_EQ(keys, (std::vector<std::string>{"t", "v", "relay", "at", "by", "key", "sig"}));
  EXPECT_EQ(made["by"], talvo_test::vectorId("member"));
  EXPECT_TRUE(RelayCanon::checks(made));
  // And Python's cryptography agrees.
  const std::string out = talvo_test::runPython(
      "import base64, json\n"
      "from cryptography.hazmat.primitives import hashes\n"
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature\n"
      "r = json.loads('" + talvo_relay::dumpJson(made) + "')\n"
      "sig = base64.b64decode(r['sig'])\n"
      "key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), bytes.fromhex(r['key']))\n"
      "body = json.dumps({k: v for k, v in r.items() if k != 'sig'}, sort_keys=True, separators=(',', ':'),"
      " ensure_ascii=False).encode()\n"
      "key.verify(encode_dss_signature(int.from_bytes(sig[:32], 'big'), int.from_bytes(sig[32:], 'big')), body,"
      " ec.ECDSA(hashes.SHA256()))\n"
      "print('ok')\n");
  // The script splits the signature into two 32-byte numbers and re-encodes them for Python's
  // library. Its verify raises on a mismatch, so "ok" is printed only when the signature holds.
  EXPECT_EQ(out, "ok\n");
}

// Compares the canonical form with one that Python builds using an explicit UTF-16 sort key, since
// Python's default order differs for characters above U+FFFF.
TEST(RelayCanon, KeysSortByUtf16CodeUnits) {
  // Keys on both sides of U+FFFF: by code points (Python's sort_keys) U+E000
  // and U+FF5E come before U+1F600; by UTF-16 code units the pair D83D DE00
  // comes first. Nested objects keep their order.
  const std::vector<std::string> keys = {"\xEF\xBD\x9E", "\xF0\x9F\x98\x80", "\xEE\x80\x80", "\xC3\xA9",
                                         "e", "\xF0\x90\x80\x80" "a", "\xF0\x90\x80\x80",
                                         "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF", "", "Z"};
  Record record = Record::object();
  int n = 0;
  // Each key gets its own number, so a value attached to the wrong key would show up as well as a
  // wrong order.
  for (const auto& k : keys) record[k] = n++;
  record["nested"] = Record::object();
  // Sorting by UTF-16 would swap these two, as D83D is below E000; keeping them as inserted shows
  // that only the top level is sorted.
  record["nested"]["\xEE\x80\x80"] = 1;
  record["nested"]["\xF0\x9F\x98\x80"] = 2;
  record["sig"] = "left out";
  // Escapes everything outside ASCII, so the script holds plain characters and the raw Python
  // literal hands the backslashes to json.loads untouched.
  const std::string text = record.dump(-1, ' ', true);
  // A single quote would end the Python literal that the text is placed in.
  ASSERT_EQ(text.find('\''), std::string::npos);
  // Big-endian UTF-16 makes byte order equal to code unit order: D7FF, then D83D DE00, then E000,
  // then FF5E.
  const std::string out = talvo_test::runPython(
      "import json\n"
      "r = json.loads(r'" + text + "')\n"
      "body = {k: v for k, v in r.items() if k != 'sig'}\n"
      "keys = sorted(body, key=lambda k: k.encode('utf-16-be'))\n"
      "text = '{' + ','.join(json.dumps(k, ensure_ascii=False) + ':' +"
      " json.dumps(body[k], ensure_ascii=False, separators=(',', ':')) for k in keys) + '}'\n"
      "print(keys != sorted(body), text.encode('utf-8').hex())\n");
  // "True" shows that the two orders really differ for these keys; without it, a plain code point
  // sort could pass unnoticed.
  EXPECT_EQ(out, "True " + NetCrypto::hex(RelayCanon::canonical(record)) + "\n");
}

TEST(RelayCanon, FieldForms) {
  const std::string relay = circleVectors().at("relay");
  EXPECT_TRUE(RelayCanon::isName(relay));
  // One digit short, at 31; the next case has the right length but mixes in uppercase.
  EXPECT_FALSE(RelayCanon::isName(relay.substr(1)));
  EXPECT_FALSE(RelayCanon::isName("0123456789ABCDEF0123456789abcdef"));
  EXPECT_TRUE(RelayCanon::isNode(std::string(64, 'a')));
  EXPECT_FALSE(RelayCanon::isNode(std::string(63, 'a')));
  EXPECT_TRUE(RelayCanon::isAddr(circleVectors().at("addr").get<std::string>(), relay));
  const std::string via = "?via=wss%3A%2F%2Fhub.example.org%2Fhub";
  // Well formed, but it names another relay than the one asked about.
  EXPECT_FALSE(RelayCanon::isAddr("talvo-relay://" + relay + via, std::string(32, 'f')));
  EXPECT_FALSE(RelayCanon::isAddr("talvo-relay://" + relay, relay));  // no via hub
  EXPECT_FALSE(RelayCanon::isAddr("talvo-relay://" + relay + via + "&n=" + std::string(64, 'a'), relay));
  // The parameter is not n, yet the raw text contains "n=", which is enough to refuse the address.
  EXPECT_FALSE(RelayCanon::isAddr("talvo-relay://" + relay + via + "&xn=1", relay));
  EXPECT_FALSE(RelayCanon::isAddr("wss://hub.example.org/hub", relay));
}

TEST(CircleManifest, GrantMessagesMatchPython) {
  for (const auto& m : circleVectors().at("grantMessages")) {
    EXPECT_EQ(NetCrypto::hex(CircleManifest::grantMessage(m.at("o").get<std::string>(), m.at("id").get<std::string>())),
              m.at("hex").get<std::string>());
  }
  const auto& gm = circleVectors().at("grantsMessage");
  std::map<std::string, std::string> g;
  for (auto it = gm.at("g").begin(); it != gm.at("g").end(); ++it) g[it.key()] = it.value().get<std::string>();
  EXPECT_EQ(NetCrypto::hex(CircleManifest::grantsMessage(gm.at("o").get<std::string>(), gm.at("gv"), g)),
            gm.at("hex").get<std::string>());
  // Fixes the length for one-letter inputs at 22 bytes, independently of the vector file.
  EXPECT_EQ(CircleManifest::grantMessage("a", "b").size(), 19u + 3u);
}

// Walks through the ways to gain or lose the right to sign, each on its own altered copy of a
// valid manifest so that the cases do not affect one another.
TEST(CircleManifest, WhoMaySign) {
  CircleManifest m = talvo_test::vectorCircle().manifest;
  const std::string owner = talvo_test::vectorId("owner"), admin = talvo_test::vectorId("admin");
  EXPECT_EQ(m.ownerId(), owner);
  EXPECT_TRUE(m.grantsTrusted());
  EXPECT_TRUE(m.granted(admin));
  EXPECT_TRUE(m.canSign(owner));
  EXPECT_TRUE(m.canSign(admin));
  EXPECT_FALSE(m.canSign(talvo_test::vectorId("member")));
  // An empty id must not pass as the owner or as an admin.
  EXPECT_FALSE(m.canSign(""));
  EXPECT_FALSE(m.granted(owner));  // the owner signs by being the owner, not by a grant
  // A changed version breaks the grant set's signature, and with it every grant.
  CircleManifest bumped = m;
  bumped.gv = m.gv + 1;
  EXPECT_FALSE(bumped.grantsTrusted());
  EXPECT_FALSE(bumped.canSign(admin));
  // The owner's right does not go through the grants, so a broken grant set leaves it intact.
  EXPECT_TRUE(bumped.canSign(owner));
  // Unversioned grants need no set signature.
  CircleManifest plain = m;
  plain.gv = 0;
  plain.gs.reset();
  EXPECT_TRUE(plain.canSign(admin));
  CircleManifest badHex = m;
  // Text that is not hex must make the grant invalid instead of letting an exception escape.
  badHex.g[admin] = "zz";
  EXPECT_FALSE(badHex.granted(admin));
  CircleManifest noOwner = plain;
  noOwner.o.clear();
  EXPECT_EQ(noOwner.ownerId(), "");
  // The grant is unchanged, but without an owner key there is nothing to verify it against.
  EXPECT_FALSE(noOwner.canSign(admin));
}

TEST(CircleManifest, Rosters) {
  const CircleManifest m = talvo_test::vectorCircle().manifest;
  const std::string owner = talvo_test::vectorId("owner"), admin = talvo_test::vectorId("admin");
  // Compares the whole text, so a change in member order or spacing fails here even if the roster
  // would still verify.
  EXPECT_EQ(RelayCanon::rosterOf(m), circleVectors().at("roster").get<std::string>());
  EXPECT_TRUE(RelayCanon::rosterNames(RelayCanon::rosterOf(m), admin, owner));
  EXPECT_FALSE(RelayCanon::rosterNames(RelayCanon::rosterOf(m), talvo_test::vectorId("member"), owner));
  // A roster under another owner's key proves nothing for this owner.
  const std::string other = circleVectors().at("otherRoster");
  EXPECT_FALSE(RelayCanon::rosterNames(other, admin, owner));
  // The same roster is valid for its real owner, which shows that the refusal above comes from the
  // owner id and not from a damaged roster.
  EXPECT_TRUE(RelayCanon::rosterNames(other, admin, talvo_test::vectorId("stranger")));
  CircleManifest bumped = m;
  bumped.gv += 1;
  // The admin's own grant is still good here; the set signature fails because it covers the
  // version.
  EXPECT_FALSE(RelayCanon::rosterNames(RelayCanon::rosterOf(bumped), admin, owner));
  // Unusable rosters must give false, not throw.
  for (const char* bad : {"", "!!!!", "e30=", "W10="}) EXPECT_FALSE(RelayCanon::rosterNames(bad, admin, owner)) << bad;
}

}  // namespace
}  // namespace talvo_messaging
