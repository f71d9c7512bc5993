/*
 * Drives the log and its static replay through real files: most cases write raw text into a
 * temporary folder, load a log from it, queue sets and removes, flush, and then compare the bytes
 * on disk or what a second log loads from them. Writes run on a real worker while their
 * completions need the hand-turned loop, so a test either waits on the returned operation or uses
 * the synchronous flush before it reads the file. The owner's map is played by a local map or
 * model, which the test must keep in step with what it queues. The last part covers what replay
 * counts as dropped and how load reports it.
 */
#include "talvo_relay/store/kept_log.h"

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "talvo_relay/base/log.h"
#include "talvo_relay/store/utf8.h"
#include "talvo_relay/base/manual_loop.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, KeptJson>>;

// Compares as a vector, so the order in which keys were last set is checked along with the values:
// the same pairs in another order fail.
Pairs pairsOf(const KeptMap& map) { return map.entries(); }

KeptJson j(const char* text) { return KeptJson::parse(text); }

class KeptLogTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir / "hub-pass.json"; }

  // Turns the loop until the operation has finished (the worker is real).
  void wait(const KeptOp& op) {
    // The deadline only keeps a lost completion from hanging the run; the check after the loop
    // turns it into a failure. A failing ASSERT returns from this helper alone, so the calling
    // test goes on with its next line.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!op.done() && std::chrono::steady_clock::now() < until) loop.runFor(2);
    ASSERT_TRUE(op.done());
  }

  // Reads what a new start would see, through a log with no memory of the writer's state. Writes
  // to the path must have finished first, or the result depends on timing.
  KeptMap reload(const fs::path& path) {
    KeptLog fresh(loop, path, talvo_relay::realFileIo(), worker);
    return fresh.load();
  }

  // Members are destroyed in reverse order: the worker goes first and the folder last. Logs made
  // in a test body are gone before that, which they need because they hold references to the loop
  // and the worker.
  talvo_test::TempDir dir;
  ManualLoop loop;
  Worker worker;
};

TEST(KeptReplay, LinesAndTheirShapes) {
  struct Case {
    const char* text;
    Pairs want;
  };
  // The rules in turn: a set without "x" stores null; "s" wins over "d" when both are strings; a
  // non-string "s" falls through to "d", so the second line of the third case deletes k. Arrays,
  // bare strings and non-JSON are skipped without stopping the replay. Setting a again moves it
  // behind b. CR LF, a lone CR and LF each end a line, and the last line needs no ending. Blank
  // lines and deletes of absent keys change nothing.
  const std::vector<Case> cases = {
      {"{\"s\":\"k\"}\n", {{"k", nullptr}}},
      {"{\"s\":\"k\",\"d\":\"k\",\"x\":1}\n", {{"k", 1}}},
      {"{\"s\":\"k\",\"x\":1}\n{\"s\":5,\"d\":\"k\"}\n", {}},
      {"{\"s\":\"k\",\"x\":1}\n[\"s\",\"k\"]\nnot json\n{\"s\":7,\"x\":2}\n\"k\"\n", {{"k", 1}}},
      {"{\"s\":\"a\",\"x\":1}\n{\"s\":\"b\",\"x\":2}\n{\"s\":\"a\",\"x\":3}\n", {{"b", 2}, {"a", 3}}},
      {"{\"s\":\"a\",\"x\":1}\r\n{\"s\":\"b\",\"x\":2}\r{\"d\":\"a\"}", {{"b", 2}}},
      {"\n\n{\"s\":\"a\",\"x\":{\"z\":1,\"y\":[null,true]}}\n\n", {{"a", j("{\"z\":1,\"y\":[null,true]}")}}},
      {"{\"d\":\"missing\"}\n{\"d\":4}\n", {}},
  };
  for (const auto& c : cases) {
    KeptMap map;
    KeptLog::replay(c.text, map);
    EXPECT_EQ(pairsOf(map), c.want) << c.text;
  }
}

