// The circle store in a temporary folder: shares by weight, owed rooms and
// the rooms charged for them, the request answers, the recount after a
// restart, and names checked before any path is made.
#include "talvo_relay/federation/circle_store.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <functional>

#include "talvo_relay/base/log.h"
#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/federation/home_book.h"
#include "talvo_relay/federation/fed_test_util.h"
#include "talvo_relay/federation/relay_links.h"
#include "talvo_relay/wire/wire_budget.h"
#include "tests/util/faulty_file_io_test_util.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

namespace fs = std::filesystem;
using talvo_test::TempDir;

// Room keys in the form isKey accepts. They sort a to d, which is the order keys() returns them
// in.
const std::string kA = std::string(64, 'a');
const std::string kB = std::string(64, 'b');
const std::string kC = std::string(64, 'c');
const std::string kD = std::string(64, 'd');

// Byte i is (seed x 7 + i x 13) mod 256, so seed 1 starts 7, 20, 33. The same arguments give the
// same chunk, which lets a test build it again later instead of keeping it.
Bytes chunkOf(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed * 7 + i * 13);
  return b;
}

// Calls OpenSSL directly rather than the store's own sha256Bytes, so the expected names do not
// depend on the code under test.
std::string digestOf(const Bytes& b) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(b.data(), b.size(), d);
  return hexOf(ByteView(d, sizeof d));
}

// A store whose callbacks read these fields afresh on every call.
struct Circles {
  explicit Circles(FileIo& io = realFileIo()) : store(make(io)) {}
  // Can be called again for a second store over the same folder, which starts uncounted as after a
  // restart. The callbacks hold `this`, so the struct must stay where it is while a store is in
  // use.
  CircleStore make(FileIo& io = realFileIo()) {
    return CircleStore([this] { return rooms; }, dir / "circles", [this] { return budget; }, [this] { return sharing; },
                       [this] { return weights; }, io);
  }
  // Stores the chunk under its true digest, so a "full" in these tests does not come from the name
  // check.
  ChunkStatus put(const std::string& room, const Bytes& b) { return store.put(room, digestOf(b), b); }

  TempDir dir;
  std::set<std::string> rooms;
  std::int64_t budget = 1000;
  bool sharing = false;
  std::map<std::string, double> weights;
  // Declared last because its initializer calls make(), which reads dir; members are built in the
  // order they are declared.
  CircleStore store;
};

TEST(CircleStore, SharesByWeight) {
  Circles c;
  c.rooms = {kA, kB};
  c.weights = {{kA, 3}, {kB, 1}};
  EXPECT_EQ(c.store.shareOf(kA), 750);
  EXPECT_EQ(c.store.shareOf(kB), 250);
  // "public" has no entry in the weights and counts as 1, so the total rises from 4 to 5 and room
  // A falls from 750 to 1,000 x 3 / 5 = 600.
  c.sharing = true;
  EXPECT_EQ(c.store.keys(), (std::vector<std::string>{kA, kB, "public"}));
  EXPECT_EQ(c.store.shareOf(kA), 600);
  EXPECT_EQ(c.store.shareOf(kB), 200);
  EXPECT_EQ(c.store.shareOf("public"), 200);
  EXPECT_EQ(c.store.shareOf(kC), 0);  // not a key
  // A weight below 0 counts as 1; a weight of 0 gives nothing.
  c.sharing = false;
  c.weights = {{kA, -5}, {kB, 0}};
  EXPECT_EQ(c.store.shareOf(kA), 1000);
  EXPECT_EQ(c.store.shareOf(kB), 0);
  // The total is 0, and shareOf returns before it divides by it.
  c.weights = {{kA, 0}, {kB, 0}};
  EXPECT_EQ(c.store.shareOf(kA), 0);
  // Fractional weights.
  c.weights = {{kA, 0.5}, {kB, 1.5}};
  // 1,000 x 0.5 / 2 = 250, worked out in floating point because the weights are not whole.
  EXPECT_EQ(c.store.shareOf(kA), 250);
  EXPECT_EQ(c.store.shareOf(kB), 750);
  c.weights = {{kA, 1}, {kB, 2}};
  // 333.3 and 666.7 are rounded down, so one byte of the budget belongs to nobody's share.
  EXPECT_EQ(c.store.shareOf(kA), 333);
  EXPECT_EQ(c.store.shareOf(kB), 666);
  // budget x weight beyond 64 bits: 9e18 x 3 x 2^60 is held in 128 bits.
  c.budget = 9'000'000'000'000'000'000;
  c.weights = {{kA, 3.0 * 1152921504606846976.0}, {kB, 1152921504606846976.0}};
  // The weights stand 3 to 1, so the shares are three quarters and one quarter of 9e18, exact to
  // the last digit.
  EXPECT_EQ(c.store.shareOf(kA), 6'750'000'000'000'000'000);
  EXPECT_EQ(c.store.shareOf(kB), 2'250'000'000'000'000'000);
  c.weights = {{kA, 7}, {kB, 9}};
  // 9e18 x 7 / 16.
  EXPECT_EQ(c.store.shareOf(kA), 3'937'500'000'000'000'000);
  // Rooms that are not 64 hex are not keys.
  c.rooms = {kA, "ABC", std::string(64, 'A')};
  EXPECT_EQ(c.store.keys(), (std::vector<std::string>{kA}));
}

