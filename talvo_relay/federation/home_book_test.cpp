/*
 * Tests the home book on a manual clock and a temporary directory: which record wins, what a full
 * set or a full place lets go of, when expiry takes effect, and what ends up in the file. Most
 * tests load the book, put in cheap fake records, move the clock, and then look at the order of
 * ids or at the lines written. Reload tests open a second book on the same file and compare it
 * with the first. The order of calls matters throughout, because a lookup or a repeated keep
 * changes which record goes next.
 */
#include "talvo_relay/federation/home_book.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/identity.h"
#include "talvo_relay/crypto/sha256.h"
#include "talvo_relay/federation/fed_test_util.h"
#include "talvo_relay/base/manual_loop.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

constexpr std::int64_t kDay = 86'400'000;
// A record made at t is still good at t + kMonth - 1 and expired at t + kMonth; several tests
// stand on that edge.
constexpr std::int64_t kMonth = HomeRecord::kLifeMs;

// Records read without checks: fake keys and signatures keep a thousand of
// them cheap, and the book never checks signatures itself.
FedJson fakeValue(int who, std::int64_t n, std::int64_t t, const std::string& hub = "wss://hub.example",
                  std::uint8_t salt = 0) {
  // The key comes from who alone, so one who has the same id whatever its counter, time or hub.
  Bytes key = sha256Bytes(viewOf("fake key " + std::to_string(who)));
  key.insert(key.begin(), 0x02);
  // Made from who, n and t, so a test can build the same record again and get an equal signature.
  Bytes sig = sha256Bytes(viewOf("sig " + std::to_string(who) + " " + std::to_string(n) + " " + std::to_string(t)));
  sig.insert(sig.end(), sig.begin(), sig.end());
  sig[63] ^= salt;
  return FedJson::object({{"v", 1},
                          {"a", identityIdOf(key)},
                          {"k", base64Of(key)},
                          {"h", {hub}},
                          {"n", n},
                          {"t", t},
                          {"s", base64Of(sig)}});
}

HomeRecord fake(int who, std::int64_t n, std::int64_t t, const std::string& hub = "wss://hub.example",
                std::uint8_t salt = 0) {
  // Read at its own time t, so that a record meant to be expired in the test can still be made.
  // The final false leaves out the signature check, which these values would not pass.
  return *HomeRecord::read(fakeValue(who, n, t, hub, salt), t, false).second;
}

// The counter and time do not enter the id, so any values do here.
std::string idOf(int who) { return fake(who, 1, 0).a(); }

std::vector<FedJson> linesOf(const std::filesystem::path& file) {
  std::vector<FedJson> out;
  std::istringstream in(talvo_test::readText(file));
  for (std::string line; std::getline(in, line);) out.push_back(FedJson::parse(line));
  return out;
}

class HomeBookTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir / "homes.json"; }

  // The loop must run for the operation to finish. The limit is in real time, since the manual
  // clock could not end a wait that hangs.
  void wait(const KeptOp& op) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!op.done() && std::chrono::steady_clock::now() < until) loop.runFor(2);
    // A failed ASSERT in a helper returns from the helper, not from the test that called it.
    ASSERT_TRUE(op.done());
  }

  std::int64_t now() const { return loop.nowMs(); }

  ManualLoop loop{talvo_test::kCaseNow};
  talvo_test::TempDir dir;
  Worker worker;
  // Declared last because it uses the loop, the directory and the worker: it is built after them
  // and destroyed before them.
  HomeBook book{loop, file(), talvo_relay::realFileIo(), worker};
};

TEST_F(HomeBookTest, ExpiredRecordsChangeNothing) {
  book.load();
  // Its age is exactly kMonth, the first moment at which a record is no longer good.
  HomeRecord expired = fake(1, 9, now() - kMonth);
  EXPECT_FALSE(book.keep(expired, true));
  EXPECT_FALSE(book.keep(expired, false));
  EXPECT_FALSE(book.isOwn(expired.a()));
  EXPECT_EQ(book.of(expired.a()), nullptr);
  EXPECT_FALSE(book.dirty());
}

