// The public share store in a temporary folder: the seven request kinds,
// the quota, held copies, the recount after a restart, and chunk writes
// that fail or are cut short by a killed process.
#include "talvo_relay/federation/public_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "talvo_relay/base/log.h"
#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "tests/util/faulty_file_io_test_util.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

namespace fs = std::filesystem;
using talvo_test::FaultyFileIo;
using talvo_test::TempDir;

constexpr std::int64_t kDay = 86'400'000;

const std::string kRoom = std::string(64, 'a');

Bytes bytesOf(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31);
  return b;
}

// The digest by OpenSSL, not by the code under test.
std::string hashOf(const Bytes& b) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(b.data(), b.size(), d);
  return hexOf(ByteView(d, sizeof d));
}

FedJson put(std::int64_t id, const Bytes& b, const std::string& room = kRoom) {
  return {{"t", "chunk-put"}, {"id", id}, {"room", room}, {"hash", hashOf(b)}, {"bytes", base64Of(b)}};
}
FedJson get(std::int64_t id, const std::string& hash, const std::string& room = kRoom) {
  return {{"t", "chunk-get"}, {"id", id}, {"room", room}, {"hash", hash}};
}
FedJson held(std::int64_t id, const std::string& to, std::int64_t at, const Bytes& frame) {
  return {{"t", "held-put"}, {"id", id}, {"room", "*"}, {"to", to}, {"at", at}, {"frame", base64Of(frame)}};
}
FedJson roomAsk(std::int64_t id, const std::string& room = kRoom) {
  return {{"t", "chunk-room"}, {"id", id}, {"room", room}};
}

std::string said(const std::optional<FedJson>& answer) { return answer ? answer->dump() : "none"; }

fs::path chunkFile(const TempDir& dir, const Bytes& b, const std::string& room = kRoom) {
  return dir / "public" / room / hashOf(b);
}

