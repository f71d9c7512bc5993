#include "talvo_relay/store/held_store.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "talvo_relay/base/log.h"
#include "talvo_relay/store/whole_file.h"
#include "talvo_relay/base/manual_loop.h"
#include "tests/util/faulty_file_io_test_util.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

namespace fs = std::filesystem;

const std::string kTo = "0123456789abcdef0123456789abcdef";
const std::string kRoom = "fedcba9876543210fedcba9876543210";
const std::string kTag(64, 'a');

std::shared_ptr<const Bytes> payload(std::size_t n, std::uint32_t seed = 1) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<std::uint8_t>(x >> 16);
  }
  return std::make_shared<const Bytes>(std::move(b));
}

bool same(const StoredHeld& a, const StoredHeld& b) {
  return a.seq == b.seq && a.time == b.time && a.to == b.to && a.byDevice == b.byDevice && a.room == b.room &&
         a.tag == b.tag && a.bytes == b.bytes;
}

std::string describe(const StoredHeld& h) {
  return "seq " + std::to_string(h.seq) + " time " + std::to_string(h.time) + " to " + h.to.value_or("-") +
         " dev " + h.byDevice.value_or("-") + " room " + h.room.value_or("-") + " " +
         std::to_string(h.bytes.size()) + " bytes";
}

void expectSame(const std::vector<StoredHeld>& got, const std::vector<StoredHeld>& want, const std::string& where) {
  ASSERT_EQ(got.size(), want.size()) << where;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(same(got[i], want[i])) << where << ": " << describe(got[i]) << " vs " << describe(want[i]);
  }
}

std::string segName(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "seg-%08d.log", n);
  return name;
}

class HeldStoreTest : public ::testing::Test {
 protected:
  fs::path held() const { return dir / "held"; }

