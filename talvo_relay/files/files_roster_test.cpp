// Rosters: what a signed roster document says and when it is taken, and how
// a space's roster version moves with claims and with sent rosters.

#include "talvo_relay/files/files_roster.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "talvo_relay/crypto/labels.h"
#include "talvo_relay/files/files.h"
#include "talvo_relay/files/files_test_util.h"
#include "talvo_relay/base/manual_loop.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using Json = nlohmann::ordered_json;
using talvo_test::Member;

// Five separate identities. The test of the admin limit numbers its own from 100 up, so they don't
// meet these.
const Member kOwner(1), kAdmin(2), kMod(3), kUser(4), kOther(5);

// The hex form that check() reads from "g". Passing another owner or another admin makes a
// well-formed grant that must not verify.
std::string grantOf(const Member& owner, const Member& admin) {
  return hexOf(owner.sign(FilesRoster::grantWords(owner.keyHex(), admin.id())));
}

// A roster document: the label and the JSON object, and its signature.
struct Doc {
  Json body;
  const Member* signer = &kOwner;

  // Built from `body` at each call, and sig() signs the result, so a test can change `body` and
  // still send a matching signature. A refusal then comes from the content, not from a stale
  // signature.
  std::string text() const { return std::string(labels::kFileRoster) + body.dump(); }
  Bytes sig() const { return signer->sign(text()); }
  // `owner` is the space's owner the roster is checked against; it is separate from the signer and
  // from the "o" in the body.
  std::optional<FilesRoster> check(const Member& owner = kOwner) const {
    return FilesRoster::check(owner.keyHex(), sig(), viewOf(text()));
  }
  // The form rosterOf() takes: the document in base64 under "r", the signature in hex under "s".
  Json sent() const { return Json{{"r", base64Of(viewOf(text()))}, {"s", hexOf(sig())}}; }
};

// Admin and moderator both hold manageFiles, so between them only rank decides; a member lacks the
// permission altogether.
Json standardRoles() {
  return Json::array({Json{{"id", "admin"}, {"r", 30}, {"p", {"manageFiles"}}},
                      Json{{"id", "moderator"}, {"r", 20}, {"p", {"manageFiles"}}},
                      Json{{"id", "member"}, {"r", 10}, {"p", Json::array()}}});
}

// "o" stays kOwner whoever signs, while "by" and "k" follow the signer. "n", "b" and "m" are left
// out, so the newcomer role is "member" and nobody is banned.
Doc docBy(const Member& signer, std::int64_t v = 1) {
  Doc d;
  d.signer = &signer;
  d.body = Json{{"o", kOwner.keyHex()},
                {"v", v},
                {"by", signer.id()},
                {"k", signer.keyHex()},
                {"roles", standardRoles()},
                {"a", {{kAdmin.id(), "admin"}, {kMod.id(), "moderator"}}},
                {"g", {{kAdmin.id(), grantOf(kOwner, kAdmin)}}}};
  return d;
}

