// The stores on a disk that fails: ENOSPC, a disk that fills part-way
// through a write, short writes, EIO on sync, renames that fail. For each:
// what was acknowledged comes back after a restart (or the caller was told),
// nothing half-written is served, and the error reaches the caller.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "talvo_relay/base/log.h"
#include "talvo_relay/store/held_store.h"
#include "talvo_relay/store/kept_log.h"
#include "talvo_relay/store/whole_file.h"
#include "talvo_relay/base/manual_loop.h"
#include "tests/util/faulty_file_io_test_util.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

namespace fs = std::filesystem;
using talvo_test::FaultyFileIo;

const std::string kTo = "0123456789abcdef0123456789abcdef";

std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- whole-file writes ----

TEST(WholeFileFaults, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  struct Case {
    const char* what;
    std::function<void(FaultyFileIo&)> arm;
    int err;           // 0: the write succeeds
    const char* step;  // the step the error names
  };
  const Case cases[] = {
      {"no room to create the temporary", [](auto& io) { io.failOpens(ENOSPC); }, ENOSPC, "cannot create"},
      {"ENOSPC on the write", [](auto& io) { io.failWrite(1); }, ENOSPC, "cannot write"},
      {"a disk that fills part-way", [](auto& io) { io.setBudget(5); }, ENOSPC, "cannot write"},
      {"EIO on the sync", [](auto& io) { io.failSyncs(EIO); }, EIO, "cannot sync"},
      {"a rename that fails", [](auto& io) { io.failRenames(EIO); }, EIO, "cannot rename to"},
      {"short writes", [](auto& io) { io.capWrites(3); }, 0, ""},
  };
  for (const auto& c : cases) {
    talvo_test::TempDir dir;
    const fs::path target = dir / "state.json";
    talvo_test::writeText(target, "the old text");
    FaultyFileIo io;
    c.arm(io);
    try {
      writeWholeFile(target, std::string_view("the new text, longer"), {.io = &io});
      EXPECT_EQ(c.err, 0) << c.what << ": reported success";
      EXPECT_EQ(talvo_test::readText(target), "the new text, longer") << c.what;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.err) << c.what;
      EXPECT_NE(std::string(e.what()).find(c.step), std::string::npos) << c.what << ": " << e.what();
      EXPECT_EQ(talvo_test::readText(target), "the old text") << c.what;
    }
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"state.json"}) << c.what;
  }
}

// ---- held store ----

std::shared_ptr<const Bytes> payload(std::size_t n, int seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed * 131 + static_cast<int>(i) * 7);
  return std::make_shared<const Bytes>(std::move(b));
}

struct Added {
  std::int64_t seq;
  std::shared_ptr<const Bytes> bytes;
};

class HeldFaults : public ::testing::Test {
 protected:
  fs::path held() const { return dir / "held"; }

  std::vector<Added> add(HeldStore& store, int n, int seed) {
    std::vector<Added> out;
    for (int i = 0; i < n; ++i) {
      auto bytes = payload(150, seed + i);
      const std::int64_t seq = store.addMail(kTo, 1000 + seed + i, std::nullopt, bytes);
      EXPECT_GT(seq, 0);
      out.push_back({seq, bytes});
    }
    return out;
  }

  // What a restart on a healthy disk gives, checked against what was added:
  // every item it gives is one that was added, byte for byte.
  std::vector<std::int64_t> restart(const std::vector<Added>& added, std::optional<std::int64_t>* since = nullptr) {
    HeldStore store(loop, held(), realFileIo(), worker);
    std::vector<std::int64_t> seqs;
    for (const StoredHeld& item : store.load()) {
      auto it = std::find_if(added.begin(), added.end(), [&](const Added& a) { return a.seq == item.seq; });
      EXPECT_NE(it, added.end()) << "an item no one added: " << item.seq;
      if (it != added.end()) {
        EXPECT_EQ(item.bytes, it->bytes) << "item " << item.seq;
      }
      seqs.push_back(item.seq);
    }
    if (since) *since = store.since();
    return seqs;
  }

  // Turns the loop until `done` (the worker posts its results to it).
  void waitFor(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < until) loop.runFor(2);
    ASSERT_TRUE(done());
  }

  void settle(HeldStore& store) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (store.compacting() && std::chrono::steady_clock::now() < until) loop.runFor(2);
    ASSERT_FALSE(store.compacting());
  }

  talvo_test::TempDir dir;
  ManualLoop loop;
  Worker worker;
};

