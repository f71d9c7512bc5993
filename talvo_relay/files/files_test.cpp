// Spaces on disk: loading, saving, the sweep and the store's figures.

#include "talvo_relay/files/files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "talvo_relay/base/log.h"
#include "talvo_relay/files/file_space.h"
#include "talvo_relay/files/files_test_util.h"
#include "talvo_relay/base/manual_loop.h"

namespace talvo_relay {
namespace TALVO_UNIT {

namespace fs = std::filesystem;
using namespace files_detail;
using talvo_test::readText;
using talvo_test::simpleMeta;
using talvo_test::TempDir;
using talvo_test::writeSpace;
using talvo_test::writeText;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kMinute = 60'000;
// 2026-03-10 12:00 UTC.
constexpr std::int64_t kNow = 1'773'144'000'000;

// Ids are 32 lowercase hex digits; a to d are hex digits, so these pass as names of spaces and
// uploads.
const std::string kA(32, 'a'), kB(32, 'b'), kC(32, 'c'), kD(32, 'd');

FilesConfig config() { return FilesConfig::forBudget(1'000'000'000); }

// "z" is the full size and "h" the bytes received so far. "done" is left out for an unfinished
// upload, as metaTextOf() does.
std::string blobJson(const std::string& id, std::int64_t size, std::int64_t have, bool done, std::int64_t at) {
  return R"({"id":")" + id + R"(","by":"u","z":)" + std::to_string(size) + R"(,"h":)" + std::to_string(have) +
         (done ? R"(,"done":1)" : "") + R"(,"at":)" + std::to_string(at) + "}";
}

std::int64_t fileSize(const fs::path& p) { return static_cast<std::int64_t>(fs::file_size(p)); }

// Compares the exact text, so a change in member order or in which members are left out fails
// here, even if the record could still be read.
TEST(FileSpaceMeta, FixedMemberOrderAndRoundTrip) {
  Space s;
  s.id = kA;
  s.tokenHash = std::string(64, 'f');
  s.owner = "02" + std::string(64, '1');
  s.by = std::string(32, '9');
  s.created = 5;
  s.day = "2026-01-02";
  s.seq = 7;
  s.rv = 3;
  s.rh = std::string(64, 'e');
  // Given as b, a but kept in a set, so the record lists them sorted as a, b.
  s.admins = std::set<std::string>{"b", "a"};
  s.circle = "c";
  Blob b;
  b.id = kB;
  b.by = "u";
  b.size = 20;
  b.have = 20;
  b.done = true;
  b.at = 9;
  b.pre = true;
  b.placed = std::vector<Chunk>{{std::string(64, '0'), {"", "talvo-relay://x"}}};
  s.blobs.push_back(b);
  // An unfinished upload: "done", "pre" and "pl" are absent from its text, while "at" is written
  // even at 0.
  Blob part;
  part.id = kC;
  part.by = "v";
  part.size = 30;
  part.have = 4;
  s.blobs.push_back(part);
  const std::string text = metaTextOf(s);
  EXPECT_EQ(text, R"({"v":1,"h":")" + s.tokenHash + R"(","o":")" + s.owner + R"(","by":")" + s.by +
                      R"(","c":5,"d":"2026-01-02","seq":7,"rv":3,"rh":")" + *s.rh +
                      R"(","ad":["a","b"],"cr":"c","blobs":[{"id":")" + kB +
                      R"(","by":"u","z":20,"h":20,"done":1,"at":9,"pre":1,"pl":[{"h":")" + std::string(64, '0') +
                      R"(","r":["","talvo-relay://x"]}]},{"id":")" + kC + R"(","by":"v","z":30,"h":4,"at":0}]})");
  // The record doesn't hold the space's id, so it has to be passed in beside the text.
  Space back = spaceOfMeta(kA, text);
  EXPECT_EQ(metaTextOf(back), text);
  // 20 + 30: an unfinished upload counts with its full size, not with the 4 bytes received.
  EXPECT_EQ(back.used, 50);
  // Only the first upload has a placement list, so both figures are its 20 bytes.
  EXPECT_EQ(back.placedBytes(), 20);
  EXPECT_EQ(back.keptChunkBytes(), 20);
}

TEST(FileSpaceMeta, ReadsLeniently) {
  // Optional members absent, numbers with fractions, "done" other than 1.
  Space s = spaceOfMeta(kA, R"({"h":"x","d":"2026-01-01","c":12.7,"blobs":[{"id":")" + kB +
                                R"(","by":"u","z":16.0,"done":true,"pre":2}]})");
  // The fraction is cut off: 12.7 becomes 12.
  EXPECT_EQ(s.created, 12);
  EXPECT_EQ(s.seq, 0);
  EXPECT_FALSE(s.rh);
  ASSERT_EQ(s.blobs.size(), 1u);
  // Only the number 1 sets these flags; true for "done" and 2 for "pre" leave them unset.
  EXPECT_FALSE(s.blobs[0].done);
  EXPECT_FALSE(s.blobs[0].pre);
  // Required members missing or of the wrong kind.
  for (const std::string& bad :
       std::vector<std::string>{R"({"d":"2026-01-01"})", R"({"h":"x"})", R"({"h":1,"d":"x"})", R"([])", "{",
                                R"({"h":"x","d":"x","blobs":[{"id":"x"}]})", R"({"h":"x","d":"x","c":1e300})",
                                R"({"h":"x","d":"x","blobs":{}})",
                                R"({"h":"x","d":"x","blobs":[{"id":")" + kB + R"(","by":"u","z":9e18},{"id":")" + kC +
                                    R"(","by":"u","z":9e18}]})"}) {
    // 1e300 doesn't fit in 64 bits at all. In the last record each size of 9e18 fits, the limit
    // being about 9.22e18, but their sum doesn't, and that refuses the record too.
    EXPECT_THROW(spaceOfMeta(kA, bad), MetaError) << bad;
  }
}

