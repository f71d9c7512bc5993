// A writer killed with SIGKILL in the middle of its batches: what reached the
// files before the kill comes back whole, in order, and both stores go on.

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "talvo_relay/base/log.h"
#include "talvo_relay/store/held_store.h"
#include "talvo_relay/store/kept_log.h"
#include "talvo_relay/base/manual_loop.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

namespace fs = std::filesystem;

const std::string kTo = "00112233445566778899aabbccddeeff";

std::string keyOf(std::size_t n) {
  std::string key = std::to_string(n);
  key.insert(0, 1, 'k');
  return key;
}

// The payload of item `seq`, so the reader can check every byte.
Bytes payloadFor(std::int64_t seq) {
  Bytes b(700 + static_cast<std::size_t>(seq % 1500));
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seq * 31 + static_cast<std::int64_t>(i));
  return b;
}

[[noreturn]] void writeUntilKilled(const fs::path& held, const fs::path& kept) {
  ManualLoop loop;
  Worker worker;
  HeldStore store(loop, held, realFileIo(), worker);
  std::int64_t next = 1;
  for (const auto& item : store.load()) next = item.seq + 1;
  KeptLog log(loop, kept, talvo_relay::realFileIo(), worker);
  KeptMap map = log.load();
  for (std::int64_t batch = 0;; ++batch) {
    for (int k = 0; k < 1'000; ++k) {
      const std::int64_t seq = store.addMail(kTo, next, std::nullopt, std::make_shared<const Bytes>(payloadFor(next)));
      if (seq != next) _exit(3);
      ++next;
    }
    loop.advance(HeldStore::kBatchMs);  // about 1.4 MiB, written in pieces of 1 MiB or more
    const std::string key = keyOf(map.size());
    map.set(key, KeptJson{{"n", map.size()}, {"pad", std::string(200, 'p')}});
    log.set(key, *map.find(key));
    log.flushNow([&] { return map.entries(); }, static_cast<std::int64_t>(map.size()));
  }
}

std::uint64_t heldBytes(const fs::path& held) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(held, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sizeEc;
    auto size = it->file_size(sizeEc);
    if (!sizeEc) n += size;
  }
  return n;
}

TEST(StoreKill, WriterKilledMidBatchLosesOnlyItsTornTail) {
  talvo_test::TempDir dir;
  const fs::path held = dir / "held";
  const fs::path kept = dir / "hub-pass.json";
  fs::create_directories(held);
  std::mt19937 rng(42);
  ManualLoop loop;
  Worker worker;
  std::int64_t items = 0;
  std::size_t keys = 0;

  // Round 0 kills the writer inside the write() of its first batch: its
  // first segment is a pipe that we read part of, then we kill it and keep
  // what came through as the file. Later rounds kill it at a random moment.
  for (int round = 0; round < 3; ++round) {
    const bool insideWrite = round == 0;
    const fs::path pipe = held / "seg-00000001.log";
    if (insideWrite) {
      ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    }
    const std::uint64_t start = heldBytes(held);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) writeUntilKilled(held, kept);

    if (insideWrite) {
      int fd = ::open(pipe.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      std::string got(700'000 + rng() % 100'000, '\0');
      std::size_t have = 0;
      while (have < got.size()) {
        ssize_t n = ::read(fd, got.data() + have, got.size() - have);
        ASSERT_GT(n, 0);
        have += static_cast<std::size_t>(n);
      }
      ::kill(child, SIGKILL);
      ::close(fd);
      fs::remove(pipe);
      talvo_test::writeText(pipe, got);
    } else {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (heldBytes(held) < start + 3'000'000 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20'000));
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

    // How much of a frame was cut off (for the record; it varies).
    std::uint64_t torn = 0;
    std::size_t tornFiles = 0;
    for (auto& e : fs::directory_iterator(held)) {
      const std::string bytes = talvo_test::readText(e.path());
      const auto r = HeldStore::replay(viewOf(bytes), [](std::int64_t, const StoredHeld*, std::uint64_t) {});
      // A kill never damages a segment before its end.
      if (r.dropped > 0) {
        EXPECT_TRUE(r.torn) << e.path() << ": " << r.reason;
        ++tornFiles;
      }
      torn += r.dropped;
    }
    RecordProperty("torn_bytes_round_" + std::to_string(round), std::to_string(torn));

    LogCapture log;
    HeldStore store(loop, held, realFileIo(), worker);
    auto loaded = store.load();
    EXPECT_EQ(log.count("a torn tail"), tornFiles);
    EXPECT_EQ(log.count("before the end"), 0u);
    EXPECT_FALSE(store.since().has_value());
    if (insideWrite) {
      // Part of the first batch, ending in part of a frame.
      ASSERT_GT(loaded.size(), 0u);
      ASSERT_LT(loaded.size(), 1'000u);
      EXPECT_GT(torn, 0u);
    } else {
      ASSERT_GE(static_cast<std::int64_t>(loaded.size()), items + 1'000) << "round " << round;
    }
    for (std::size_t i = 0; i < loaded.size(); ++i) {
      const auto& h = loaded[i];
      ASSERT_EQ(h.seq, static_cast<std::int64_t>(i) + 1);
      ASSERT_EQ(h.time, h.seq);
      ASSERT_EQ(h.to, kTo);
      ASSERT_EQ(*h.bytes.shared(), payloadFor(h.seq)) << "seq " << h.seq;
    }
    items = static_cast<std::int64_t>(loaded.size());

    KeptLog keptLog(loop, kept, talvo_relay::realFileIo(), worker);
    KeptMap map = keptLog.load();
    EXPECT_EQ(log.count("dropped before its end"), 0u);
    if (!insideWrite) {
      ASSERT_GE(map.size(), keys + 1);
    }
    std::size_t n = 0;
    for (const auto& [key, value] : map) {
      ASSERT_EQ(key, keyOf(n));
      ASSERT_EQ(value["n"], n);
      ++n;
    }
    keys = map.size();
  }

  // Both go on: the next writes land whole after the torn tails.
  {
    HeldStore store(loop, held, realFileIo(), worker);
    store.load();
    EXPECT_EQ(store.addMail(kTo, items + 1, std::nullopt, std::make_shared<const Bytes>(payloadFor(items + 1))),
              items + 1);
    store.close(9);
    KeptLog log(loop, kept, talvo_relay::realFileIo(), worker);
    KeptMap map = log.load();
    map.set("after", 1);
    log.set("after", 1);
    log.flushNow([&] { return map.entries(); }, static_cast<std::int64_t>(map.size()));
  }
  HeldStore store(loop, held, realFileIo(), worker);
  auto loaded = store.load();
  EXPECT_EQ(store.since(), 9);
  ASSERT_EQ(static_cast<std::int64_t>(loaded.size()), items + 1);
  EXPECT_EQ(*loaded.back().bytes.shared(), payloadFor(items + 1));
  KeptLog log(loop, kept, talvo_relay::realFileIo(), worker);
  KeptMap map = log.load();
  EXPECT_EQ(map.size(), keys + 1);
  ASSERT_NE(map.find("after"), nullptr);
}

}  // namespace
}  // namespace talvo_relay