TEST(PublicStore, RequestsAndTheirAnswers) {
  ManualLoop loop;
  TempDir dir;
  PublicStore store(loop, 10'000'000, dir / "public", talvo_relay::realFileIo());
  const Bytes b = bytesOf(100, 1);
  const std::string h = hashOf(b);
  const std::string name = std::string(64, 'b');
  struct Case {
    const char* what;
    FedJson request;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"not a store kind", {{"t", "chunk-list"}, {"id", 1}, {"room", kRoom}}, "none"},
      {"no integer id", {{"t", "chunk-room"}, {"id", "1"}, {"room", kRoom}}, "none"},
      {"a fractional id", {{"t", "chunk-room"}, {"id", 1.5}, {"room", kRoom}}, "none"},
      {"no id", {{"t", "chunk-room"}, {"room", kRoom}}, "none"},
      {"put into *", put(1, b, "*"), R"({"t":"chunk-ans","id":1,"a":"gone"})"},
      {"room in upper case", put(2, b, std::string(64, 'A')), R"({"t":"chunk-ans","id":2,"a":"gone"})"},
      {"room of 63", put(3, b, std::string(63, 'a')), R"({"t":"chunk-ans","id":3,"a":"gone"})"},
      {"room as a path", put(4, b, "../" + std::string(61, 'a')), R"({"t":"chunk-ans","id":4,"a":"gone"})"},
      {"digest not the name",
       {{"t", "chunk-put"}, {"id", 5}, {"room", kRoom}, {"hash", std::string(64, '0')}, {"bytes", base64Of(b)}},
       R"({"t":"chunk-ans","id":5,"a":"gone"})"},
      {"bytes not base64",
       {{"t", "chunk-put"}, {"id", 6}, {"room", kRoom}, {"hash", h}, {"bytes", "!!"}},
       R"({"t":"chunk-ans","id":6,"a":"gone"})"},
      {"a chunk over 2 MiB", put(7, bytesOf(2'097'153, 2)), R"({"t":"chunk-ans","id":7,"a":"gone"})"},
      {"an empty chunk", put(7, Bytes{}), R"({"t":"chunk-ans","id":7,"a":"gone"})"},
      {"room of *", roomAsk(8, "*"), R"({"t":"chunk-ans","id":8,"a":"ok","left":10000000})"},
      {"history into *",
       {{"t", "history-put"}, {"id", 9}, {"room", "*"}, {"name", name}, {"at", 5}, {"frame", base64Of(b)}},
       R"({"t":"chunk-ans","id":9,"a":"ok","left":9999900})"},
      {"held frame over 128 KiB", held(10, name, 5, bytesOf(131'073, 3)), R"({"t":"chunk-ans","id":10,"a":"gone"})"},
      {"held for a short name", held(11, "abc", 5, b), R"({"t":"chunk-ans","id":11,"a":"gone"})"},
      {"held at a string",
       {{"t", "held-put"}, {"id", 12}, {"room", "*"}, {"to", name}, {"at", "5"}, {"frame", ""}},
       R"({"t":"chunk-ans","id":12,"a":"gone"})"},
      {"get what is not there", get(13, h), R"({"t":"chunk-ans","id":13,"a":"gone"})"},
      {"get with no hash",
       {{"t", "chunk-get"}, {"id", 14}, {"room", kRoom}},
       R"({"t":"chunk-ans","id":14,"a":"gone"})"},
      {"delete what is not there",
       {{"t", "chunk-del"}, {"id", 15}, {"room", kRoom}, {"hash", h}},
       R"({"t":"chunk-ans","id":15,"a":"ok","left":9999900})"},
      {"copies since a string",
       {{"t", "copies-get"}, {"id", 16}, {"room", "*"}, {"name", name}, {"since", "0"}},
       R"({"t":"chunk-ans","id":16,"a":"gone"})"},
      {"copies",
       {{"t", "copies-get"}, {"id", 17}, {"room", "*"}, {"name", name}, {"since", 0}},
       R"({"t":"chunk-ans","id":17,"a":"ok","copies":[")" + base64Of(b) + R"("]})"},
      {"copies of no one",
       {{"t", "copies-get"}, {"id", 18}, {"room", "*"}, {"name", "x"}, {"since", 0}},
       R"({"t":"chunk-ans","id":18,"a":"ok","copies":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(said(store.answer(c.request)), c.answer) << c.what;
  // Nothing was written for any of them.
  EXPECT_EQ(store.chunks(), 0u);
  EXPECT_FALSE(fs::exists(dir / "public" / ("../" + std::string(61, 'a'))));
}

TEST(PublicStore, AChunkRoundTripsAndIsCountedOnce) {
  ManualLoop loop;
  TempDir dir;
  FaultyFileIo io;
  PublicStore store(loop, 10'000, dir / "public", io);
  const Bytes b = bytesOf(1000, 9);
  EXPECT_EQ(said(store.answer(put(1, b))), R"({"t":"chunk-ans","id":1,"a":"ok","left":9000})");
  const int writes = io.writeCalls();
  EXPECT_EQ(said(store.answer(put(2, b))), R"({"t":"chunk-ans","id":2,"a":"ok","left":9000})");
  EXPECT_EQ(io.writeCalls(), writes) << "written again";
  EXPECT_EQ(store.used(), 1000);
  EXPECT_EQ(talvo_test::readText(chunkFile(dir, b)), std::string(b.begin(), b.end()));
  auto got = store.answer(get(3, hashOf(b)));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["a"], "ok");
  EXPECT_EQ(bytesOfBase64((*got)["bytes"].get<std::string>()), b);
  // The same chunk in another room is another chunk.
  EXPECT_EQ((*store.answer(put(4, b, std::string(64, 'c'))))["left"], 8000);
  EXPECT_EQ(said(store.answer({{"t", "chunk-del"}, {"id", 5}, {"room", kRoom}, {"hash", hashOf(b)}})),
            R"({"t":"chunk-ans","id":5,"a":"ok","left":9000})");
  EXPECT_FALSE(fs::exists(chunkFile(dir, b)));
  EXPECT_EQ((*store.answer(get(6, hashOf(b))))["a"], "gone");
}

TEST(PublicStore, Quota) {
  ManualLoop loop;
  TempDir dir;
  PublicStore store(loop, 1000, dir / "public", talvo_relay::realFileIo());
  const Bytes big = bytesOf(990, 1);
  EXPECT_EQ((*store.answer(put(1, big)))["left"], 10);
  EXPECT_EQ(said(store.answer(roomAsk(2))), R"({"t":"chunk-ans","id":2,"a":"ok","left":10})");
  // Eleven bytes do not fit, ten do.
  EXPECT_EQ(said(store.answer(put(3, bytesOf(11, 2)))), R"({"t":"chunk-ans","id":3,"a":"full","left":10})");
  EXPECT_FALSE(fs::exists(chunkFile(dir, bytesOf(11, 2))));
  EXPECT_EQ(said(store.answer(put(4, bytesOf(10, 3)))), R"({"t":"chunk-ans","id":4,"a":"ok","left":0})");
  EXPECT_EQ(said(store.answer(roomAsk(5))), R"({"t":"chunk-ans","id":5,"a":"full","left":0})");
  EXPECT_EQ(store.used(), 1000);
}

TEST(PublicStore, HeldCopiesMakeRoomOldestFirst) {
  ManualLoop loop;
  TempDir dir;
  PublicStore store(loop, 1000, dir / "public", talvo_relay::realFileIo());
  const std::string a(64, '1'), b(64, '2');
  const std::int64_t now = loop.nowMs();
  EXPECT_EQ((*store.answer(held(1, a, now, bytesOf(400, 1))))["left"], 600);
  EXPECT_EQ((*store.answer(held(2, b, now, bytesOf(400, 2))))["left"], 200);
  // 500 more: the oldest copy goes.
  EXPECT_EQ(said(store.answer(held(3, b, now, bytesOf(500, 3)))), R"({"t":"chunk-ans","id":3,"a":"ok","left":100})");
  EXPECT_EQ(store.copies(), 2u);
  FedJson copiesOfA = {{"t", "copies-get"}, {"id", 4}, {"room", "*"}, {"name", a}, {"since", 0}};
  EXPECT_EQ((*store.answer(copiesOfA))["copies"].size(), 0u);
  // With a chunk of 90 held, a frame of 950 does not fit even with every
  // copy dropped: "full", and the drops stand.
  store.answer(held(5, a, now, bytesOf(10, 4)));
  EXPECT_EQ(store.used(), 910);
  ASSERT_EQ((*store.answer(put(6, bytesOf(90, 5))))["a"], "ok");
  EXPECT_EQ(store.used(), 1000);
  EXPECT_EQ(said(store.answer(held(7, a, now, bytesOf(950, 6)))), R"({"t":"chunk-ans","id":7,"a":"full"})");
  EXPECT_EQ(store.copies(), 0u);
  EXPECT_EQ(store.used(), 90);
}

TEST(PublicStore, CopiesAnswerUpTo768KiBAndGoAfterThirtyDays) {
  ManualLoop loop;
  TempDir dir;
  PublicStore store(loop, 10'000'000, dir / "public", talvo_relay::realFileIo());
  const std::string a(64, '1');
  const std::int64_t now = loop.nowMs();
  // Frames come at most 128 KiB each: seven of them, the first one older
  // than "since". Six make exactly 786,432 bytes; the seventh would pass it.
  for (int i = 0; i < 8; ++i) ASSERT_EQ((*store.answer(held(i, a, now + i, bytesOf(131'072, i))))["a"], "ok");
  FedJson ask = {{"t", "copies-get"}, {"id", 9}, {"room", "*"}, {"name", a}, {"since", now + 1}};
  auto answer = store.answer(ask);
  ASSERT_TRUE(answer);
  ASSERT_EQ((*answer)["copies"].size(), 6u);
  EXPECT_EQ(bytesOfBase64((*answer)["copies"][0].get<std::string>()), bytesOf(131'072, 1));
  EXPECT_EQ(bytesOfBase64((*answer)["copies"][5].get<std::string>()), bytesOf(131'072, 6));
  // One byte less room: the sixth would pass the line, so five come back.
  ASSERT_EQ((*store.answer(held(20, std::string(64, '2'), now, bytesOf(131'072, 1))))["a"], "ok");
  ASSERT_EQ((*store.answer(held(21, std::string(64, '2'), now, bytesOf(131'072, 2))))["a"], "ok");
  ASSERT_EQ((*store.answer(held(22, std::string(64, '2'), now, bytesOf(131'072, 3))))["a"], "ok");
  ASSERT_EQ((*store.answer(held(23, std::string(64, '2'), now, bytesOf(131'072, 4))))["a"], "ok");
  ASSERT_EQ((*store.answer(held(24, std::string(64, '2'), now, bytesOf(131'072, 5))))["a"], "ok");
  ASSERT_EQ((*store.answer(held(25, std::string(64, '2'), now, bytesOf(131'071, 6))))["a"], "ok");
  ASSERT_EQ((*store.answer(held(26, std::string(64, '2'), now, bytesOf(2, 7))))["a"], "ok");
  ask["name"] = std::string(64, '2');
  ask["since"] = 0;
  EXPECT_EQ((*store.answer(ask))["copies"].size(), 6u);  // 786,431 bytes; the next 2 pass it

  // A copy older than 30 days goes at the next put, before the fit test.
  PublicStore small(loop, 1000, std::nullopt, talvo_relay::realFileIo());
  ASSERT_EQ((*small.answer(held(1, a, now - 30 * kDay - 1, bytesOf(600, 1))))["a"], "ok");
  ASSERT_EQ((*small.answer(held(2, a, now - 30 * kDay, bytesOf(300, 2))))["a"], "ok");
  EXPECT_EQ(said(small.answer(held(3, a, now, bytesOf(500, 3)))), R"({"t":"chunk-ans","id":3,"a":"ok","left":200})");
  EXPECT_EQ(small.copies(), 2u);
}

TEST(PublicStore, RecountAfterARestart) {
  ManualLoop loop;
  TempDir dir;
  const Bytes b1 = bytesOf(700, 1), b2 = bytesOf(300, 2);
  {
    PublicStore store(loop, 10'000, dir / "public", talvo_relay::realFileIo());
    ASSERT_EQ((*store.answer(put(1, b1)))["a"], "ok");
    ASSERT_EQ((*store.answer(put(2, b2, std::string(64, 'd'))))["a"], "ok");
    store.answer(held(3, std::string(64, '1'), 1, bytesOf(50, 3)));
    EXPECT_EQ(store.used(), 1050);
  }
  // Files that are not public/<64 hex>/<64 hex> are left alone and not
  // counted; a ".part" a killed write left is cleared away.
  talvo_test::writeText(dir / "public" / kRoom / "notes.txt", std::string(5000, 'x'));
  talvo_test::writeText(dir / "public" / "README", std::string(5000, 'x'));
  fs::create_directories(dir / "public" / "other");
  talvo_test::writeText(dir / "public" / "other" / std::string(64, 'e'), std::string(5000, 'x'));
  fs::create_directories(dir / "public" / kRoom / std::string(64, 'f'));
  talvo_test::writeText(dir / "public" / kRoom / std::string(64, 'f') / std::string(64, 'e'), "deep");
  const fs::path part = dir / "public" / kRoom / (std::string(64, 'e') + ".part");
  talvo_test::writeText(part, "torn");
  PublicStore again(loop, 10'000, dir / "public", talvo_relay::realFileIo());
  EXPECT_EQ(again.used(), 1000);
  EXPECT_EQ(again.chunks(), 2u);
  EXPECT_EQ(again.copies(), 0u);  // held copies live in memory only
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(fs::exists(dir / "public" / kRoom / "notes.txt"));
  EXPECT_EQ(bytesOfBase64((*again.answer(get(4, hashOf(b1))))["bytes"].get<std::string>()), b1);
}

// A chunk file changed on disk (same length, other bytes) is never served
// under its hash: it is moved aside as "HASH.bad" with one line, forgotten,
// and the same chunk can be kept again.
TEST(PublicStore, ADamagedChunkFileIsSetAsideNotServed) {
  ManualLoop loop;
  TempDir dir;
  PublicStore store(loop, 10'000, dir / "public", talvo_relay::realFileIo());
  const Bytes b = bytesOf(1000, 4);
  ASSERT_EQ((*store.answer(put(1, b)))["a"], "ok");
  Bytes damaged = b;
  damaged[500] ^= 0xff;
  talvo_test::writeText(chunkFile(dir, b), std::string(damaged.begin(), damaged.end()));

  LogCapture log;
  EXPECT_EQ(said(store.answer(get(2, hashOf(b)))), R"({"t":"chunk-ans","id":2,"a":"gone"})");
  EXPECT_EQ(log.count("relay: the public share set aside a damaged chunk"), 1u) << log.text();
  EXPECT_FALSE(fs::exists(chunkFile(dir, b)));
  fs::path aside = chunkFile(dir, b);
  aside += ".bad";
  EXPECT_EQ(talvo_test::readText(aside), std::string(damaged.begin(), damaged.end()));
  EXPECT_EQ(store.used(), 0);
  EXPECT_EQ(store.chunks(), 0u);

  EXPECT_EQ(said(store.answer(put(3, b))), R"({"t":"chunk-ans","id":3,"a":"ok","left":9000})");
  EXPECT_EQ(bytesOfBase64((*store.answer(get(4, hashOf(b))))["bytes"].get<std::string>()), b);
  // The damaged copy stays aside, and is not counted after a restart.
  PublicStore again(loop, 10'000, dir / "public", talvo_relay::realFileIo());
  EXPECT_EQ(again.used(), 1000);
  EXPECT_TRUE(fs::exists(aside));
}

TEST(PublicStore, AFolderThatCannotBeMadeFailsTheConstruction) {
  ManualLoop loop;
  TempDir dir;
  talvo_test::writeText(dir / "public", "a file where the folder goes");
  EXPECT_THROW(PublicStore(loop, 1000, dir / "public", realFileIo()), std::runtime_error);
}

// Mend: chunks are written to NAME.part, synced and renamed, so a write that
// fails part way leaves nothing served under the hash and nothing counted.
TEST(PublicStore, AFailedWriteLeavesNoChunk) {
  ManualLoop loop;
  TempDir dir;
  FaultyFileIo io;
  LogCapture log;
  PublicStore store(loop, 1'000'000, dir / "public", io);
  const Bytes b = bytesOf(50'000, 7);
  struct Fault {
    const char* what;
    std::function<void()> set;
  };
  const std::vector<Fault> faults = {
      {"the disk fills part way", [&] { io.setBudget(20'000); }},
      {"sync fails", [&] { io.failSyncs(EIO, 1); }},
      {"rename fails", [&] { io.failRenames(EIO, 1); }},
  };
  for (const auto& f : faults) {
    f.set();
    EXPECT_EQ(said(store.answer(put(1, b))), "none") << f.what;
    io.heal();
    EXPECT_EQ(store.used(), 0) << f.what;
    EXPECT_EQ((*store.answer(get(2, hashOf(b))))["a"], "gone") << f.what;
    EXPECT_FALSE(fs::exists(chunkFile(dir, b))) << f.what;
    EXPECT_FALSE(fs::exists(chunkFile(dir, b).string() + ".part")) << f.what;
  }
  // One line while the disk keeps failing.
  EXPECT_EQ(log.count("relay: the public share cannot keep a chunk"), 1u);
  // The disk back: the same put goes through.
  EXPECT_EQ((*store.answer(put(3, b)))["a"], "ok");
}

// A FileIo that stops the process half way through a chunk's bytes, after
// telling the parent, which then kills it.
class StallingFileIo final : public FileIoWrapper {
 public:
  explicit StallingFileIo(int tell) : FileIoWrapper(realFileIo()), _tell(tell) {}
  std::int64_t write(int fd, const void* data, std::size_t size) override {
    const std::size_t half = size / 2;
    target().write(fd, data, half);
    char c = 'w';
    (void)!::write(_tell, &c, 1);
    for (;;) ::pause();
  }

 private:
  int _tell;
};

TEST(PublicStore, AProcessKilledMidWriteLeavesNoTornChunk) {
  TempDir dir;
  const Bytes b = bytesOf(1'000'000, 5);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    ManualLoop loop;
    StallingFileIo io(fds[1]);
    PublicStore store(loop, 10'000'000, dir / "public", io);
    store.answer(put(1, b));
    ::_exit(3);  // never reached: the write stalls until the kill
  }
  ::close(fds[1]);
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  ::close(fds[0]);
  // Half of the chunk is on the disk now.
  const fs::path part = chunkFile(dir, b).string() + ".part";
  ASSERT_TRUE(fs::exists(part));
  EXPECT_EQ(fs::file_size(part), b.size() / 2);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  ManualLoop loop;
  PublicStore store(loop, 10'000'000, dir / "public", talvo_relay::realFileIo());
  EXPECT_EQ(store.used(), 0);
  EXPECT_EQ(store.chunks(), 0u);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(chunkFile(dir, b)));
  EXPECT_EQ((*store.answer(get(2, hashOf(b))))["a"], "gone");
  // The chunk put again is whole.
  ASSERT_EQ((*store.answer(put(3, b)))["a"], "ok");
  EXPECT_EQ(fs::file_size(chunkFile(dir, b)), b.size());
}

// Mend: held and history copies (and chunks without a folder) live in
// memory; past a fixed cap the store answers "full" instead of growing.
TEST(PublicStore, MemoryCap) {
  ManualLoop loop;
  const std::string a(64, '1');
  const std::int64_t now = loop.nowMs();
  // The quota would allow far more than the cap.
  PublicStore store(loop, 1'000'000'000, std::nullopt, realFileIo(), 10'000);
  EXPECT_EQ(public_limits::kMemory, 64 * 1024 * 1024);
  ASSERT_EQ((*store.answer(held(1, a, now, bytesOf(4000, 1))))["a"], "ok");
  ASSERT_EQ((*store.answer(held(2, a, now, bytesOf(4000, 2))))["a"], "ok");
  EXPECT_EQ(said(store.answer(held(3, a, now, bytesOf(4000, 3)))), R"({"t":"chunk-ans","id":3,"a":"full"})");
  // The copies already taken stay.
  EXPECT_EQ(store.copies(), 2u);
  // Empty frames cost memory too: they cannot pile up without bound.
  int taken = 0;
  for (int i = 0; i < 100; ++i) taken += (*store.answer(held(10 + i, a, now, Bytes())))["a"] == "ok" ? 1 : 0;
  EXPECT_LT(taken, 100);
  EXPECT_LE(store.inMemory(), 10'000);
  // Chunks kept in memory count against the same cap.
  EXPECT_EQ(said(store.answer(put(200, bytesOf(5000, 4)))), R"({"t":"chunk-ans","id":200,"a":"full","left":0})");
}

// Without a folder, tiny chunks cost memory beyond their bytes as copies
// do: a peer cannot grow the tables with two-byte chunks under the cap.
TEST(PublicStore, TinyChunksInMemoryCountAgainstTheCap) {
  ManualLoop loop;
  PublicStore store(loop, 1'000'000'000, std::nullopt, realFileIo(), 10'000);
  int taken = 0;
  for (int i = 0; i < 1000; ++i) {
    const Bytes b = {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    taken += (*store.answer(put(i, b)))["a"] == "ok" ? 1 : 0;
  }
  EXPECT_LT(taken, 1000);
  EXPECT_EQ(store.chunks(), static_cast<std::size_t>(taken));
  EXPECT_LE(store.inMemory(), 10'000);
  // A chunk deleted gives back all it cost.
  const std::int64_t before = store.inMemory();
  const Bytes first = {0, 0};
  ASSERT_EQ((*store.answer({{"t", "chunk-del"}, {"id", 1}, {"room", kRoom}, {"hash", hashOf(first)}}))["a"], "ok");
  EXPECT_EQ(store.inMemory(), before - 2 - public_limits::kCopyOverhead);
}

}  // namespace TALVO_UNIT
}  // namespace talvo_relay