TEST(FilesRoster, TakesOwnerAndAdminRostersOnly) {
  EXPECT_TRUE(docBy(kOwner).check());
  auto byAdmin = docBy(kAdmin).check();
  ASSERT_TRUE(byAdmin);
  EXPECT_EQ(byAdmin->by, kAdmin.id());
  EXPECT_EQ(byAdmin->owner, kOwner.id());
  EXPECT_EQ(byAdmin->admins(), std::set<std::string>{kAdmin.id()});
  EXPECT_FALSE(docBy(kMod).check());          // signed by a moderator
  EXPECT_FALSE(docBy(kOwner).check(kOther));  // another space's owner
  // With a good document and signature, the empty owner key alone causes the refusal.
  EXPECT_FALSE(FilesRoster::check("", docBy(kOwner).sig(), viewOf(docBy(kOwner).text())));

  // Each case spoils one thing about an owner's roster.
  struct Case {
    const char* what;
    std::function<void(Doc&)> spoil;
  };
  const Case cases[] = {
      {"other owner", [](Doc& d) { d.body["o"] = kOther.keyHex(); }},
      {"version not an integer", [](Doc& d) { d.body["v"] = 1.5; }},
      {"version as text", [](Doc& d) { d.body["v"] = "1"; }},
      {"no version", [](Doc& d) { d.body.erase("v"); }},
      {"by is not the key's id", [](Doc& d) { d.body["by"] = kAdmin.id(); }},
      {"key not hex", [](Doc& d) { d.body["k"] = kOwner.keyHex() + "0"; }},
      {"key in upper case", [](Doc& d) { d.body["k"] = "02" + std::string(64, 'A'); }},
      {"admin without a grant", [](Doc& d) { d.body["g"] = Json::object(); }},
      {"grant by someone else", [](Doc& d) { d.body["g"][kAdmin.id()] = grantOf(kOther, kAdmin); }},
      {"grant for someone else", [](Doc& d) { d.body["g"][kAdmin.id()] = grantOf(kOwner, kMod); }},
      {"owner banned", [](Doc& d) { d.body["b"] = {kOwner.id()}; }},
      {"owner a member", [](Doc& d) { d.body["m"] = {kOwner.id()}; }},
      {"no admin role",
       [](Doc& d) {
         // The one entry is valid, so the default roles don't step in and "admin" is really
         // missing.
         d.body["roles"] = Json::array({Json{{"id", "member"}, {"r", 1}, {"p", Json::array()}}});
       }},
      {"newcomer role missing", [](Doc& d) { d.body["n"] = "guest"; }},
      {"newcomer is admin", [](Doc& d) { d.body["n"] = "admin"; }},
      {"assignments not an object", [](Doc& d) { d.body["a"] = Json::array(); }},
      {"bans not a list", [](Doc& d) { d.body["b"] = "x"; }},
  };
  for (const Case& c : cases) {
    // A fresh document for each case, so one spoiled member doesn't carry over into the next.
    Doc d = docBy(kOwner);
    c.spoil(d);
    EXPECT_FALSE(d.check()) << c.what;
  }
  // The label, the JSON and the bytes signed.
  Doc d = docBy(kOwner);
  const std::string body = d.body.dump();
  // Signs exactly the text it is given, so the signature fits in each of these calls and only the
  // form of the text can be refused.
  auto signedText = [&](const std::string& text) {
    return FilesRoster::check(kOwner.keyHex(), kOwner.sign(text), viewOf(text)).has_value();
  };
  EXPECT_TRUE(signedText(std::string(labels::kFileRoster) + body));
  // Another label in front of the same JSON.
  EXPECT_FALSE(signedText("talvo file roster v2|" + body));
  EXPECT_FALSE(signedText(body));
  // Valid JSON after the right label, but an array and not an object.
  EXPECT_FALSE(signedText(std::string(labels::kFileRoster) + "[" + body + "]"));
  // Without its last brace the object is never closed, so the parse fails.
  EXPECT_FALSE(signedText(std::string(labels::kFileRoster) + body.substr(0, body.size() - 1)));
  // The byte 0xff can't occur in UTF-8, so this is refused before the JSON is parsed.
  EXPECT_FALSE(signedText(std::string(labels::kFileRoster) + "{\"o\":\"\xff\"}"));
  // The signature covers one more space than the document sent; even that difference must fail.
  EXPECT_FALSE(FilesRoster::check(kOwner.keyHex(), kOwner.sign(d.text() + " "), viewOf(d.text())));
}

TEST(FilesRoster, AtMostSixtyFourAdmins) {
  std::vector<Member> admins;
  // Numbers 100 to 164, which still fit in eight bits.
  for (int i = 0; i < 65; ++i) admins.emplace_back(static_cast<std::uint8_t>(100 + i));
  for (std::size_t count : {std::size_t{64}, std::size_t{65}}) {
    Doc d = docBy(kOwner);
    // Clears the assignments and grants docBy() made, so that the number of admins is exactly
    // `count`.
    d.body["a"] = Json::object();
    d.body["g"] = Json::object();
    for (std::size_t i = 0; i < count; ++i) {
      d.body["a"][admins[i].id()] = "admin";
      // Each admin has a valid grant, so at 65 nothing but the limit can refuse the roster.
      d.body["g"][admins[i].id()] = grantOf(kOwner, admins[i]);
    }
    auto r = d.check();
    EXPECT_EQ(r.has_value(), count == 64) << count;
    if (r) {
      EXPECT_EQ(r->admins().size(), 64u);
    }
  }
}

