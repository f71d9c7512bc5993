/*
 * These tests run RelayKey against a real temporary folder and check both the key it returns and
 * what it leaves on disk: file contents, mode bits, directory entries and log text. Keys are made
 * through `load`, and a second `load` on the same folder stands in for a later run of the relay. A
 * manual clock fixes the time used in file names, and a faulty disk stands in for the real one
 * where writing has to fail.
 */
#include "talvo_relay/federation/relay_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "talvo_relay/base/file_io.h"
#include "talvo_relay/base/log.h"
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/identity.h"
#include "talvo_relay/crypto/p256.h"
#include "talvo_relay/federation/fed_json.h"
#include "talvo_relay/base/manual_loop.h"
#include "tests/util/faulty_file_io_test_util.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

namespace fs = std::filesystem;
using talvo_test::readText;
using talvo_test::TempDir;
using talvo_test::writeText;

// Only the nine permission bits are kept, so the result compares directly with 0600. A file that
// cannot be examined gives -1, which equals no mode.
int modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// Bare names, sorted because a directory walk has no fixed order. Comparing the whole list also
// catches leftover temporary files.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RelayKey, MadeOnceKeptOwnerOnlyAndStableAcrossRuns) {
  ManualLoop loop;
  TempDir dir;
  // Neither level exists yet, so `load` has to make both folders before it can write.
  const fs::path folder = dir / "relay" / "deeper";
  ::umask(022);
  auto first = RelayKey::load(loop, realFileIo(), folder);
  const fs::path file = folder / "relay-key.json";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(modeOf(file), 0600);

  const FedJson doc = parseJson(readText(file));
  ASSERT_TRUE(doc.is_object());
  // The keys are compared in file order, which works because FedJson keeps the order of the text:
  // "v" comes before "id" here.
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "id", "key", "scalar"}));
  EXPECT_EQ(doc["v"], 1);
  EXPECT_EQ(doc["id"], first.id());
  EXPECT_EQ(doc["key"], base64Of(first.key()));
  // A compressed P-256 key is 33 bytes, and base64 turns each 3 bytes into 4 characters: 33 / 3 *
  // 4 = 44, with no padding.
  EXPECT_EQ(doc["key"].get<std::string>().size(), 44u);
  EXPECT_EQ(identityIdOf(first.key()), first.id());
  // The written scalar is the key's: its public key is the one written.
  auto scalar = bytesOfHex(doc["scalar"].get<std::string>());
  ASSERT_TRUE(scalar);
  EXPECT_EQ(P256::publicOf(*scalar), first.key());
  // The file is compact JSON, without a space after colons or commas.
  EXPECT_EQ(readText(file).find(' '), std::string::npos);

  auto second = RelayKey::load(loop, realFileIo(), folder);
  EXPECT_EQ(second.id(), first.id());
  EXPECT_EQ(second.key(), first.key());
  // The temporary file used for writing must be gone by now.
  EXPECT_EQ(entries(folder), std::vector<fs::path>{"relay-key.json"});

  // Signatures verify under the key, and no secret number is used twice.
  const Bytes message = bytesOf("talvo relay dial 1 and more");
  auto s1 = second.sign(message);
  auto s2 = second.sign(message);
  EXPECT_TRUE(P256::verify(second.key(), message, s1));
  EXPECT_TRUE(P256::verify(second.key(), message, s2));
  EXPECT_NE(s1, s2);
}

// With a umask of 0 the system takes no permission bits away, so 0600 can only come from the mode
// the file is given. The umask belongs to the whole process and is put back before the check.
TEST(RelayKey, ModeIsOwnerOnlyEvenUnderAPermissiveUmask) {
  ManualLoop loop;
  TempDir dir;
  const mode_t old = ::umask(0);
  auto key = RelayKey::load(loop, realFileIo(), dir.path());
  ::umask(old);
  EXPECT_EQ(modeOf(dir / "relay-key.json"), 0600);
}

// The scalar here is hex 2a, which is 42, so the expected public key can be worked out without
// RelayKey.
TEST(RelayKey, OnlyTheScalarIsReadAndAnotherModeIsLeftAlone) {
  ManualLoop loop;
  TempDir dir;
  const fs::path file = dir / "relay-key.json";
  const std::string scalarHex =
      "00000000000000000000000000000000000000000000000000000000000000"
      "2a";
  // Wrong "id" and "key", extra keys, and a mode others can read: the id is
  // the scalar's, the file is not rewritten.
  const std::string text =
      R"({"v":7,"id":"00000000000000000000000000000000","key":"AA==","scalar":")" + scalarHex + R"(","extra":true})";
  writeText(file, text);
  ::chmod(file.c_str(), 0644);
  auto key = RelayKey::load(loop, realFileIo(), dir.path());
  EXPECT_EQ(key.key(), P256::publicOf(*bytesOfHex(scalarHex)));
  EXPECT_EQ(key.id(), identityIdOf(key.key()));
  EXPECT_EQ(readText(file), text);
  EXPECT_EQ(modeOf(file), 0644);
}

