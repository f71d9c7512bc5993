/*
 * Tests PassPins on a loop whose clock moves only when a test advances it, so limits are checked
 * to the millisecond, often one step before a deadline and then on it. Expected keys and proofs
 * come from OpenSSL rather than from the code under test. Tests with no directory exercise the
 * in-memory tables alone; the log tests save to a temporary folder, build another PassPins over it
 * and see what it loads.
 */
#include "talvo_relay/hub/pass_pins.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/labels.h"
#include "talvo_relay/base/manual_loop.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

const std::string kRelay = "0123456789abcdef0123456789abcdef";
const std::string kAccount = "fedcba9876543210fedcba9876543210";

// Gives 32 lowercase hex digits, the only form loadPass and loadV2 accept as an account:
// account(7) ends in 08. Adding one keeps the all-zero id out.
std::string account(int i) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%032x", i + 1);
  return buffer;
}

TEST(PassPhrase, KeyProofAndTagAgreeWithOpenSsl) {
  std::string phrase = "blue harbour 7";
  std::string salt = std::string(labels::kHubPass) + " " + kRelay;
  unsigned char want[32];
  // The count of 20,000 is written out instead of taken from kPbkdf2Iterations, so a change of
  // that constant, which would change every key, fails here.
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(phrase.data(), static_cast<int>(phrase.size()),
                              reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 20000,
                              EVP_sha256(), 32, want),
            1);
  Digest256 key = PassPins::passKeyOf(phrase, kRelay);
  EXPECT_EQ(hexOf(key), hexOf(ByteView(want, 32)));

  Bytes nonce(32);
  for (std::size_t i = 0; i < 32; ++i) nonce[i] = static_cast<std::uint8_t>(i * 7);
  Bytes text(labels::kHubPass.begin(), labels::kHubPass.end());
  text.push_back(' ');
  text.insert(text.end(), nonce.begin(), nonce.end());
  Bytes id = *bytesOfHex(kAccount);
  text.insert(text.end(), id.begin(), id.end());
  unsigned char mac[32];
  unsigned int macLength = 0;
  HMAC(EVP_sha256(), want, 32, text.data(), text.size(), mac, &macLength);
  EXPECT_EQ(hexOf(PassPins::passProof(key, nonce, kAccount)), hexOf(ByteView(mac, 32)));

  ManualLoop loop;

  Worker worker;
  PassPins pins(loop, realFileIo(), worker, std::nullopt, phrase, kRelay);
  EXPECT_TRUE(pins.proofMatches(hexOf(ByteView(mac, 32)), nonce, kAccount));
  std::string wrong = hexOf(ByteView(mac, 32));
  // Only the final digit changes, so the comparison has to reach the last byte to see it.
  wrong[63] = wrong[63] == '0' ? '1' : '0';
  EXPECT_FALSE(pins.proofMatches(wrong, nonce, kAccount));
  std::string upper = hexOf(ByteView(mac, 32));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper != hexOf(ByteView(mac, 32))) {
    EXPECT_FALSE(pins.proofMatches(upper, nonce, kAccount));
  }
  EXPECT_FALSE(pins.proofMatches(hexOf(ByteView(mac, 31)), nonce, kAccount));

  EXPECT_EQ(pins.passTag().size(), 16u);
  EXPECT_TRUE(isLowerHex(pins.passTag(), 16));
  PassPins other(loop, realFileIo(), worker, std::nullopt, "another phrase", kRelay);
  EXPECT_NE(other.passTag(), pins.passTag());
}

TEST(PassPhrase, EmptyPhraseIsNone) {
  ManualLoop loop;
  Worker worker;
  talvo_test::TempDir dir;
  PassPins pins(loop, realFileIo(), worker, dir.path(), std::string(), kRelay);
  EXPECT_FALSE(pins.hasPass());
  pins.loadV2();
  pins.loadPass();
  // The account enters the table, but with no phrase passLog() stays null although a folder was
  // given. Advancing 5 seconds passes the 2-second save delay, so a save armed by mistake would
  // have left its file.
  pins.passWasRight(kAccount);
  loop.advance(5000);
  pins.stop();
  EXPECT_FALSE(pins.hasPassLog());
  EXPECT_FALSE(std::filesystem::exists(dir / "hub-pass.json"));
}

TEST(PassPhrase, WaitSchedule) {
  // The cases sit on both sides of each turn: 4 is free and 5 is not, 10 is the last below the
  // cap. 40 would mean 35 doublings and shows that a large count is bounded.
  std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 0}, {4, 0}, {5, 60'000}, {6, 120'000}, {7, 240'000}, {10, 1'920'000}, {11, 3'600'000}, {40, 3'600'000},
  };
  for (auto [n, ms] : cases) EXPECT_EQ(PassPins::passWaitAfter(n), ms) << n;
}

