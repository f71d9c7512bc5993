// The operation log: compare-and-swap appends, limits, marks and pages.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <system_error>
#include <nlohmann/json.hpp>

#include "talvo_relay/files/files.h"
#include "talvo_relay/files/files_test_util.h"
#include "talvo_relay/base/manual_loop.h"
#include "tests/util/faulty_file_io_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using talvo_test::readText;
using talvo_test::simpleMeta;
using talvo_test::TempDir;
using talvo_test::writeSpace;

// Checks the log of one space against real files in a temporary folder. The fixture writes the
// space's record by hand, opens a store on it, and calls appendLine and readPage directly, without
// the HTTP routes. Tests then compare three things that must agree: the answer, the counters in
// the space's record and the bytes on the disk. Opening again on the same folder stands for a
// restart, and the faulty file layer or a process limit makes writes fail.
constexpr std::int64_t kNow = 1'773'144'000'000;
const std::string kA(32, 'a');

class OpLog : public ::testing::Test {
 protected:
  void SetUp() override { writeSpace(store(), kA, simpleMeta("2026-03-10")); }
  fs::path store() const { return dir / "files"; }
  fs::path logFile() const { return store() / kA / "log.jsonl"; }
  // May be called again within a test: the folder stays, while the store is new. The space must be
  // fetched anew, since the old pointer belongs to the previous store.
  void open(FilesConfig c = FilesConfig::forBudget(1'000'000'000)) {
    files = std::make_unique<Files>(loop, std::move(c), store(), nullptr, io, worker);
    loop.run([&] { files->start(); });
    space = files->spaceOf(kA);
  }
  // Goes past the route's checks, so neither a signature nor the size limit maxOp applies to what
  // a test appends.
  talvo_relay::OpLog::Answer append(std::string_view op, std::optional<std::string> after = std::nullopt) {
    return files->log().appendLine(space, who, op, after);
  }

  TempDir dir;
  ManualLoop loop{kNow};
  Worker worker;
  talvo_test::FaultyFileIo io;
  std::unique_ptr<Files> files;
  Files::SpacePtr space;
  files_detail::Who who{std::string(32, '7'), "02" + std::string(64, '7')};
};

TEST_F(OpLog, CompareAndSwap) {
  open();
  EXPECT_EQ(append("a", "0").body, R"({"seq":1})");
  auto moved = append("b", "0");
  EXPECT_EQ(moved.status, 409);
  EXPECT_TRUE(moved.refund);
  EXPECT_EQ(moved.body, R"({"err":"The list has moved on. Read it again.","seq":1})");
  // An empty after is refused like other text that is no integer; only a missing one skips the
  // comparison.
  for (const char* bad : {"abc", "", "1.0", "0x1"}) EXPECT_EQ(append("b", bad).status, 409) << bad;
  EXPECT_EQ(append("b", "+1").status, 200);
  EXPECT_EQ(append("c").body, R"({"seq":3})");
  // Lines carry the number, signer, time, roster version when above 0, and the bytes.
  space->rv = 4;
  // The explicit length keeps the zero byte, which would otherwise end the string. The two bytes
  // 00 and FF become AP8= in base64.
  EXPECT_EQ(append(std::string("\0\xff", 2)).status, 200);
  std::vector<std::string> lines;
  std::ifstream in(logFile());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], R"({"s":1,"by":")" + who.by + R"(","at":)" + std::to_string(kNow) + R"(,"c":1,"o":"YQ=="})");
  EXPECT_EQ(lines[3],
            R"({"s":4,"by":")" + who.by + R"(","at":)" + std::to_string(kNow) + R"(,"rv":4,"c":1,"o":"AP8="})");
  const auto bytes = static_cast<std::int64_t>(fs::file_size(logFile()));
  EXPECT_EQ(space->logBytes, bytes);
  EXPECT_EQ(space->used, bytes);
  EXPECT_EQ(files->totalBytes(), bytes);
}