  // Turns the loop until the background retire has come back.
  void settle(HeldStore& store) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (store.compacting() && std::chrono::steady_clock::now() < until) loop.runFor(2);
    ASSERT_FALSE(store.compacting());
  }

  std::vector<StoredHeld> reload(std::optional<std::int64_t>* since = nullptr) {
    HeldStore store(loop, held(), realFileIo(), worker);
    auto items = store.load();
    if (since) *since = store.since();
    return items;
  }

  std::vector<int> segmentsOnDisk() const {
    std::vector<int> out;
    for (auto& e : fs::directory_iterator(held())) {
      auto name = e.path().filename().string();
      if (name.starts_with("seg-") && name.ends_with(".log")) out.push_back(std::stoi(name.substr(4, 8)));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  talvo_test::TempDir dir;
  ManualLoop loop;
  Worker worker;
};

TEST(HeldCrc, PublishedCheckValue) {
  EXPECT_EQ(HeldStore::crc32(viewOf("123456789")), 0xCBF43926u);
  EXPECT_EQ(HeldStore::crc32(ByteView()), 0u);
}

TEST_F(HeldStoreTest, ItemsComeBackAsWrittenWithTheCleanMark) {
  std::vector<StoredHeld> want;
  {
    HeldStore store(loop, held(), realFileIo(), worker);
    EXPECT_TRUE(store.load().empty());
    EXPECT_FALSE(store.since().has_value());
    auto p1 = payload(100, 1), p2 = payload(0), p3 = payload(5, 3), p4 = payload(7, 4);
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    EXPECT_EQ(store.addMail(upper, 1'750'000'000'123, std::string("phone \xF0\x9F\x93\xB1"), p1), 1);
    EXPECT_EQ(store.addMail(kTo, 5, std::string(""), p2), 2);
    EXPECT_EQ(store.addKept("ro:" + kRoom, std::string(64, 'B'), 6, p3), 3);
    EXPECT_EQ(store.addKept(kRoom, kTag, 7, p4), 4);
    EXPECT_EQ(store.addMail(kTo, 8, std::nullopt, p4), 5);
    store.drop(5);

    StoredHeld a;
    a.seq = 1, a.time = 1'750'000'000'123, a.to = kTo, a.byDevice = "phone \xF0\x9F\x93\xB1", a.bytes = p1;
    StoredHeld b;
    b.seq = 2, b.time = 5, b.to = kTo, b.bytes = p2;  // an empty device name comes back as none
    StoredHeld c;
    c.seq = 3, c.time = 6, c.room = "ro:" + kRoom, c.tag = std::string(64, 'b'), c.bytes = p3;
    StoredHeld d;
    d.seq = 4, d.time = 7, d.room = kRoom, d.tag = kTag, d.bytes = p4;
    want = {a, b, c, d};
    loop.advance(HeldStore::kBatchMs);
    store.close(1'234'567);
  }
  std::optional<std::int64_t> since;
  expectSame(reload(&since), want, "after a clean close");
  EXPECT_EQ(since, 1'234'567);
  EXPECT_FALSE(fs::exists(held() / "clean.json"));
  // A start without a clean close in between has no mark.
  expectSame(reload(&since), want, "after a crash");
  EXPECT_FALSE(since.has_value());

  {
    HeldStore store(loop, held(), realFileIo(), worker);
    store.load();
    EXPECT_EQ(store.addMail(kTo, 9, std::nullopt, payload(1)), 6);  // numbers keep growing
    store.close(std::nullopt);
  }
  reload(&since);
  EXPECT_FALSE(since.has_value());
}

// Ten payloads of 1000 bytes in one segment, loaded and kept as the hub
// keeps them; the first one is dropped while it is shown.
class HeldLoadedBuffersTest : public HeldStoreTest {
 protected:
  void SetUp() override {
    HeldStore store(loop, held(), realFileIo(), worker);
    store.load();
    for (std::uint32_t i = 0; i < 10; ++i) {
      sent.push_back(payload(1000, i));
      ASSERT_EQ(store.addMail(kTo, 1, std::nullopt, sent.back()), i + 1);
    }
    store.close(std::nullopt);
  }
  void load(HeldStore& store) {
    store.load([&](const StoredHeld& item) {
      if (item.seq == 1) return store.drop(item.seq);
      kept.emplace(item.seq, item.bytes);
    });
    ASSERT_EQ(kept.size(), 9u);
    for (const auto& [seq, bytes] : kept) EXPECT_TRUE(bytes.pinned()) << seq;
    EXPECT_EQ(store.loadedBuffers(), 1u);
  }
  void expectCopiedOut(HeldStore& store) {
    EXPECT_EQ(store.loadedBuffers(), 0u);
    for (const auto& [seq, bytes] : kept) {
      EXPECT_FALSE(bytes.pinned()) << seq;
      EXPECT_EQ(*bytes.shared(), *sent[static_cast<std::size_t>(seq - 1)]) << seq;
    }
  }

  std::vector<std::shared_ptr<const Bytes>> sent;
  std::map<std::int64_t, HeldBytes> kept;
};

// Nine of ten payloads in use, copied one by one, would take more than
// seven eighths of the segment; eight would not.
TEST_F(HeldLoadedBuffersTest, ASegmentStaysUntilItsPayloadsInUseAreWorthCopyingOut) {
  HeldStore store(loop, held(), realFileIo(), worker);
  load(store);
  // Dropped by the store while the hub still holds it: still in use.
  store.drop(2);
  loop.advance(HeldStore::kBatchMs);
  for (const auto& [seq, bytes] : kept) EXPECT_TRUE(bytes.pinned()) << seq;
  // Handed over: the buffer goes soon after.
  kept.erase(2);
  loop.advance(HeldStore::kBatchMs);
  expectCopiedOut(store);
  // Every copy of an item shares the one copy out.
  const HeldBytes again = kept[10];
  EXPECT_EQ(again.shared().get(), kept[10].shared().get());
  store.close(std::nullopt);
}

// A holder that hands payloads on copies them out (a room's history sent to
// a member who joins) without telling the store: the buffer must not stay
// beside those copies, growing memory with every join after a restart.
TEST_F(HeldLoadedBuffersTest, ASegmentGoesOnceItsPayloadsAreHandedOnByTheirHolders) {
  HeldStore store(loop, held(), realFileIo(), worker);
  load(store);
  for (std::int64_t seq = 2; seq <= 7; ++seq) ASSERT_TRUE(kept[seq].shared());
  loop.advance(HeldStore::kBatchMs);
  expectCopiedOut(store);
  store.close(std::nullopt);
}

// A segment of several MiB is read into memory mapped on its own; its
// payloads come back whole and stay readable after the store is gone.
TEST_F(HeldStoreTest, ALargeSegmentLoadsWholeAndOutlivesTheStore) {
  std::vector<StoredHeld> want;
  {
    HeldStore store(loop, held(), realFileIo(), worker);
    store.load();
    for (std::uint32_t i = 0; i < 80; ++i) {  // about 5 MiB
      StoredHeld h;
      h.seq = i + 1, h.time = 1, h.to = kTo, h.bytes = payload(HeldStore::kMaxPayload - i, i);
      ASSERT_EQ(store.addMail(kTo, 1, std::nullopt, h.bytes.shared()), h.seq);
      want.push_back(h);
    }
    store.close(std::nullopt);
  }
  ASSERT_EQ(segmentsOnDisk().size(), 1u);
  ASSERT_GT(fs::file_size(held() / segName(segmentsOnDisk().front())), 4u << 20);
  std::vector<StoredHeld> got;
  {
    HeldStore store(loop, held(), realFileIo(), worker);
    got = store.load();
    store.close(std::nullopt);
  }
  expectSame(got, want, "a segment of 5 MiB");
  // Compared again byte for byte, now that only the items hold the segment.
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(*got[i].bytes.shared(), *want[i].bytes.shared()) << i;
}

TEST_F(HeldStoreTest, RefusesWhatItCannotStoreOrReadBack) {
  HeldStore store(loop, held(), realFileIo(), worker);
  EXPECT_EQ(store.addMail(kTo, 1, std::nullopt, payload(1)), 0);  // before load
  store.load();
  struct Case {
    const char* what;
    std::int64_t seq;
  };
  const std::vector<Case> cases = {
      {"largest payload", store.addMail(kTo, 1, std::nullopt, payload(65'600))},
      {"payload one byte over", store.addMail(kTo, 1, std::nullopt, payload(65'601))},
      {"kept, largest payload", store.addKept(kRoom, kTag, 1, payload(65'600))},
      {"kept, one byte over", store.addKept(kRoom, kTag, 1, payload(65'601))},
      // The body limit that replay enforces: 35 + device + payload <= 66,112.
      {"largest body", store.addMail(kTo, 1, std::string(477, 'd'), payload(65'600))},
      {"body one byte over", store.addMail(kTo, 1, std::string(478, 'd'), payload(65'600))},
      {"device name too long for its field", store.addMail(kTo, 1, std::string(70'000, 'd'), payload(0))},
      {"short recipient", store.addMail(kTo.substr(2), 1, std::nullopt, payload(1))},
      {"recipient not hex", store.addMail(std::string(32, 'g'), 1, std::nullopt, payload(1))},
      {"room not hex", store.addKept("ro:" + std::string(32, 'z'), kTag, 1, payload(1))},
      {"short tag", store.addKept(kRoom, kTag.substr(1), 1, payload(1))},
      {"negative time", store.addMail(kTo, -1, std::nullopt, payload(1))},
  };
  const std::vector<std::int64_t> want = {1, 0, 2, 0, 3, 0, 0, 0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].seq, want[i]) << cases[i].what;
  store.close(std::nullopt);
  EXPECT_EQ(store.addMail(kTo, 1, std::nullopt, payload(1)), 0);  // after close

  auto items = reload();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].bytes.size(), 65'600u);
  EXPECT_EQ(items[2].byDevice, std::string(477, 'd'));
}

// A letter comes back for the one device it was for, the device with no
// name too; mail stays the account's.
TEST_F(HeldStoreTest, LettersKeepWhomTheyAreFor) {
  {
    HeldStore store(loop, held(), realFileIo(), worker);
    store.load();
    std::vector<bool> written;
    auto note = [&written](bool ok) { written.push_back(ok); };
    loop.run([&] {
      EXPECT_GT(store.addLetter(kTo, 5, std::string("laptop"), "phone", payload(10), note), 0);
      EXPECT_GT(store.addLetter(kTo, 6, std::nullopt, "", payload(11), note), 0);
      EXPECT_GT(store.addMail(kTo, 7, std::nullopt, payload(12)), 0);
      store.whenWritten(note);
    });
    EXPECT_EQ(written, std::vector<bool>(3, true)) << "told once written, without a flush";
    store.close(std::nullopt);
  }
  auto items = reload();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].forDevice, std::string("phone"));
  EXPECT_EQ(items[0].byDevice, std::string("laptop"));
  EXPECT_EQ(items[1].forDevice, std::string());
  EXPECT_EQ(items[2].forDevice, std::nullopt);
}

TEST_F(HeldStoreTest, SegmentBytesAreAsDocumented) {
  {
    HeldStore store(loop, held(), realFileIo(), worker);
    store.load();
    auto p = std::make_shared<const Bytes>(bytesOf("hi"));
    store.addMail(kTo, 0x0102030405060708, std::string("ab"), p);
    store.addKept("ro:" + kRoom, kTag, 9, p);
    store.drop(1);
    store.addLetter(kTo, 9, std::nullopt, "cd", p, [](bool) {});
    store.close(std::nullopt);
  }
  std::string seg = talvo_test::readText(held() / segName(1));
  auto frame = [](const std::string& body) {
    std::string out(8, '\0');
    const auto n = static_cast<std::uint32_t>(body.size());
    const std::uint32_t crc = HeldStore::crc32(viewOf(body));
    for (int i = 0; i < 4; ++i) {
      out[i] = static_cast<char>(n >> (24 - 8 * i));
      out[4 + i] = static_cast<char>(crc >> (24 - 8 * i));
    }
    return out + body;
  };
  using namespace std::string_literals;
  const std::string to = "\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef"s;
  const std::string room = "\xfe\xdc\xba\x98\x76\x54\x32\x10\xfe\xdc\xba\x98\x76\x54\x32\x10"s;
  const std::string mail = "\x01"s + "\0\0\0\0\0\0\0\x01"s + "\x01\x02\x03\x04\x05\x06\x07\x08"s + to + "\0\x02"s +
                           "ab" + "hi";
  const std::string kept = "\x02"s + "\0\0\0\0\0\0\0\x02"s + "\0\0\0\0\0\0\0\x09"s + "\x01"s + room +
                           std::string(32, '\xaa') + "hi";
  const std::string drop = "\x03"s + "\0\0\0\0\0\0\0\x01"s;
  const std::string letter = "\x04"s + "\0\0\0\0\0\0\0\x03"s + "\0\0\0\0\0\0\0\x09"s + to + "\0\0"s + "\0\x02"s +
                             "cd" + "hi";
  EXPECT_EQ(mail.size(), 35u + 2 + 2);
  EXPECT_EQ(kept.size(), 66u + 2);
  EXPECT_EQ(letter.size(), 37u + 2 + 2);
  EXPECT_TRUE(seg == "QZHELD02" + frame(mail) + frame(kept) + frame(drop) + frame(letter));
}

TEST_F(HeldStoreTest, DropOfWhatIsNotLiveWritesNothing) {
  HeldStore store(loop, held(), realFileIo(), worker);
  store.load();
  const std::int64_t seq = store.addMail(kTo, 1, std::nullopt, payload(10));
  loop.advance(HeldStore::kBatchMs);
  const std::uint64_t before = store.diskBytes();
  for (std::int64_t s : {std::int64_t{0}, std::int64_t{-1}, seq + 1}) store.drop(s);
  EXPECT_EQ(store.diskBytes(), before);
  EXPECT_EQ(loop.pendingTimers(), 0u);
  store.drop(seq);
  EXPECT_EQ(store.diskBytes(), before + 17);
  store.drop(seq);
  EXPECT_EQ(store.diskBytes(), before + 17);
  store.close(std::nullopt);
  EXPECT_EQ(fs::file_size(held() / segName(1)), before + 17);
}

// A frame whose length is out of bounds or whose body fails its checksum ends
// its segment's replay; later segments are still read.
TEST_F(HeldStoreTest, BadFramesEndTheirSegmentOnly) {
  auto item = [](std::int64_t seq) {
    StoredHeld h;
    h.seq = seq, h.time = seq, h.to = kTo, h.bytes = payload(20, static_cast<std::uint32_t>(seq));
    return h;
  };
  auto frameOf = [&](std::int64_t seq) { return *HeldStore::encode(item(seq)); };
  auto lengthSays = [](Bytes f, std::uint32_t n) {
    for (int i = 0; i < 4; ++i) f[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return f;
  };
  auto flipped = [](Bytes f) {
    f[20] ^= 0x10;
    return f;
  };
  struct Case {
    const char* what;
    Bytes bad;
  };
  const std::vector<Case> cases = {
      {"length 8", lengthSays(frameOf(2), 8)},
      {"length 66,113", lengthSays(frameOf(2), 66'113)},
      {"a flipped bit in the body", flipped(frameOf(2))},
      {"torn frame", [&] {
         Bytes f = frameOf(2);
         f.pop_back();
         return f;
       }()},
  };
  for (const auto& c : cases) {
    fs::remove_all(held());
    fs::create_directories(held());
    Bytes seg1(HeldStore::kMagic, HeldStore::kMagic + 8);
    for (const Bytes& f : {frameOf(1), c.bad, frameOf(3)}) seg1.insert(seg1.end(), f.begin(), f.end());
    Bytes seg2(HeldStore::kMagic, HeldStore::kMagic + 8);
    Bytes f4 = frameOf(4);
    seg2.insert(seg2.end(), f4.begin(), f4.end());
    writeWholeFile(held() / segName(1), seg1, {.io = realFileIo()});
    writeWholeFile(held() / segName(2), seg2, {.io = realFileIo()});
    writeWholeFile(held() / segName(3), viewOf("QZHELD02"), {.io = realFileIo()});  // wrong magic: holds nothing
    HeldStore store(loop, held(), realFileIo(), worker);
    expectSame(store.load(), {item(1), item(4)}, c.what);
    EXPECT_EQ(store.diskBytes(), seg1.size() + seg2.size() + 8 + 8) << c.what;
    EXPECT_EQ(store.addMail(kTo, 1, std::nullopt, payload(1)), 5) << c.what;
  }
}

// An empty old segment is deleted; a foreign one is damage, kept aside.
TEST_F(HeldStoreTest, EmptyAndForeignOldSegmentsAreRetired) {
  {
    HeldStore store(loop, held(), realFileIo(), worker);
    store.load();
    store.close(std::nullopt);
  }
  EXPECT_EQ(fs::file_size(held() / segName(1)), 8u);  // its magic only
  writeWholeFile(held() / segName(2), viewOf("junk"), {.io = realFileIo()});
  LogCapture log;
  HeldStore store(loop, held(), realFileIo(), worker);
  store.load();
  EXPECT_EQ(log.count(segName(2) + ": 4 bytes dropped from offset 0"), 1u);
  store.addMail(kTo, 1, std::nullopt, payload(10));
  loop.advance(HeldStore::kBatchMs);
  settle(store);
  EXPECT_EQ(segmentsOnDisk(), std::vector<int>{3});
  EXPECT_EQ(store.diskBytes(), fs::file_size(held() / segName(3)));
  EXPECT_EQ(talvo_test::readText(held() / (segName(2) + ".bad")), "junk");
}

// A reader that keeps up: letters written and dropped, segment after
// segment, with nothing ever flushed; each full segment goes once its
// letters are all dropped, without a flush making the disk write it first.
TEST_F(HeldStoreTest, SegmentsOfDroppedLettersGoWithoutAFlush) {
  HeldStore store(loop, held(), realFileIo(), worker);
  store.load();
  const std::size_t n = HeldStore::kSegmentBytes / 60'000 * 3;
  loop.run([&] {
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t seq = store.addLetter(kTo, 1, std::nullopt, "phone", payload(60'000), [](bool) {});
      ASSERT_GT(seq, 0);
      store.whenWritten([&store, seq](bool ok) {
        EXPECT_TRUE(ok);
        store.drop(seq);
      });
    }
  });
  settle(store);
  EXPECT_LE(segmentsOnDisk().size(), 2u);
  EXPECT_GE(segmentsOnDisk().back(), 3);
  store.close(std::nullopt);
}

// Compaction moves the live frames of the oldest segment into the newest one
// and deletes it; a drop after the move still holds after a restart.
TEST_F(HeldStoreTest, CompactionMovesLiveFramesAndKeepsDrops) {
  std::vector<StoredHeld> want;
  {
    HeldStore store(loop, held(), realFileIo(), worker);
    store.load();
    const std::int64_t a = store.addMail(kTo, 1, std::string("d"), payload(100, 1));
    const std::int64_t b = store.addKept(kRoom, kTag, 2, payload(200, 2));
    std::vector<std::int64_t> big;
    for (int i = 0; i < 300; ++i) big.push_back(store.addMail(kTo, 3, std::nullopt, payload(60'000, i)));
    const std::int64_t c = store.addMail(kTo, 4, std::nullopt, payload(300, 3));
    for (auto s : big) store.drop(s);
    EXPECT_GT(store.diskBytes(), 2 * store.liveBytes() + HeldStore::kCompactSlack);
    loop.advance(HeldStore::kBatchMs);
    settle(store);
    // Segments 1 and 2 are gone: the first had live items to move, the second none.
    EXPECT_EQ(segmentsOnDisk(), std::vector<int>{3});
    EXPECT_LT(store.diskBytes(), 2 * store.liveBytes() + HeldStore::kCompactSlack);
    std::uint64_t onDisk = 0;
    for (int s : segmentsOnDisk()) onDisk += fs::file_size(held() / segName(s));
    EXPECT_EQ(store.diskBytes(), onDisk);

    store.drop(a);
    store.close(std::nullopt);
    StoredHeld hb;
    hb.seq = b, hb.time = 2, hb.room = kRoom, hb.tag = kTag, hb.bytes = payload(200, 2);
    StoredHeld hc;
    hc.seq = c, hc.time = 4, hc.to = kTo, hc.bytes = payload(300, 3);
    want = {hb, hc};
  }
  expectSame(reload(), want, "after compaction and a drop");
}

TEST_F(HeldStoreTest, FolderThatCannotBeMadeKeepsEverythingInMemory) {
  talvo_test::writeText(held(), "a file where the folder should be");
  HeldStore store(loop, held(), realFileIo(), worker);
  LogCapture captured;
  EXPECT_TRUE(store.load().empty());
  std::string err = captured.text();
  EXPECT_EQ(err.rfind("relay: what is held for people away is kept in memory only from now: could not make " +
                          held().string() + ": ",
                      0),
            0u)
      << err;
  EXPECT_TRUE(store.failed());
  EXPECT_EQ(store.addMail(kTo, 1, std::nullopt, payload(1)), 0);
  store.close(5);
  EXPECT_EQ(talvo_test::readText(held()), "a file where the folder should be");
}

TEST_F(HeldStoreTest, ABatchThatCannotBeWrittenStaysDueAndIsRetried) {
  HeldStore store(loop, held(), realFileIo(), worker);
  store.load();
  const std::int64_t a = store.addMail(kTo, 1, std::nullopt, payload(10));
  // The segment the batch goes to cannot be opened.
  fs::create_directories(held() / segName(1));
  LogCapture log;
  loop.advance(HeldStore::kBatchMs);
  store.drop(a);
  store.flushNow();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("relay: what is held for people away could not be written; new mail is refused "
                                 "until it can be (could not write: ",
                                 0),
            0u)
      << log.lines()[0];
  EXPECT_FALSE(store.failed());
  EXPECT_FALSE(store.writable());
  EXPECT_EQ(store.addMail(kTo, 1, std::nullopt, payload(1)), 0);
  fs::remove(held() / segName(1));
  loop.advance(HeldStore::kRetryMs);
  EXPECT_TRUE(store.writable());
  const std::int64_t b = store.addMail(kTo, 2, std::nullopt, payload(3));
  EXPECT_GT(b, a);
  store.close(5);
  HeldStore again(loop, held(), realFileIo(), worker);
  auto items = again.load();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].seq, b);
  EXPECT_EQ(again.since(), 5);
}

// Cut the last segment at every byte of its last frames, and flip every byte
// of them: replay keeps each complete frame with a good checksum before the
// damage, nothing after it in that segment, every later segment, and the
// clean mark when there is one.
TEST_F(HeldStoreTest, CrashCutsAndFlippedBytesLoseOnlyTheDamagedTail) {
  std::vector<StoredHeld> items;
  std::vector<std::size_t> ends;  // end offset of each frame in segment 1
  {
    HeldStore store(loop, held(), realFileIo(), worker);
    store.load();
    std::size_t at = 8;
    for (int i = 0; i < 7; ++i) {
      StoredHeld h;
      h.time = 1000 + i;
      h.bytes = payload(static_cast<std::size_t>(3 + 11 * i), static_cast<std::uint32_t>(i));
      if (i % 2 == 0) {
        h.to = kTo;
        if (i % 4 == 0) h.byDevice = "dev" + std::to_string(i);
        h.seq = store.addMail(kTo, h.time, h.byDevice, h.bytes);
      } else {
        h.room = (i % 3 == 0 ? "ro:" : "") + kRoom;
        h.tag = kTag;
        h.seq = store.addKept(*h.room, kTag, h.time, h.bytes);
      }
      at += HeldStore::encode(h)->size();
      ends.push_back(at);
      items.push_back(h);
    }
    store.drop(items[5].seq);
    ends.push_back(at + 17);
    store.close(std::nullopt);
  }
  const std::string full = talvo_test::readText(held() / segName(1));
  ASSERT_EQ(full.size(), ends.back());
  StoredHeld later;
  later.seq = 100, later.time = 5, later.room = kRoom, later.tag = kTag, later.bytes = payload(9, 9);
  const Bytes laterSeg = [&] {
    Bytes s(HeldStore::kMagic, HeldStore::kMagic + 8);
    Bytes f = *HeldStore::encode(later);
    s.insert(s.end(), f.begin(), f.end());
    return s;
  }();

  // What survives when segment 1 is good up to `good` bytes.
  auto expected = [&](std::size_t good) {
    std::vector<StoredHeld> want;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (ends[i] <= good && !(i == 5 && ends.back() <= good)) want.push_back(items[i]);
    }
    want.push_back(later);
    return want;
  };
  int cases = 0;
  auto check = [&](const std::string& seg1, std::size_t good, bool clean, const std::string& where) {
    fs::remove_all(held());
    fs::create_directories(held());
    talvo_test::writeText(held() / segName(1), seg1);
    talvo_test::writeText(held() / segName(2), textOf(laterSeg));
    if (clean) talvo_test::writeText(held() / "clean.json", "{\"since\":77}");
    LogCapture log;
    HeldStore store(loop, held(), realFileIo(), worker);
    expectSame(store.load(), expected(good), where);
    // One line for the damaged segment, with what lies past its last good
    // frame; none for the good one.
    std::size_t boundary = 8;
    for (std::size_t e : ends) {
      if (e <= std::min(good, seg1.size())) boundary = e;
    }
    const std::size_t lines = seg1.size() > boundary ? 1 : 0;
    EXPECT_EQ(log.lines().size(), lines) << where;
    EXPECT_EQ(log.count(segName(1) + ": " + std::to_string(seg1.size() - boundary) + " bytes dropped"), lines)
        << where;
    EXPECT_EQ(store.since(), clean ? std::optional<std::int64_t>(77) : std::nullopt) << where;
    EXPECT_EQ(store.addMail(kTo, 1, std::nullopt, payload(4, 4)), 101) << where;
    // Now and then: the store goes on after the damage (a close syncs to disk, which is slow).
    if (++cases % 8 != 0) return;
    store.close(std::nullopt);
    auto again = reload();
    ASSERT_EQ(again.size(), expected(good).size() + 1) << where;
    EXPECT_EQ(again.back().seq, 101) << where;
  };

  const std::size_t from = ends[4];  // the last two items and the drop
  for (std::size_t cut = from; cut <= full.size(); ++cut) {
    check(full.substr(0, cut), cut, cut % 2 == 0, "cut at " + std::to_string(cut));
  }
  for (std::size_t pos = from; pos < full.size(); ++pos) {
    std::string damaged = full;
    damaged[pos] = static_cast<char>(damaged[pos] ^ (1 << (pos % 8)));
    // The frame holding `pos` and everything after it are lost.
    std::size_t good = from;
    for (std::size_t e : ends) {
      if (e <= pos) good = e;
    }
    check(damaged, good, pos % 3 == 0, "flip at " + std::to_string(pos));
  }
}

// Random adds and drops against a plain map, with batches, clean and unclean
// restarts, and compactions between them.
TEST_F(HeldStoreTest, ModelAgreesThroughRestartsAndCompactions) {
  std::mt19937 rng(1216);
  std::map<std::int64_t, StoredHeld> model;
  std::int64_t highest = 0;
  int retired = 0;
  auto store = std::make_unique<HeldStore>(loop, held(), realFileIo(), worker);
  store->load();
  // Few live items and many large ones dropped, with a few long-lived ones:
  // old segments hold a survivor while the disk grows past twice the live
  // bytes plus the slack, so compaction moves frames as well as retiring
  // empty segments.
  for (int step = 0; step < 2'400; ++step) {
    if (step == 1'999) {
      // Item 1 was never dropped, yet the segment it was written to is
      // gone: compaction moved it.
      settle(*store);
      EXPECT_TRUE(model.contains(1));
      EXPECT_GT(segmentsOnDisk().front(), 1);
    }
    const unsigned r = rng() % 100;
    if ((r < 50 && model.size() < 40) || model.empty()) {
      StoredHeld h;
      h.time = 1'700'000'000'000 + step;
      const std::size_t size = rng() % 5 < 3 ? 20'000 + rng() % 45'000 : rng() % 600;
      h.bytes = payload(size, static_cast<std::uint32_t>(step));
      if (rng() % 2) {
        h.to = kTo;
        if (rng() % 2) h.byDevice = "device " + std::to_string(step);
        h.seq = store->addMail(kTo, h.time, h.byDevice, h.bytes);
      } else {
        h.room = (rng() % 2 ? "ro:" : "") + kRoom;
        h.tag = kTag;
        h.seq = store->addKept(*h.room, kTag, h.time, h.bytes);
      }
      ASSERT_GT(h.seq, highest);
      highest = h.seq;
      model[h.seq] = h;
    } else if (r < 95) {
      // The first few items live long, so old segments keep a survivor.
      auto it = model.begin();
      std::advance(it, static_cast<long>(rng() % model.size()));
      if (it->first <= 3 && step < 2'000) continue;
      store->drop(it->first);
      model.erase(it);
    } else if (r < 99) {
      auto before = segmentsOnDisk();
      loop.advance(HeldStore::kBatchMs);
      settle(*store);
      auto after = segmentsOnDisk();
      if (!before.empty() && !after.empty() && after.front() > before.front()) ++retired;
    } else {
      // A restart: clean, or a crash after the last batch reached the file.
      const bool clean = rng() % 2;
      if (clean) {
        store->close(step);
      } else {
        store->flushNow();
      }
      store = std::make_unique<HeldStore>(loop, held(), realFileIo(), worker);
      std::vector<StoredHeld> want;
      for (auto& [seq, h] : model) want.push_back(h);
      expectSame(store->load(), want, "step " + std::to_string(step));
      EXPECT_EQ(store->since(), clean ? std::optional<std::int64_t>(step) : std::nullopt);
    }
  }
  EXPECT_GT(retired, 0);
}

}  // namespace
}  // namespace talvo_relay

namespace talvo_relay {
namespace TALVO_UNIT {

StoredHeld mailItem(std::int64_t seq) {
  StoredHeld h;
  h.seq = seq, h.time = seq, h.to = kTo, h.bytes = payload(30, static_cast<std::uint32_t>(seq));
  return h;
}

StoredHeld letterItem(std::int64_t seq, const std::string& forDevice) {
  StoredHeld item = mailItem(seq);
  item.forDevice = forDevice;
  return item;
}

Bytes segmentOf(const std::vector<Bytes>& frames) {
  Bytes s(HeldStore::kMagic, HeldStore::kMagic + 8);
  for (const Bytes& f : frames) s.insert(s.end(), f.begin(), f.end());
  return s;
}

// Views are made in chunks of slots. A view whose every holder has gone
// lets its buffer go though its chunk stays for a live neighbour: after a
// load, the live items copy their payloads out and the segment read must go,
// whatever the dead items beside them held.
TEST(HeldBytesViews, ABufferGoesOnceItsLiveViewsAreCopiedOut) {
  auto buffer = std::make_shared<Bytes>(64 * 100, 7);
  std::weak_ptr<Bytes> watch = buffer;
  std::vector<HeldBytes> views;
  {
    HeldBytes::Views make(buffer);
    for (std::size_t i = 0; i < 64; ++i) views.push_back(make.view(ByteView(*buffer).subspan(i * 100, 100)));
  }
  buffer.reset();
  // A copy shares its slot: the slot stays while either holds it.
  HeldBytes copy = views[5];
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (i != 5 && i != 40) views[i] = HeldBytes();
  }
  EXPECT_FALSE(watch.expired());
  views[5].unpin();
  EXPECT_FALSE(watch.expired());
  EXPECT_FALSE(copy.pinned());
  views[40].unpin();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(copy.view().size(), 100u);
  EXPECT_EQ(views[40].view()[99], 7);
}

// Replay says how much it dropped and why, and whether the damage reaches the
// end of the file (a torn tail) or lies before it. Frames carry no mark to
// find them again by, so nothing after the damage is read.
TEST(HeldReplay, TellsATornTailFromDamageBeforeTheEnd) {
  const Bytes f1 = *HeldStore::encode(mailItem(1));
  const Bytes f2 = *HeldStore::encode(mailItem(2));
  const Bytes f3 = *HeldStore::encode(mailItem(3));
  const std::uint64_t at2 = 8 + f1.size(), at3 = at2 + f2.size();
  const Bytes whole = segmentOf({f1, f2, f3});
  auto changed = [&](std::size_t at, std::uint8_t v) {
    Bytes b = whole;
    b[at] = v;
    return b;
  };
  auto cut = [&](std::size_t n) { return Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)); };
  Bytes zeroTail = whole;
  zeroTail.resize(whole.size() + 4096, 0);
  Bytes zeroBody = whole;
  std::fill(zeroBody.begin() + static_cast<std::ptrdiff_t>(at3 + 8), zeroBody.end(), 0);
  Bytes badKind = segmentOf({f1, [] {
                               Bytes f = HeldStore::encodeDrop(2);
                               f[8] = 9;
                               const auto crc = HeldStore::crc32(ByteView(f).subspan(8));
                               for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
                               return f;
                             }(),
                             f3});

  struct Case {
    const char* what;
    Bytes segment;
    std::uint64_t frames, at;
    bool torn;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"whole", whole, 3, 0, false, ""},
      {"empty", {}, 0, 0, false, ""},
      {"cut in the last body", cut(whole.size() - 5), 2, at3, true, "a frame cut short"},
      {"cut in the last header", cut(at3 + 5), 2, at3, true, "a frame header cut short"},
      {"zeros after the last frame", zeroTail, 3, whole.size(), true, "a frame length out of range"},
      {"the last body zeroed", zeroBody, 2, at3, true, "a frame whose checksum does not match"},
      {"part of the mark", Bytes(HeldStore::kMagic, HeldStore::kMagic + 4), 0, 0, true,
       "a file too short for its mark"},
      {"a flipped bit in the middle", changed(at2 + 20, f2[20] ^ 4), 1, at2, false,
       "a frame whose checksum does not match"},
      {"a length out of range in the middle", changed(at2, 0x40), 1, at2, false, "a frame length out of range"},
      {"a good checksum on a bad body", badKind, 1, at2, false, "a frame that does not decode"},
      {"another mark", changed(7, '3'), 0, 0, false, "a file without the store's mark"},
      {"the mark before letters", changed(7, '1'), 3, 0, false, ""},
      {"a letter under the mark before letters", [&] {
         Bytes b = segmentOf({f1, *HeldStore::encode(letterItem(2, "phone")), f3});
         b[7] = '1';
         return b;
       }(), 1, at2, false, "a frame that does not decode"},
  };
  for (const auto& c : cases) {
    std::uint64_t seen = 0;
    const auto r = HeldStore::replay(c.segment, [&](std::int64_t, StoredHeld*, std::uint64_t) { ++seen; });
    EXPECT_EQ(r.frames, c.frames) << c.what;
    EXPECT_EQ(seen, c.frames) << c.what;
    EXPECT_EQ(r.reason, c.reason) << c.what;
    EXPECT_EQ(r.dropped, c.reason.empty() ? 0 : c.segment.size() - c.at) << c.what;
    if (!c.reason.empty()) {
      EXPECT_EQ(r.at, c.at) << c.what;
      EXPECT_EQ(r.torn, c.torn) << c.what;
    }
  }
}

// At load the last good frame of each number wins, whatever segment it lies
// in: a drop, or a copy a compaction wrote before its old segment went,
// found in place, or below every number seen and not live yet.
TEST_F(HeldStoreTest, LoadKeepsTheLastFrameOfEachNumberInOrder) {
  const std::string otherTo = "ffeeddccbbaa99887766554433221100";
  auto mail = [&](std::int64_t seq, std::uint32_t version, const std::string& to = kTo,
                  std::optional<std::string> device = std::nullopt) {
    StoredHeld h = mailItem(seq);
    h.time = seq * 10 + version;
    h.to = to;
    h.byDevice = std::move(device);
    h.bytes = payload(30 + version, static_cast<std::uint32_t>(seq * 10 + version));
    return h;
  };
  auto kept = [&](std::int64_t seq, std::uint32_t version, bool anchored) {
    StoredHeld h = mail(seq, version);
    h.to.reset();
    h.room = (anchored ? "ro:" : "") + kRoom;
    h.tag = std::string(64, static_cast<char>('a' + version));
    return h;
  };
  auto frame = [](const StoredHeld& h) { return *HeldStore::encode(h); };
  fs::create_directories(held());
  writeWholeFile(held() / segName(1),
                 segmentOf({frame(mail(1, 0)), frame(mail(2, 0, otherTo, "phone")), frame(kept(3, 0, true)),
                            frame(mail(4, 0, otherTo))}),
                 {.io = realFileIo()});
  writeWholeFile(held() / segName(2),
                 segmentOf({HeldStore::encodeDrop(2), frame(mail(1, 1)), frame(mail(9, 0, otherTo, "laptop")),
                            frame(kept(3, 1, false)), frame(mail(6, 0)), HeldStore::encodeDrop(4)}),
                 {.io = realFileIo()});
  writeWholeFile(held() / segName(3),
                 segmentOf({frame(kept(7, 0, true)), frame(mail(5, 0)), HeldStore::encodeDrop(6),
                            frame(mail(5, 1, otherTo, "phone")), frame(mail(9, 1, otherTo, "laptop")),
                            HeldStore::encodeDrop(8)}),
                 {.io = realFileIo()});

  const std::vector<StoredHeld> want = {mail(1, 1), kept(3, 1, false), mail(5, 1, otherTo, "phone"),
                                        kept(7, 0, true), mail(9, 1, otherTo, "laptop")};
  std::uint64_t liveFrames = 0;
  for (const auto& h : want) liveFrames += frame(h).size();
  {
    HeldStore store(loop, held(), realFileIo(), worker);
    expectSame(store.load(), want, "first load");
    EXPECT_EQ(store.liveBytes(), liveFrames);
    // Numbers go on above every one seen, drops included.
    EXPECT_EQ(store.addMail(otherTo, 100, std::string("phone"), payload(3)), 10);
    store.drop(10);
    store.drop(5);
    store.close(std::nullopt);
  }
  expectSame(reload(), {mail(1, 1), kept(3, 1, false), kept(7, 0, true), mail(9, 1, otherTo, "laptop")},
             "after drops");
}

// Segment numbers grow past 8 digits: the writer then names a file with
// more, and the next load reads it. Names the writer never gives are not
// taken as segments.
TEST_F(HeldStoreTest, ASegmentNumberPastEightDigitsIsReadBack) {
  fs::create_directories(held());
  writeWholeFile(held() / "seg-99999999.log", segmentOf({*HeldStore::encode(mailItem(1))}), {.io = realFileIo()});
  const std::vector<std::string> foreign = {"seg-0100000001.log", "seg-1234567.log", "seg-1234567x9.log",
                                            "seg-99999999999999999999.log", "seg-100000001.log.bad"};
  for (std::size_t i = 0; i < foreign.size(); ++i) {
    writeWholeFile(held() / foreign[i], segmentOf({*HeldStore::encode(mailItem(static_cast<std::int64_t>(50 + i)))}),
                   {.io = realFileIo()});
  }
  {
    HeldStore store(loop, held(), realFileIo(), worker);
    expectSame(store.load(), {mailItem(1)}, "first load");
    EXPECT_EQ(store.addMail(kTo, 2, std::nullopt, mailItem(2).bytes), 2);
    store.close(std::nullopt);
  }
  ASSERT_TRUE(fs::exists(held() / "seg-100000000.log"));
  {
    HeldStore store(loop, held(), realFileIo(), worker);
    expectSame(store.load(), {mailItem(1), mailItem(2)}, "after the ninth digit");
    EXPECT_EQ(store.addMail(kTo, 3, std::nullopt, mailItem(3).bytes), 3);
    store.close(std::nullopt);
  }
  expectSame(reload(), {mailItem(1), mailItem(2), mailItem(3)}, "after another start");
  EXPECT_TRUE(fs::exists(held() / "seg-100000001.log"));
  for (const auto& name : foreign) EXPECT_TRUE(fs::exists(held() / name)) << name;
}

namespace {

std::int64_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

struct Reports final : DamageReporter {
  void damaged(const Damage& d) override { seen.push_back(d); }
  std::vector<Damage> seen;
};

}  // namespace

// No segment the store writes passes its size by more than one frame. A
// longer file is not read (a sparse one may claim any length): it is moved
// aside whole, reported, and the other segments load.
TEST_F(HeldStoreTest, ASegmentLongerThanTheStoreWritesIsSetAsideUnread) {
  fs::create_directories(held());
  auto plant = [&](int n, std::int64_t seq, std::uint64_t length) {
    Bytes seg = segmentOf({*HeldStore::encode(mailItem(seq))});
    seg.resize(length);  // zeros after the frame: a torn tail when read
    writeWholeFile(held() / segName(n), seg, {.io = realFileIo()});
  };
  plant(1, 1, HeldStore::kMostSegmentBytes);
  plant(2, 2, HeldStore::kMostSegmentBytes + 1);
  plant(3, 3, 1000);
  // A sparse file of 64 GiB.
  { std::ofstream(held() / segName(4)).put('Q'); }
  fs::resize_file(held() / segName(4), std::uint64_t{64} << 30);
  plant(5, 5, 1000);

  Reports reports;
  talvo_test::FaultyFileIo io;
  io.setDamageReporter(&reports);
  LogCapture log;
  const std::int64_t before = residentBytes();
  {
    HeldStore store(loop, held(), io, worker);
    expectSame(store.load(), {mailItem(1), mailItem(3), mailItem(5)}, "the segments that can be one");
    EXPECT_LT(residentBytes() - before, std::int64_t{64} << 20);
    EXPECT_LT(store.diskBytes(), 4 * HeldStore::kMostSegmentBytes);
    store.close(std::nullopt);
  }
  for (int n : {2, 4}) {
    EXPECT_FALSE(fs::exists(held() / segName(n))) << n;
    EXPECT_TRUE(fs::exists(held() / (segName(n) + ".bad"))) << n;
    EXPECT_EQ(log.count(segName(n) + ".bad"), 1u) << n;
  }
  EXPECT_EQ(fs::file_size(held() / (segName(4) + ".bad")), std::uint64_t{64} << 30);
  ASSERT_EQ(reports.seen.size(), 2u);
  EXPECT_EQ(reports.seen[1].what, "held mail segment 4");
  EXPECT_EQ(reports.seen[1].bytes, std::uint64_t{64} << 30);
  expectSame(reload(), {mailItem(1), mailItem(3), mailItem(5)}, "after another start");
}

// One line per file at load. A segment damaged before its end is never
// deleted: compaction keeps it aside once its live items are elsewhere.
TEST_F(HeldStoreTest, LoadReportsEachDamagedSegmentOnceAndKeepsItAside) {
  fs::create_directories(held());
  Bytes f2 = *HeldStore::encode(mailItem(2));
  f2[30] ^= 1;
  const Bytes seg1 = segmentOf({*HeldStore::encode(mailItem(1)), f2, *HeldStore::encode(mailItem(3))});
  Bytes f5 = *HeldStore::encode(mailItem(5));
  f5.resize(f5.size() / 2);
  const Bytes seg2 = segmentOf({HeldStore::encodeDrop(1), *HeldStore::encode(mailItem(4)), f5});
  writeWholeFile(held() / segName(1), seg1, {.io = realFileIo()});
  writeWholeFile(held() / segName(2), seg2, {.io = realFileIo()});

  const std::uint64_t at2 = 8 + HeldStore::encode(mailItem(1))->size();
  LogCapture log;
  HeldStore store(loop, held(), realFileIo(), worker);
  expectSame(store.load(), {mailItem(4)}, "after damage");
  const std::string path1 = (held() / segName(1)).string(), path2 = (held() / segName(2)).string();
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "relay: " + path1 + ": " + std::to_string(seg1.size() - at2) + " bytes dropped from offset " +
                    std::to_string(at2) +
                    " after 1 good frames (a frame whose checksum does not match, before the end of the file); it "
                    "will be kept as " + segName(1) + ".bad",
                "relay: " + path2 + ": " + std::to_string(f5.size()) +
                    " bytes dropped at its end after 2 good frames (a frame cut short; a torn tail, as a crash "
                    "leaves)",
            }));

  // Segment 1 holds nothing live: the first compaction pass takes it.
  log.clear();
  store.addMail(kTo, 9, std::nullopt, payload(5));
  loop.advance(HeldStore::kBatchMs);
  settle(store);
  EXPECT_EQ(segmentsOnDisk(), (std::vector<int>{2, 3}));
  EXPECT_EQ(talvo_test::readText(held() / (segName(1) + ".bad")), textOf(seg1));
  EXPECT_EQ(log.count(segName(1) + " was kept as " + segName(1) + ".bad"), 1u);
  store.close(std::nullopt);
}

}  // namespace
}  // namespace talvo_relay