TEST_F(HomeBookTest, KeepingTheSameRecordAgain) {
  book.load();
  HomeRecord one = fake(1, 1, now());
  HomeRecord two = fake(2, 1, now());
  EXPECT_TRUE(book.keep(one, true));
  EXPECT_TRUE(book.keep(two, true));
  book.saveNow();
  // False because nothing newer came in, yet the record still moves to the end, behind two.
  EXPECT_FALSE(book.keep(one, true));
  EXPECT_EQ(book.ownIds(), (std::vector<std::string>{two.a(), one.a()}));
  EXPECT_FALSE(book.dirty());  // already own and not newer: nothing to log

  HomeRecord three = fake(3, 1, now());
  EXPECT_TRUE(book.keep(three, false));
  EXPECT_FALSE(book.isOwn(three.a()));
  EXPECT_FALSE(book.dirty());
  EXPECT_FALSE(book.keep(three, true));  // only cached before: now own, and logged
  EXPECT_TRUE(book.isOwn(three.a()));
  // The id left the cache when it became own, so it is not held twice.
  EXPECT_EQ(book.cachedCount(), 0u);
  EXPECT_TRUE(book.dirty());
  EXPECT_EQ(book.ownSince(three.a()), now());
  book.saveNow();
  auto lines = linesOf(file());
  // One line each for one, two and three; putting one in again added none.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines.back()["s"], three.a());
}

TEST_F(HomeBookTest, NewerRecordsWinAndExpiredOnesLoseToAny) {
  book.load();
  EXPECT_TRUE(book.keep(fake(1, 5, now()), false));
  EXPECT_FALSE(book.keep(fake(1, 4, now()), false));
  EXPECT_EQ(book.of(idOf(1))->n(), 5);
  // With equal counters the later time makes a record newer.
  EXPECT_TRUE(book.keep(fake(1, 5, now() + 1), false));
  EXPECT_EQ(book.of(idOf(1))->t(), now() + 1);

  EXPECT_TRUE(book.keep(fake(2, 50, now()), true));
  const std::int64_t since = now();
  // The second record of 1 was made one millisecond later, so its age is exactly kMonth now, and
  // that of 2 is one more.
  loop.advance(kMonth + 1);  // both held records have just expired
  EXPECT_TRUE(book.keep(fake(1, 1, now()), false));
  EXPECT_TRUE(book.keep(fake(2, 1, now()), false));  // own: replaced in place
  // Counter 1 took the place of 50, because an expired record is not compared by counter.
  EXPECT_EQ(book.of(idOf(2))->n(), 1);
  EXPECT_TRUE(book.isOwn(idOf(2)));
  // The since time belongs to the account, not to the record, so it outlives the replacement.
  EXPECT_EQ(book.ownSince(idOf(2)), since);
  // The counter is the same and the time is earlier, so the held record stays.
  EXPECT_FALSE(book.keep(fake(2, 1, now() - 1), false));
}

TEST_F(HomeBookTest, OwnReplacedInPlaceByACachedKeep) {
  book.load();
  for (int who : {1, 2, 3}) book.keep(fake(who, 1, now()), true);
  book.saveNow();
  EXPECT_TRUE(book.keep(fake(1, 2, now()), false));
  // Record 1 is newer but keeps its first position: taking it in as not own does not count as a
  // use.
  EXPECT_EQ(book.ownIds(), (std::vector<std::string>{idOf(1), idOf(2), idOf(3)}));
  EXPECT_EQ(book.cachedCount(), 0u);
  EXPECT_TRUE(book.dirty());
  EXPECT_FALSE(book.keep(fake(2, 1, now()), false));
  book.saveNow();
  // Three first lines and one for the newer record 1; the repeat of record 2 wrote nothing.
  EXPECT_EQ(linesOf(file()).size(), 4u);
}

TEST_F(HomeBookTest, The1001stOwnAccountPushesOutTheFirst) {
  book.load();
  for (int who = 0; who < 1000; ++who) ASSERT_TRUE(book.keep(fake(who, 1, now()), true));
  book.saveNow();
  EXPECT_TRUE(book.keep(fake(1000, 1, now()), true));
  EXPECT_EQ(book.ownCount(), 1000u);
  EXPECT_FALSE(book.isOwn(idOf(0)));
  EXPECT_EQ(book.ownSince(idOf(0)), std::nullopt);
  EXPECT_TRUE(book.isOwn(idOf(1000)));
  book.saveNow();
  auto lines = linesOf(file());
  // 1,000 first lines, the removal of 0 and the line for 1000. The removal comes first because
  // keep() makes room before it logs the newcomer.
  ASSERT_EQ(lines.size(), 1002u);
  EXPECT_EQ(lines[1000], FedJson::object({{"d", idOf(0)}}));
  EXPECT_EQ(lines[1001]["s"], idOf(1000));

  HomeBook again(loop, file(), talvo_relay::realFileIo(), worker);
  again.load();
  // The order is rebuilt from the order of the lines, so the same record would go next after a
  // restart.
  EXPECT_EQ(again.ownIds(), book.ownIds());
}