TEST(FilesRoster, RolesAndWhoMayRemove) {
  // No valid role entry: the three default roles, none with manageFiles.
  Doc d = docBy(kOwner);
  // One id is not text and one rank is not an integer, so both entries are skipped. The list is
  // present yet yields no role.
  d.body["roles"] = Json::array(
      {Json{{"id", 5}, {"r", 1}, {"p", Json::array()}}, Json{{"id", "x"}, {"r", 1.5}, {"p", Json::array()}}});
  auto plain = d.check();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->roles.size(), 3u);
  EXPECT_EQ(plain->roleOf(kMod.id()).second.rank, 20);
  // Rank 20 is above the user's 10, but without manageFiles rank alone gives nothing.
  EXPECT_FALSE(plain->mayRemove(kMod.id(), kUser.id()));
  EXPECT_FALSE(plain->mayRemove(kAdmin.id(), kUser.id()));
  // One's own upload, and any upload for the owner, need no permission.
  EXPECT_TRUE(plain->mayRemove(kUser.id(), kUser.id()));
  EXPECT_TRUE(plain->mayRemove(kOwner.id(), kUser.id()));

  Doc full = docBy(kOwner);
  // A second moderator, to compare two holders of the same rank.
  full.body["a"][kOther.id()] = "moderator";
  full.body["roles"].push_back(Json{{"id", "member"}, {"r", 12}, {"p", Json::array()}});  // replaces the first
  auto r = full.check();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->roleOf(kOwner.id()).first, "admin");
  // kUser has no assignment, so it gets the newcomer role "member", with rank 12 from the later
  // entry and not 10 from the first.
  EXPECT_EQ(r->roleOf(kUser.id()), (std::pair<std::string, FilesRoster::Role>{"member", {12, {}}}));
  struct Case {
    const Member* remover;
    const Member* uploader;
    bool may;
  };
  const Case cases[] = {
      {&kMod, &kUser, true},     // rank 20 over 12
      {&kMod, &kOther, false},   // equal ranks
      {&kMod, &kOwner, false},   // never the owner's
      {&kMod, &kAdmin, false},   // a higher rank
      {&kAdmin, &kMod, true},    //
      {&kUser, &kMod, false},    // no manageFiles
      {&kUser, &kUser, true},    // one's own
      {&kOwner, &kAdmin, true},  // the owner may
  };
  for (const Case& c : cases)
    EXPECT_EQ(r->mayRemove(c.remover->id(), c.uploader->id()), c.may) << c.remover->id() << " " << c.uploader->id();

  // A banned moderator cannot remove even a lower rank's upload.
  full.body["b"] = {kMod.id()};
  auto banned = full.check();
  ASSERT_TRUE(banned);
  EXPECT_FALSE(banned->mayRemove(kMod.id(), kUser.id()));

  // "admin" named for an id without a grant (only possible through the
  // newcomer role's fallback) is not admin.
  EXPECT_EQ(r->roleOf(std::string(32, '0')).first, "member");
}

TEST(FilesRoster, Unhex) {
  // Each pair of digits makes one byte: "ff" is 15 * 16 + 15 = 255.
  EXPECT_EQ(FilesRoster::unhex("00ff7a"), (Bytes{0x00, 0xff, 0x7a}));
  EXPECT_EQ(FilesRoster::unhex(""), Bytes{});
  // An odd number of digits, then upper case, then letters beyond f: each throws and no partial
  // result comes back.
  EXPECT_THROW(FilesRoster::unhex("abc"), FilesRoster::HexError);
  EXPECT_THROW(FilesRoster::unhex("AB"), FilesRoster::HexError);
  EXPECT_THROW(FilesRoster::unhex("zz"), FilesRoster::HexError);
}

// Calls the roster checks directly on a space built by hand. start() is never called, so nothing
// is loaded and the space's state changes only through rosterOf() and learn().
class SpaceRosters : public ::testing::Test {
 protected:
  void SetUp() override {
    files = std::make_unique<Files>(loop, FilesConfig::forBudget(1'000'000), dir.path() / "files", nullptr,
                                    realFileIo(), worker);
    space = std::make_shared<Files::Space>();
    space->id = std::string(32, 'a');
    // The key that rosters are checked against; a space without one refuses them all, as the
    // ownerless case below shows.
    space->owner = kOwner.keyHex();
  }
  static Files::Who whoOf(const Member& m) { return {m.id(), m.keyHex()}; }
  // Empty when the roster is taken, so the tests compare with "" for success. A taken roster also
  // moves the space's version, which makes the order of calls matter.
  std::string refusal(const Doc& d) { return files->rosters().rosterOf(space, d.sent()).refusal; }

  // Declared before `files`, which is built from the folder's path, the loop and the worker.
  // Members are destroyed in reverse order, so these outlive it.
  talvo_test::TempDir dir;
  ManualLoop loop;
  Worker worker;
  std::unique_ptr<Files> files;
  Files::SpacePtr space;
};