TEST(RelayKey, ABadFileIsKeptAsideAndANewKeyWritten) {
  const std::string n = hexOf(P256::n);
  // The number 1 in 64 digits, the smallest scalar in range. The two length cases are this text
  // with one digit dropped or one added.
  const std::string good = std::string(63, '0') + "1";
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"capitals", R"({"scalar":")" + std::string(63, '0') + "A\"}"},
      {"63 digits", R"({"scalar":")" + good.substr(1) + "\"}"},
      {"65 digits", R"({"scalar":"0)" + good + "\"}"},
      {"zero", R"({"scalar":")" + std::string(64, '0') + "\"}"},
      {"n", R"({"scalar":")" + n + "\"}"},
      {"above n", R"({"scalar":")" + std::string(64, 'f') + "\"}"},
      {"a number", R"({"scalar":42})"},
      {"no scalar", R"({"v":1})"},
      {"not an object", R"(["scalar"])"},
      {"not JSON", "scalar"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The clock's start becomes the suffix of the ".broken-" name, so the exact file name can be
    // expected below.
    ManualLoop loop(1'760'000'000'123);
    TempDir dir;
    const fs::path file = dir / "relay-key.json";
    writeText(file, c.text);
    LogCapture captured;
    auto key = RelayKey::load(loop, realFileIo(), dir.path());
    const std::string err = captured.text();
    // The whole log is compared, so an additional warning would fail the case too.
    EXPECT_EQ(err,
              "relay: relay-key.json could not be read; kept as relay-key.json.broken-1760000000123, and a new key "
              "made (this relay has a new name)\n");
    EXPECT_EQ(readText(dir / "relay-key.json.broken-1760000000123"), c.text);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(modeOf(file), 0600);
    EXPECT_EQ(parseJson(readText(file))["id"], key.id());
    // The replacement must be readable itself: another load returns the same id and does not make
    // a third key.
    EXPECT_EQ(RelayKey::load(loop, realFileIo(), dir.path()).id(), key.id());
  }
}

// The leftover stands for a write that was cut short. It must neither be read as a key nor stay in
// the folder.
TEST(RelayKey, AStaleTemporaryFileIsRemoved) {
  ManualLoop loop;
  TempDir dir;
  writeText(dir / "relay-key.json.tmp", "half a key");
  auto key = RelayKey::load(loop, realFileIo(), dir.path());
  EXPECT_EQ(entries(dir.path()), std::vector<fs::path>{"relay-key.json"});
}

// Without a folder there is nothing to read back, so two loads in one process already differ.
TEST(RelayKey, WithoutAFolderEachRunHasItsOwnKey) {
  ManualLoop loop;
  auto a = RelayKey::load(loop, realFileIo(), std::nullopt);
  auto b = RelayKey::load(loop, realFileIo(), std::nullopt);
  EXPECT_NE(a.id(), b.id());
}

// Every step of the key file goes through the disk the relay was given: one
// that refuses to create files leaves the key in memory and nothing on disk.
TEST(RelayKey, TheKeyFileIsWrittenThroughTheGivenDisk) {
  ManualLoop loop;
  TempDir dir;
  talvo_test::FaultyFileIo disk;
  // Opens fail with EACCES until `heal` is called.
  disk.failOpens(EACCES);
  LogCapture captured;
  auto key = RelayKey::load(loop, disk, dir.path());
  EXPECT_NE(captured.text().find("relay-key.json could not be written"), std::string::npos) << captured.text();
  // The key in memory is still complete: an id is 32 characters long.
  EXPECT_EQ(key.id().size(), 32u);
  EXPECT_TRUE(entries(dir.path()).empty());
  disk.heal();
  // The first key never reached the disk, so the next load finds no file and makes another, this
  // time written.
  EXPECT_NE(RelayKey::load(loop, disk, dir.path()).id(), key.id());
  EXPECT_EQ(modeOf(dir / std::string(RelayKey::kFileName)), 0600);
}

// "plain" is an ordinary file, so no folder can be made beneath it.
TEST(RelayKey, AFolderThatCannotBeMadeLeavesTheKeyInMemory) {
  ManualLoop loop;
  TempDir dir;
  writeText(dir / "plain", "a file where the folder would go");
  LogCapture captured;
  auto key = RelayKey::load(loop, realFileIo(), dir / "plain" / "relay");
  const std::string err = captured.text();
  // `rfind` with position 0 tests for a prefix. The reason inside the parentheses comes from the
  // system and is left out of the comparison.
  EXPECT_EQ(err.rfind("relay: relay-key.json could not be written (", 0), 0u) << err;
  EXPECT_NE(err.find("); this relay's key lasts until it stops\n"), std::string::npos) << err;
  EXPECT_EQ(key.id().size(), 32u);
}

}  // namespace
}  // namespace talvo_relay