TEST(FileSpaceMeta, NamesThatAreNotHexNeverBecomePaths) {
  // A path that climbs out of the folder, an upper-case id, one good id, and a good id whose chunk
  // hash is not hex. Just the third may stay.
  const std::string blobs = "[" + blobJson("../../../etc/passwd", 100, 0, true, 0) + "," +
                            blobJson(std::string(32, 'A'), 100, 0, true, 0) + "," + blobJson(kB, 16, 0, false, 0) +
                            R"(,{"id":")" + kC + R"(","by":"u","z":16,"pl":[{"h":"../x","r":[""]}]}])";
  Space s = spaceOfMeta(kA, simpleMeta("2026-01-01", blobs));
  ASSERT_EQ(s.blobs.size(), 1u);
  EXPECT_EQ(s.blobs[0].id, kB);
  // Dropped uploads add nothing: 16 is the size of the one that stayed.
  EXPECT_EQ(s.used, 16);
}

TEST(FileSpaceLines, CountsAsALineSplitterDoes) {
  auto count = [](std::string_view t) {
    int n = 0;
    forEachLine(t, [&](std::string_view) { ++n; });
    return n;
  };
  EXPECT_EQ(count(""), 0);
  EXPECT_EQ(count("a"), 1);
  // A line end at the very end doesn't start another line.
  EXPECT_EQ(count("a\n"), 1);
  // The lines are a, b, c, an empty one and d: "\r\n" is one line end, a lone "\r" is one too, and
  // empty lines count.
  EXPECT_EQ(count("a\r\nb\rc\n\nd"), 5);
  EXPECT_TRUE(isUtf8("plain \xc3\xa9 \xf0\x9f\x98\x80"));
  // In turn: an overlong form, a surrogate, a sequence cut short, a byte UTF-8 never uses, and a
  // code point above U+10FFFF.
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xff", "\xf4\x90\x80\x80"})
    EXPECT_FALSE(isUtf8(bad));
}

class FilesStore : public ::testing::Test {
 protected:
  fs::path store() const { return dir / "files"; }
  // Loads whatever the test has written to the store by now, so files must be in place before this
  // call. start() also runs the first sweep.
  std::unique_ptr<Files> open(FilesConfig c = config()) {
    auto f = std::make_unique<Files>(loop, std::move(c), store(), nullptr, realFileIo(), worker);
    loop.run([&] { f->start(); });
    return f;
  }
  std::string today() const { return "2026-03-10"; }

  TempDir dir;
  // Starts at a fixed time that agrees with today(), so the ages in these tests are exact.
  ManualLoop loop{kNow};
  Worker worker;
};