// A full book lets go of the own record seen least recently: members whose
// records are in use outlast a stream of newcomers.
TEST_F(HomeBookTest, AFullBookLetsGoOfTheLeastRecentlySeen) {
  book.load();
  for (int who = 0; who < 1000; ++who) ASSERT_TRUE(book.keep(fake(who, 1, now()), true));
  // These lookups move 0, 1 and 2 to the end, which leaves 3 at the front. The three newcomers
  // below then push out 3, 4 and 5.
  for (int who = 0; who < 3; ++who) ASSERT_TRUE(book.of(idOf(who)));
  for (int who = 1000; who < 1003; ++who) EXPECT_TRUE(book.keep(fake(who, 1, now()), true));
  EXPECT_EQ(book.ownCount(), 1000u);
  for (int who = 0; who < 3; ++who) EXPECT_TRUE(book.isOwn(idOf(who))) << who;
  for (int who = 3; who < 6; ++who) EXPECT_FALSE(book.isOwn(idOf(who))) << who;
  EXPECT_TRUE(book.isOwn(idOf(6)));
}

// One place brings in at most its share of new own records; records already
// own, and those posted from nowhere in particular, are not held back, and a
// place's records let go make room for it again.
TEST_F(HomeBookTest, EachPlaceBringsInAtMostItsShare) {
  book.load();
  const std::string flood = "10.9.9.9";
  int who = 0;
  // Takes in ids 0 to 124 and stops at 125, the first id refused.
  for (; book.mayAddOwn(idOf(who), flood); ++who) ASSERT_TRUE(book.keep(fake(who, 1, now()), true, flood));
  EXPECT_EQ(who, static_cast<int>(HomeBook::kOwnPerPlace));
  EXPECT_TRUE(book.mayAddOwn(idOf(0), flood));
  // A newer record for an id already own is no new arrival, so the count stays at 125.
  EXPECT_TRUE(book.keep(fake(0, 2, now()), true, flood));
  EXPECT_TRUE(book.mayAddOwn(idOf(who), "10.8.8.8"));
  EXPECT_TRUE(book.mayAddOwn(idOf(who), ""));
  // Expired records go when looked up, and their place may bring in more.
  loop.advance(kMonth + 1);
  // Looking up 1 lets it go and brings the count from 125 to 124. The other records are just as
  // expired but still count, as nothing has looked them up.
  EXPECT_FALSE(book.of(idOf(1)));
  EXPECT_TRUE(book.mayAddOwn(idOf(who), flood));
  EXPECT_TRUE(book.keep(fake(who, 1, now()), true, flood));
  // The record just taken in filled the one free slot.
  EXPECT_FALSE(book.mayAddOwn(idOf(who + 1), flood));
}

TEST_F(HomeBookTest, CachedRecordsAreLeastRecentlyUsedAndHoldsTouchesNothing) {
  book.load();
  for (int who = 0; who < 1000; ++who) book.keep(fake(who, 1, now()), false);
  const HomeRecord first = fake(0, 1, now());
  EXPECT_TRUE(book.holds(first.a(), 1, first.s()));
  Bytes other = first.s();
  other[10] ^= 1;
  EXPECT_FALSE(book.holds(first.a(), 1, other));
  EXPECT_FALSE(book.holds(first.a(), 2, first.s()));
  // The first 63 of 64 bytes agree, so this fails on length alone.
  EXPECT_FALSE(book.holds(first.a(), 1, ByteView(first.s()).first(63)));
  book.keep(fake(1000, 1, now()), false);  // holds did not refresh 0: it goes
  EXPECT_EQ(book.of(idOf(0)), nullptr);
  // The lookup puts 1 at the end, so 2 is now the oldest and goes when 1001 arrives.
  EXPECT_NE(book.of(idOf(1)), nullptr);  // used: now the newest
  book.keep(fake(1001, 1, now()), false);
  EXPECT_NE(book.of(idOf(1)), nullptr);
  EXPECT_EQ(book.of(idOf(2)), nullptr);
  EXPECT_EQ(book.cachedCount(), 1000u);
  EXPECT_FALSE(book.dirty());

  loop.advance(kMonth);
  // The same counter, time and signature as the held record: expiry alone makes the answer false.
  EXPECT_FALSE(book.holds(idOf(1), 1, fake(1, 1, now() - kMonth).s()));
  EXPECT_EQ(book.of(idOf(1)), nullptr);
  // One fewer than before: of() dropped the record it looked up, while holds() had left it there.
  EXPECT_EQ(book.cachedCount(), 999u);
}

