/*
 * Checks the settings store against real files in a temporary folder and a secret store held in
 * memory. Plain settings go through write, which changes memory and queues a save of the whole
 * set; flushWait has to come before a test looks at the saved file or the failure count. Secrets
 * take another path, straight to the secret store, and an old secrets.json is moved there while
 * open runs. Faults are brought in through the file seam, through a file blocking the folder, or
 * through the switches of the secret store.
 */
#include "orvane_relay_headless/relay_prefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>

#include "talvo_relay/base/log.h"
#include "tests/util/faulty_file_io_test_util.h"
#include "tests/util/temp_dir_test_util.h"

namespace orvane_relay {
namespace {

namespace fs = std::filesystem;
using talvo_test::readText;
using talvo_test::writeText;

// Stands in for the keyring so that a test can look into the values directly. Two faults can be
// set: broken fails both calls, while refuse fails keep for one key and leaves the others working.
class MapSecrets final : public SecretStore {
 public:
  std::optional<std::string> read(const std::string& key) override {
    if (broken) throw SecretStoreError("no secret store");
    auto it = values.find(key);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  }
  void keep(const std::string& key, const std::string& value) override {
    if (broken || key == refuse) throw SecretStoreError("no secret store");
    // The SecretStore contract makes an empty value a removal, so keep must not hold empty text:
    // read would then answer "" instead of nothing.
    if (value.empty()) {
      values.erase(key);
    } else {
      values[key] = value;
    }
  }
  std::map<std::string, std::string> values;
  bool broken = false;
  std::string refuse;
};

// The host's secret read, waited for here (10 s at most).
std::pair<std::optional<std::string>, std::exception_ptr> ask(const talvo_messaging::HostSettings& host,
                                                              const std::string& key) {
  // Value and error travel as one pair, so that a test can tell a failed read from a missing
  // secret: both come without a value, but the failure brings an error.
  std::promise<std::pair<std::optional<std::string>, std::exception_ptr>> answered;
  auto answer = answered.get_future();
  host.secretAsk(key, [&answered](std::optional<std::string> value, std::exception_ptr error) {
    answered.set_value({std::move(value), error});
  });
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return answer.get();
}

TEST(RelayPrefsTest, LoadTable) {
  talvo_test::TempDir tmp;
  struct Case {
    const char* what;
    // No text means that no file is written, which differs from an empty file: the first loads as
    // no choices, the second is also moved aside.
    std::optional<std::string> text;
    Choices want;
    bool movedAside;
  };
  const Case cases[] = {
      {"missing", std::nullopt, {}, false},
      {"texts only, in file order", R"({"b":"2","a":"1","n":3,"z":null,"o":{},"l":["x"],"e":""})",
       {{"b", "2"}, {"a", "1"}, {"e", ""}}, false},
      {"a list", R"(["a","b"])", {}, true},
      {"broken text", R"({"a":"1")", {}, true},
      {"not UTF-8", "{\"a\":\"\xff\xfe\"}", {}, true},
      {"empty file", "", {}, true},
  };
  for (const auto& c : cases) {
    const fs::path file = tmp / "choices.json";
    // The cases share one folder, so a .bad file left by an earlier case would spoil the checks
    // below.
    fs::remove(file);
    fs::remove(tmp / "choices.json.bad");
    if (c.text) writeText(file, *c.text);
    talvo_relay::LogCapture log;
    std::optional<fs::path> aside;
    EXPECT_EQ(RelayPrefs::load(file, talvo_relay::realFileIo(), &aside), c.want) << c.what;
    EXPECT_EQ(fs::exists(tmp / "choices.json.bad"), c.movedAside) << c.what;
    // The window is told where it went.
    EXPECT_EQ(aside, c.movedAside ? std::optional(tmp / "choices.json.bad") : std::nullopt) << c.what;
    if (c.movedAside) {
      // Moving aside must keep the content as it was, even where it is not UTF-8.
      EXPECT_EQ(readText(tmp / "choices.json.bad"), *c.text) << c.what;
    }
  }
}

TEST(RelayPrefsTest, ReadWriteAndSavesInInsertionOrder) {
  talvo_test::TempDir tmp;
  writeText(tmp / "choices.json", R"({"relay_host_port":"7787","relay_host_on":""})");
  MapSecrets secrets;
  auto prefs = RelayPrefs::open(tmp.path(), secrets, talvo_relay::realFileIo());
  EXPECT_EQ(prefs->read("relay_host_port"), "7787");
  EXPECT_EQ(prefs->read("never_set"), "");

  struct Step {
    const char* key;
    const char* value;
    // The running total of queued saves, compared right after write and before any flush. It goes
    // from 0 to 4 over the seven steps, because three of them write a value that is already held.
    std::uint64_t savesAfter;
  };
  const Step steps[] = {
      {"relay_host_on", "", 0},         // already held: nothing queued
      {"relay_host_port", "7787", 0},   // the same
      {"relay_host_on", "on", 1},       // changed in place
      {"relay_host_id", "ab", 2},       // new keys go last
      {"relay_host_via", "", 3},        // an empty value is still a key
      {"relay_host_id", "ab", 3},
      {"relay_host_port", "7788", 4},
  };
  for (const auto& s : steps) {
    prefs->write(s.key, s.value);
    EXPECT_EQ(prefs->counter(), s.savesAfter) << s.key << "=" << s.value;
  }
  prefs->flushWait();
  // A changed key keeps its place: the port is written last but still stands first, as in the file
  // that was opened.
  EXPECT_EQ(readText(tmp / "choices.json"),
            R"({"relay_host_port":"7788","relay_host_on":"on","relay_host_id":"ab","relay_host_via":""})");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "choices.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++files;
  EXPECT_EQ(files, 1u);

  // A new store reads back what the last save wrote.
  auto again = RelayPrefs::open(tmp.path(), secrets, talvo_relay::realFileIo());
  EXPECT_EQ(again->choices(), prefs->choices());
}

// Saves are written through the file seam given at open.
TEST(RelayPrefsTest, SavesGoThroughTheFileSeam) {
  talvo_test::TempDir tmp;
  MapSecrets secrets;
  talvo_test::FaultyFileIo faulty;
  auto prefs = RelayPrefs::open(tmp.path(), secrets, faulty);
  // One rename fails and the following ones work, so the first save is lost and the second shows
  // that the store recovers.
  faulty.failRenames(EIO, 1);
  talvo_relay::LogCapture log;
  prefs->write("relay_host_on", "on");
  prefs->flushWait();
  EXPECT_EQ(prefs->failedSaves(), 1u);
  EXPECT_TRUE(log.contains("relay: the settings could not be saved"));
  // The value must differ from the one in memory, as writing "on" again would queue no save. The
  // failure count is a running total and so stays at 1 after the good save.
  prefs->write("relay_host_on", "off");
  prefs->flushWait();
  EXPECT_EQ(prefs->failedSaves(), 1u);
  EXPECT_EQ(readText(tmp / "choices.json"), R"({"relay_host_on":"off"})");
}

TEST(RelayPrefsTest, AFailedSaveKeepsTheChainGoing) {
  talvo_test::TempDir tmp;
  MapSecrets secrets;
  const fs::path folder = tmp / "app";
  // The folder does not exist yet and open does not make it; that is left to the saves, which is
  // why a file can be put in its place afterwards.
  auto prefs = RelayPrefs::open(folder, secrets, talvo_relay::realFileIo());
  // The folder cannot be made: a file stands in its place.
  writeText(folder, "in the way");
  talvo_relay::LogCapture log;
  prefs->write("relay_host_on", "on");
  prefs->write("relay_host_pass_hint", "secret-looking value");
  prefs->flushWait();  // completes although both saves failed
  EXPECT_EQ(prefs->failedSaves(), 2u);
  EXPECT_EQ(prefs->read("relay_host_on"), "on");  // kept in memory
  ASSERT_EQ(log.count("relay: the settings could not be saved"), 2u);
  EXPECT_EQ(log.count("secret-looking value"), 0u);  // never a value in the log
  EXPECT_EQ(log.lines().size(), 2u);

  // The next save after the way clears goes through with everything.
  fs::remove(folder);
  // A save writes the whole set, so this one also carries the two values whose own saves failed.
  prefs->write("relay_host_id", "cd");
  prefs->flushWait();
  EXPECT_EQ(readText(folder / "choices.json"),
            R"({"relay_host_on":"on","relay_host_pass_hint":"secret-looking value","relay_host_id":"cd"})");
}

TEST(RelayPrefsTest, SecretsGoToTheStore) {
  talvo_test::TempDir tmp;
  MapSecrets secrets;
  auto prefs = RelayPrefs::open(tmp.path(), secrets, talvo_relay::realFileIo());
  EXPECT_EQ(prefs->secretRead("relay_host_pass"), std::nullopt);
  prefs->secretKeep("relay_host_pass", "open sesame");
  EXPECT_EQ(prefs->secretRead("relay_host_pass"), "open sesame");
  prefs->secretKeep("relay_host_pass", "");
  EXPECT_EQ(prefs->secretRead("relay_host_pass"), std::nullopt);
  // Waits for any queued save, since a file written late would otherwise escape the check.
  prefs->flushWait();
  EXPECT_FALSE(fs::exists(tmp / "choices.json"));  // no secret in a plain file

  // The open settings store works on this same object, so the switch takes effect at once.
  secrets.broken = true;
  EXPECT_THROW(prefs->secretKeep("relay_host_pass", "x"), SecretStoreError);
  EXPECT_THROW(prefs->secretRead("relay_host_pass"), SecretStoreError);
  // Through the host's functions the failure reaches the caller too: a
  // read's as the answer's error, never as "no secret".
  auto host = prefs->hostSettings([](std::function<void()> task) { task(); });
  EXPECT_THROW(host.secretKeep("relay_host_pass", "x"), SecretStoreError);
  const auto [value, error] = ask(host, "relay_host_pass");
  EXPECT_EQ(value, std::nullopt);
  EXPECT_THROW(std::rethrow_exception(error), SecretStoreError);
}

TEST(RelayPrefsTest, OldSecretsFileIsTakenOverOnce) {
  talvo_test::TempDir tmp;
  writeText(tmp / "secrets.json", R"({"relay_host_pass":"open sesame","n":1,"other":"x"})");
  MapSecrets secrets;
  auto prefs = RelayPrefs::open(tmp.path(), secrets, talvo_relay::realFileIo());
  EXPECT_FALSE(fs::exists(tmp / "secrets.json"));
  // The number under "n" is passed over, as text members alone are taken, and it does not keep the
  // old file from being removed.
  EXPECT_EQ(secrets.values, (std::map<std::string, std::string>{{"relay_host_pass", "open sesame"}, {"other", "x"}}));
  const auto [value, error] = ask(prefs->hostSettings([](std::function<void()> task) { task(); }), "relay_host_pass");
  EXPECT_EQ(value, "open sesame");
  EXPECT_FALSE(error);
}

TEST(RelayPrefsTest, OldSecretsFileStaysUntilEveryMemberIsStored) {
  talvo_test::TempDir tmp;
  const std::string text = R"({"relay_host_pass":"open sesame","other":"x"})";
  struct Case {
    const char* what;
    std::string file;
    bool broken;
    std::string refuse;
  };
  // In the second case one member can be stored and the other cannot; the file must still hold
  // both. The unreadable file stays under its own name, unlike a broken choices.json, which is
  // moved aside.
  const Case cases[] = {
      {"no secret store", text, true, ""},
      {"the second member refused", text, false, "other"},
      {"unreadable file", "{broken", false, ""},
  };
  for (const auto& c : cases) {
    writeText(tmp / "secrets.json", c.file);
    MapSecrets secrets;
    // The faults have to be set before open, since the move happens inside it.
    secrets.broken = c.broken;
    secrets.refuse = c.refuse;
    talvo_relay::LogCapture log;
    auto prefs = RelayPrefs::open(tmp.path(), secrets, talvo_relay::realFileIo());
    EXPECT_EQ(readText(tmp / "secrets.json"), c.file) << c.what;
    EXPECT_EQ(log.count("relay: secrets.json"), 1u) << c.what;
    EXPECT_EQ(log.count("open sesame"), 0u) << c.what;
  }
}

}  // namespace
}  // namespace orvane_relay