TEST_F(SpaceRosters, SentRosters) {
  // Missing members, or members of the wrong kind, give "No roster."; text that is present but
  // badly encoded gives "Not a roster."
  EXPECT_EQ(files->rosters().rosterOf(space, Json::object()).refusal, "No roster.");
  EXPECT_EQ(files->rosters().rosterOf(space, Json{{"r", "x"}, {"s", 5}}).refusal, "No roster.");
  // The signature has a proper form here, so the refusal comes from "r", which isn't base64.
  EXPECT_EQ(files->rosters().rosterOf(space, Json{{"r", "!!"}, {"s", std::string(128, 'a')}}).refusal, "Not a roster.");
  // The document decodes, but the signature's hex is in upper case; the next call has one digit
  // too few.
  EXPECT_EQ(files->rosters().rosterOf(space, Json{{"r", "AA=="}, {"s", std::string(128, 'A')}}).refusal,
            "Not a roster.");
  EXPECT_EQ(files->rosters().rosterOf(space, Json{{"r", "AA=="}, {"s", std::string(127, 'a')}}).refusal,
            "Not a roster.");
  EXPECT_EQ(refusal(docBy(kMod)), "That roster isn't signed by this space's owner or an admin.");
  auto ownerless = std::make_shared<Files::Space>();
  EXPECT_EQ(files->rosters().rosterOf(ownerless, docBy(kOwner).sent()).refusal,
            "This space's owner hasn't opened it yet, so no roster can be checked.");

  // An admin may move a space that has seen no roster to version 1.
  auto first = files->rosters().rosterOf(space, docBy(kAdmin, 1).sent());
  ASSERT_TRUE(first.roster) << first.refusal;
  EXPECT_EQ(space->rv, 1);
  EXPECT_EQ(space->admins, std::set<std::string>{kAdmin.id()});
  // The space is at 1, and an admin may move it by one step only: 3 is refused and 2 is taken.
  EXPECT_EQ(refusal(docBy(kAdmin, 3)), "That roster skips ahead of what this space has seen.");
  EXPECT_EQ(refusal(docBy(kAdmin, 2)), "");
  Doc other = docBy(kOwner, 2);
  // The added ban makes a different document with the same version 2. It is refused although the
  // owner signed it.
  other.body["b"] = {kUser.id()};
  EXPECT_EQ(refusal(other), "This space has seen another roster at that version.");
  // The owner's signature doesn't help an older version either: the space is at 2 and this is 1.
  EXPECT_EQ(refusal(docBy(kOwner, 1)), "That roster is older than one this space has seen.");
  EXPECT_EQ(refusal(docBy(kOwner, 40)), "");  // the owner may skip ahead
  EXPECT_EQ(space->rv, 40);
}

// In ECDSA, if (r, s) verifies then so does (r, n - s). The cache key uses the lower s, so both
// forms of one signature find the same checked roster.
TEST_F(SpaceRosters, TheTwinSignatureIsTakenFromTheCache) {
  Doc d = docBy(kOwner, 1);
  const std::string text = d.text();
  const Bytes sig = d.sig();
  // The first 32 bytes, r, stay as they are; only the second half is replaced by n - s.
  Bytes twin(sig.begin(), sig.begin() + 32);
  P256::Number other = P256::nMinus(ByteView(sig).subspan(32));
  twin.insert(twin.end(), other.begin(), other.end());
  EXPECT_EQ(Rosters::lowS(sig), Rosters::lowS(twin));
  EXPECT_NE(hexOf(sig), hexOf(twin));
  // The lower of the two s values is the one in the key.
  const std::string key = Rosters::lowS(sig);
  EXPECT_TRUE(key == hexOf(sig) || key == hexOf(twin));
  // The key is 128 hex digits, with s from digit 64 on. It must be no larger than n minus itself.
  EXPECT_TRUE(
      std::is_lteq(P256::compareNumbers(*bytesOfHex(key.substr(64)), P256::nMinus(*bytesOfHex(key.substr(64))))));

  auto first = files->rosters().rosterOf(space, Json{{"r", base64Of(viewOf(text))}, {"s", hexOf(sig)}});
  ASSERT_TRUE(first.roster);
  auto second = files->rosters().rosterOf(space, Json{{"r", base64Of(viewOf(text))}, {"s", hexOf(twin)}});
  EXPECT_EQ(second.roster, first.roster);  // the same object: not checked again
  // A claim that moves the space forgets the cached roster.
  files->rosters().learn(space, whoOf(kOwner), Json{{"v", 1}, {"h", std::string(64, '1')}, {"ad", Json::array()}});
  EXPECT_EQ(space->roster, nullptr);
}