TEST_F(HomeBookTest, ExpiredOwnRecordsGoOnlyWhenLookedUp) {
  book.load();
  book.keep(fake(1, 1, now()), true);
  book.saveNow();
  loop.advance(kMonth - 1);
  EXPECT_NE(book.of(idOf(1)), nullptr);
  loop.advance(1);
  // Expired by now but still listed, since isOwn() does not look at the time.
  EXPECT_TRUE(book.isOwn(idOf(1)));
  EXPECT_EQ(book.of(idOf(1)), nullptr);
  EXPECT_FALSE(book.isOwn(idOf(1)));
  EXPECT_EQ(book.ownSince(idOf(1)), std::nullopt);
  EXPECT_TRUE(book.dirty());
  wait(book.save());
  // A removal is a line with just the id under "d".
  EXPECT_EQ(linesOf(file()).back(), FedJson::object({{"d", idOf(1)}}));
}

TEST_F(HomeBookTest, FileRoundTripAcrossReloads) {
  book.load();
  book.keep(fake(1, 3, now(), "wss://one.example"), true);
  loop.advance(1000);
  book.keep(fake(2, 1, now()), true);
  book.keep(fake(3, 1, now()), false);  // cached: never on disk
  EXPECT_TRUE(book.dirty());
  wait(book.save());
  EXPECT_FALSE(book.dirty());
  // With no changes since the last save there is no flush, and the operation returned counts as
  // done.
  EXPECT_TRUE(book.save().done());  // nothing more to write

  auto lines = linesOf(file());
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& item : lines[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"s", "x"}));
  keys.clear();
  for (const auto& item : lines[0]["x"].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "a", "k", "h", "n", "t", "s", "since"}));
  // The clock moved on 1,000 ms after record 1 went in, so its since time is the moment it became
  // own, not the moment of saving.
  EXPECT_EQ(lines[0]["x"]["since"], now() - 1000);
  EXPECT_EQ(lines[0]["x"]["h"], FedJson::array({"wss://one.example"}));

  loop.advance(kDay);
  HomeBook again(loop, file(), talvo_relay::realFileIo(), worker);
  again.load();
  EXPECT_FALSE(again.dirty());
  EXPECT_EQ(again.ownIds(), (std::vector<std::string>{idOf(1), idOf(2)}));
  // The stored time is read back: one day and one second ago, not the time of the reload.
  EXPECT_EQ(again.ownSince(idOf(1)), now() - kDay - 1000);
  EXPECT_EQ(again.of(idOf(1))->toJson(), book.of(idOf(1))->toJson());
  EXPECT_FALSE(again.isOwn(idOf(3)));
  EXPECT_EQ(again.of(idOf(3)), nullptr);

  // Changes after a reload append to the same file.
  again.keep(fake(2, 2, now()), true);
  // The reloaded book logs record 2 again. On the next load the later line wins, which gives
  // counter 2.
  again.saveNow();
  HomeBook third(loop, file(), talvo_relay::realFileIo(), worker);
  third.load();
  EXPECT_EQ(third.of(idOf(2))->n(), 2);
  EXPECT_EQ(third.ownIds(), (std::vector<std::string>{idOf(1), idOf(2)}));
}