// A batch of mail is written while the disk fails. Its mail is not held
// after all: each waiter hears false, the segment is cut back to where it
// stood, and new mail is refused until a retry writes again. What was written
// before comes back after a restart, and so does everything whose waiter
// heard true; nothing half-written is served.
TEST_F(HeldFaults, ABatchWrittenWhileTheDiskFails) {
  struct Case {
    const char* what;
    std::function<void(FaultyFileIo&)> arm;
    bool refused;      // the batch is not written: waiters hear false
    bool broken;       // the store stops writing for good
    const char* says;  // part of the store's line
  };
  const Case cases[] = {
      {"ENOSPC on the write", [](auto& io) { io.failWrite(1); }, true, false, "No space left on device"},
      {"EIO on the write", [](auto& io) { io.failWrite(1, EIO); }, true, false, "Input/output error"},
      // The first frame (193 bytes) fits, the second is cut: all three go.
      {"a disk that fills part-way", [](auto& io) { io.setBudget(250); }, true, false, "No space left on device"},
      {"short writes", [](auto& io) { io.capWrites(10); }, false, false, ""},
      {"EIO on the batch's sync", [](auto& io) { io.failSyncs(EIO); }, true, true, "could not sync"},
  };
  for (const auto& c : cases) {
    fs::remove_all(held());
    std::vector<Added> before, batch, after;
    Added kept{};
    std::vector<bool> heard, keptHeard;
    {
      FaultyFileIo io;
      LogCapture log;
      HeldStore store(loop, held(), io, worker);
      store.load();
      before = add(store, 3, 0);
      loop.advance(HeldStore::kBatchMs);
      c.arm(io);
      for (int i = 0; i < 3; ++i) {
        auto bytes = payload(150, 10 + i);
        const std::int64_t seq =
            store.addMail(kTo, 1010 + i, std::nullopt, bytes, [&heard](bool held) { heard.push_back(held); });
        ASSERT_GT(seq, 0);
        batch.push_back({seq, bytes});
      }
      // History hears the same, but is not withdrawn: it stays due through
      // the failure.
      auto keptBytes = payload(40, 20);
      kept = {store.addKept(kTo, std::string(64, 'a'), 1020, keptBytes,
                            [&keptHeard](bool held) { keptHeard.push_back(held); }),
              keptBytes};
      ASSERT_GT(kept.seq, 0);
      // The batch goes at once; its retry comes later.
      loop.advance(HeldStore::kRetryFirstMs / 2);
      waitFor([&] { return heard.size() == 3 && keptHeard.size() == 1; });
      EXPECT_EQ(heard, std::vector<bool>(3, !c.refused)) << c.what;
      EXPECT_EQ(keptHeard, std::vector<bool>{!c.refused}) << c.what;
      if (c.broken) {
        EXPECT_TRUE(store.failed()) << c.what;
        EXPECT_EQ(log.count("relay: what is held for people away is kept in memory only from now: "), 1u) << c.what;
      } else if (c.refused) {
        EXPECT_FALSE(store.writable()) << c.what;
        EXPECT_EQ(log.count("new mail is refused until it can be"), 1u) << c.what;
        EXPECT_EQ(store.addMail(kTo, 1, std::nullopt, payload(1, 1)), 0) << c.what;
        // Still full at every retry: one line, nothing written.
        io.setBudget(0);
        loop.advance(HeldStore::kRetryMs);
        EXPECT_FALSE(store.writable()) << c.what;
        io.heal();
        loop.advance(HeldStore::kRetryMs);
        EXPECT_TRUE(store.writable()) << c.what;
        EXPECT_EQ(log.count("written to disk again"), 1u) << c.what;
        EXPECT_EQ(log.count("could not be written"), 1u) << c.what;
      } else {
        EXPECT_TRUE(log.lines().empty()) << c.what;
      }
      if (!c.broken) {
        heard.clear();
        auto bytes = payload(150, 30);
        after.push_back(
            {store.addMail(kTo, 1030, std::nullopt, bytes, [&heard](bool held) { heard.push_back(held); }), bytes});
        loop.advance(HeldStore::kBatchMs);
        waitFor([&] { return heard.size() == 1; });
        EXPECT_EQ(heard, std::vector<bool>{true}) << c.what;
      }
      store.close(42);
    }
    LogCapture log;
    std::optional<std::int64_t> since;
    std::vector<Added> all = before;
    all.insert(all.end(), batch.begin(), batch.end());
    all.insert(all.end(), after.begin(), after.end());
    all.push_back(kept);
    auto back = restart(all, &since);
    std::vector<std::int64_t> want;
    for (const auto& a : before) want.push_back(a.seq);
    // A failed sync cannot say what reached the disk: here all of it did.
    if (!c.refused || c.broken) {
      for (const auto& a : batch) want.push_back(a.seq);
    }
    want.push_back(kept.seq);
    for (const auto& a : after) want.push_back(a.seq);
    EXPECT_EQ(back, want) << c.what;
    EXPECT_EQ(since, c.broken ? std::nullopt : std::optional<std::int64_t>(42)) << c.what;
    EXPECT_EQ(log.count("dropped"), 0u) << c.what << ": " << (log.lines().empty() ? "" : log.lines()[0]);
  }
}