TEST_F(SpaceRosters, Claims) {
  // "h" is made from the version, so different versions carry different hashes. The grant is put
  // in only when one is given.
  auto claim = [](std::int64_t v, std::size_t admins = 0, std::string g = "") {
    Json ad = Json::array();
    // The first 32 hex digits of a hash of the index: distinct ids in the proper form.
    for (std::size_t i = 0; i < admins; ++i) ad.push_back(hexOf(sha256(viewOf(std::to_string(i)))).substr(0, 32));
    Json c{{"v", v}, {"h", hexOf(sha256(viewOf(std::to_string(v))))}, {"ad", ad}};
    if (!g.empty()) c["g"] = g;
    return c;
  };
  // One above the highest version taken, 2^50, so the claim is ignored even from the owner.
  files->rosters().learn(space, whoOf(kOwner), claim((std::int64_t{1} << 50) + 1));
  EXPECT_EQ(space->rv, 0);
  // The version is fine, but 65 admins are one too many.
  files->rosters().learn(space, whoOf(kOwner), claim(3, 65));
  EXPECT_EQ(space->rv, 0);
  // Both limits at once, exactly reached: version 2^50 and 64 admins are taken.
  files->rosters().learn(space, whoOf(kOwner), claim(std::int64_t{1} << 50, 64));
  EXPECT_EQ(space->rv, std::int64_t{1} << 50);
  EXPECT_EQ(space->admins->size(), 64u);
  files->rosters().learn(space, whoOf(kOwner), claim(5));  // the owner may go back
  EXPECT_EQ(space->rv, 5);
  EXPECT_EQ(space->admins->size(), 0u);

  // After the owner's claim of 5: roster 4 is older, an admin's 7 skips,
  // the owner's 7 is taken.
  EXPECT_EQ(refusal(docBy(kOwner, 4)), "That roster is older than one this space has seen.");
  EXPECT_EQ(refusal(docBy(kAdmin, 7)), "That roster skips ahead of what this space has seen.");
  EXPECT_EQ(refusal(docBy(kOwner, 7)), "");
  EXPECT_EQ(space->rv, 7);
  EXPECT_EQ(space->admins, std::set<std::string>{kAdmin.id()});

  // An admin's claim: one step, with the owner's grant.
  files->rosters().learn(space, whoOf(kAdmin), claim(8));
  EXPECT_EQ(space->rv, 7);  // no grant
  files->rosters().learn(space, whoOf(kAdmin), claim(9, 0, grantOf(kOwner, kAdmin)));
  EXPECT_EQ(space->rv, 7);  // skips
  files->rosters().learn(space, whoOf(kMod), claim(8, 0, grantOf(kOwner, kMod)));
  EXPECT_EQ(space->rv, 7);  // granted, but not among the space's admins
  files->rosters().learn(space, whoOf(kAdmin), claim(8, 1, grantOf(kOther, kAdmin)));
  EXPECT_EQ(space->rv, 7);  // a grant by someone else
  // All conditions hold now: 8 is one step from 7, kAdmin is among the admins that roster 7 left
  // on the space, and the grant is the owner's.
  files->rosters().learn(space, whoOf(kAdmin), claim(8, 1, grantOf(kOwner, kAdmin)));
  EXPECT_EQ(space->rv, 8);
  // Malformed claims change nothing.
  for (Json bad : {Json(5), Json{{"v", 9}, {"h", std::string(64, 'A')}, {"ad", Json::array()}},
                   Json{{"v", 9}, {"h", std::string(64, 'a')}},
                   Json{{"v", -1}, {"h", std::string(64, 'a')}, {"ad", Json::array()}},
                   Json{{"v", 9}, {"h", std::string(64, 'a')}, {"ad", {"xyz"}}}}) {
    // Sent as the owner, who may skip ahead, so version 9 would be taken if the rest were well
    // formed. The faults are: not an object, an upper-case hash, no "ad", a negative version, and
    // an admin id of the wrong form.
    files->rosters().learn(space, whoOf(kOwner), bad);
    EXPECT_EQ(space->rv, 8) << bad.dump();
  }
}

}  // namespace
}  // namespace talvo_relay