TEST_F(FilesStore, LoadMendsUploadsAndTakesTheLogsLineCount) {
  const std::string blobs = "[" + blobJson(std::string(31, '1') + "a", 100, 10, false, kNow) + "," +  // part too long
                            blobJson(std::string(31, '2') + "a", 100, 50, false, kNow) + "," +        // part short
                            blobJson(std::string(31, '3') + "a", 100, 5, false, kNow) + "," +         // part missing
                            blobJson(std::string(31, '4') + "a", 40, 40, true, kNow) + "," +          // file gone
                            blobJson(std::string(31, '5') + "a", 16, 16, true, kNow) + "]";
  writeSpace(store(), kA, simpleMeta(today(), blobs));
  const fs::path b = store() / kA / "blobs";
  // Unfinished uploads lie in "<id>.part", finished ones in "<id>".
  writeText(b / (std::string(31, '1') + "a.part"), std::string(20, 'x'));
  writeText(b / (std::string(31, '2') + "a.part"), std::string(30, 'x'));
  writeText(b / (std::string(31, '5') + "a"), std::string(16, 'x'));
  // Three lines with mixed line ends, the last without one; 24 bytes in all.
  const std::string log = "{\"s\":1}\n{\"s\":2}\r\n{\"s\":3}";
  writeText(store() / kA / "log.jsonl", log);
  // Not spaces: a name that is not lower hex, a folder without a record, a
  // record that cannot be read.
  writeSpace(store(), std::string(32, 'A'), simpleMeta(today()));
  fs::create_directories(store() / kB);
  writeSpace(store(), kC, "{not json");
  writeSpace(store(), kD, simpleMeta(today()));

  LogCapture captured;
  auto files = open();
  const std::string err = captured.text();
  EXPECT_EQ(err.rfind("files: " + kC + "/meta.json could not be read: ", 0), 0u) << err;

  auto s = files->spaceOf(kA);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->blobs.size(), 4u);
  // The record says 10 and the file holds 20, so the file is cut back to the record.
  EXPECT_EQ(s->blobs[0].have, 10);
  EXPECT_EQ(fileSize(b / (std::string(31, '1') + "a.part")), 10);
  // Here the file is the shorter one, so the count comes down from 50 to the 30 bytes that exist.
  EXPECT_EQ(s->blobs[1].have, 30);
  // With no part file the upload stays, but starts again from nothing.
  EXPECT_EQ(s->blobs[2].have, 0);
  // The fourth upload was finished and its file is gone, so it is dropped and the fifth moves up
  // to index 3.
  EXPECT_EQ(s->blobs[3].id, std::string(31, '5') + "a");
  EXPECT_EQ(s->seq, 3);
  EXPECT_EQ(s->logBytes, static_cast<std::int64_t>(log.size()));
  // Three unfinished uploads at their full 100, the finished one at 16, and the log's 24 bytes:
  // 340.
  const std::int64_t used = 100 * 3 + 16 + static_cast<std::int64_t>(log.size());
  EXPECT_EQ(s->used, used);
  EXPECT_EQ(files->totalBytes(), used);
  EXPECT_EQ(files->usedBySpace(), (std::map<std::string, std::int64_t>{{kA, used}, {kD, 0}}));
}

TEST_F(FilesStore, MissingFolderLoadsNothingAndStillSweeps) {
  auto files = open();
  EXPECT_EQ(files->totalBytes(), 0);
  // Loading doesn't create the folder; the one pending timer is the next sweep.
  EXPECT_FALSE(fs::exists(store()));
  EXPECT_EQ(loop.pendingTimers(), 1u);
}

TEST_F(FilesStore, SweepRemovesIdleSpacesAndStaleUploads) {
  const std::int64_t used0 = 16;
  // From 10 December to 10 March is 21 + 31 + 28 + 10 = 90 days, which is still kept; one day more
  // is removed.
  writeSpace(store(), kA, simpleMeta("2025-12-10", "[" + blobJson(kB, used0, 0, false, kNow) + "]"));  // 90 days
  writeSpace(store(), kB, simpleMeta("2025-12-09", "[" + blobJson(kB, 99, 0, false, kNow) + "]"));     // 91 days
  // Uploads without a byte get 10 minutes: '1' at 9 stays and '2' at 11 goes. Those with bytes get
  // 24 hours: '3' and '5' are 5 minutes short of it, '4' is 1 ms past. '6' is finished, so its age
  // doesn't matter.
  const std::string blobs = "[" + blobJson(std::string(31, '1') + "a", 50, 0, false, kNow - 9 * kMinute) + "," +
                            blobJson(std::string(31, '2') + "a", 50, 0, false, kNow - 11 * kMinute) + "," +
                            blobJson(std::string(31, '3') + "a", 50, 9, false, kNow - kDay + 5 * kMinute) + "," +
                            blobJson(std::string(31, '4') + "a", 50, 9, false, kNow - kDay - 1) + "," +
                            blobJson(std::string(31, '5') + "a", 50, 9, false, kNow - kDay + 5 * kMinute) + "," +
                            blobJson(std::string(31, '6') + "a", 50, 50, true, 0) + "]";
  writeSpace(store(), kC, simpleMeta(today(), blobs));
  for (char c : std::string("123456")) {
    const std::string id = std::string(31, c) + "a";
    // The files' lengths match the records, so loading mends nothing and only the sweep changes
    // the list.
    writeText(store() / kC / "blobs" / (c == '6' ? id : id + ".part"),
              std::string(c == '6' ? 50 : (c >= '3' ? 9 : 0), 'x'));
  }
  auto files = open();
  EXPECT_TRUE(files->spaceOf(kA));
  EXPECT_FALSE(files->spaceOf(kB));
  EXPECT_FALSE(fs::exists(store() / kB));
  auto ids = [&] {
    std::string out;
    for (const Blob& b : files->spaceOf(kC)->blobs) out.push_back(b.id[0]);
    return out;
  };
  EXPECT_EQ(ids(), "1356");
  EXPECT_FALSE(fs::exists(store() / kC / "blobs" / (std::string(31, '2') + "a.part")));
  // The 16 of the space that stayed plus four uploads of 50: 216.
  EXPECT_EQ(files->totalBytes(), used0 + 4 * 50);
  // The drop was saved at once.
  EXPECT_EQ(spaceOfMeta(kC, readText(store() / kC / "meta.json")).blobs.size(), 4u);

  // The next sweep, 10 minutes on: the empty upload is now too old, the
  // 24-hour one is too, unless a piece is being received.
  files->spaceOf(kC)->blobs[2].busy = true;  // '5'
  // Now '1' is 19 minutes old and '3' is 5 minutes past 24 hours. '5' is as old as '3' and stays
  // only because it is busy.
  loop.advance(Files::kSweepMs);
  EXPECT_EQ(ids(), "56");
  // After that sweep the list is '5', '6', so '5' has moved from index 2 to index 0.
  files->spaceOf(kC)->blobs[0].busy = false;
  loop.run([&] { files->sweep(); });
  EXPECT_EQ(ids(), "6");
  EXPECT_EQ(files->totalBytes(), used0 + 50);
}