TEST(PassPhrase, WrongGuessesPerPlace) {
  ManualLoop loop;
  Worker worker;
  PassPins pins(loop, realFileIo(), worker, std::nullopt, "phrase", kRelay);
  const std::string place = "10.0.0.1";
  auto wait = [&] { return pins.passWait(place, kAccount, [] { return true; }); };
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(wait()) << i;
    pins.passWasWrong(place);
  }
  EXPECT_FALSE(wait());
  pins.passWasWrong(place);  // the fifth
  EXPECT_EQ(wait(), 60'000);
  EXPECT_FALSE(pins.passWait("10.0.0.2", kAccount, nullptr)) << "other places are not held";
  loop.advance(59'999);
  EXPECT_EQ(wait(), 1);
  loop.advance(1);
  EXPECT_FALSE(wait());
  for (int i = 6; i <= 11; ++i) pins.passWasWrong(place);
  EXPECT_EQ(wait(), 3'600'000) << "the eleventh";

  // A right proof does not forgive; an hour after the wait ended does.
  pins.passWasRight(kAccount);
  // This ends the wait exactly. The next step stops 1 ms short of the further hour that clears the
  // place, so the following wrong proof makes twelve, not one.
  loop.advance(3'600'000);
  EXPECT_FALSE(wait());
  loop.advance(3'599'999);
  EXPECT_FALSE(wait());
  pins.passWasWrong(place);
  EXPECT_EQ(wait(), 3'600'000) << "not yet forgiven: the count went on";

  PassPins fresh(loop, realFileIo(), worker, std::nullopt, "phrase", kRelay);
  for (int i = 0; i < 5; ++i) fresh.passWasWrong(place);
  // One minute of wait for five wrong proofs plus the hour: the first moment the place is
  // forgiven. The passWait call then drops the entry; without it passWasWrong would count on to
  // six and the last check would get two minutes.
  loop.advance(60'000 + 3'600'000);
  EXPECT_FALSE(fresh.passWait(place, kAccount, nullptr));
  fresh.passWasWrong(place);
  EXPECT_FALSE(fresh.passWait(place, kAccount, nullptr)) << "forgiven: counting starts again from one";
}

TEST(PassPhrase, HourLockLetsOnlyKnownAccountsThrough) {
  ManualLoop loop;
  Worker worker;
  PassPins pins(loop, realFileIo(), worker, std::nullopt, "phrase", kRelay);
  pins.passWasRight(kAccount);
  EXPECT_FALSE(pins.passWait("p0", kAccount, nullptr));  // opens the window
  loop.advance(1000);
  // Each place guesses once, so no place has a wait of its own and only the hour's total of 200
  // closes the lock.
  for (int i = 0; i < 200; ++i) pins.passWasWrong("place " + std::to_string(i));
  int checks = 0;
  auto good = [&] {
    ++checks;
    return true;
  };
  auto bad = [&] {
    ++checks;
    return false;
  };
  // The window opened 1,000 ms ago, which leaves 3,600,000 - 1,000. The signature check isn't run
  // for an account that never passed, hence zero checks.
  EXPECT_EQ(pins.passWait("fresh", account(7), good), 3'599'000) << "never proved the phrase";
  EXPECT_EQ(checks, 0);
  EXPECT_FALSE(pins.passWait("fresh", kAccount, good));
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(pins.passWait("fresh", kAccount, bad), 3'599'000) << "a known account with a bad signature";
  loop.advance(3'599'000);
  EXPECT_FALSE(pins.passWait("fresh", account(7), good)) << "a new window";
}

TEST(PassPhrase, TablesAreBounded) {
  ManualLoop loop;
  Worker worker;
  PassPins pins(loop, realFileIo(), worker, std::nullopt, "phrase", kRelay);
  for (int i = 0; i < 10'005; ++i) pins.passWasRight(account(i));
  EXPECT_EQ(pins.passedCount(), 10'000u);
  EXPECT_FALSE(pins.passed(account(0)));
  EXPECT_TRUE(pins.passed(account(10'004)));
}

TEST(PassLog, SavedOwnerOnlyAndReloadedUnderTheSamePhrase) {
  talvo_test::TempDir dir;
  {
    ManualLoop loop;
    Worker worker;
    PassPins pins(loop, realFileIo(), worker, dir.path(), "phrase one", kRelay);
    pins.loadV2();
    pins.loadPass();
    pins.passWasRight(account(1));
    pins.passWasRight(account(2));
    loop.advance(2000);
    // Advancing fires the save timer, but the worker writes the file in real time, so the test has
    // to wait for it.
    loop.waitUntil([&] { return std::filesystem::exists(dir / "hub-pass.json"); });
    pins.stop();
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "hub-pass.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = talvo_test::readText(dir / "hub-pass.json");
  EXPECT_EQ(text.find("phrase one"), std::string::npos);
  {
    ManualLoop loop;
    Worker worker;
    PassPins pins(loop, realFileIo(), worker, dir.path(), "phrase one", kRelay);
    pins.loadPass();
    EXPECT_TRUE(pins.passed(account(1)));
    EXPECT_TRUE(pins.passed(account(2)));
    pins.stop();
  }
  {
    ManualLoop loop;
    Worker worker;
    PassPins pins(loop, realFileIo(), worker, dir.path(), "phrase two", kRelay);
    pins.loadPass();
    EXPECT_EQ(pins.passedCount(), 0u) << "entries of another phrase load as nothing";
    pins.stop();
  }
}

TEST(Pins, NewPinsPerPlaceAndHour) {
  ManualLoop loop;
  Worker worker;
  PassPins pins(loop, realFileIo(), worker, std::nullopt, std::nullopt, kRelay);
  for (int i = 0; i < 31; ++i) pins.sawV2(account(i), "10.0.0.1");
  EXPECT_EQ(pins.keptV2(), 30u);
  EXPECT_FALSE(pins.signsV2(account(30))) << "the 31st new pin from one place";
  pins.sawV2(account(0), "10.0.0.1");
  EXPECT_TRUE(pins.signsV2(account(0))) << "a pinned account stays pinned";
  // Each account has a place of its own, so only the hour's total counts: 30 are used, and 170 of
  // these 300 get in.
  for (int i = 100; i < 400; ++i) pins.sawV2(account(i), "place " + std::to_string(i));
  EXPECT_EQ(pins.keptV2(), 200u) << "200 new pins an hour in all";
  loop.advance(3'600'000);
  pins.sawV2(account(30), "10.0.0.1");
  EXPECT_TRUE(pins.signsV2(account(30)));
}

TEST(Pins, SavedAndLoadedIncludingTheOlderForm) {
  talvo_test::TempDir dir;
  {
    ManualLoop loop;
    Worker worker;
    PassPins pins(loop, realFileIo(), worker, dir.path(), std::nullopt, kRelay);
    pins.loadV2();
    pins.sawV2(account(1), "a");
    pins.sawV2(account(2), "b");
    // No time has passed, so the save timer hasn't fired; stop() does the writing.
    pins.stop();
    EXPECT_FALSE(pins.hasPassLog());
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "hub-pass.json"));
  {
    ManualLoop loop;
    Worker worker;
    PassPins pins(loop, realFileIo(), worker, dir.path(), std::nullopt, kRelay);
    pins.loadV2();
    EXPECT_TRUE(pins.signsV2(account(1)));
    EXPECT_TRUE(pins.signsV2(account(2)));
    EXPECT_EQ(pins.keptV2(), 2u);
    pins.stop();
  }
  // Four items in the older form: the number is dropped while converting and the upper-case id by
  // the hex check, leaving two. Writing over the file also removes the first two accounts, so the
  // count of 2 isn't theirs.
  talvo_test::writeText(
      dir / "hub-v2.json",
      "{\"ids\": [\"" + account(5) + "\", 7, \"ABCDEF0123456789ABCDEF0123456789\", \"" + account(6) + "\"]}");
  ManualLoop loop;
  Worker worker;
  PassPins pins(loop, realFileIo(), worker, dir.path(), std::nullopt, kRelay);
  pins.loadV2();
  EXPECT_EQ(pins.keptV2(), 2u);
  EXPECT_TRUE(pins.signsV2(account(5)));
  EXPECT_TRUE(pins.signsV2(account(6)));
  pins.stop();
}

TEST(Pins, RepeatedRefusalsWithinTheHourAreDelayed) {
  ManualLoop loop;
  Worker worker;
  PassPins pins(loop, realFileIo(), worker, std::nullopt, std::nullopt, kRelay);
  EXPECT_FALSE(pins.holdRefusal(kAccount));
  loop.advance(3'599'999);
  EXPECT_TRUE(pins.holdRefusal(kAccount));
  // Counted from the second call, which renewed the time; exactly one hour is already too long.
  loop.advance(3'600'000);
  EXPECT_FALSE(pins.holdRefusal(kAccount));

  int sent = 0;
  pins.delayRefusal([&] { ++sent; });
  pins.delayRefusal([&] { ++sent; });
  loop.advance(119'999);
  EXPECT_EQ(sent, 0);
  loop.advance(1);
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(pins.delayedRefusals(), 0u);

  pins.delayRefusal([&] { ++sent; });
  pins.stop();
  loop.advance(200'000);
  EXPECT_EQ(sent, 2) << "stop drops delayed refusals unsent";

  // The account was last refused 320 seconds ago, well within the hour, so only the full queue can
  // make the answer false.
  for (int i = 0; i < 1000; ++i) pins.delayRefusal([] {});
  EXPECT_TRUE(pins.holdRefusal(kAccount) == false) << "at 1000 pending, refusals go at once";
}

}  // namespace
}  // namespace talvo_relay
