// The grants file and its records: which records are kept, the bounds, the
// look by modification time and size, the hello's share of the grants, and
// the good-grants check against owner signatures.
#include "talvo_relay/federation/circle_grants.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/federation/canonical_json.h"
#include "talvo_relay/federation/fed_test_util.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

namespace fs = std::filesystem;
using talvo_test::TempDir;
using talvo_test::TestKey;

// A fixed time in milliseconds, so no result depends on the clock.
constexpr std::int64_t kNow = 1'750'000'000'000;
// The LL makes the product 64 bits wide: 7,776,000,000 does not fit a 32-bit int.
constexpr std::int64_t kNinetyDays = 90LL * 86'400'000;

// The character has to be 0-9 or a-f, since shape takes 64 lowercase hex digits only.
std::string roomOf(char c) { return std::string(64, c); }

// A grant record as the grant maker writes it, signed by `signer` over its
// canonical form without "sig".
FedJson grantRecord(const TestKey& signer, const std::string& relay, const std::string& room,
                    std::int64_t until = kNow + kNinetyDays, const std::string& owner = "") {
  FedJson r = FedJson::object();
  r["t"] = "relay-grant";
  r["v"] = 1;
  r["relay"] = relay;
  // The query has a "via" and no "n", because grantAddrFits refuses an address with "n".
  r["addr"] = "talvo-relay://" + relay + "?via=wss%3A%2F%2Fhub.example%2Fhub";
  r["room"] = room;
  // With another owner the record has "by" and "owner" apart, which shape allows and goodGrantsOf
  // refuses.
  r["owner"] = owner.empty() ? signer.id : owner;
  r["disk"] = 1'000'000;
  r["up"] = 2'000;
  r["down"] = 3'000;
  r["until"] = until;
  r["roster"] = "";
  r["by"] = signer.id;
  r["key"] = hexOf(signer.pub);
  // The text is taken before "sig" exists. goodGrantsOf verifies over signedRecordText, which
  // sorts the top level only; both texts are the same here because no value in the record is an
  // object.
  const std::string text = canonicalJson(r);
  r["sig"] = base64Of(signer.sign(viewOf(text)));
  return r;
}

// Pads "direct" so that the record's JSON text is exactly `length` long.
FedJson ofLength(FedJson r, std::size_t length) {
  r["direct"] = "";
  // The empty "direct" is in place before measuring, so the key and quotes are counted and each
  // added d is one more character. length must not be below base, or the unsigned difference
  // wraps. The earlier signature no longer fits the record, which shape does not look at.
  const std::size_t base = jsonLengthOf(r);
  r["direct"] = std::string(length - base, 'd');
  return r;
}

FedJson fileOf(const std::vector<FedJson>& records) {
  FedJson f = FedJson::object();
  f["grants"] = FedJson(records);
  return f;
}

const TestKey& owner() {
  // Made once at first use, so the tests share one owner identity.
  static const TestKey key("circle owner");
  return key;
}
const std::string kRelay(32, 'a');