TEST_F(OpLog, FullLogsAndFullSpaces) {
  FilesConfig c = FilesConfig::forBudget(1'000'000'000);
  c.maxLogLines = 3;
  open(c);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(append("x").status, 200);
  EXPECT_EQ(append("x").body, R"({"err":"This space's list is full."})");
  EXPECT_EQ(append("x").status, 507);

  // The clock stands still and the numbers 1 to 3 have one digit each, so two lines fill a limit
  // of twice this length exactly and the third passes it.
  const std::int64_t line = space->logBytes / 3;  // every line here is as long
  struct Case {
    const char* what;
    std::int64_t FilesConfig::*limit;
    std::int64_t value;
    const char* err;
  } cases[] = {
      {"bytes", &FilesConfig::maxLogBytes, 2 * line, "This space's list is full."},
      {"quota", &FilesConfig::quota, 2 * line, "This space is full."},
      {"server", &FilesConfig::serverBytes, 2 * line, "The files server is full."},
  };
  for (const Case& k : cases) {
    // Without the old log, the store opened below counts from 0 again, and each case meets only
    // its own limit.
    fs::remove(logFile());
    writeSpace(store(), kA, simpleMeta("2026-03-10"));
    FilesConfig c2 = FilesConfig::forBudget(1'000'000'000);
    c2.*k.limit = k.value;
    open(c2);
    EXPECT_EQ(append("x").status, 200) << k.what;
    EXPECT_EQ(append("x").status, 200) << k.what;  // exactly at the limit
    auto full = append("x");
    EXPECT_EQ(full.status, 507) << k.what;
    EXPECT_EQ(full.body, Json({{"err", k.err}}).dump()) << k.what;
    EXPECT_EQ(space->seq, 2);
  }
}

TEST_F(OpLog, RemovedSpaceAnswersNoSuchSpace) {
  open();
  // The test still holds the pointer to the space, so the append below reaches appendLine and is
  // turned away by the gone flag.
  loop.run([&] { files->remove(space, "removed"); });
  EXPECT_EQ(append("x").body, R"({"err":"No such space."})");
  EXPECT_FALSE(fs::exists(store() / kA));
}

TEST_F(OpLog, FailedAppendCutsTheFileBack) {
  open();
  ASSERT_EQ(append("first").status, 200);
  const std::string before = readText(logFile());
  // A file size limit lets the write stop halfway.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of this signal would end the test process; ignored, it lets the write fail
  // with an error instead.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = old;
  // Ten bytes of the second line still fit, so there is a partial line to cut away.
  tight.rlim_cur = before.size() + 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  EXPECT_THROW(append(std::string(100, 'x')), std::system_error);
  // The limit holds for the whole process, so it is lifted before anything else writes a file.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(readText(logFile()), before);
  EXPECT_EQ(space->seq, 1);
  EXPECT_EQ(space->logBytes, static_cast<std::int64_t>(before.size()));
  EXPECT_EQ(append("second").body, R"({"seq":2})");
}

TEST_F(OpLog, PagesAndMarksAfterARestart) {
  open();
  for (int i = 1; i <= 600; ++i) ASSERT_EQ(append(std::to_string(i)).status, 200);
  loop.run([&] { files->stop(); });
  open();  // a restart: marks are built by the first read
  EXPECT_FALSE(space->marks);
  auto page = files->log().readPage(*space, 299);
  ASSERT_TRUE(space->marks);
  EXPECT_EQ(space->marks->size(), 3u);
  EXPECT_EQ(*space->marks, talvo_relay::OpLog::marksOf(logFile(), realFileIo()));
  ASSERT_EQ(page.lines.size(), 301u);
  EXPECT_EQ(Json::parse(page.lines.front())["s"], 300);
  EXPECT_FALSE(page.more);

  // A negative after counts as 0, and the page ends at 500 of the 600 lines.
  auto first = files->log().readPage(*space, -5);
  EXPECT_EQ(first.lines.size(), 500u);
  EXPECT_TRUE(first.more);
  EXPECT_EQ(Json::parse(first.lines.front())["s"], 1);
  auto text = talvo_relay::OpLog::pageText(files->log().readPage(*space, 598), 600);
  auto parsed = Json::parse(text);
  EXPECT_EQ(parsed["ops"].size(), 2u);
  EXPECT_EQ(parsed["seq"], 600);
  EXPECT_EQ(parsed["more"], false);
  EXPECT_EQ(text.substr(text.size() - 26), R"(}],"seq":600,"more":false})");

  // Appends extend built marks just as a rebuild would.
  for (int i = 601; i <= 800; ++i) ASSERT_EQ(append(std::to_string(i)).status, 200);
  EXPECT_EQ(*space->marks, talvo_relay::OpLog::marksOf(logFile(), realFileIo()));
  EXPECT_EQ(space->marks->size(), 4u);
  EXPECT_EQ(Json::parse(files->log().readPage(*space, 770).lines.front())["s"], 771);
}

TEST_F(OpLog, PageStopsBeforeAMebibyteButAlwaysSendsOneLine) {
  FilesConfig c = FilesConfig::forBudget(1'000'000'000);
  c.maxOp = 400'000;
  open(c);
  // The first operation is above maxOp, which appendLine does not check. Its 900,000 bytes become
  // 1,200,000 characters, more than a page otherwise takes.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(append(std::string(i == 0 ? 900'000 : 300'000, 'x')).status, 200);
  auto page = files->log().readPage(*space, 0);
  EXPECT_EQ(page.lines.size(), 1u);  // 1.2 MB of base64, sent whole
  EXPECT_TRUE(page.more);
  page = files->log().readPage(*space, 1);
  EXPECT_EQ(page.lines.size(), 2u);  // 400,000 characters each; a third would pass 1 MiB
  EXPECT_TRUE(page.more);
  page = files->log().readPage(*space, 3);
  EXPECT_EQ(page.lines.size(), 2u);
  EXPECT_FALSE(page.more);
}

TEST_F(OpLog, ReadsLinesEndedAnyWayAndSkipsEmptyOnes) {
  writeSpace(store(), kA, simpleMeta("2026-03-10"));
  // Covers CR LF, an empty line, a lone CR and a last line with no ending at all.
  talvo_test::writeText(logFile(), "{\"s\":1}\r\n\n{\"s\":2}\r{\"s\":3}");
  open();
  EXPECT_EQ(space->seq, 4);  // the splitter counts the empty line; reads skip it
  // The empty line gets no number here, so the line after it is number 2 and comes first in a page
  // after 1.
  auto page = files->log().readPage(*space, 1);
  ASSERT_EQ(page.lines.size(), 2u);
  EXPECT_EQ(page.lines[0], "{\"s\":2}");
  EXPECT_EQ(page.lines[1], "{\"s\":3}");
}

// An append written while the disk fails throws (the request answers 500);
// the log is cut back to its last whole line, nothing is counted, and the
// next append takes the same number.
TEST_F(OpLog, AnAppendWrittenWhileTheDiskFails) {
  struct Case {
    const char* what;
    std::function<void(talvo_test::FaultyFileIo&)> arm;
  };
  const Case cases[] = {
      {"ENOSPC on the write", [](auto& d) { d.failWrite(1); }},
      {"a disk that fills part-way", [](auto& d) { d.setBudget(20); }},
      {"EIO on the flush", [](auto& d) { d.failSyncs(EIO); }},
  };
  open();
  ASSERT_EQ(append("first").status, 200);
  for (const auto& c : cases) {
    // Taken afresh for each case, because the append that succeeds at the end of a case makes the
    // log one line longer.
    const std::string before = readText(logFile());
    const std::int64_t seq = space->seq, used = space->used, total = files->totalBytes();
    c.arm(io);
    EXPECT_THROW(append("second"), std::system_error) << c.what;
    // The fault must be cleared before the last append, which shows that the failed one left a
    // usable log and did not use up its number.
    io.heal();
    EXPECT_EQ(readText(logFile()), before) << c.what;
    EXPECT_EQ(space->seq, seq) << c.what;
    EXPECT_EQ(space->used, used) << c.what;
    EXPECT_EQ(files->totalBytes(), total) << c.what;
    EXPECT_EQ(append("second").body, "{\"seq\":" + std::to_string(seq + 1) + "}") << c.what;
  }
}

}  // namespace
}  // namespace talvo_relay