TEST_F(FilesStore, SavesSoonOnceAfterTheLastChangeAndAllAtStop) {
  writeSpace(store(), kA, simpleMeta(today()));
  writeSpace(store(), kB, simpleMeta(today()));
  auto files = open();
  const fs::path meta = store() / kA / "meta.json";
  const std::string before = readText(meta);
  auto s = files->spaceOf(kA);
  loop.run([&] {
    s->owner = "first";
    files->saveSoon(s);
  });
  loop.advance(1000);
  loop.run([&] {
    s->owner = "second";
    files->saveSoon(s);
  });
  // 2999 ms after the first change but 1999 ms after the second. Nothing is written yet, so the
  // second change must have restarted the 2-second wait.
  loop.advance(1999);
  EXPECT_EQ(readText(meta), before);
  loop.advance(1);
  EXPECT_EQ(spaceOfMeta(kA, readText(meta)).owner, "second");
  EXPECT_EQ(readText(meta), metaTextOf(*s));

  auto b = files->spaceOf(kB);
  loop.run([&] {
    b->seq = 9;
    files->saveSoon(b);
    // Stops in the same turn as the change, so the wait can't have ended; stop() itself has to
    // write the record.
    files->stop();
  });
  EXPECT_EQ(spaceOfMeta(kB, readText(store() / kB / "meta.json")).seq, 9);
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(FilesStore, RemovedSpaceIsNeverWrittenAgain) {
  writeSpace(store(), kA, simpleMeta(today(), "[" + blobJson(kB, 40, 0, false, kNow) + "]"));
  auto files = open();
  auto s = files->spaceOf(kA);
  EXPECT_EQ(files->totalBytes(), 40);
  loop.run([&] {
    // Leaves a save waiting when the space is removed; run later, it would bring the folder back.
    files->saveSoon(s);
    files->remove(s, "removed");
  });
  EXPECT_TRUE(s->gone);
  EXPECT_EQ(files->totalBytes(), 0);
  EXPECT_FALSE(fs::exists(store() / kA));
  // Well past the 2-second wait of that save.
  loop.advance(5000);
  // A direct save of the removed space must write nothing either.
  loop.run([&] { files->saveNow(*s); });
  EXPECT_FALSE(fs::exists(store() / kA));
}

TEST_F(FilesStore, FailedSaveSaysSoAndKeepsTheSpace) {
  writeSpace(store(), kA, simpleMeta(today()));
  auto files = open();
  auto s = files->spaceOf(kA);
  s->owner = "changed";
  // A folder in the record's place cannot be renamed over, not even by root.
  fs::remove(store() / kA / "meta.json");
  fs::create_directories(store() / kA / "meta.json" / "x");
  LogCapture captured;
  files->saveNow(*s);
  const std::string err = captured.text();
  // The log line names the space by the first six characters of its id.
  EXPECT_EQ(err.rfind("files: aaaaaa/meta.json could not be written: ", 0), 0u) << err;
  // The failed write leaves the same object in the store with its change, so the next save can
  // still write it.
  EXPECT_EQ(files->spaceOf(kA), s);
  fs::remove_all(store() / kA / "meta.json");
  files->saveNow(*s);
  EXPECT_EQ(spaceOfMeta(kA, readText(store() / kA / "meta.json")).owner, "changed");
}

}  // namespace
}  // namespace talvo_relay