TEST(CircleGrants, InvalidRecordsAreSkipped) {
  const FedJson good = grantRecord(owner(), kRelay, roomOf('1'));
  // The unchanged record has to pass first; otherwise the refusals below would prove nothing about
  // the single change each makes.
  ASSERT_TRUE(CircleGrant::shape(good));
  EXPECT_EQ(CircleGrant::shape(good)->until, kNow + kNinetyDays);
  struct Case {
    const char* name;
    std::function<void(FedJson&)> change;
  };
  const std::vector<Case> cases = {
      {"not a map", [](FedJson& r) { r = FedJson::array(); }},
      {"t another kind", [](FedJson& r) { r["t"] = "relay-offer"; }},
      {"v 2", [](FedJson& r) { r["v"] = 2; }},
      {"v 1.0", [](FedJson& r) { r["v"] = 1.0; }},
      {"relay of 31", [](FedJson& r) { r["relay"] = std::string(31, 'a'); }},
      {"relay upper case", [](FedJson& r) { r["relay"] = std::string(32, 'A'); }},
      {"room of 63", [](FedJson& r) { r["room"] = std::string(63, '1'); }},
      {"until a string", [](FedJson& r) { r["until"] = "1760000000000"; }},
      {"until a fraction", [](FedJson& r) { r["until"] = 1.5; }},
      {"by missing", [](FedJson& r) { r.erase("by"); }},
      {"owner of 33", [](FedJson& r) { r["owner"] = std::string(33, 'b'); }},
      {"sig a number", [](FedJson& r) { r["sig"] = 5; }},
      {"key 04", [](FedJson& r) { r["key"] = "04" + std::string(64, '1'); }},
      {"key 12", [](FedJson& r) { r["key"] = "12" + std::string(64, '1'); }},
      {"key upper case", [](FedJson& r) { r["key"] = "02" + std::string(64, 'A'); }},
      {"addr host not relay", [](FedJson& r) { r["addr"] = "talvo-relay://" + std::string(32, 'b'); }},
      {"addr with n", [](FedJson& r) { r["addr"] = "talvo-relay://" + kRelay + "?n=" + std::string(64, '1'); }},
      {"addr another scheme", [](FedJson& r) { r["addr"] = "https://" + kRelay; }},
      {"addr a number", [](FedJson& r) { r["addr"] = 1; }},
      {"direct true", [](FedJson& r) { r["direct"] = true; }},
      {"disk -1", [](FedJson& r) { r["disk"] = -1; }},
      {"up missing", [](FedJson& r) { r.erase("up"); }},
      {"down a string", [](FedJson& r) { r["down"] = "1"; }},
      {"roster a list", [](FedJson& r) { r["roster"] = FedJson::array(); }},
  };
  for (const auto& c : cases) {
    FedJson r = good;
    c.change(r);
    EXPECT_FALSE(CircleGrant::shape(r)) << c.name;
  }
  // Optional keys may be absent, "addr" null; other keys ride along.
  FedJson bare = good;
  bare.erase("addr");
  bare.erase("roster");
  bare["extra"] = FedJson{{"x", 1}};
  ASSERT_TRUE(CircleGrant::shape(bare));
  // The record keeps keys that shape does not know. Dropping them would change the text that the
  // signature covers.
  EXPECT_EQ(CircleGrant::shape(bare)->record, bare);
  bare["addr"] = nullptr;
  EXPECT_TRUE(CircleGrant::shape(bare));
  // Neither the signature nor the time is checked here.
  bare["sig"] = "x";
  bare["until"] = 0;
  EXPECT_TRUE(CircleGrant::shape(bare));
}