TEST_F(HomeBookTest, LoadKeepsTheLast1000AndSkipsQuietly) {
  std::ostringstream text;
  // The first 500 of the 1,500 lines are over the cap. The odd cases start at 1400, so they fall
  // among the last 1,000.
  for (int who = 0; who < 1500; ++who) {
    FedJson value = fakeValue(who, 1, now() - kDay);
    if (who == 1400) value["since"] = 77;
    if (who == 1401) value["since"] = "yesterday";
    if (who == 1402) value["since"] = 9'000'000'000'000'000'000u;
    // Fits a signed 64-bit integer but is far past the range of dates the book accepts, so the
    // current time is used.
    if (who == 1403) value = fakeValue(who, 1, now() - kMonth);  // expired
    if (who == 1404) value["a"] = idOf(9999);                    // another id
    if (who == 1405) value = FedJson::array({1});
    if (who == 1406) value["t"] = now() + kDay;  // ahead: only the shape counts here
    if (who == 1407) value["s"] = base64Of(Bytes(64, 1));  // not checked here
    text << dumpJson(FedJson::object({{"s", idOf(who)}, {"x", value}})) << "\n";
  }
  talvo_test::writeText(file(), text.str());
  book.load();
  EXPECT_FALSE(book.dirty());
  // The last 1,000 less the three refused: 1403, 1404 and 1405.
  EXPECT_EQ(book.ownCount(), 997u);
  EXPECT_FALSE(book.isOwn(idOf(499)));
  EXPECT_TRUE(book.isOwn(idOf(500)));
  EXPECT_TRUE(book.isOwn(idOf(1499)));
  for (int who : {1403, 1404, 1405}) EXPECT_FALSE(book.isOwn(idOf(who)));
  EXPECT_TRUE(book.isOwn(idOf(1406)));
  EXPECT_TRUE(book.isOwn(idOf(1407)));
  EXPECT_EQ(book.ownSince(idOf(1400)), 77);
  EXPECT_EQ(book.ownSince(idOf(1401)), now());
  EXPECT_EQ(book.ownSince(idOf(1402)), now());
  EXPECT_EQ(book.ownSince(idOf(1499)), now());  // no "since" at all

  // Nothing is logged for what was left out: the file stays as it was.
  book.saveNow();
  wait(book.save());
  EXPECT_EQ(talvo_test::readText(file()), text.str());
}

TEST_F(HomeBookTest, LegacyFileLoadsAndIsRewrittenAsLines) {
  FedJson legacy = FedJson::object();
  // Five items, of which two load: "junk" and the object with a number for "a" have no usable id,
  // and record 3 is expired.
  legacy["own"] = FedJson::array({fakeValue(1, 1, now() - kDay), fakeValue(2, 1, now() + 5000), "junk",
                                  FedJson::object({{"a", 5}}), fakeValue(3, 1, now() - kMonth)});
  legacy["other"] = true;
  talvo_test::writeText(file(), legacy.dump(2));
  book.load();
  // Dirty straight after loading, so the next save writes the file anew as lines.
  EXPECT_TRUE(book.dirty());
  EXPECT_EQ(book.ownIds(), (std::vector<std::string>{idOf(1), idOf(2)}));
  EXPECT_EQ(book.ownSince(idOf(1)), now() - kDay);
  // Its time is 5,000 ms ahead of the clock, so the current time is used instead.
  EXPECT_EQ(book.ownSince(idOf(2)), now());
  wait(book.save());
  auto lines = linesOf(file());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["s"], idOf(1));
  EXPECT_EQ(lines[0]["x"]["since"], now() - kDay);
  EXPECT_EQ(lines[1]["s"], idOf(2));

  HomeBook again(loop, file(), talvo_relay::realFileIo(), worker);
  again.load();
  EXPECT_FALSE(again.dirty());
  EXPECT_EQ(again.ownIds(), book.ownIds());
}

TEST_F(HomeBookTest, WithoutAFileEverythingStaysInMemory) {
  HomeBook memory(loop, std::nullopt, talvo_relay::realFileIo(), worker);
  memory.load();
  EXPECT_TRUE(memory.keep(fake(1, 1, now()), true));
  EXPECT_TRUE(memory.dirty());
  // The book is dirty, but with no log there is nothing to wait for.
  EXPECT_TRUE(memory.save().done());
  memory.saveNow();
  EXPECT_TRUE(memory.isOwn(idOf(1)));
  EXPECT_NE(memory.of(idOf(1)), nullptr);
  EXPECT_FALSE(memory.file());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(HomeBookTest, RealRecordsFromSignedValues) {
  // A record that passed its full check keeps everything it was read with.
  talvo_test::TestKey key("member");
  // One hub address and one relay address, so both kinds go through the file.
  FedJson value = talvo_test::homeValue(key, {"wss://hub.example", "talvo-relay://" + std::string(32, 'f')}, 4, now());
  auto record = HomeRecord::read(value, now()).second;
  ASSERT_TRUE(record);
  book.load();
  EXPECT_TRUE(book.keep(*record, true));
  book.saveNow();
  HomeBook again(loop, file(), talvo_relay::realFileIo(), worker);
  again.load();
  auto back = again.of(key.id);
  ASSERT_NE(back, nullptr);
  // Equal to the signed value, so the since time stored beside the record does not leak into it.
  EXPECT_EQ(back->toJson(), value);
  // Read with the full check this time: the signature still holds after the trip through the file.
  EXPECT_TRUE(HomeRecord::read(back->toJson(), now()).second);
  EXPECT_EQ(back->addresses().size(), 2u);
}

}  // namespace
}  // namespace talvo_relay
