// Anchored rooms in the hub: joins with an owner's key, readers and writers,
// admins-only rooms and grant sets sent later.

#include <gtest/gtest.h>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/hub/hub.h"
#include "talvo_relay/hub/hub_test_util.h"
#include "talvo_relay/hub/room_grants.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using talvo_test::FakeHubSocket;
using talvo_test::TestKey;
using Rig = talvo_test::HubRig;

const TestKey kOwner("room owner");
const std::string kBase = "00112233445566778899aabbccddeeff";
const std::string kToken(64, 'e');

std::string ownerHex() { return hexOf(kOwner.pub); }
std::string readOnlyId() { return RoomGrants::anchoredName(*bytesOfHex(kBase), kOwner.pub); }
std::string adminsOnlyId() { return RoomGrants::adminsOnlyName(*bytesOfHex(kBase), kOwner.pub); }

HubJson grantsOf(const std::vector<std::string>& ids) {
  HubJson g = HubJson::object();
  for (const auto& id : ids) g[id] = hexOf(kOwner.sign(RoomGrants::grantMessage(ownerHex(), id)));
  return g;
}

HubJson signedSet(std::int64_t version, const std::vector<std::string>& ids) {
  const HubJson g = grantsOf(ids);
  std::map<std::string, std::string> sorted;
  for (const auto& [id, sig] : g.items()) sorted[id] = sig.get<std::string>();
  return HubJson{
      {"gv", version}, {"g", g}, {"gs", hexOf(kOwner.sign(RoomGrants::grantsMessage(ownerHex(), version, sorted)))}};
}

HubJson roOf(bool only, HubJson grants = HubJson::object(), std::string owner = ownerHex()) {
  HubJson ro{{"base", kBase}, {"owner", std::move(owner)}};
  if (only) ro["only"] = true;
  for (auto& [k, v] : grants.items()) ro[k] = v;
  return ro;
}

HubJson joinOf(const std::string& id, const HubJson& ro, std::optional<std::int64_t> after = std::nullopt) {
  HubJson o{{"join", id}, {"token", kToken}, {"ro", ro}};
  if (after) o["after"] = *after;
  return o;
}

HubJson anchorOf(const std::string& id, HubJson set) {
  HubJson o{{"anchor", id}};
  o.update(set);
  return o;
}