TEST(CircleGrants, SixThousandOneHundredFortyFourCharacters) {
  const FedJson at = ofLength(grantRecord(owner(), kRelay, roomOf('1')), 6'144);
  const FedJson over = ofLength(grantRecord(owner(), kRelay, roomOf('1')), 6'145);
  // The text is plain ASCII, so the byte count equals the character count.
  ASSERT_EQ(dumpJson(at).size(), 6'144u);
  ASSERT_EQ(dumpJson(over).size(), 6'145u);
  EXPECT_TRUE(CircleGrant::shape(at));
  EXPECT_FALSE(CircleGrant::shape(over));
  // Characters, not bytes: "é" is one.
  FedJson accented = ofLength(grantRecord(owner(), kRelay, roomOf('1')), 6'144);
  std::string direct = accented["direct"];
  // One d gives way to a two-byte character: 6,145 bytes, still 6,144 UTF-16 units.
  direct.replace(0, 1, "\xc3\xa9");
  accented["direct"] = direct;
  EXPECT_EQ(dumpJson(accented).size(), 6'145u);
  EXPECT_TRUE(CircleGrant::shape(accented));
}

TEST(CircleGrants, TheFileKeepsThirtyTwoValidRecordsInOrder) {
  TempDir dir;
  const fs::path path = dir / "grants.json";
  std::vector<FedJson> records;
  for (int i = 0; i < 40; ++i) {
    // Rooms repeat every six records, a to f, and duplicates stay: the file is not reduced to one
    // grant per room. The rising until marks each record's place.
    records.push_back(grantRecord(owner(), kRelay, roomOf(static_cast<char>('a' + i % 6)), kNow + i));
    // This item goes in after the fourth record and is skipped without using up one of the 32
    // places, so until runs from kNow + 0 to kNow + 31 without a gap.
    if (i == 3) records.push_back(FedJson("not a record"));
  }
  talvo_test::writeText(path, dumpJson(fileOf(records)));
  CircleGrantsFile file(path, realFileIo());
  EXPECT_TRUE(file.reload());
  ASSERT_EQ(file.grants().size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(file.grants()[i]["until"], kNow + i);

  // A bare list is read as well.
  talvo_test::writeText(path, dumpJson(FedJson(std::vector<FedJson>{records[1], records[0]})));
  EXPECT_TRUE(file.reload());
  ASSERT_EQ(file.grants().size(), 2u);
  // The list was written with its first two records swapped, so this shows file order and not an
  // order by until.
  EXPECT_EQ(file.grants()[0], records[1]);

  // Other shapes hold nothing.
  for (const char* text : {"{\"grants\": {}}", "{\"other\": []}", "[", "", "\"x\"", "{\"grants\": 5}"}) {
    // A valid record goes in first, so the empty list must come from the text that follows. The
    // two differ in size, so reload sees the change even if the modification times are equal.
    talvo_test::writeText(path, dumpJson(FedJson(std::vector<FedJson>{records[0]})));
    file.reload();
    talvo_test::writeText(path, text);
    file.reload();
    EXPECT_TRUE(file.grants().empty()) << text;
  }
}

TEST(CircleGrants, ReloadLooksAtTheModificationTimeAndSize) {
  TempDir dir;
  const fs::path path = dir / "grants.json";
  CircleGrantsFile file(path, realFileIo());
  // No file: none equals none.
  EXPECT_FALSE(file.reload());
  EXPECT_FALSE(file.modified());
  const std::string text = dumpJson(fileOf({grantRecord(owner(), kRelay, roomOf('1'))}));
  talvo_test::writeText(path, text);
  EXPECT_TRUE(file.reload());
  ASSERT_TRUE(file.modified());
  EXPECT_EQ(file.modified()->second, static_cast<std::int64_t>(text.size()));
  EXPECT_FALSE(file.reload());

  // Touched with the same content: read again, but the list is the same.
  const auto before = *file.modified();
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(3));
  // False means the kept list is the same, not that nothing was read; the new stamp checked next
  // shows that the file was looked at.
  EXPECT_FALSE(file.reload());
  EXPECT_NE(*file.modified(), before);

  // Changed within the same nanosecond: the size tells.
  const auto stamp = fs::last_write_time(path);
  talvo_test::writeText(path, dumpJson(fileOf({})) + "    ");
  fs::last_write_time(path, stamp);
  EXPECT_TRUE(file.reload());
  EXPECT_TRUE(file.grants().empty());

  // Gone: the grants go.
  talvo_test::writeText(path, text);
  EXPECT_TRUE(file.reload());
  fs::remove(path);
  // A missing file has no stamp, which differs from the one kept, so the list is emptied and
  // counts as changed.
  EXPECT_TRUE(file.reload());
  EXPECT_TRUE(file.grants().empty());
  EXPECT_FALSE(file.modified());
}

// Three records of 5,000 characters: the hello takes two (10,002 with the
// separators); a third would pass 12,288.
TEST(CircleGrants, TheHelloCarriesWhatFitsInTwelveThousandCharacters) {
  std::vector<FedJson> own;
  for (char c : {'1', '2', '3'}) own.push_back(ofLength(grantRecord(owner(), kRelay, roomOf(c)), 5'000));
  auto hello = helloGrantsOf(own);
  ASSERT_EQ(hello.size(), 2u);
  EXPECT_EQ(jsonLengthOf(hello[0]) + 1 + jsonLengthOf(hello[1]) + 1, 10'002u);
  // 12,287 + 1 fits exactly; one more character does not.
  std::vector<FedJson> edge = {ofLength(grantRecord(owner(), kRelay, roomOf('1')), 6'144),
                               ofLength(grantRecord(owner(), kRelay, roomOf('2')), 6'142)};
  // 6,144 + 1 + 6,142 + 1 = 12,288, and helloGrantsOf stops only above that. With 6,143 the sum is
  // 12,289 and the second record is left out.
  EXPECT_EQ(helloGrantsOf(edge).size(), 2u);
  edge[1] = ofLength(grantRecord(owner(), kRelay, roomOf('2')), 6'143);
  EXPECT_EQ(helloGrantsOf(edge).size(), 1u);
  EXPECT_TRUE(helloGrantsOf({}).empty());
}

TEST(CircleGrants, OwnGrantsLeaveWithdrawnRoomsOut) {
  TempDir dir;
  CircleGrantsState state;
  EXPECT_TRUE(state.own().empty());
  state.file.emplace(dir / "grants.json", realFileIo());
  const auto a = grantRecord(owner(), kRelay, roomOf('1'));
  const auto b = grantRecord(owner(), kRelay, roomOf('2'));
  talvo_test::writeText(dir / "grants.json", dumpJson(fileOf({a, b})));
  // Setting up the file object reads nothing; the grants appear only with reload.
  state.file->reload();
  state.withdrawn.insert(roomOf('1'));
  // The withdrawn room is filtered on each call, while the file object still holds both records.
  EXPECT_EQ(state.own(), std::vector<FedJson>{b});
}

TEST(CircleGrants, GoodGrantsAreTheOwnersAndLive) {
  const TestKey admin("circle admin");
  const FedJson good = grantRecord(owner(), kRelay, roomOf('1'));
  // Five milliseconds later than good for the same room, so it takes good's place.
  FedJson later = grantRecord(owner(), kRelay, roomOf('1'), kNow + kNinetyDays + 5);
  FedJson other = grantRecord(owner(), kRelay, roomOf('2'));
  FedJson tampered = grantRecord(owner(), kRelay, roomOf('3'));
  // Changed after signing, so the signature no longer matches.
  tampered["disk"] = 9;
  // Signed properly by the admin, but "by" is not the owner.
  FedJson byAdmin = grantRecord(admin, kRelay, roomOf('4'), kNow + kNinetyDays, owner().id);
  FedJson rosterSaid = byAdmin;
  rosterSaid["by"] = owner().id;  // the admin's key does not name the owner
  FedJson rostered = grantRecord(owner(), kRelay, roomOf('5'));
  rostered["roster"] = "roster text";
  // Signed again over the changed record, so the roster alone is the reason for refusal. The old
  // "sig" is erased first because signedRecordText leaves it out.
  rostered["sig"] = base64Of(owner().sign(viewOf(canonicalJson([&] {
    FedJson r = rostered;
    r.erase("sig");
    return r;
  }()))));
  const FedJson expired = grantRecord(owner(), kRelay, roomOf('6'), kNow);
  const FedJson elsewhere = grantRecord(owner(), std::string(32, 'b'), roomOf('7'));
  FedJson list = FedJson::array({good, later, other, tampered, byAdmin, rosterSaid, rostered, expired, elsewhere,
                                 FedJson("junk")});
  auto got = goodGrantsOf(kRelay, list, kNow);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at(roomOf('1')).until, kNow + kNinetyDays + 5);
  EXPECT_EQ(got.at(roomOf('2')).record, other);
  EXPECT_TRUE(goodGrantsOf(kRelay, FedJson::object(), kNow).empty());
  // Past 32 records the rest are not looked at.
  FedJson many = FedJson::array();
  for (int i = 0; i < 32; ++i) many.push_back(FedJson("junk"));
  // The 32 junk items use up the count of looked-at items, so the valid grant in place 33 is not
  // reached.
  many.push_back(good);
  EXPECT_TRUE(goodGrantsOf(kRelay, many, kNow).empty());
}

}  // namespace TALVO_UNIT
}  // namespace talvo_relay