// Room A holds 900 of 1,000 with shares 500/500; room B asks for 200.
TEST(CircleStore, ARoomBelowItsShareIsOwed) {
  Circles c;
  c.rooms = {kA, kB};
  // 900 is past A's share of 500 but is taken, since no room is owed and the space is free.
  ASSERT_EQ(c.put(kA, chunkOf(900, 1)), ChunkStatus::ok);
  EXPECT_EQ(c.store.owed(), 0);
  // Only 100 bytes are free. The 200 lie within B's need of 500, so the refusal makes B owed.
  EXPECT_EQ(c.put(kB, chunkOf(200, 2)), ChunkStatus::full);
  EXPECT_TRUE(c.store.isOwed(kB));
  // B's need of 500 less the 100 bytes free.
  EXPECT_EQ(c.store.owed(), 400);
  // A is 400 over its share, so the whole debt falls on it.
  EXPECT_EQ(c.store.overOf(kA), 400);
  EXPECT_EQ(c.store.overOf(kB), 0);
  auto answer = c.store.answer({{"t", "chunk-room"}, {"id", 1}, {"room", kA}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(), R"({"t":"chunk-ans","id":1,"a":"ok","left":0,"share":500,"over":400})");
  // Ten bytes would fit in the 100 free, but a room that is being charged may not grow.
  EXPECT_EQ(c.put(kA, chunkOf(10, 3)), ChunkStatus::full);
  // B may still take what is free now.
  EXPECT_EQ(c.store.left(kB), 500);
  // Exactly what is free; B's own claim is not held against it.
  EXPECT_EQ(c.put(kB, chunkOf(100, 4)), ChunkStatus::ok);
  // A gives back: once it deletes its chunk, nothing is owed any more.
  EXPECT_EQ(c.store.del(kA, digestOf(chunkOf(900, 1))), ChunkStatus::ok);
  // B still needs 400, but 900 bytes are now free and cover that.
  EXPECT_EQ(c.store.owed(), 0);
  EXPECT_EQ(c.store.overOf(kA), 0);
  EXPECT_EQ(c.store.used(), 100);
  // 900 free less the 400 kept for B leaves 500, so A may store again.
  EXPECT_EQ(c.put(kA, chunkOf(10, 3)), ChunkStatus::ok);
}

// Two rooms over their share by 300 and 100: the largest excess is charged
// first.
TEST(CircleStore, TheRoomsMostOverAreChargedFirst) {
  struct Case {
    std::size_t dHolds;
    std::int64_t owed, overA, overB;
  };
  // With D at 150 the rooms hold 950 and 50 bytes are free, so C's need of 400 leaves 350 owed: A
  // is charged 300 and B the other 50. With D at 100 there are 100 free and 300 owed, which A
  // covers alone.
  for (const Case k : {Case{150, 350, 300, 50}, Case{100, 300, 300, 0}}) {
    Circles c;
    // Shares 200, 200, 400, 200.
    c.rooms = {kA, kB, kC, kD};
    c.weights = {{kC, 2}};
    ASSERT_EQ(c.put(kA, chunkOf(500, 1)), ChunkStatus::ok);
    ASSERT_EQ(c.put(kB, chunkOf(300, 2)), ChunkStatus::ok);
    ASSERT_EQ(c.put(kD, chunkOf(k.dHolds, 3)), ChunkStatus::ok);
    ASSERT_EQ(c.store.shareOf(kC), 400);
    // One byte more than is free (51 or 101), and well within C's need, so the refusal makes C
    // owed.
    EXPECT_EQ(c.put(kC, chunkOf(1000 - 800 - k.dHolds + 1, 4)), ChunkStatus::full);
    EXPECT_EQ(c.store.owed(), k.owed) << k.dHolds;
    EXPECT_EQ(c.store.overOf(kA), k.overA) << k.dHolds;
    EXPECT_EQ(c.store.overOf(kB), k.overB) << k.dHolds;
    // D is below its share of 200 in both cases and is not charged.
    EXPECT_EQ(c.store.overOf(kD), 0);
  }
}

TEST(CircleStore, Answers) {
  Circles c;
  c.rooms = {kA};
  const Bytes b = chunkOf(64, 9);
  const std::string h = digestOf(b);
  struct Case {
    const char* what;
    FedJson request;
    std::string answer;
  };
  // The cases share one store and run in order: the first put makes the chunk that the later get
  // and del find. "left" is 936 because 64 of the 1,000 bytes are in use, and "none" stands for no
  // answer at all.
  const std::vector<Case> cases = {
      {"put",
       {{"t", "chunk-put"}, {"id", 1}, {"room", kA}, {"hash", h}, {"bytes", base64Of(b)}},
       R"({"t":"chunk-ans","id":1,"a":"ok"})"},
      {"put twice",
       {{"t", "chunk-put"}, {"id", 2}, {"room", kA}, {"hash", h}, {"bytes", base64Of(b)}},
       R"({"t":"chunk-ans","id":2,"a":"ok"})"},
      {"put without id",
       {{"t", "chunk-put"}, {"room", kA}, {"hash", h}, {"bytes", base64Of(b)}},
       R"({"t":"chunk-ans","id":null,"a":"ok"})"},
      {"id kept as given",
       {{"t", "chunk-room"}, {"id", "seven"}, {"room", kA}},
       R"({"t":"chunk-ans","id":"seven","a":"ok","left":936,"share":1000})"},
      {"get",
       {{"t", "chunk-get"}, {"id", 3}, {"room", kA}, {"hash", h}},
       R"({"t":"chunk-ans","id":3,"a":"ok","bytes":")" + base64Of(b) + R"("})"},
      {"bytes not base64",
       {{"t", "chunk-put"}, {"id", 4}, {"room", kA}, {"hash", h}, {"bytes", "%%"}},
       R"({"t":"chunk-ans","id":4,"a":"full"})"},
      {"no bytes",
       {{"t", "chunk-put"}, {"id", 5}, {"room", kA}, {"hash", h}},
       R"({"t":"chunk-ans","id":5,"a":"full"})"},
      {"empty bytes",
       {{"t", "chunk-put"}, {"id", 6}, {"room", kA}, {"hash", digestOf({})}, {"bytes", ""}},
       R"({"t":"chunk-ans","id":6,"a":"full"})"},
      {"digest not the name",
       {{"t", "chunk-put"}, {"id", 7}, {"room", kA}, {"hash", std::string(64, '0')}, {"bytes", base64Of(b)}},
       R"({"t":"chunk-ans","id":7,"a":"full"})"},
      {"a room as a path",
       {{"t", "chunk-put"}, {"id", 8}, {"room", "../x"}, {"hash", h}, {"bytes", base64Of(b)}},
       R"({"t":"chunk-ans","id":8,"a":"full"})"},
      {"room not a string",
       {{"t", "chunk-get"}, {"id", 9}, {"room", 5}, {"hash", h}},
       R"({"t":"chunk-ans","id":9,"a":"gone"})"},
      {"hash in upper case",
       {{"t", "chunk-get"}, {"id", 10}, {"room", kA}, {"hash", std::string(64, 'A')}},
       R"({"t":"chunk-ans","id":10,"a":"gone"})"},
      {"hash as a path",
       {{"t", "chunk-del"}, {"id", 11}, {"room", kA}, {"hash", "../../" + h}},
       R"({"t":"chunk-ans","id":11,"a":"gone"})"},
      {"a room not among the keys",
       {{"t", "chunk-room"}, {"id", 12}, {"room", kB}},
       R"({"t":"chunk-ans","id":12,"a":"full","left":0})"},
      {"put into a room not among the keys",
       {{"t", "chunk-put"}, {"id", 13}, {"room", kB}, {"hash", h}, {"bytes", base64Of(b)}},
       R"({"t":"chunk-ans","id":13,"a":"full"})"},
      {"history", {{"t", "history-put"}, {"id", 14}}, R"({"t":"chunk-ans","id":14,"a":"full"})"},
      {"held", {{"t", "held-put"}, {"id", 15}}, R"({"t":"chunk-ans","id":15,"a":"full"})"},
      {"copies are not a circle kind", {{"t", "copies-get"}, {"id", 16}}, "none"},
      {"no kind", {{"id", 17}}, "none"},
      {"del", {{"t", "chunk-del"}, {"id", 18}, {"room", kA}, {"hash", h}}, R"({"t":"chunk-ans","id":18,"a":"ok"})"},
      {"del again",
       {{"t", "chunk-del"}, {"id", 19}, {"room", kA}, {"hash", h}},
       R"({"t":"chunk-ans","id":19,"a":"gone"})"},
  };
  for (const auto& k : cases) {
    auto answer = c.store.answer(k.request);
    EXPECT_EQ(answer ? answer->dump() : "none", k.answer) << k.what;
    // Checked in the middle of the run, while the chunk is still stored: the second put must not
    // add its 64 bytes again.
    if (std::string(k.what) == "put twice") {
      EXPECT_EQ(c.store.used(), 64);
    }
  }
  EXPECT_EQ(c.store.used(), 0);
  // The put for B was refused by the quota before any folder was made.
  EXPECT_FALSE(fs::exists(c.dir / "circles" / kB));
  // Where "../x" would have led from the store's folder.
  EXPECT_FALSE(fs::exists(c.dir / "x"));
}

// Puts files of several kinds beside two real chunks and lets a fresh store count the folder.
TEST(CircleStore, RecountAfterARestartClearsPartFiles) {
  Circles c;
  c.rooms = {kA};
  c.sharing = true;
  ASSERT_EQ(c.put(kA, chunkOf(100, 1)), ChunkStatus::ok);
  ASSERT_EQ(c.put("public", chunkOf(50, 2)), ChunkStatus::ok);
  const fs::path part = c.dir / "circles" / kA / (std::string(64, 'e') + ".part");
  talvo_test::writeText(part, "torn");
  // In a room's folder but not named by a hash, so it is neither counted nor deleted.
  talvo_test::writeText(c.dir / "circles" / kA / "notes", std::string(1000, 'x'));
  fs::create_directories(c.dir / "circles" / "other");
  // The file name is a good hash, but "other" is no room key, so the folder is passed over.
  talvo_test::writeText(c.dir / "circles" / "other" / std::string(64, 'e'), std::string(1000, 'x'));
  CircleStore again = c.make();
  // This first use runs the count, which also deletes the part file; the check that it is gone has
  // to come after it.
  EXPECT_EQ(again.used(), 150);
  EXPECT_EQ(again.chunksOf(kA), 100);
  EXPECT_EQ(again.chunksOf("public"), 50);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(fs::exists(c.dir / "circles" / kA / "notes"));
  EXPECT_EQ(again.get(kA, digestOf(chunkOf(100, 1))).second, chunkOf(100, 1));
}

TEST(CircleStore, AFailedWriteLeavesNoChunk) {
  talvo_test::FaultyFileIo io;
  Circles c(io);
  c.rooms = {kA};
  const Bytes b = chunkOf(500, 3);
  LogCapture log;
  // The quota of 1,000 has room for the 500 bytes, so the "full" below comes from the failing
  // write and not from the shares.
  io.setBudget(100);
  EXPECT_EQ(c.put(kA, b), ChunkStatus::full);
  io.heal();
  EXPECT_TRUE(log.contains("relay: the circle store cannot keep a chunk"));
  // The counts rise after a successful write, so a failed one leaves nothing to take back.
  EXPECT_EQ(c.store.used(), 0);
  EXPECT_FALSE(fs::exists(c.dir / "circles" / kA / digestOf(b)));
  EXPECT_FALSE(fs::exists(c.dir / "circles" / kA / (digestOf(b) + ".part")));
  EXPECT_EQ(c.store.get(kA, digestOf(b)).first, ChunkStatus::gone);
  // The same chunk goes in once writes work again, so the failure left neither a file nor a count
  // in its way.
  EXPECT_EQ(c.put(kA, b), ChunkStatus::ok);
}

// A first count that cannot be made is never taken as an empty store: it is
// reported, chunks are refused while the count is unknown, and the count is
// made again at the next use.
TEST(CircleStore, ACountThatFailsIsReportedAndMadeAgain) {
  talvo_test::FaultyFileIo io;
  struct Case {
    const char* what;
    std::string folder;
  };
  // The listing fails once at the top folder and once a level down, where the count is already
  // under way. Both must leave the count unknown.
  for (const Case& k : {Case{"the store's folder", "circles"}, Case{"a room's folder", kA}}) {
    Circles c(io);
    c.rooms = {kA};
    const Bytes held = chunkOf(800, 1);
    fs::create_directories(c.dir / "circles" / kA);
    // Written straight to disk, so the store learns of these 800 bytes by counting.
    talvo_test::writeText(c.dir / "circles" / kA / digestOf(held), std::string(held.begin(), held.end()));
    io.onlyFor(k.folder);
    // Two failures, one for the put and one for roomOf, each of which tries the count anew. EIO
    // matters here, as ENOENT would be taken as an empty store.
    io.failLists(EIO, 2);
    LogCapture log;
    // 300 bytes would fit into an empty store of 1,000, so a failed count taken as 0 would show
    // here as "ok".
    EXPECT_EQ(c.put(kA, chunkOf(300, 2)), ChunkStatus::full) << k.what;
    EXPECT_EQ(c.store.roomOf(kA).status, ChunkStatus::full) << k.what;
    // Two failed counts but one log line, as the failure is reported once until a count succeeds.
    EXPECT_EQ(log.count("relay: the circle store cannot list"), 1u) << k.what << log.text();
    // The file layer is shared by both cases, so its faults and its path filter are reset before
    // the next one.
    io.heal();
    io.onlyFor("");
    EXPECT_EQ(c.put(kA, chunkOf(300, 2)), ChunkStatus::full) << k.what;  // 800 held of 1,000
    EXPECT_EQ(c.store.used(), 800) << k.what;
    // 150 fits in the 200 bytes left beside the 800 that were counted.
    EXPECT_EQ(c.put(kA, chunkOf(150, 3)), ChunkStatus::ok) << k.what;
    EXPECT_EQ(c.store.del(kA, digestOf(chunkOf(150, 3))), ChunkStatus::ok) << k.what;
  }
}

TEST(CircleStore, DropRoom) {
  Circles c;
  c.rooms = {kA, kB};
  ASSERT_EQ(c.put(kA, chunkOf(100, 1)), ChunkStatus::ok);
  ASSERT_EQ(c.put(kB, chunkOf(200, 2)), ChunkStatus::ok);
  c.store.dropRoom(kA);
  EXPECT_FALSE(fs::exists(c.dir / "circles" / kA));
  EXPECT_EQ(c.store.used(), 200);
  EXPECT_EQ(c.store.chunksOf(kA), 0);
  // Not a room key: nothing is touched.
  c.store.dropRoom("..");
  EXPECT_TRUE(fs::exists(c.dir / "circles" / kB));
  EXPECT_EQ(c.store.used(), 200);
}

// A chunk file larger than any chunk (not written by the store) is not read.
TEST(CircleStore, ReadsCheckTheSizeFirst) {
  Circles c;
  c.rooms = {kA};
  fs::create_directories(c.dir / "circles" / kA);
  // Passes the name check, so the "gone" below does not come from a bad hash.
  const std::string name(64, 'f');
  {
    std::ofstream out(c.dir / "circles" / kA / name, std::ios::binary);
    // Seeking past the start and writing one byte gives a file of 2,097,153 bytes without building
    // its content in memory.
    out.seekp(2'097'152);
    out.put('x');
  }
  EXPECT_EQ(c.store.get(kA, name).first, ChunkStatus::gone);
}

// What the via hub (fake_via_hub.py, written apart from this code) hears
// when it sends `script` on a circle link to a relay whose store holds
// `bytes`; the store's bytes in use afterwards. `before` runs on the
// store before the link opens.
struct HeardOverLink {
  std::vector<FedJson> said;
  std::int64_t used = 0;
};
HeardOverLink overCircleLink(const TempDir& dir, const FedJson& script,
                             const std::function<void(CircleStore&)>& before = nullptr, std::int64_t bytes = 10'000) {
  // In a file: a chunk near the limit is more than a command line holds.
  talvo_test::writeText(dir / "script.json", script.dump());
  talvo_test::FakeViaHub hub(dir, {"--standing", "grants", "--after", "@" + (dir / "script.json").string()});
  EXPECT_FALSE(hub.port.empty());
  ManualLoop loop;
  Worker worker;
  WireBudget budget(loop);
  HomeBook homes(loop, dir / "homes.json", talvo_relay::realFileIo(), worker);
  // "until" lies one day ahead of the loop's clock, so the grant is still running during the test.
  FedJson grant = {{"t", "relay-grant"},
                   {"v", 1},
                   {"relay", std::string(32, 'e')},
                   {"room", kA},
                   {"until", loop.nowMs() + 86'400'000},
                   {"by", std::string(32, '7')},
                   {"owner", std::string(32, '7')},
                   {"sig", "c2ln"},
                   {"key", "02" + std::string(64, '8')},
                   {"disk", 1},
                   {"up", 1},
                   {"down", 1}};
  talvo_test::writeText(dir / "grants.json", FedJson{{"grants", FedJson::array({grant})}}.dump());
  FedConfig config;
  config.via = hub.url;
  config.grantsPath = (dir / "grants.json").string();
  // The store asks the federation for its rooms and the federation hands its requests to the
  // store, so one has to exist first. The store is built with this pointer still null, and
  // `before` must therefore not call anything that asks for the rooms.
  Federation* made = nullptr;
  CircleStore store([&] { return made->ownGrantRooms(); }, dir / "circles", [bytes] { return bytes; },
                    [] { return false; }, [] { return std::map<std::string, double>{}; }, talvo_relay::realFileIo());
  if (before) before(store);
  Federation fed(loop, talvo_relay::realFileIo(), config, dir.path(), homes,
                 talvo_test::loopbackParts(talvo_test::loopbackDial(loop, budget),
                                           CircleAnswerer{[&](const FedJson& m) { return store.answer(m); },
                                                          [&](const std::string& room) { store.dropRoom(room); }}));
  made = &fed;
  talvo_test::bindNobody(fed);
  fed.start();
  // The scripts end with a ping, so its pong marks that the messages before it have been dealt
  // with.
  loop.waitUntil([&] { return hub.ponged(); });
  HeardOverLink out{hub.texts(), store.used()};
  fed.stop();
  return out;
}

// One script entry. The message is a string inside it, so a test can measure the length of the
// frame text before it is sent.
FedJson textOf(const FedJson& m) { return FedJson{{"text", m.dump()}}; }

// The store behind a circle link: its rooms follow the own grants, chunks go
// in and come back, and "withdrawn" drops the room's folder.
TEST(CircleStore, OverACircleLinkToTheViaHub) {
  TempDir dir;
  const Bytes b = chunkOf(3000, 5);
  const std::string h = digestOf(b);
  const FedJson script =
      FedJson::array({textOf({{"t", "chunk-put"}, {"id", 1}, {"room", kA}, {"hash", h}, {"bytes", base64Of(b)}}),
                      textOf({{"t", "chunk-get"}, {"id", 2}, {"room", kA}, {"hash", h}}),
                      textOf({{"t", "chunk-room"}, {"id", 3}, {"room", kA}}), textOf({{"t", "withdrawn"}, {"room", kA}}),
                      textOf({{"t", "chunk-room"}, {"id", 4}, {"room", kA}}), textOf({{"ping", 1}})});
  const HeardOverLink heard = overCircleLink(dir, script);
  const std::vector<FedJson>& said = heard.said;
  // The five messages checked below and the reply to the closing ping.
  ASSERT_EQ(said.size(), 6u);
  EXPECT_EQ(said[0].dump(), R"({"t":"chunk-ans","id":1,"a":"ok"})");
  EXPECT_EQ(said[1]["a"], "ok");
  EXPECT_EQ(bytesOfBase64(said[1]["bytes"].get<std::string>()), b);
  // 10,000 less the 3,000 stored. The single granted room has the whole budget as its share.
  EXPECT_EQ(said[2].dump(), R"({"t":"chunk-ans","id":3,"a":"ok","left":7000,"share":10000})");
  EXPECT_EQ(said[3].dump(), R"({"t":"grants","grants":[]})");
  // The grant is gone, so the room is no longer a key and the answer is the default one.
  EXPECT_EQ(said[4].dump(), R"({"t":"chunk-ans","id":4,"a":"full","left":0})");
  EXPECT_FALSE(fs::exists(dir / "circles" / kA));
  EXPECT_EQ(heard.used, 0);
}

// Every answer the relay sends fits one link frame (2,097,152 characters):
// a chunk whose answer could not is refused when it is put, and one already
// on disk is answered "gone" rather than sent; the link goes on.
TEST(CircleStore, NoAnswerIsLongerThanALinkFrame) {
  TempDir dir;
  // The largest put whose frame the link takes: its chunk could not come back.
  const Bytes big = chunkOf(1'572'200, 6);
  // Its base64 alone would be 2,666,668 characters, more than a frame holds.
  const Bytes onDisk = chunkOf(2'000'000, 7);
  const FedJson script = FedJson::array(
      {textOf({{"t", "chunk-put"}, {"id", 1}, {"room", kA}, {"hash", digestOf(big)}, {"bytes", base64Of(big)}}),
       textOf({{"t", "chunk-get"}, {"id", 2}, {"room", kA}, {"hash", digestOf(onDisk)}}),
       textOf({{"t", "chunk-room"}, {"id", 3}, {"room", kA}}), textOf({{"ping", 1}})});
  // The base64 of 1,572,200 bytes is 2,096,268 characters. This makes sure that the whole request
  // still fits, so the refusal comes from the store and not from the link.
  ASSERT_LE(script[0]["text"].get<std::string>().size(), 2'097'152u);
  LogCapture log;
  // Puts the file in place before the store's first count. The budget of 10,000,000 leaves ample
  // room, so the quota is not what refuses the put.
  const HeardOverLink heard = overCircleLink(dir, script, [&](CircleStore&) {
    fs::create_directories(dir / "circles" / kA);
    talvo_test::writeText(dir / "circles" / kA / digestOf(onDisk), std::string(onDisk.begin(), onDisk.end()));
  }, 10'000'000);
  ASSERT_EQ(heard.said.size(), 4u) << log.text();
  for (const FedJson& m : heard.said) EXPECT_LE(m.dump().size(), 2'097'152u) << m.dump().substr(0, 80);
  EXPECT_EQ(heard.said[0]["a"], "full");
  EXPECT_EQ(heard.said[1].dump(), R"({"t":"chunk-ans","id":2,"a":"gone"})");
  // Answered after both refusals, so the link was still in use.
  EXPECT_EQ(heard.said[2]["a"], "ok");
  // The file on disk counts towards the space in use although it is not sent, and the refused put
  // added nothing.
  EXPECT_EQ(heard.used, 2'000'000);
  EXPECT_TRUE(log.contains("more than a link frame")) << log.text();
}

}  // namespace TALVO_UNIT
}  // namespace talvo_relay
