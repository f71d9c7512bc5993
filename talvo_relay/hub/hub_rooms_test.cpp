// Rooms: joining, leaving, looking, room packets and the kept history.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/sha256.h"
#include "talvo_relay/hub/held_mail.h"
#include "talvo_relay/hub/hub.h"
#include "talvo_relay/hub/hub_rooms.h"
#include "talvo_relay/hub/hub_test_util.h"
#include "talvo_relay/hub/room_history.h"
#include "talvo_relay/store/held_store.h"
#include "talvo_relay/base/manual_loop.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using talvo_test::FakeHubSocket;
using talvo_test::TestKey;
using Rig = talvo_test::HubRig;

const std::string kRoom = "0123456789abcdef0123456789abcdef";
const std::string kToken(64, 'c');
const std::string kOtherToken(64, 'd');

HubJson joinOf(const std::string& room, const std::string& token, std::optional<std::int64_t> after = std::nullopt) {
  HubJson o{{"join", room}, {"token", token}};
  if (after) o["after"] = *after;
  return o;
}

// type, room, payload
Bytes roomPacket(std::uint8_t type, const std::string& room, const std::string& payload) {
  Bytes b = {type};
  Bytes id = *bytesOfHex(room);
  b.insert(b.end(), id.begin(), id.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// type, room, sender, payload: what members receive.
Bytes roomFrame(std::uint8_t type, const std::string& room, const std::string& from, const std::string& payload) {
  Bytes b = roomPacket(type, room, "");
  Bytes id = *bytesOfHex(from);
  b.insert(b.end(), id.begin(), id.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

std::vector<HubJson> textsSince(const FakeHubSocket& s, std::size_t from) {
  return {s.texts.begin() + static_cast<std::ptrdiff_t>(from), s.texts.end()};
}

struct Joined {
  std::shared_ptr<FakeHubSocket> socket;
  HubJson answer;
};

Joined join(Rig& rig, const TestKey& key, const HubJson& message = joinOf(kRoom, kToken)) {
  auto s = rig.admit(key);
  s->say(message);
  rig.loop.poll();
  return {s, s->texts.back()};
}

TEST(HubRooms, JoinsThatAreRefused) {
  Rig rig;
  const struct {
    const char* name;
    HubJson message;
    const char* err;
  } cases[] = {
      {"token of 63 hex", joinOf(kRoom, std::string(63, 'c')), "bad room"},
      {"upper-case id", joinOf("0123456789ABCDEF0123456789abcdef", kToken), "bad room"},
      {"room of 31 hex", joinOf(kRoom.substr(1), kToken), "bad room"},
      {"no token", HubJson{{"join", kRoom}}, "bad room"},
      {"anchored without base or owner", HubJson{{"join", kRoom}, {"token", kToken}, {"ro", HubJson::object()}},
       "bad anchor"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [s, answer] = join(rig, TestKey("refused" + std::to_string(n++)), c.message);
    HubJson want{{"room", c.message["join"]}, {"ok", false}, {"err", c.err}};
    EXPECT_EQ(answer, want);
  }
}

TEST(HubRooms, MembersJoinLeaveAndLookersAreTold) {
  Rig rig;
  TestKey a("a"), b("b"), c("c");
  auto looker = rig.admit(c);
  looker->say(HubJson{{"look", kRoom}, {"token", kToken}});
  rig.loop.poll();
  EXPECT_EQ(looker->texts.back(), (HubJson{{"room", kRoom}, {"look", HubJson::array()}}));

  auto [sa, first] = join(rig, a);
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["members"], HubJson::array());
  EXPECT_EQ(first["at"], rig.loop.nowMs());
  EXPECT_EQ(std::vector<std::string>({"room", "ok", "members", "at"}), [&] {
    std::vector<std::string> keys;
    for (const auto& [k, v] : first.items()) keys.push_back(k);
    return keys;
  }());
  EXPECT_EQ(looker->texts.back(), (HubJson{{"room", kRoom}, {"look", {a.id}}}));

  std::size_t aHeard = sa->texts.size();
  auto [sb, second] = join(rig, b);
  EXPECT_EQ(second["members"], HubJson::array({a.id}));
  EXPECT_EQ(textsSince(*sa, aHeard), std::vector<HubJson>{(HubJson{{"room", kRoom}, {"came", b.id}})});
  EXPECT_EQ(looker->texts.back(), (HubJson{{"room", kRoom}, {"look", {a.id, b.id}}}));

  // A second join by the same end: answered again, nobody told.
  aHeard = sa->texts.size();
  sb->say(joinOf(kRoom, kToken));
  rig.loop.poll();
  EXPECT_EQ(sb->texts.back()["members"], HubJson::array({a.id}));
  EXPECT_EQ(sa->texts.size(), aHeard);

  // Another token is refused and changes nothing.
  auto [sx, refused] = join(rig, TestKey("x"), joinOf(kRoom, kOtherToken));
  EXPECT_EQ(refused, (HubJson{{"room", kRoom}, {"ok", false}, {"err", "refused"}}));
  // A look with another token gets no answer.
  std::size_t seen = sx->texts.size();
  sx->say(HubJson{{"look", kRoom}, {"token", kOtherToken}});
  rig.loop.poll();
  EXPECT_EQ(sx->texts.size(), seen);

  aHeard = sa->texts.size();
  sb->say(HubJson{{"leave", kRoom}});
  rig.loop.poll();
  EXPECT_EQ(textsSince(*sa, aHeard), std::vector<HubJson>{(HubJson{{"room", kRoom}, {"went", b.id}})});
  EXPECT_EQ(looker->texts.back(), (HubJson{{"room", kRoom}, {"look", {a.id}}}));

  // The last member goes away: the room ends, and lookers see it empty.
  sa->end();
  rig.loop.poll();
  EXPECT_EQ(looker->texts.back(), (HubJson{{"room", kRoom}, {"look", HubJson::array()}}));
  // The looker that went stops looking, and the room is free for another token.
  looker->end();
  rig.loop.poll();
  auto [sy, fresh] = join(rig, TestKey("y"), joinOf(kRoom, kOtherToken));
  EXPECT_EQ(fresh["ok"], true);
}

TEST(HubRooms, SixtyFourAccountsAtMostAndMoreEndsOfAMember) {
  Rig rig;
  std::vector<Joined> members;
  for (int i = 0; i < 64; ++i) members.push_back(join(rig, TestKey("m" + std::to_string(i))));
  EXPECT_EQ(members.back().answer["members"].size(), 63u);
  auto [late, full] = join(rig, TestKey("late"));
  EXPECT_EQ(full, (HubJson{{"room", kRoom}, {"ok", false}, {"err", "full"}}));
  auto second = rig.admit(TestKey("m0"), HubJson{{"device", "tablet"}});
  second->say(joinOf(kRoom, kToken));
  rig.loop.poll();
  EXPECT_EQ(second->texts.back()["ok"], true);
  EXPECT_EQ(second->texts.back()["members"].size(), 63u);
}

// One member cannot take the room table: rooms are bounded per connection
// and per account, answered "full" as a full table is, and others still get
// new rooms.
TEST(HubRooms, RoomsAreBoundedPerConnectionAndPerAccount) {
  Rig rig;
  TestKey a("hoarder"), b("other");
  auto roomOf = [](std::size_t i) {
    std::string n = std::to_string(i);
    return std::string(32 - n.size(), 'e') + n;
  };
  auto joinAs = [&](FakeHubSocket& s, std::size_t i) {
    s.say(joinOf(roomOf(i), kToken));
    rig.loop.poll();
    return s.texts.back();
  };
  const HubJson full = HubJson{{"ok", false}, {"err", "full"}};
  auto isFull = [&](HubJson answer) {
    answer.erase("room");
    return answer == full;
  };
  auto phone = rig.admit(a, {{"device", "phone"}});
  auto pc = rig.admit(a, {{"device", "pc"}});
  auto tablet = rig.admit(a, {{"device", "tablet"}});
  std::size_t next = 0;
  for (std::size_t i = 0; i < HubRooms::kMaxRoomsPerEnd; ++i) ASSERT_EQ(joinAs(*phone, next++)["ok"], true);
  EXPECT_TRUE(isFull(joinAs(*phone, next))) << "over the connection's bound";
  while (next < HubRooms::kMaxRoomsPerAccount) ASSERT_EQ(joinAs(*pc, next++)["ok"], true);
  EXPECT_TRUE(isFull(joinAs(*tablet, next))) << "over the account's bound";
  EXPECT_EQ(joinAs(*tablet, 0)["ok"], true) << "a room the account is in already";
  EXPECT_EQ(rig.hub.connections(), 3);

  // Leaving frees a place; other members are not locked out meanwhile.
  auto sb = rig.admit(b);
  EXPECT_EQ(joinAs(*sb, next + 1)["ok"], true);
  phone->say(HubJson{{"leave", roomOf(1)}});
  rig.loop.poll();
  EXPECT_EQ(joinAs(*tablet, next)["ok"], true);
  EXPECT_EQ(rig.hub.connections(), 4) << "nobody was cut";
}

TEST(HubRooms, PacketsReachTheOtherMembersAndKeptOnesLaterJoiners) {
  Rig rig;
  TestKey a("pa"), b("pb"), late("pl"), outsider("po");
  auto [sa, ja] = join(rig, a);
  auto [sb, jb] = join(rig, b);
  auto so = rig.admit(outsider);

  sa->sayBinary(roomPacket(2, kRoom, "live"));
  sa->sayBinary(roomPacket(3, kRoom, "kept"));
  sb->sayBinary(roomPacket(4, kRoom, "note"));
  so->sayBinary(roomPacket(2, kRoom, "not a member"));
  rig.loop.poll();
  EXPECT_TRUE(sa->binaries.size() == 1 && sa->binaries[0] == roomFrame(4, kRoom, b.id, "note"));
  ASSERT_EQ(sb->binaries.size(), 2u);
  EXPECT_EQ(sb->binaries[0], roomFrame(2, kRoom, a.id, "live"));
  EXPECT_EQ(sb->binaries[1], roomFrame(2, kRoom, a.id, "kept"));
  EXPECT_EQ(rig.hub.historyBytes(), 2 * (33 + 4));
  EXPECT_EQ(rig.hub.keptByRoom(), (std::vector<std::pair<std::string, std::int64_t>>{{kRoom, 74}}));

  auto [sl, jl] = join(rig, late, joinOf(kRoom, kToken, 0));
  EXPECT_EQ(sl->binaries, (std::vector<Bytes>{roomFrame(2, kRoom, a.id, "kept"), roomFrame(4, kRoom, b.id, "note")}));
  // History under another token is not handed over.
  sa->end();
  sb->end();
  sl->end();
  rig.loop.poll();
  auto [sx, jx] = join(rig, TestKey("px"), joinOf(kRoom, kOtherToken, 0));
  EXPECT_TRUE(sx->binaries.empty());
  // ... and is dropped once the new room keeps its first frame.
  sx->sayBinary(roomPacket(3, kRoom, "new"));
  rig.loop.poll();
  EXPECT_EQ(rig.hub.historyBytes(), 33 + 3);
}

// A hub that keeps its held store in a folder of its own, started.
struct StoringRig {
  talvo_test::TempDir dir;
  Rig rig{dir.path(), std::nullopt, true};
  StoringRig() { rig.hub.start(); }
  ~StoringRig() { rig.hub.stop(); }
};

// A kept post goes out once it is on disk, so no member receives a post that
// a crash would take out of the history, and as soon as it is: virtual time
// stands still, no batch timer runs. A room's posts leave in the order they
// came: a live post waits behind an earlier kept one. A join while posts wait
// gets those kept in its history and the later ones live, each once; a write
// the disk refuses still lets them go, in order.
TEST(HubRooms, KeptPostsGoOutOnceOnDiskAndInTheOrderTheyCame) {
  talvo_test::TempDir dir;
  Rig rig(dir.path(), std::nullopt, true);
  rig.hub.start();
  auto turnUntil = [&](const std::function<bool()>& done) { return talvo_test::turnUntil(rig.loop, done); };
  TestKey a("da"), b("db"), c("dc"), d("dd");
  auto [sa, ja] = join(rig, a);
  auto [sb, jb] = join(rig, b);
  auto sc = rig.admit(c);
  auto frame = [&](const char* text) { return roomFrame(2, kRoom, a.id, text); };
  // The first segment cannot be opened: a folder stands in its place.
  const auto segment = dir.path() / "held" / "seg-00000001.log";
  std::filesystem::create_directories(segment);
  sa->sayBinary(roomPacket(3, kRoom, "refused"));
  sa->sayBinary(roomPacket(2, kRoom, "live"));
  EXPECT_EQ(sb->binaries, (std::vector<Bytes>{frame("refused"), frame("live")}))
      << "the disk refused it: it still goes, first";

  std::filesystem::remove(segment);
  rig.loop.advance(HeldStore::kRetryMs);
  sa->sayBinary(roomPacket(3, kRoom, "keep-1"));
  sa->sayBinary(roomPacket(2, kRoom, "p"));
  sc->say(joinOf(kRoom, kToken, 0));
  sa->sayBinary(roomPacket(3, kRoom, "keep-2"));
  sa->sayBinary(roomPacket(2, kRoom, "q"));
  // The flushes' answers wait for the loop to turn.
  EXPECT_EQ(sb->binaries.size(), 2u) << "keep-1 is not on disk yet, and nothing passes it";
  EXPECT_TRUE(sc->binaries.empty());
  ASSERT_TRUE(turnUntil([&] { return sb->binaries.size() == 6; }));
  EXPECT_EQ(sb->binaries, (std::vector<Bytes>{frame("refused"), frame("live"), frame("keep-1"), frame("p"),
                                              frame("keep-2"), frame("q")}));
  EXPECT_EQ(sc->binaries, (std::vector<Bytes>{frame("refused"), frame("keep-1"), frame("keep-2"), frame("q")}))
      << "history up to the join, then what came after it, each once";
  EXPECT_TRUE(sa->binaries.empty());
  // What members received is on disk.
  std::ifstream in(dir.path() / "held" / "seg-00000001.log", std::ios::binary);
  const std::string onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* text : {"refused", "keep-1", "keep-2"}) EXPECT_NE(onDisk.find(text), std::string::npos) << text;
  auto [sd, jd] = join(rig, d, joinOf(kRoom, kToken, 0));
  EXPECT_EQ(sd->binaries, (std::vector<Bytes>{frame("refused"), frame("keep-1"), frame("keep-2")}));
  rig.hub.stop();
}

// Posts waiting behind a kept one not yet on disk are bounded per room: past
// the bound everything waiting goes out at once, still in order.
TEST(HubRooms, PostsWaitingForTheDiskAreBounded) {
  StoringRig storing;
  Rig& rig = storing.rig;
  TestKey a("oa"), b("ob");
  auto [sa, ja] = join(rig, a);
  auto [sb, jb] = join(rig, b);
  sa->sayBinary(roomPacket(3, kRoom, "kept"));
  const std::string big(65'000, 'x');
  const auto over = static_cast<int>(HubRooms::kOrderBytes / 65'000) + 1;
  for (int i = 0; i < over - 1; ++i) sa->sayBinary(roomPacket(2, kRoom, std::to_string(i) + big));
  EXPECT_TRUE(sb->binaries.empty()) << "within the bound, all wait";
  sa->sayBinary(roomPacket(2, kRoom, "last" + big));
  ASSERT_EQ(sb->binaries.size(), static_cast<std::size_t>(over + 1));
  EXPECT_EQ(sb->binaries.front(), roomFrame(2, kRoom, a.id, "kept"));
  for (int i = 0; i < over - 1; ++i) EXPECT_EQ(sb->binaries[1 + i], roomFrame(2, kRoom, a.id, std::to_string(i) + big));
  EXPECT_EQ(sb->binaries.back(), roomFrame(2, kRoom, a.id, "last" + big));
}

// A join without "after" right after a burst still gets the newest 300 kept
// before it, whether or not they are on disk yet, and nothing twice.
TEST(HubRooms, AJoinRightAfterABurstGetsTheNewestThreeHundredOnce) {
  StoringRig storing;
  Rig& rig = storing.rig;
  TestKey a("ba"), b("bb");
  auto [sa, ja] = join(rig, a);
  auto sb = rig.admit(b);
  for (int i = 0; i < 400; ++i) sa->sayBinary(roomPacket(3, kRoom, std::to_string(i)));
  sb->say(joinOf(kRoom, kToken));
  sa->sayBinary(roomPacket(3, kRoom, "after"));
  ASSERT_TRUE(talvo_test::turnUntil(rig.loop, [&] { return sb->binaries.size() >= 301; }));
  rig.loop.runFor(20);
  ASSERT_EQ(sb->binaries.size(), 301u);
  EXPECT_EQ(sb->binaries.front(), roomFrame(2, kRoom, a.id, "100"));
  EXPECT_EQ(sb->binaries[299], roomFrame(2, kRoom, a.id, "399"));
  EXPECT_EQ(sb->binaries.back(), roomFrame(2, kRoom, a.id, "after"));
}

TEST(HubRooms, AJoinWithoutAfterGetsTheNewestThreeHundred) {
  Rig rig;
  TestKey a("ha");
  auto [sa, ja] = join(rig, a);
  for (int i = 0; i < 301; ++i) sa->sayBinary(roomPacket(3, kRoom, std::to_string(i)));
  rig.loop.poll();
  auto [sb, jb] = join(rig, TestKey("hb"));
  ASSERT_EQ(sb->binaries.size(), 300u);
  EXPECT_EQ(sb->binaries.front(), roomFrame(2, kRoom, a.id, "1"));
  EXPECT_EQ(sb->binaries.back(), roomFrame(2, kRoom, a.id, "300"));
  auto [sc, jc] = join(rig, TestKey("hc"), joinOf(kRoom, kToken, 0));
  EXPECT_EQ(sc->binaries.size(), 301u);

  // "after" is a time only as a whole number of 0 or more that fits 64
  // bits; anything else asks for the newest 300, as no "after" does.
  const char* afters[] = {"9223372036854775808", "18446744073709551617", "-9223372036854775808", "-1", "1.5",
                          "\"0\"", "null"};
  int n = 0;
  for (const char* after : afters) {
    SCOPED_TRACE(after);
    auto s = rig.admit(TestKey("after" + std::to_string(n++)));
    s->sayText(R"({"join":")" + kRoom + R"(","token":")" + kToken + R"(","after":)" + after + "}");
    rig.loop.poll();
    ASSERT_FALSE(s->texts.empty());
    EXPECT_EQ(s->texts.back()["ok"], true);
    EXPECT_EQ(s->binaries.size(), 300u);
  }
  // A number past what a double holds makes the text no JSON to this hub:
  // ignored, and the member stays served.
  auto s = rig.admit(TestKey("after-huge"));
  const std::size_t told = s->texts.size();
  s->sayText(R"({"join":")" + kRoom + R"(","token":")" + kToken + R"(","after":1e400})");
  s->say(HubJson{{"ping", 1}});
  rig.loop.poll();
  ASSERT_EQ(s->texts.size(), told + 1);
  EXPECT_EQ(s->texts.back(), (HubJson{{"pong", 1}}));
  EXPECT_TRUE(s->binaries.empty());
  EXPECT_FALSE(s->closeCode);
}

TEST(HubRooms, KeptHistoryComesBackAfterARestart) {
  talvo_test::TempDir dir;
  TestKey a("ra"), b("rb");
  {
    Rig rig(dir.path(), std::nullopt, true);
    rig.hub.start();
    auto [sa, ja] = join(rig, a);
    sa->sayBinary(roomPacket(3, kRoom, "kept"));
    sa->sayBinary(roomPacket(2, kRoom, "live"));
    rig.loop.advance(1000);
    rig.hub.stop();
  }
  Rig rig(dir.path(), std::nullopt, true);
  rig.hub.start();
  EXPECT_EQ(rig.hub.historyBytes(), 33 + 4);
  auto [sb, jb] = join(rig, b, joinOf(kRoom, kToken, 0));
  EXPECT_EQ(sb->binaries, std::vector<Bytes>{roomFrame(2, kRoom, a.id, "kept")});
  rig.hub.stop();
}

// At start the store's kept frames age by room history's life, and held
// mail by its own: the one life does not stand in for the other.
TEST(HubRooms, AtARestartKeptHistoryAgesByItsOwnLife) {
  constexpr std::int64_t kDay = 86'400'000;
  const std::string tag(64, 'e');
  const std::int64_t now = ManualLoop().nowMs();
  const std::int64_t mailAt[] = {now - 2 * kDay, now - 40 * kDay};
  const std::int64_t keptAt[] = {now - 2 * kDay, now - 40 * kDay};
  const Bytes mail = roomPacket(1, std::string(32, 'a'), "m");
  const struct {
    std::int64_t life;
    std::int64_t keptBytes;
  } cases[] = {{kDay, 0}, {60 * kDay, 2 * 37}, {HubHeld::kLifeMs, 37}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.life / kDay);
    talvo_test::TempDir dir;
    {
      ManualLoop loop;
      Worker worker;
      HeldStore past(loop, dir.path() / HeldMail::kFolder, realFileIo(), worker);
      past.load();
      for (std::int64_t at : mailAt) past.addMail(TestKey("rm").id, at, std::nullopt, std::make_shared<const Bytes>(mail));
      for (std::int64_t at : keptAt) {
        past.addKept(kRoom, tag, at, std::make_shared<const Bytes>(roomFrame(2, kRoom, TestKey("rk").id, "kept")));
      }
      past.close(std::nullopt);
    }
    Rig rig(dir.path(), std::nullopt, true, HubOptions::kDefaultHeldCap, c.life);
    rig.hub.start();
    EXPECT_EQ(rig.hub.historyBytes(), c.keptBytes);
    EXPECT_EQ(rig.hub.heldBytes(), static_cast<std::int64_t>(mail.size()) + HeldMail::kOverhead);
    rig.hub.stop();
  }
}

// ---- The history's own limits

struct HistoryRig {
  explicit HistoryRig(std::int64_t cap)
      : held(loop, budget, HubOptions{.io = talvo_relay::realFileIo(), .worker = worker}), history(loop, held, cap) {}
  ManualLoop loop;
  Worker worker;
  WireBudget budget{loop};
  HeldMail held;
  RoomHistory history;
};

SharedBytes sized(std::size_t n, std::uint8_t mark = 0) {
  Bytes b(n, mark);
  b[0] = 2;
  return std::make_shared<const Bytes>(std::move(b));
}

TEST(RoomHistory, PerRoomBoundsPushOutTheOldest) {
  HistoryRig rig(std::int64_t{1} << 40);
  for (int i = 0; i < 5001; ++i) rig.history.keep("r", "h", sized(40));
  EXPECT_EQ(rig.history.bytes(), 5000 * 40);
  for (int i = 0; i < 517; ++i) rig.history.keep("big", "h", sized(65'000));
  EXPECT_EQ(rig.history.bytes(), 5000 * 40 + 516 * 65'000);
  // A single frame is kept even over the room's byte bound.
  HistoryRig one(std::int64_t{1} << 40);
  one.history.keep("r", "h", sized(40'000'000));
  EXPECT_EQ(one.history.bytes(), 40'000'000);
}

// Over the cap the poster with the most bytes kept gives up its oldest
// frame, wherever it lies: a flood in many throw-away rooms, by one account
// or by many, costs the flooders' own history and leaves a busy room of
// members who post little whole.
TEST(RoomHistory, OverTheCapTheHeaviestPosterGivesUpItsOldest) {
  constexpr std::int64_t kCap = 1'048'576;
  const struct {
    const char* name;
    int flooders;
  } cases[] = {{"one account", 1}, {"an account per room", 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryRig rig(kCap);
    for (int i = 0; i < 100; ++i) rig.history.keep("real", "h", sized(200, static_cast<std::uint8_t>(1 + i % 2)));
    for (int i = 0; i < 40; ++i) {
      rig.history.keep("junk" + std::to_string(i), "h", sized(65'000, static_cast<std::uint8_t>(10 + i % c.flooders)));
    }
    EXPECT_EQ(rig.history.forJoin("real", "h", 0).size(), 100u);
    EXPECT_LE(rig.history.bytes(), kCap);
    EXPECT_GT(rig.history.bytes(), kCap - 65'000);
  }

  // Among the frames of one poster, the oldest go first, in any room.
  HistoryRig rig(1000);
  for (int i = 0; i < 5; ++i) rig.history.keep("many", "h", sized(100, 7));
  for (int i = 0; i < 3; ++i) rig.history.keep("few", "h", sized(100, 7));
  rig.history.keep("light", "h", sized(100, 8));
  rig.history.keep("few", "h", sized(100, 7));
  EXPECT_EQ(rig.history.bytes(), 1000);
  rig.history.keep("light", "h", sized(150, 8));  // over by 150: poster 7 gives two
  EXPECT_EQ(rig.history.bytes(), 950);
  EXPECT_EQ(rig.history.forJoin("many", "h", 0).size(), 3u);
  EXPECT_EQ(rig.history.forJoin("light", "h", 0).size(), 2u);
  for (int i = 0; i < 3; ++i) rig.history.keep("few", "h", sized(100, 7));  // "many" empties first
  EXPECT_EQ(rig.history.forJoin("many", "h", 0).size(), 0u);
  EXPECT_EQ(rig.history.forJoin("few", "h", 0).size(), 7u);
  EXPECT_EQ(rig.history.forJoin("light", "h", 0).size(), 2u);
}

TEST(RoomHistory, RecordsEmptiedByTheCapDoNotStay) {
  HistoryRig rig(100);
  for (int i = 0; i < 1000; ++i) rig.history.keep("room" + std::to_string(i), "h", sized(60));
  EXPECT_EQ(rig.history.bytes(), 60);
  EXPECT_EQ(rig.history.byRoom(), (std::vector<std::pair<std::string, std::int64_t>>{{"room999", 60}}));
}

TEST(RoomHistory, SweepDropsOldFramesAndEmptyRecords) {
  HistoryRig rig(std::int64_t{1} << 40);
  rig.history.keep("r", "h", sized(20));
  rig.history.keep("ro:" + kRoom, "h", sized(25));
  rig.loop.setWallMs(rig.loop.nowMs() + HubHeld::kLifeMs);
  rig.history.keep(kRoom, "h", sized(30));
  auto before = rig.history.byRoom();
  std::sort(before.begin(), before.end());
  EXPECT_EQ(before, (std::vector<std::pair<std::string, std::int64_t>>{{kRoom, 55}, {"r", 20}}))
      << "a plain and a read-only room of one id add up";
  rig.history.sweep();
  EXPECT_EQ(rig.history.bytes(), 30);
  EXPECT_EQ(rig.history.oldest(), rig.loop.nowMs());
  EXPECT_EQ(rig.history.byRoom(), (std::vector<std::pair<std::string, std::int64_t>>{{kRoom, 30}}));
}

TEST(RoomHistory, KeptForTakesTheLastThirtyDays) {
  ManualLoop loop;
  const std::int64_t now = loop.nowMs();
  std::deque<HubHeld> frames;
  for (std::int64_t at : {now - HubHeld::kLifeMs, now - 5, now - 3, now}) frames.push_back({sized(20), at, 0});
  EXPECT_EQ(RoomHistory::keptFor(frames, now, 0, HubHeld::kLifeMs).size(), 3u);
  EXPECT_EQ(RoomHistory::keptFor(frames, now, now - 4, HubHeld::kLifeMs).size(), 2u);
  EXPECT_EQ(RoomHistory::keptFor(frames, now, std::nullopt, HubHeld::kLifeMs).size(), 3u);
  EXPECT_EQ(RoomHistory::keptFor(frames, now, -1, HubHeld::kLifeMs).size(), 3u);
}

}  // namespace
}  // namespace talvo_relay