// Writes are group commits, never a timed batch: with virtual time standing
// still, an item someone waits for is written and flushed at once; items
// added while that flush is in flight wait and go together in the next one
// (one write, one flush), and each waiter hears only once its item is on disk.
TEST_F(HeldFaults, WritesAreGroupCommitsThatStartAtOnce) {
  FaultyFileIo io;
  HeldStore store(loop, held(), io, worker);
  store.load();
  std::vector<int> heard;
  std::vector<Added> added;
  auto addOne = [&](int seed, bool kept) {
    auto bytes = payload(100, seed);
    auto told = [&heard, seed](bool held) { heard.push_back(held ? seed : -seed); };
    const std::int64_t seq = kept ? store.addKept(kTo, std::string(64, 'b'), 2000 + seed, bytes, told)
                                  : store.addMail(kTo, 2000 + seed, std::nullopt, bytes, told);
    EXPECT_GT(seq, 0);
    added.push_back({seq, bytes});
  };
  // The leader: one loop turn's items start a write as the turn ends.
  loop.run([&] { addOne(1, true); });
  EXPECT_EQ(io.writeCalls(), 1);
  // Followers, while the leader's flush is in flight (its answer waits for
  // the loop to turn): queued, not written.
  loop.run([&] { addOne(2, true); });
  loop.run([&] { addOne(3, false); });
  EXPECT_EQ(io.writeCalls(), 1);
  EXPECT_TRUE(heard.empty());
  waitFor([&] { return heard.size() == 3; });
  EXPECT_EQ(heard, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(io.writeCalls(), 2) << "the followers went in one write";
  // The leader's file and its new folder entry, then the followers' file.
  EXPECT_EQ(io.syncCalls(), 3) << "and one flush";
  EXPECT_EQ(loop.fired(), 0u) << "no timer was needed";
  // What a waiter heard of is on disk before the store closes.
  auto back = restart(added);
  EXPECT_EQ(back, (std::vector<std::int64_t>{added[0].seq, added[1].seq, added[2].seq}));
}

// A disk that was full and has room again takes mail again, without a
// restart: mail written while it is full is refused (its waiter hears false),
// and the first mail after space returns is held, though nothing else was due
// to make the store try again.
TEST_F(HeldFaults, MailIsHeldAgainOnceTheFullDiskHasRoom) {
  FaultyFileIo io;
  LogCapture log;
  HeldStore store(loop, held(), io, worker);
  store.load();
  std::vector<bool> heard;
  std::vector<Added> kept;
  auto mail = [&](int seed) {
    std::int64_t seq = 0;
    auto bytes = payload(120, seed);
    loop.run([&] {
      seq = store.addMail(kTo, 3000 + seed, std::nullopt, bytes, [&heard](bool held) { heard.push_back(held); });
    });
    if (seed == 1 || seed == 4) kept.push_back({seq, bytes});
    // Whatever a batch timer would do, it has done.
    loop.advance(HeldStore::kBatchMs);
    return seq;
  };
  ASSERT_GT(mail(1), 0);
  waitFor([&] { return heard.size() == 1; });
  io.setBudget(0);
  ASSERT_GT(mail(2), 0);
  waitFor([&] { return heard.size() == 2; });
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));
  EXPECT_FALSE(store.writable());
  EXPECT_EQ(store.addMail(kTo, 1, std::nullopt, payload(1, 1)), 0) << "no one to tell later: refused";
  // Still full: refused again, at once.
  if (mail(3) != 0) {
    waitFor([&] { return heard.size() == 3; });
    EXPECT_EQ(heard.back(), false);
  }
  loop.advance(HeldStore::kRetryMs);
  io.heal();
  const std::int64_t back = mail(4);
  ASSERT_GT(back, 0) << "refused though the disk has room";
  waitFor([&] { return heard.back() && heard.size() >= 3; });
  EXPECT_EQ(heard.back(), true);
  EXPECT_TRUE(store.writable());
  EXPECT_EQ(log.count("written to disk again"), 1u);
  EXPECT_EQ(log.count("could not be written"), 1u);
  store.close(std::nullopt);
  EXPECT_EQ(restart(kept), (std::vector<std::int64_t>{kept[0].seq, kept[1].seq}));
}