TEST_F(KeptLogTest, LoadCountsLineFeedsAndSkipsBadLines) {
  // A missing file is a normal first start: an empty map and no rewrite due, unlike a file that
  // exists but cannot be read.
  KeptLog missing(loop, file(), talvo_relay::realFileIo(), worker);
  EXPECT_TRUE(missing.load().empty());
  EXPECT_EQ(missing.lineCount(), 0);
  EXPECT_FALSE(missing.dirty());

  // Three line feeds, so the count is 3: the blank line and the broken one take up room in the
  // file and count towards compaction, while the unterminated set of b is applied to the map but
  // not counted.
  talvo_test::writeText(file(), "{\"s\":\"a\",\"x\":1}\n\n{oops\n{\"s\":\"b\",\"x\":2}");
  KeptLog log(loop, file(), talvo_relay::realFileIo(), worker);
  KeptMap map = log.load();
  EXPECT_EQ(pairsOf(map), (Pairs{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(log.lineCount(), 3);  // the last line has no line feed
  EXPECT_FALSE(log.dirty());
}

TEST_F(KeptLogTest, WritesCompactLinesWithUtf8Unescaped) {
  KeptLog log(loop, file(), talvo_relay::realFileIo(), worker);
  log.load();
  log.set("\xC3\xA9t\xC3\xA9", j("{\"b\":1,\"a\":[1,\"\xE2\x82\xAC\"]}"));
  log.set("n", nullptr);
  // The log holds no map, so it cannot tell that k was never set; the delete is written all the
  // same.
  log.remove("k");
  EXPECT_TRUE(log.dirty());
  wait(log.flush(2));
  EXPECT_FALSE(log.dirty());
  EXPECT_EQ(talvo_test::readText(file()),
            "{\"s\":\"\xC3\xA9t\xC3\xA9\",\"x\":{\"b\":1,\"a\":[1,\"\xE2\x82\xAC\"]}}\n"
            "{\"s\":\"n\",\"x\":null}\n"
            "{\"d\":\"k\"}\n");
  EXPECT_EQ(log.lineCount(), 3);
}

TEST_F(KeptLogTest, FlushWithNothingQueuedWritesNothing) {
  KeptLog log(loop, file(), talvo_relay::realFileIo(), worker);
  log.load();
  // Passing `all` does not by itself cause a rewrite. With no line queued and no rewrite due, the
  // operation comes back already finished and the file is not even created.
  KeptOp op = log.flush(0, [] { return KeptLog::Entries{}; });
  EXPECT_TRUE(op.done());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(KeptLogTest, UnreadableFileIsKeptAsideAndReplacedWhole) {
  // The byte 0xFF cannot occur in UTF-8, so the whole file is refused, although the line around it
  // has the shape of a set.
  const std::string bad = "{\"s\":\"a\",\"x\":\"\xFF\"}\n";
  talvo_test::writeText(file(), bad);
  KeptLog log(loop, file(), talvo_relay::realFileIo(), worker);
  LogCapture captured;
  KeptMap map = log.load();
  std::string err = captured.text();
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(log.dirty());
  EXPECT_EQ(err, "relay: " + file().string() + " could not be read; kept as " + file().string() + ".bad\n");
  EXPECT_EQ(talvo_test::readText(dir / "hub-pass.json.bad"), bad);

  // Without `all` the queued line is appended and the rewrite stays due.
  log.set("b", 2);
  wait(log.flush(1));
  EXPECT_TRUE(log.dirty());
  EXPECT_EQ(talvo_test::readText(file()), "{\"s\":\"b\",\"x\":2}\n");

  log.set("c", 3);
  // This time the owner's map is supplied, so the file is written whole. The queued line for c is
  // already covered by that map and must not be appended as well: two lines result, not three, and
  // the count restarts from them. The arguments stand in the opposite order to those of flush.
  log.flushNow([] { return KeptLog::Entries{{"b", 2}, {"c", 3}}; }, 2);
  EXPECT_FALSE(log.dirty());
  EXPECT_EQ(talvo_test::readText(file()), "{\"s\":\"b\",\"x\":2}\n{\"s\":\"c\",\"x\":3}\n");
  EXPECT_EQ(talvo_test::readText(dir / "hub-pass.json.bad"), bad);
  EXPECT_EQ(log.lineCount(), 2);
}

// A file longer than any the log writes (a sparse one claims any length)
// is not read whole: it is kept aside unread, as one that cannot be read.
TEST_F(KeptLogTest, AFileLongerThanTheLogWritesIsKeptAsideUnread) {
  const std::string line = "{\"s\":\"a\",\"x\":1}\n";
  talvo_test::writeText(file(), line);
  // Grows the file to 64 GiB without storing the data, far past the limit of 268,435,456 bytes.
  // The 64-bit type is needed because the shift would overflow an int.
  fs::resize_file(file(), std::uint64_t{64} << 30);
  LogCapture captured;
  {
    KeptLog log(loop, file(), talvo_relay::realFileIo(), worker);
    EXPECT_TRUE(log.load().empty());
    EXPECT_TRUE(log.dirty());
  }
  EXPECT_EQ(captured.text(), "relay: " + file().string() + " could not be read; kept as " + file().string() + ".bad\n");
  EXPECT_EQ(fs::file_size(dir / "hub-pass.json.bad"), std::uint64_t{64} << 30);
}

TEST_F(KeptLogTest, LegacyObjectIsConvertedAndRewrittenAsLines) {
  // Wrapping each value in "rec" lets the checks tell a converted entry from one taken over as it
  // stood: 1 becomes {"rec":1}.
  auto convert = [](const KeptJson& legacy) {
    KeptLog::Entries out;
    for (auto& [k, v] : legacy.items()) out.emplace_back(k, KeptJson{{"rec", v}});
    return out;
  };
  talvo_test::writeText(file(), "  {\"id1\": 1, \"id2\": [2]}\n");
  KeptLog log(loop, file(), talvo_relay::realFileIo(), worker);
  KeptMap map = log.load(convert);
  EXPECT_EQ(pairsOf(map), (Pairs{{"id1", j("{\"rec\":1}")}, {"id2", j("{\"rec\":[2]}")}}));
  EXPECT_TRUE(log.dirty());
  EXPECT_EQ(log.lineCount(), 0);
  // Appending would turn the legacy file into lines and lose its entries on
  // the next load; the line waits for the rewrite.
  map.set("id3", 3);
  log.set("id3", 3);
  // Without `all` there is nothing to rewrite from and appending is barred, so the operation is
  // finished at once and the file keeps its legacy bytes.
  EXPECT_TRUE(log.flush(3).done());
  EXPECT_EQ(talvo_test::readText(file()), "  {\"id1\": 1, \"id2\": [2]}\n");
  // The rewrite takes its entries from the map and not from the queued lines, so id3 had to be set
  // in both. The lambda refers to the local map, which must live until the operation is done.
  wait(log.flush(3, [&] { return map.entries(); }));
  EXPECT_FALSE(log.dirty());
  EXPECT_EQ(talvo_test::readText(file()),
            "{\"s\":\"id1\",\"x\":{\"rec\":1}}\n{\"s\":\"id2\",\"x\":{\"rec\":[2]}}\n{\"s\":\"id3\",\"x\":3}\n");
  EXPECT_EQ(log.lineCount(), 3);
  // The rewritten file must be readable and writable by its owner alone; the mask strips the
  // file-type bits from the mode.
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // What is not the legacy form is read as lines.
  struct Case {
    const char* text;
    Pairs want;
  };
  // A lone object counts as a line when it has a string "s" or "d", so the first two are a set and
  // a delete. In the third, the text as a whole is not one JSON value, so it is read line by line
  // and {"a":1} is dropped. None of them leaves a rewrite due.
  const std::vector<Case> cases = {
      {"{\"s\":\"k\",\"x\":1}", {{"k", 1}}},
      {"{\"d\":\"k\",\"other\":1}", {}},
      {"{\"a\":1}\n{\"s\":\"k\",\"x\":2}\n", {{"k", 2}}},
  };
  for (const auto& c : cases) {
    talvo_test::writeText(file(), c.text);
    KeptLog other(loop, file(), talvo_relay::realFileIo(), worker);
    EXPECT_EQ(pairsOf(other.load(convert)), c.want) << c.text;
    EXPECT_FALSE(other.dirty()) << c.text;
  }
  talvo_test::writeText(file(), "{\"a\":1}");
  KeptLog throwing(loop, file(), talvo_relay::realFileIo(), worker);
  // An exception from the conversion must not escape load; the result is an empty map with no
  // rewrite due.
  auto thrower = [](const KeptJson&) -> KeptLog::Entries { throw std::runtime_error("no"); };
  EXPECT_TRUE(throwing.load(thrower).empty());
  EXPECT_FALSE(throwing.dirty());
}

TEST_F(KeptLogTest, CompactionStartsPastTheSlack) {
  std::string text;
  // Nothing is live here, so the excess equals the line count. One more delete makes 10,000, which
  // is still within the slack; the next makes 10,001 and starts a compaction. As no line leaves a
  // live entry, the compacted file is empty.
  for (int i = 0; i < 9'999; ++i) text += "{\"d\":\"gone\"}\n";
  talvo_test::writeText(file(), text);
  KeptLog log(loop, file(), talvo_relay::realFileIo(), worker);
  log.load();
  EXPECT_EQ(log.lineCount(), 9'999);

  log.remove("x");
  KeptOp op = log.flush(0);
  EXPECT_FALSE(log.compacting());  // exactly 10,000
  wait(op);
  log.remove("y");
  op = log.flush(0);
  EXPECT_TRUE(log.compacting());  // 10,001
  wait(op);
  EXPECT_FALSE(log.compacting());
  EXPECT_EQ(talvo_test::readText(file()), "");
  EXPECT_EQ(log.lineCount(), 0);
}

TEST_F(KeptLogTest, CompactionKeepsOneLinePerKeyAndLinesQueuedMeanwhile) {
  std::string text;
  // The last three values of i decide the map: 10000, 10001 and 10002 leave remainders 1, 2 and 0,
  // hence the order k1, k2, k0. The set queued below brings the file to 10,004 lines against 3
  // live entries, an excess of 10,001, just enough to compact.
  for (int i = 0; i < 10'003; ++i) text += "{\"s\":\"k" + std::to_string(i % 3) + "\",\"x\":" + std::to_string(i) + "}\n";
  talvo_test::writeText(file(), text);
  KeptLog log(loop, file(), talvo_relay::realFileIo(), worker);
  KeptMap map = log.load();
  EXPECT_EQ(pairsOf(map), (Pairs{{"k1", 10000}, {"k2", 10001}, {"k0", 10002}}));

  log.set("k1", "new");
  KeptOp compaction = log.flush(3);
  ASSERT_TRUE(log.compacting());
  // Queued while the compaction runs, this line must follow the compacted ones. The flush after it
  // hands back the compaction's operation, which therefore may not finish until this line is
  // written too.
  log.set("late", true);
  KeptOp second = log.flush(4);  // the compaction's own operation
  EXPECT_FALSE(second.done());
  wait(second);
  EXPECT_TRUE(compaction.done());
  EXPECT_EQ(talvo_test::readText(file()),
            "{\"s\":\"k2\",\"x\":10001}\n{\"s\":\"k0\",\"x\":10002}\n{\"s\":\"k1\",\"x\":\"new\"}\n"
            "{\"s\":\"late\",\"x\":true}\n");
  EXPECT_EQ(log.lineCount(), 4);
  EXPECT_FALSE(log.dirty());
}

// After a crash the file may end in part of a line; an append must not glue
// its first line onto it.
TEST_F(KeptLogTest, AppendAfterATornLineStartsOnANewLine) {
  talvo_test::writeText(file(), "{\"s\":\"a\",\"x\":1}\n{\"s\":\"b\",\"x");
  {
    KeptLog log(loop, file(), talvo_relay::realFileIo(), worker);
    EXPECT_EQ(pairsOf(log.load()), (Pairs{{"a", 1}}));
    log.set("c", 3);
    wait(log.flush(2));
    log.set("d", 4);
    wait(log.flush(3));
  }
  // The line feed put before c closes the torn piece into a line of its own, which replay drops.
  // The append of d adds none, so no blank line appears between them.
  EXPECT_EQ(talvo_test::readText(file()),
            "{\"s\":\"a\",\"x\":1}\n{\"s\":\"b\",\"x\n{\"s\":\"c\",\"x\":3}\n{\"s\":\"d\",\"x\":4}\n");
  EXPECT_EQ(pairsOf(reload(file())), (Pairs{{"a", 1}, {"c", 3}, {"d", 4}}));

  // The synchronous path too.
  talvo_test::writeText(file(), "{\"s\":\"a\",\"x\":1}");
  KeptLog log(loop, file(), talvo_relay::realFileIo(), worker);
  log.load();
  log.set("c", 3);
  // The empty result of `all` would wipe out a if a rewrite were due. None is, so c is appended,
  // after a line feed; without that feed both sets would share one line and neither would load.
  log.flushNow([] { return KeptLog::Entries{}; }, 2);
  EXPECT_EQ(pairsOf(reload(file())), (Pairs{{"a", 1}, {"c", 3}}));
}

// A failed append keeps its lines (and those queued behind it) due, in order,
// and the next flush writes them.
TEST_F(KeptLogTest, FailedAppendKeepsItsLinesDue) {
  const fs::path folder = dir / "relay";
  const fs::path path = folder / "hub-v2.json";
  // A plain file occupies the name of the folder, so the log can neither create the folder nor
  // open a file in it.
  talvo_test::writeText(dir / "relay", "a file where the folder should be");
  KeptLog log(loop, path, talvo_relay::realFileIo(), worker);
  log.load();
  log.set("a", 1);
  KeptOp first = log.flush(1);
  log.set("a", 2);
  log.set("b", 1);
  KeptOp second = log.flush(2);  // queued behind the first
  LogCapture captured;
  wait(first);
  wait(second);
  std::string err = captured.text();
  // Two flushes fail, yet the log may complain only once: the first line feed found must also be
  // the last character.
  EXPECT_EQ(err.rfind("relay: " + path.string() + " could not be written (", 0), 0u) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_TRUE(log.dirty());
  EXPECT_EQ(log.lineCount(), 0);

  fs::remove(dir / "relay");
  wait(log.flush(2));
  EXPECT_FALSE(log.dirty());
  // The value 2 for a shows that the retained lines went out in their original order; had the
  // later set been written first, replay would end with 1.
  EXPECT_EQ(pairsOf(reload(path)), (Pairs{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(log.lineCount(), 4);  // a line feed that keeps a torn line apart, then three lines
}

TEST_F(KeptLogTest, FailedWholeRewriteStaysDue) {
  const fs::path folder = dir / "relay";
  const fs::path path = folder / "homes.json";
  fs::create_directories(folder);
  talvo_test::writeText(path, "{\"id\":1}");
  auto convert = [](const KeptJson& legacy) {
    KeptLog::Entries out;
    for (auto& [k, v] : legacy.items()) out.emplace_back(k, v);
    return out;
  };
  KeptLog log(loop, path, talvo_relay::realFileIo(), worker);
  KeptMap map = log.load(convert);
  ASSERT_TRUE(log.dirty());
  // Moving the folder away and putting a plain file in its place makes the rewrite fail while the
  // legacy file survives elsewhere. Once it is back, a second flush must succeed with no line
  // queued again.
  fs::rename(folder, dir / "elsewhere");
  talvo_test::writeText(folder, "blocker");

  map.set("id2", 2);
  log.set("id2", 2);
  LogCapture captured;
  wait(log.flush(2, [&] { return map.entries(); }));
  std::string err = captured.text();
  EXPECT_NE(err.find("could not be written"), std::string::npos);
  EXPECT_TRUE(log.dirty());

  fs::remove(folder);
  fs::rename(dir / "elsewhere", folder);
  wait(log.flush(2, [&] { return map.entries(); }));
  EXPECT_FALSE(log.dirty());
  EXPECT_EQ(talvo_test::readText(path), "{\"s\":\"id\",\"x\":1}\n{\"s\":\"id2\",\"x\":2}\n");
}

// flushNow while a compaction is in flight: its lines must survive the
// compaction's rename, after the compacted lines.
TEST_F(KeptLogTest, FlushNowDuringCompactionLosesNothing) {
  for (int round = 0; round < 2; ++round) {
    std::string text;
    // With the set of a, the file reaches 10,003 lines against 2 live entries: again an excess of
    // 10,001, so the flush starts a compaction.
    for (int i = 0; i < 10'002; ++i) text += "{\"s\":\"k\",\"x\":" + std::to_string(i) + "}\n";
    talvo_test::writeText(file(), text);
    KeptLog log(loop, file(), talvo_relay::realFileIo(), worker);
    KeptMap map = log.load();
    map.set("a", round);
    log.set("a", round);
    KeptOp op = log.flush(2);
    ASSERT_TRUE(log.compacting());
    map.set("b", round);
    log.set("b", round);
    log.flushNow([&] { return map.entries(); }, 2);
    // The loop has not been turned since the flush, so the synchronous path itself must have
    // settled the operation and the line count.
    EXPECT_TRUE(op.done());
    EXPECT_FALSE(log.compacting());
    EXPECT_EQ(pairsOf(reload(file())), pairsOf(map));
    EXPECT_EQ(talvo_test::readText(file()),
              "{\"s\":\"k\",\"x\":10001}\n{\"s\":\"a\",\"x\":" + std::to_string(round) + "}\n{\"s\":\"b\",\"x\":" +
                  std::to_string(round) + "}\n");
    EXPECT_EQ(log.lineCount(), 3);
    loop.runFor(5);  // the late completion changes nothing
    EXPECT_EQ(log.lineCount(), 3);
  }
}

// Cut the file at every byte of its last lines: each complete line counts,
// the torn one does not, and the next write still lands on a line of its own.
TEST_F(KeptLogTest, CutAtEveryByteOfTheLastLines) {
  const std::vector<std::pair<std::string, KeptJson>> sets = {
      {"a", 1}, {"b", "two"}, {"a", j("{\"n\":[3]}")}, {"c", nullptr}, {"\xC3\xA9", 5}};
  KeptLog writer(loop, file(), talvo_relay::realFileIo(), worker);
  writer.load();
  std::vector<std::size_t> ends;  // end of each line's JSON (before its line feed)
  std::string full;
  for (auto& [k, v] : sets) {
    writer.set(k, v);
    // One synchronous flush per set lets the file size give the end of that line. The first line
    // is 16 bytes with its line feed, so its JSON ends at 15. The empty map is harmless because
    // these flushes append.
    writer.flushNow([] { return KeptLog::Entries{}; }, 0);
    full = talvo_test::readText(file());
    ends.push_back(full.size() - 1);
  }
  writer.remove("b");
  writer.flushNow([] { return KeptLog::Entries{}; }, 0);
  full = talvo_test::readText(file());
  ends.push_back(full.size() - 1);

  const fs::path cut = dir / "cut.json";
  // Starts where the JSON of the second line ends, so a and b are complete in the shortest cut,
  // and runs up to the full length, where the delete of b applies as well.
  for (std::size_t at = ends[1]; at <= full.size(); ++at) {
    std::string part = full.substr(0, at);
    talvo_test::writeText(cut, part);
    KeptMap want;
    for (std::size_t i = 0; i < sets.size(); ++i) {
      if (ends[i] <= at) want.set(sets[i].first, sets[i].second);
    }
    if (ends.back() <= at) want.remove("b");
    KeptLog log(loop, cut, talvo_relay::realFileIo(), worker);
    KeptMap got = log.load();
    if (!isValidUtf8(part)) {
      // Cut inside a character: the file is kept aside and written whole.
      EXPECT_TRUE(got.empty()) << at;
      EXPECT_TRUE(fs::exists(dir / "cut.json.bad")) << at;
      fs::remove(dir / "cut.json.bad");
      // The owner's map stands in for what load refused, so the flush below writes the file whole
      // from it; in the other cuts the same call only appends "next".
      got = want;
    } else {
      EXPECT_EQ(pairsOf(got), pairsOf(want)) << at;
    }
    got.set("next", at);
    log.set("next", at);
    log.flushNow([&] { return got.entries(); }, static_cast<std::int64_t>(got.size()));
    EXPECT_EQ(pairsOf(reload(cut)), pairsOf(got)) << at;
  }
}

// Random sets and removes against a plain model, with flushes that are
// waited for or not, synchronous flushes, reloads and compactions.
TEST_F(KeptLogTest, ModelAgreesThroughReloadsAndCompactions) {
  std::mt19937 rng(20261216);
  Pairs model;  // in order of last setting
  // Erasing before appending mirrors the map, where setting a key again moves it to the end.
  auto modelSet = [&](const std::string& k, KeptJson v) {
    std::erase_if(model, [&](auto& e) { return e.first == k; });
    model.emplace_back(k, std::move(v));
  };
  auto modelAll = [&] { return KeptLog::Entries(model.begin(), model.end()); };
  auto live = [&] { return static_cast<std::int64_t>(model.size()); };

  // Start near the slack so that compactions come soon.
  std::string junk;
  // Keys run from k0 to k39, so at most 40 entries are live. Each step queues one line, so by the
  // flush at step 1,049 the file has 10,050 lines and is past the slack.
  for (int i = 0; i < 9'000; ++i) junk += "{\"d\":\"none\"}\n";
  talvo_test::writeText(file(), junk);
  auto log = std::make_unique<KeptLog>(loop, file(), talvo_relay::realFileIo(), worker);
  log->load();
  int compactions = 0;
  KeptOp last;
  for (int step = 0; step < 14'000; ++step) {
    std::string key = std::to_string(rng() % 40);
    key.insert(0, 1, 'k');
    if (rng() % 4 == 0) {
      std::erase_if(model, [&](auto& e) { return e.first == key; });
      log->remove(key);
    } else {
      KeptJson value = {{"v", step}, {"t", std::string(rng() % 5, 'x')}};
      modelSet(key, value);
      log->set(key, value);
    }
    if (step % 50 == 49) {
      last = log->flush(live(), modelAll);
      // A compaction still running at the next flush is counted again, so the total is only good
      // for the check that at least one took place.
      if (log->compacting()) ++compactions;
      if (rng() % 3 == 0) wait(last);
    }
    if (step % 1'000 == 999) {
      // Half of the reloads settle the last flush first; the others leave it in flight, and the
      // synchronous flush must then finish it without a turn of the loop.
      if (rng() % 2 == 0) {
        wait(last);
        log->flushNow(modelAll, live());
      } else {
        log->flushNow(modelAll, live());
        EXPECT_TRUE(last.done());
      }
      // Destroys the old log before the next is built; assigning directly would construct the new
      // one while the old still had the file in use.
      log.reset();
      log = std::make_unique<KeptLog>(loop, file(), talvo_relay::realFileIo(), worker);
      KeptMap loaded = log->load();
      ASSERT_EQ(pairsOf(loaded), model) << "step " << step;
    }
  }
  EXPECT_GE(compactions, 1);
}

}  // namespace
}  // namespace talvo_relay

namespace talvo_relay {
namespace TALVO_UNIT {

// What replay drops is counted by why, and a torn last line is told from
// damage before the end.
TEST(KeptReplay, CountsWhatItDropsAndWhy) {
  const std::string good = "{\"s\":\"a\",\"x\":1}";
  struct Case {
    std::string text;
    std::uint64_t lines, notJson, badShape, droppedBytes, tornBytes;
  };
  // Dropped bytes leave out line ends: "not json", [1] and {"s":5} give 8 + 3 + 7, the first as
  // non-JSON and the others as bad shape. The explicit length in the last case keeps its NUL
  // bytes, at which a C string would stop; they count as one non-JSON line of 3 bytes, and the
  // tail {"d": is 5 torn bytes.
  const std::vector<Case> cases = {
      {good + "\n" + good + "\n", 2, 0, 0, 0, 0},
      // Blank lines are not damage.
      {"\n\r\n" + good + "\n\n", 1, 0, 0, 0, 0},
      {good + "\n{\"s\":\"b\",\"x", 1, 0, 0, 0, 11},
      // A last line without its line feed that reads is taken.
      {good + "\n" + good, 2, 0, 0, 0, 0},
      {good + "\nnot json\n[1]\n{\"s\":5}\n" + good + "\n", 2, 1, 2, 8 + 3 + 7, 0},
      {std::string("\0\0\0\n", 4) + good + "\n{\"d\":", 1, 1, 0, 3, 5},
  };
  for (const auto& c : cases) {
    KeptMap map;
    const auto r = KeptLog::replay(c.text, map);
    EXPECT_EQ(r.lines, c.lines) << c.text;
    EXPECT_EQ(r.notJson, c.notJson) << c.text;
    EXPECT_EQ(r.badShape, c.badShape) << c.text;
    EXPECT_EQ(r.droppedBytes, c.droppedBytes) << c.text;
    EXPECT_EQ(r.tornBytes, c.tornBytes) << c.text;
    EXPECT_EQ(r.damaged(), c.notJson + c.badShape > 0) << c.text;
  }
}

// Load says once per file what it dropped. Damage before the end is kept in
// a copy first, since compaction writes only what replay kept.
TEST_F(KeptLogTest, LoadReportsDroppedLinesOnceAndKeepsACopyOfDamage) {
  const std::string good = "{\"s\":\"a\",\"x\":1}\n";
  {
    talvo_test::writeText(file(), good + "{\"s\":\"b\",\"x");
    LogCapture log;
    KeptLog kept(loop, file(), talvo_relay::realFileIo(), worker);
    EXPECT_EQ(kept.load().size(), 1u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"relay: " + file().string() +
                                                    ": 11 bytes of a torn last line dropped (as a crash during a "
                                                    "write leaves)"});
    EXPECT_FALSE(fs::exists(dir / "hub-pass.json.bad"));
  }
  const std::string damaged = good + "{\"s\":\"c\",\"x\":\x01}\n[2]\n" + good + "{\"d";
  talvo_test::writeText(file(), damaged);
  // Takes the first name for a copy, so the new one must go to the next free name and leave the
  // older copy as it was.
  talvo_test::writeText(dir / "hub-pass.json.bad", "an older copy");
  LogCapture log;
  KeptLog kept(loop, file(), talvo_relay::realFileIo(), worker);
  EXPECT_EQ(kept.load().size(), 1u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"relay: " + file().string() +
                                                  ": 18 bytes in 2 lines dropped before its end (1 not JSON, 1 "
                                                  "neither a set nor a delete), and 3 bytes of a torn last line; a "
                                                  "copy is kept as hub-pass.json.bad2"});
  EXPECT_EQ(talvo_test::readText(dir / "hub-pass.json.bad2"), damaged);
  EXPECT_EQ(talvo_test::readText(dir / "hub-pass.json.bad"), "an older copy");
  // The damaged file is copied rather than moved, since its good lines are still in use and later
  // appends go to it.
  EXPECT_EQ(talvo_test::readText(file()), damaged);
  // The same damage at the next start is reported again, not copied again.
  log.clear();
  KeptLog again(loop, file(), talvo_relay::realFileIo(), worker);
  again.load();
  EXPECT_EQ(log.count("a copy is kept as hub-pass.json.bad2"), 1u);
  EXPECT_FALSE(fs::exists(dir / "hub-pass.json.bad3"));
}

}  // namespace
}  // namespace talvo_relay