Bytes roomPacket(std::uint8_t type, const std::string& room, const std::string& payload) {
  Bytes b = {type};
  Bytes id = *bytesOfHex(room);
  b.insert(b.end(), id.begin(), id.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

struct Joined {
  std::shared_ptr<FakeHubSocket> socket;
  HubJson answer;
};

Joined join(Rig& rig, const TestKey& key, const HubJson& message) {
  auto s = rig.admit(key);
  s->say(message);
  rig.loop.poll();
  return {s, s->texts.back()};
}

void say(Rig& rig, FakeHubSocket& s, const HubJson& message) {
  s.say(message);
  rig.loop.poll();
}

TEST(HubAnchored, BadAnchors) {
  Rig rig;
  std::string uncompressed = ownerHex();
  uncompressed.replace(0, 2, "04");
  const struct {
    const char* name;
    HubJson message;
  } cases[] = {
      {"owner beginning 04", joinOf(readOnlyId(), roOf(false, HubJson::object(), uncompressed))},
      {"owner of 64 hex", joinOf(readOnlyId(), roOf(false, HubJson::object(), ownerHex().substr(2)))},
      {"upper-case owner", joinOf(readOnlyId(), roOf(false, HubJson::object(), "02" + std::string(64, 'A')))},
      {"admins-only id, read-only join", joinOf(adminsOnlyId(), roOf(false))},
      {"read-only id, admins-only join", joinOf(readOnlyId(), roOf(true))},
      {"another base", joinOf(readOnlyId(), HubJson{{"base", std::string(32, '1')}, {"owner", ownerHex()}})},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [s, answer] = join(rig, TestKey("bad" + std::to_string(n++)), c.message);
    EXPECT_EQ(answer, (HubJson{{"room", c.message["join"]}, {"ok", false}, {"err", "bad anchor"}}));
  }
}

TEST(HubAnchored, ReadersAndWriters) {
  Rig rig;
  const std::string id = readOnlyId();
  TestKey owner = kOwner, reader("reader"), admin("admin");
  auto [so, jo] = join(rig, owner, joinOf(id, roOf(false)));
  EXPECT_EQ(jo["ro"], "writer") << "the owner writes whatever the grants say";
  auto [sr, jr] = join(rig, reader, joinOf(id, roOf(false)));
  EXPECT_EQ(jr["ro"], "reader");
  auto [sa, ja] = join(rig, admin, joinOf(id, roOf(false, HubJson{{"g", grantsOf({admin.id})}})));
  EXPECT_EQ(ja["ro"], "writer");

  // A reader's kept packet is refused; its passing packet reaches writers
  // only; its note reaches everyone and is kept.
  sr->sayBinary(roomPacket(3, id, "kept?"));
  rig.loop.poll();
  EXPECT_EQ(sr->texts.back(), (HubJson{{"room", id}, {"ro", "refused"}}));
  EXPECT_EQ(rig.hub.historyBytes(), 0);
  sr->sayBinary(roomPacket(2, id, "pass"));
  rig.loop.poll();
  EXPECT_EQ(so->binaries.size(), 1u);
  EXPECT_EQ(sa->binaries.size(), 1u);
  sa->sayBinary(roomPacket(2, id, "from a writer"));
  sr->sayBinary(roomPacket(4, id, "note"));
  rig.loop.poll();
  EXPECT_EQ(sr->binaries.size(), 1u);
  EXPECT_EQ(so->binaries.size(), 3u);
  EXPECT_EQ(rig.hub.historyBytes(), 33 + 4);
  EXPECT_EQ(rig.hub.keptByRoom(), (std::vector<std::pair<std::string, std::int64_t>>{{id, 37}}));

  // A grant set naming the reader makes its next kept packet kept.
  say(rig, *so, anchorOf(id, signedSet(1, {reader.id})));
  sr->sayBinary(roomPacket(3, id, "kept"));
  rig.loop.poll();
  EXPECT_EQ(rig.hub.historyBytes(), 2 * 37);
  // ... and the set dropped the admin: its kept packets are refused now.
  sa->sayBinary(roomPacket(3, id, "no"));
  rig.loop.poll();
  EXPECT_EQ(sa->texts.back(), (HubJson{{"room", id}, {"ro", "refused"}}));

  // The read-only variant's end cannot join the plain room of that id, and
  // read-only rooms cannot be looked at.
  say(rig, *sr, HubJson{{"join", id}, {"token", kToken}});
  EXPECT_EQ(sr->texts.back(), (HubJson{{"room", id}, {"ok", false}, {"err", "refused"}}));
  auto looker = rig.admit(TestKey("looker"));
  say(rig, *looker, HubJson{{"look", id}, {"token", kToken}});
  EXPECT_EQ(looker->texts.back(), (HubJson{{"room", id}, {"look", HubJson::array()}}));
}

TEST(HubAnchored, AdminsOnlyRooms) {
  Rig rig;
  const std::string id = adminsOnlyId();
  TestKey a("admin a"), b("admin b"), other("other");
  const HubJson set1 = signedSet(1, {a.id, b.id});
  auto [sa, ja] = join(rig, a, joinOf(id, roOf(true, set1)));
  EXPECT_EQ(ja["ro"], "writer");
  auto [sx, jx] = join(rig, other, joinOf(id, roOf(true, set1)));
  EXPECT_EQ(jx, (HubJson{{"room", id}, {"ok", false}, {"err", "admins only"}}));
  auto [sb, jb] = join(rig, b, joinOf(id, roOf(true)));
  EXPECT_EQ(jb["members"], HubJson::array({a.id}));

  // Admins-only rooms can be looked at.
  auto looker = rig.admit(TestKey("looker"));
  say(rig, *looker, HubJson{{"look", id}, {"token", kToken}});
  EXPECT_EQ(looker->texts.back(), (HubJson{{"room", id}, {"look", {a.id, b.id}}}));

  // A newer set without b pushes b out.
  say(rig, *sa, anchorOf(id, signedSet(2, {a.id})));
  EXPECT_EQ(sb->texts.back(), (HubJson{{"room", id}, {"out", "admins only"}}));
  EXPECT_EQ(sa->texts.back(), (HubJson{{"room", id}, {"went", b.id}}));
  EXPECT_EQ(looker->texts.back(), (HubJson{{"room", id}, {"look", {a.id}}}));
  sb->sayBinary(roomPacket(2, id, "gone"));
  rig.loop.poll();
  EXPECT_TRUE(sa->binaries.empty());

  // The owner joining with an older set is a writer and changes nothing.
  auto [so, jo] = join(rig, kOwner, joinOf(id, roOf(true, set1)));
  EXPECT_EQ(jo["ro"], "writer");
  auto [sb2, jb2] = join(rig, TestKey("admin b"), joinOf(id, roOf(true, set1)));
  EXPECT_EQ(jb2["err"], "admins only");
}

// A joiner bringing a set that drops the room's last members: they are
// pushed out and the room carries on with the joiner.
TEST(HubAnchored, AJoinThatPushesOutEveryone) {
  Rig rig;
  const std::string id = adminsOnlyId();
  TestKey a("admin a"), b("admin b");
  auto [sa, ja] = join(rig, a, joinOf(id, roOf(true, signedSet(1, {a.id}))));
  auto [sb, jb] = join(rig, b, joinOf(id, roOf(true, signedSet(2, {b.id}))));
  EXPECT_EQ(sa->texts.back(), (HubJson{{"room", id}, {"out", "admins only"}}));
  EXPECT_EQ(jb["ok"], true);
  EXPECT_EQ(jb["members"], HubJson::array());
  sb->sayBinary(roomPacket(3, id, "kept"));
  rig.loop.poll();
  EXPECT_EQ(rig.hub.historyBytes(), 37);
}

// The newest grant set outlives the room's members, and a restart, while
// the room's history lives: a revoked admin's old grant never lets it back
// in to read or write that history.
TEST(HubAnchored, ARevokedAdminStaysOutOnceTheRoomEmpties) {
  talvo_test::TempDir dir;
  const std::string id = adminsOnlyId();
  TestKey a("admin a"), revoked("revoked");
  const HubJson oldGrant{{"g", grantsOf({a.id, revoked.id})}};
  {
    Rig rig(dir.path(), std::nullopt, true);
    rig.hub.start();
    auto [sr, jr] = join(rig, revoked, joinOf(id, roOf(true, oldGrant)));
    ASSERT_EQ(jr["ok"], true);
    auto [sa, ja] = join(rig, a, joinOf(id, roOf(true)));
    sa->sayBinary(roomPacket(3, id, "for admins"));
    rig.loop.poll();
    say(rig, *sa, anchorOf(id, signedSet(2, {a.id})));
    EXPECT_EQ(sr->texts.back(), (HubJson{{"room", id}, {"out", "admins only"}}));
    sa->end();
    rig.loop.poll();

    auto [again, refused] = join(rig, revoked, joinOf(id, roOf(true, oldGrant)));
    EXPECT_EQ(refused, (HubJson{{"room", id}, {"ok", false}, {"err", "admins only"}})) << "the room had emptied";
    EXPECT_TRUE(again->binaries.empty());
    rig.loop.advance(1000);
    rig.hub.stop();
  }
  {
    Rig rig(dir.path(), std::nullopt, true);
    rig.hub.start();
    auto [again, refused] = join(rig, revoked, joinOf(id, roOf(true, oldGrant)));
    EXPECT_EQ(refused, (HubJson{{"room", id}, {"ok", false}, {"err", "admins only"}})) << "after a restart";
    EXPECT_TRUE(again->binaries.empty());
    auto [sa, ja] = join(rig, a, joinOf(id, roOf(true), 0));
    EXPECT_EQ(ja["ok"], true);
    EXPECT_EQ(sa->binaries.size(), 1u) << "the history is still there";

    // Once the history is gone, so is what was kept of the grants.
    sa->end();
    rig.loop.setWallMs(rig.loop.nowMs() + HubHeld::kLifeMs);
    rig.loop.advance(Hub::kSweepMs);
    auto [later, fresh] = join(rig, revoked, joinOf(id, roOf(true, oldGrant)));
    EXPECT_EQ(fresh["ok"], true);
    rig.hub.stop();
  }
}

// What cannot be read of the kept grants is set aside, never destroyed,
// and the hub starts without it.
TEST(HubAnchored, DamagedKeptGrantsAreSetAside) {
  talvo_test::TempDir dir;
  talvo_test::writeText(dir / RoomGrantBook::kFile, "\xff\xfe not grants");
  Rig rig(dir.path(), std::nullopt, true);
  rig.hub.start();
  EXPECT_EQ(talvo_test::readText(dir / (std::string(RoomGrantBook::kFile) + ".bad")), "\xff\xfe not grants");
  auto [sa, ja] = join(rig, TestKey("admin a"), joinOf(adminsOnlyId(), roOf(true, signedSet(1, {TestKey("admin a").id}))));
  EXPECT_EQ(ja["ok"], true);
  rig.hub.stop();
}

}  // namespace
}  // namespace talvo_relay