// Compaction copies the live items of the oldest segment into the newest and
// deletes the old one only once the copies are on disk. When that flush
// fails, the old segment stays and the store says so.
TEST_F(HeldFaults, CompactionWhoseSyncFailsKeepsTheOldSegment) {
  FaultyFileIo io;
  std::vector<Added> kept;
  {
    LogCapture log;
    HeldStore store(loop, held(), io, worker);
    store.load();
    kept = add(store, 2, 0);
    std::vector<std::int64_t> big;
    for (int i = 0; i < 300; ++i) big.push_back(store.addMail(kTo, 3, std::nullopt, payload(60'000, i)));
    for (auto s : big) store.drop(s);
    io.failSyncs(EIO);
    loop.advance(HeldStore::kBatchMs);
    settle(store);
    EXPECT_TRUE(store.failed());
    EXPECT_EQ(log.count("kept in memory only from now: could not sync: "), 1u);
    EXPECT_TRUE(fs::exists(held() / "seg-00000001.log"));
    store.close(std::nullopt);
  }
  io.heal();
  EXPECT_EQ(restart(kept), (std::vector<std::int64_t>{kept[0].seq, kept[1].seq}));
}

// A segment that cannot be read loads nothing and says so; it is never
// deleted: compaction keeps it aside, bytes intact.
TEST_F(HeldFaults, AnUnreadableSegmentIsKeptAside) {
  std::vector<Added> first;
  {
    HeldStore store(loop, held(), realFileIo(), worker);
    store.load();
    first = add(store, 2, 0);
    store.close(std::nullopt);
  }
  const std::string bytes = talvo_test::readText(held() / "seg-00000001.log");
  FaultyFileIo io;
  io.onlyFor("seg-00000001.log");
  io.failReads(EIO);
  LogCapture log;
  HeldStore store(loop, held(), io, worker);
  EXPECT_TRUE(store.load().empty());
  EXPECT_EQ(log.count("seg-00000001.log could not be read (Input/output error); its items are not loaded"), 1u);
  store.addMail(kTo, 5, std::nullopt, payload(5, 5));
  loop.advance(HeldStore::kBatchMs);
  settle(store);
  EXPECT_FALSE(fs::exists(held() / "seg-00000001.log"));
  EXPECT_EQ(talvo_test::readText(held() / "seg-00000001.log.bad"), bytes);
  store.close(std::nullopt);
}

// ---- kept log ----

class KeptFaults : public ::testing::Test {
 protected:
  fs::path file() const { return dir / "hub-pass.json"; }

  void wait(const KeptOp& op) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!op.done() && std::chrono::steady_clock::now() < until) loop.runFor(2);
    ASSERT_TRUE(op.done());
  }

  // The map a restart on a healthy disk reads, and what it logged.
  KeptMap reload(std::vector<std::string>* lines = nullptr) {
    LogCapture log;
    KeptLog again(loop, file(), talvo_relay::realFileIo(), worker);
    KeptMap map = again.load();
    if (lines) *lines = log.lines();
    return map;
  }

  static KeptMap mapOf(int n) {
    KeptMap m;
    for (int i = 0; i < n; ++i) m.set("k" + std::to_string(i), KeptJson{{"n", i}, {"pad", std::string(40, 'p')}});
    return m;
  }

  talvo_test::TempDir dir;
  ManualLoop loop;
  Worker worker;
};

// An append written while the disk fails: the flush's operation says it
// failed, the lines stay queued, what landed of them is cut off again, and
// the next flush on a healthy disk writes them, so a restart reads every
// entry and nothing damaged.
TEST_F(KeptFaults, AnAppendWrittenWhileTheDiskFails) {
  struct Case {
    const char* what;
    std::function<void(FaultyFileIo&)> arm;
    const char* error;  // empty: no failure
  };
  const Case cases[] = {
      {"ENOSPC on the write", [](auto& io) { io.failWrite(1); }, "No space left on device"},
      {"a disk that fills part-way", [](auto& io) { io.setBudget(30); }, "No space left on device"},
      {"EIO on the sync", [](auto& io) { io.failSyncs(EIO, 1); }, "Input/output error"},
      {"short writes", [](auto& io) { io.capWrites(7); }, ""},
  };
  for (const auto& c : cases) {
    fs::remove(file());
    const KeptMap want = mapOf(6);
    {
      FaultyFileIo io;
      LogCapture log;
      KeptLog kept(loop, file(), io, worker);
      kept.load();
      int i = 0;
      for (const auto& [key, value] : want) {
        if (i++ == 3) {
          wait(kept.flush(3));
          c.arm(io);
        }
        kept.set(key, value);
      }
      KeptOp op = kept.flush(6);
      wait(op);
      EXPECT_EQ(op.failed(), *c.error != 0) << c.what;
      if (*c.error) {
        EXPECT_NE(op.error().find(c.error), std::string::npos) << c.what << ": " << op.error();
        EXPECT_EQ(log.count("relay: " + file().string() + " could not be written ("), 1u) << c.what;
        EXPECT_TRUE(kept.dirty()) << c.what;
        // Nothing half-written stays on the file meanwhile.
        std::vector<std::string> lines;
        EXPECT_EQ(reload(&lines).size(), 3u) << c.what;
        EXPECT_TRUE(lines.empty()) << c.what;
      }
      io.heal();
      KeptOp again = kept.flush(6);
      wait(again);
      EXPECT_FALSE(again.failed()) << c.what;
      EXPECT_FALSE(kept.dirty()) << c.what;
    }
    std::vector<std::string> lines;
    EXPECT_EQ(reload(&lines), want) << c.what;
    EXPECT_TRUE(lines.empty()) << c.what << ": " << (lines.empty() ? "" : lines[0]);
  }
}

// The synchronous flush at stop says whether it wrote; what it could not
// write stays queued for another try.
TEST_F(KeptFaults, FlushAtStopSaysWhetherItWrote) {
  FaultyFileIo io;
  KeptMap want = mapOf(2);
  KeptLog kept(loop, file(), io, worker);
  kept.load();
  for (const auto& [key, value] : want) kept.set(key, value);
  io.setBudget(10);
  {
    LogCapture log;
    EXPECT_FALSE(kept.flushNow([&] { return want.entries(); }, 2));
    EXPECT_EQ(log.count("could not be written"), 1u);
  }
  EXPECT_TRUE(kept.dirty());
  EXPECT_TRUE(reload().empty());
  io.heal();
  EXPECT_TRUE(kept.flushNow([&] { return want.entries(); }, 2));
  EXPECT_EQ(reload(), want);
}

// A compaction that cannot write its new file leaves the old one whole, and
// its operation says it failed.
TEST_F(KeptFaults, CompactionOnAFullDiskLeavesTheFileWhole) {
  FaultyFileIo io;
  KeptLog kept(loop, file(), io, worker);
  kept.load();
  // One live entry: 10,002 lines pass the slack.
  for (int i = 0; i <= KeptLog::kSlack + 1; ++i) kept.set("k", KeptJson(i));
  io.failRenames(EIO);
  LogCapture log;
  KeptOp op = kept.flush(1);
  ASSERT_TRUE(kept.compacting());
  wait(op);
  EXPECT_TRUE(op.failed());
  EXPECT_EQ(log.count("relay: " + file().string() + " could not be compacted (cannot rename to"), 1u);
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"hub-pass.json"});
  KeptMap want;
  want.set("k", KeptJson(KeptLog::kSlack + 1));
  EXPECT_EQ(reload(), want);
}

// A whole rewrite that fails stays due, and its operation says so.
TEST_F(KeptFaults, AFailedRewriteStaysDue) {
  talvo_test::writeText(file(), "\xff not text");
  FaultyFileIo io;
  KeptMap want = mapOf(3);
  {
    LogCapture log;
    KeptLog kept(loop, file(), io, worker);
    EXPECT_TRUE(kept.load().empty());
    io.failSyncs(EIO, 1);
    KeptOp op = kept.flush(3, [&] { return want.entries(); });
    wait(op);
    EXPECT_TRUE(op.failed());
    EXPECT_TRUE(kept.dirty());
    EXPECT_FALSE(fs::exists(file()));
    KeptOp again = kept.flush(3, [&] { return want.entries(); });
    wait(again);
    EXPECT_FALSE(again.failed());
  }
  EXPECT_EQ(reload(), want);
  EXPECT_EQ(talvo_test::readText(dir / "hub-pass.json.bad"), "\xff not text");
}

}  // namespace
}  // namespace talvo_relay
