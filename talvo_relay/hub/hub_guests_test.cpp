// Guest ends, moves filed by members, room homes and TURN credentials.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <fstream>

#include "talvo_relay/base/log.h"
#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/federation/guest_frames.h"
#include "talvo_relay/federation/relay_links.h"
#include "talvo_relay/hub/hub.h"
#include "talvo_relay/hub/hub_test_util.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using talvo_test::FakeHubSocket;
using talvo_test::TempDir;
using talvo_test::TestKey;
using Rig = talvo_test::HubRig;

const std::string kRoom = "0123456789abcdef0123456789abcdef";
const std::string kToken(64, 'c');

WsMessage said(const HubJson& object) {
  const std::string text = object.dump();
  return WsMessage{true, Bytes(text.begin(), text.end())};
}

std::vector<HubJson> drain(FakeHubSocket& s) {
  std::vector<HubJson> out = s.texts;
  s.texts.clear();
  return out;
}

Bytes roomPacket(const std::string& room, const std::string& payload) {
  Bytes b = {2};
  Bytes id = *bytesOfHex(room);
  b.insert(b.end(), id.begin(), id.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// ---- TURN

std::string opensslCredential(const std::string& secret, const std::string& username) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &n);
  return base64Of(ByteView(mac, n));
}

TEST(HubTurn, RestCredentialsAndNoneWithoutASecret) {
  const std::string account = "0123456789abcdef0123456789abcdef";
  TurnConfig turn{.secret = "not-a-real-secret", .urls = {"turn:turn.example:3478"}, .ttlS = 86'400};
  auto ice = turn.serverFor(account, 1'700'000'000'999);
  ASSERT_TRUE(ice);
  EXPECT_EQ((*ice)["username"], "1700086400:0123456789abcdef");
  EXPECT_EQ((*ice)["credential"], opensslCredential("not-a-real-secret", "1700086400:0123456789abcdef"));
  EXPECT_EQ((*ice)["urls"], HubJson::array({"turn:turn.example:3478"}));

  EXPECT_FALSE(TurnConfig{}.serverFor(account, 1'700'000'000'000));
  EXPECT_FALSE((TurnConfig{.secret = "s", .urls = {}}).serverFor(account, 1'700'000'000'000));
  EXPECT_FALSE((TurnConfig{.secret = "", .urls = {"turn:x"}}).serverFor(account, 1'700'000'000'000));
}

// A hub on a manual loop with the given TURN settings.
struct TurnRig {
  explicit TurnRig(TurnConfig turn)
      : homes(loop, std::nullopt, talvo_relay::realFileIo(), worker),
        federation(loop, talvo_relay::realFileIo(), Rig::listMode(), std::nullopt, homes, {}),
        budget(loop),
        hub(loop, federation, budget,
            HubOptions{.io = talvo_relay::realFileIo(),
                       .worker = worker,
                       .names = {talvo_test::kHost},
                       .relayId = federation.id(),
                       .turn = std::move(turn)}) {}

  HubJson joinAnswer(const TestKey& key) {
    auto s = std::make_shared<FakeHubSocket>(loop);
    sockets.push_back(s);
    hub.attach(s, "10.0.0.1");
    s->say(talvo_test::helloV2(key, s->nonce(), talvo_test::kHost));
    s->say(HubJson{{"join", kRoom}, {"token", kToken}});
    loop.poll();
    return s->texts.back();
  }

  ManualLoop loop;
  Worker worker;
  HomeBook homes;
  Federation federation;
  WireBudget budget;
  Hub hub;
  std::vector<std::shared_ptr<FakeHubSocket>> sockets;
};

TEST(HubTurn, AJoinCarriesIceOnlyWithASecretThatNoLogLineShows) {
  TestKey a("turn a");
  {
    TurnRig rig{TurnConfig{}};
    HubJson answer = rig.joinAnswer(a);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_FALSE(answer.contains("ice")) << answer.dump();
  }
  const std::string secret = "secret-from-the-settings-4f1d";
  LogCapture log;
  TurnRig rig{TurnConfig{.secret = secret, .urls = {"turns:turn.example:5349"}}};
  HubJson answer = rig.joinAnswer(a);
  ASSERT_TRUE(answer.contains("ice")) << answer.dump();
  EXPECT_EQ(answer["ice"], *rig.hub.turn().serverFor(a.id, answer["at"].get<std::int64_t>()));
  // The keys in order: members, ice, at.
  std::vector<std::string> keys;
  for (auto& [k, v] : answer.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"room", "ok", "members", "ice", "at"}));
  EXPECT_EQ(answer.dump().find(secret), std::string::npos);
  EXPECT_FALSE(log.contains(secret));
}

// ---- Moves filed by members

// The move book is written on the background worker: turns the loop until
// the write is back (10 s at most, in real time).
void waitForSave(Rig& rig) {
  rig.loop.waitUntil([&] { return !rig.hub.moves().changed(); });
  EXPECT_FALSE(rig.hub.moves().changed());
}

// A filing is answered once the book is on disk: moves the save's delay on
// and waits for the write.
std::vector<HubJson> answersOnceSaved(Rig& rig, FakeHubSocket& s) {
  rig.loop.advance(Moves::kSaveDelayMs);
  waitForSave(rig);
  return drain(s);
}

HubJson moveOf(const TestKey& from, const TestKey& to, std::int64_t t) {
  return HubJson{{"dir", "move"}, {"move", talvo_test::moveValue(from, to, t)}};
}

TEST(HubMoves, FiledRefusedAgainContestedAndTheOldAccountRetired) {
  TempDir dir;
  Rig rig(dir.path(), std::nullopt, true);
  rig.hub.start();
  TestKey old("m old"), fresh("m new"), other("m other"), rival("m rival"), third("m third");
  const std::int64_t now = rig.loop.nowMs();

  // The old account, connected, with mail held for its other devices; a
  // guest end of it on a relay link.
  auto so = rig.admit(old, HubJson{{"device", "phone"}});
  Bytes own = {1, 0, 0, 0, 1};
  Bytes oldId = *bytesOfHex(old.id);
  own.insert(own.end(), oldId.begin(), oldId.end());
  own.push_back('x');
  so->sayBinary(own);
  rig.loop.poll();
  ASSERT_GT(rig.hub.heldBytes(), 0);
  rig.federation->host()->guestSaid(4, 1, old.id, "tab", said(HubJson{{"present", true}}));
  ASSERT_EQ(rig.hub.guests(), 1u);

  auto sn = rig.admit(fresh);
  auto sx = rig.admit(other);
  drain(*sn);
  drain(*sx);

  const struct {
    const char* name;
    std::shared_ptr<FakeHubSocket> from;
    HubJson message;
    HubJson answer;
  } refusals[] = {
      {"no statement", sn, HubJson{{"dir", "move"}}, {{"dir", "move"}, {"ok", false}, {"err", "bad"}}},
      {"a broken statement", sn, HubJson{{"dir", "move"}, {"move", {{"v", 1}}}},
       {{"dir", "move"}, {"ok", false}, {"err", "bad"}}},
      {"a statement from the future", sn, moveOf(old, fresh, now + 3'600'000),
       {{"dir", "move"}, {"ok", false}, {"err", "bad"}}},
      {"another account's move", sx, moveOf(old, fresh, now), {{"dir", "move"}, {"ok", false}, {"err", "not yours"}}},
  };
  for (const auto& c : refusals) {
    c.from->say(c.message);
    rig.loop.poll();
    EXPECT_EQ(drain(*c.from), std::vector<HubJson>{c.answer}) << c.name;
  }
  EXPECT_FALSE(rig.hub.moves().retired(old.id));
  EXPECT_FALSE(so->closeCode);

  sn->say(moveOf(old, fresh, now));
  rig.loop.poll();
  EXPECT_EQ(so->closeCode, 4410);
  EXPECT_EQ(so->closeReason, "moved");
  EXPECT_EQ(rig.hub.heldBytes(), 0);
  EXPECT_EQ(rig.hub.guests(), 0u);
  // The filer hears only once the book is on disk, with where the old id
  // leads: a relay killed before then has not acknowledged anything.
  EXPECT_TRUE(drain(*sn).empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "moves.json"));
  rig.loop.advance(Moves::kSaveDelayMs);
  rig.loop.waitUntil([&] { return !sn->texts.empty(); });
  {
    std::ifstream in(dir / "moves.json");
    const auto saved = HubJson::parse(in, nullptr, false);
    ASSERT_TRUE(saved.is_object());
    EXPECT_NE(saved.dump().find("\"holder\":\"" + fresh.id + "\""), std::string::npos) << saved.dump();
  }
  EXPECT_EQ(drain(*sn), std::vector<HubJson>{(HubJson{{"dir", "move"}, {"ok", true}, {"o", old.id}, {"n", fresh.id},
                                                      {"listed", false}, {"contested", false}})});
  // Guest frames of the retired account are ignored.
  rig.federation->host()->guestSaid(4, 2, old.id, "tab", said(HubJson{{"present", true}}));
  EXPECT_EQ(rig.hub.guests(), 0u);

  sn->say(moveOf(old, fresh, now));
  rig.loop.poll();
  EXPECT_EQ(drain(*sn), std::vector<HubJson>{(HubJson{{"dir", "move"}, {"ok", true}, {"o", old.id}, {"n", fresh.id},
                                                      {"listed", false}, {"contested", false}, {"again", true}})});

  auto sr = rig.admit(rival);
  auto st = rig.admit(third);
  drain(*sr);
  drain(*st);
  sr->say(moveOf(old, rival, now));
  rig.loop.poll();
  EXPECT_EQ(answersOnceSaved(rig, *sr), std::vector<HubJson>{(HubJson{{"dir", "move"}, {"ok", true}, {"o", old.id},
                                                                    {"n", rival.id}, {"listed", false},
                                                                    {"contested", true}})});
  // Contested, the move is frozen: the holder stays.
  EXPECT_EQ(rig.hub.moves().of(old.id)->holder, fresh.id);
  st->say(moveOf(old, third, now));
  rig.loop.poll();
  EXPECT_EQ(drain(*st), std::vector<HubJson>{(HubJson{{"dir", "move"}, {"ok", false}, {"err", "taken"}})});

  // A contest a day after the move is late.
  TestKey later("m later"), lateRival("m late rival");
  auto sl = rig.admit(later);
  auto slr = rig.admit(lateRival);
  TestKey gone("m gone");
  sl->say(moveOf(gone, later, rig.loop.nowMs()));
  rig.loop.poll();
  rig.loop.advance(Moves::kContestMs);
  drain(*slr);
  slr->say(moveOf(gone, lateRival, rig.loop.nowMs()));
  rig.loop.poll();
  EXPECT_EQ(drain(*slr), std::vector<HubJson>{(HubJson{{"dir", "move"}, {"ok", false}, {"err", "late"}})});
  rig.hub.stop();
}

// One account filing moves of throw-away ids: it holds at most 8 entries and
// 60 requests an hour, and the book is written once, a moment after the
// flood, whole and off the relay loop, so no one else waits for the disk.
TEST(HubMoves, OneAccountsFloodIsBoundedAndSavedOnceLater) {
  TempDir dir;
  Rig rig(dir.path(), std::nullopt, true);
  rig.hub.start();
  TestKey filer("flood filer");
  auto sf = rig.admit(filer);
  drain(*sf);
  std::map<std::string, int> heard;
  auto file = [&](const TestKey& old) {
    sf->say(moveOf(old, filer, rig.loop.nowMs()));
    rig.loop.poll();
    for (const HubJson& a : drain(*sf)) ++heard[a.value("ok", false) ? "ok" : a.value("err", "?")];
  };
  for (int i = 0; i < 10; ++i) file(TestKey("throw-away " + std::to_string(i)));
  EXPECT_EQ(heard, (std::map<std::string, int>{{"full", 2}}));
  EXPECT_FALSE(std::filesystem::exists(dir / "moves.json"));
  const TestKey again("throw-away 0");
  for (int i = 0; i < 50; ++i) file(again);
  EXPECT_EQ(heard["busy"], 0);
  file(again);
  EXPECT_EQ(heard["busy"], 1);
  EXPECT_EQ(rig.hub.moves().size(), 8u);

  // Every accepted filing is answered after the one write.
  for (const HubJson& a : answersOnceSaved(rig, *sf)) ++heard[a.value("ok", false) ? "ok" : a.value("err", "?")];
  EXPECT_EQ(heard, (std::map<std::string, int>{{"ok", 58}, {"full", 2}, {"busy", 1}}));
  std::ifstream in(dir / "moves.json");
  const auto saved = HubJson::parse(in, nullptr, false);
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["moves"].size(), 8u);
  // An hour on, the account is heard again.
  rig.loop.advance(3'600'000);
  file(again);
  EXPECT_EQ(heard["busy"], 1);
}

TEST(HubMoves, HolderFollowsTheBookAndAReleaseTellsTheListeners) {
  Rig rig;
  TestKey old("h old"), fresh("h new"), rival("h rival");
  std::vector<std::pair<std::string, std::string>> told;
  rig.hub.addMoveListener([&](const std::string& o, const std::string& n) { told.emplace_back(o, n); });
  const std::int64_t now = rig.loop.nowMs();
  auto sn = rig.admit(fresh);
  auto sr = rig.admit(rival);
  sn->say(moveOf(old, fresh, now));
  sr->say(moveOf(old, rival, now));
  rig.loop.poll();
  MoveEntry* entry = rig.hub.moves().of(old.id);
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(entry->contest);
  EXPECT_EQ(entry->holder, fresh.id);

  // A kept relay lists the move: changed, the holder is the old id.
  HubJson listed = HubJson{{"move", talvo_test::moveValue(old, fresh, now)}, {"listed", true}, {"at", now}};
  ASSERT_TRUE(rig.hub.moves().merge(listed, true));
  EXPECT_EQ(entry->holder, old.id);
  EXPECT_TRUE(told.empty());

  // It releases the rival's claim: one claim is left, and the listeners
  // learn where the old id leads.
  HubJson released = HubJson{{"move", talvo_test::moveValue(old, fresh, now)}, {"released", {rival.id}}};
  ASSERT_TRUE(rig.hub.moves().merge(released, true));
  EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{{old.id, fresh.id}}));
}

// ---- Guest ends

TEST(HubGuests, PresenceRoomsAndTheEndOfALink) {
  Rig rig;
  TestKey m("g member"), g("g guest"), h("g other");
  auto sm = rig.admit(m);
  sm->say(HubJson{{"join", kRoom}, {"token", kToken}});
  sm->say(HubJson{{"watch", {g.id}}});
  rig.loop.poll();
  drain(*sm);

  // A guest that has not said it is present joins and is in the room, but
  // not present.
  rig.federation->host()->guestSaid(3, 1, g.id, "tab", said(HubJson{{"join", kRoom}, {"token", kToken}}));
  rig.loop.poll();
  EXPECT_EQ(drain(*sm), std::vector<HubJson>{(HubJson{{"room", kRoom}, {"came", g.id}})});
  EXPECT_EQ(rig.hub.guests(), 1u);
  EXPECT_EQ(rig.hub.guestsOn(3), 1u);

  // The channel stays with its first account.
  rig.federation->host()->guestSaid(3, 1, h.id, "tab", said(HubJson{{"present", true}}));
  EXPECT_TRUE(drain(*sm).empty());

  rig.federation->host()->guestSaid(3, 1, g.id, "tab", said(HubJson{{"present", true}, {"mode", "busy"}}));
  rig.federation->host()->guestSaid(3, 1, g.id, "tab", said(HubJson{{"present", true}}));
  EXPECT_EQ(drain(*sm), (std::vector<HubJson>{HubJson{{"came", g.id}}, HubJson{{"busy", g.id}, {"is", true}}}));

  // Its direct packets are ignored; its room packets reach the room.
  Bytes direct = {1, 0, 0, 0, 9};
  Bytes mId = *bytesOfHex(m.id);
  direct.insert(direct.end(), mId.begin(), mId.end());
  direct.push_back('d');
  rig.federation->host()->guestSaid(3, 1, g.id, "tab", WsMessage{false, direct});
  rig.federation->host()->guestSaid(3, 1, g.id, "tab", WsMessage{false, roomPacket(kRoom, "hi")});
  ASSERT_EQ(sm->binaries.size(), 1u);
  EXPECT_EQ(sm->binaries[0][0], 2);
  EXPECT_EQ(hexOf(ByteView(sm->binaries[0]).subspan(17, 16)), g.id);

  // A second channel of the same account on another link, then the first
  // link goes: the account is still present.
  rig.federation->host()->guestSaid(5, 1, g.id, "pc", said(HubJson{{"present", true}}));
  rig.federation->host()->guestsGone(3);
  EXPECT_EQ(rig.hub.guestsOn(3), 0u);
  EXPECT_EQ(drain(*sm), std::vector<HubJson>{(HubJson{{"room", kRoom}, {"went", g.id}})});
  rig.federation->host()->guestGone(5, 1);
  auto told = drain(*sm);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["went"], g.id);
  EXPECT_EQ(rig.hub.guests(), 0u);
}

TEST(HubGuests, TwentyThousandChannelsALink) {
  Rig rig;
  TestKey g("bound guest");
  const HubJson nothing = HubJson{{"x", 1}};
  for (std::int64_t c = 0; c < static_cast<std::int64_t>(GuestTable::kMostPerLink); ++c) {
    rig.federation->host()->guestSaid(7, c, g.id, "", said(nothing));
  }
  EXPECT_EQ(rig.hub.guestsOn(7), GuestTable::kMostPerLink);
  rig.federation->host()->guestSaid(7, 1'000'000, g.id, "", said(nothing));
  EXPECT_EQ(rig.hub.guestsOn(7), GuestTable::kMostPerLink);
  rig.federation->host()->guestSaid(8, 0, g.id, "", said(nothing));
  EXPECT_EQ(rig.hub.guestsOn(8), 1u);
  // A bad account makes no end.
  rig.federation->host()->guestSaid(8, 1, "not an id", "", said(nothing));
  EXPECT_EQ(rig.hub.guestsOn(8), 1u);
  rig.federation->host()->guestsGone(7);
  EXPECT_EQ(rig.hub.guests(), 1u);
}

// ---- Room homes, against a via hub written apart (fake_via_hub.py) that is
// home to this relay's rooms.

// On a given port ("0": any free one), so that it can come back at the same
// address.
std::unique_ptr<talvo_test::FakeViaHub> homeHub(const TempDir& dir, const std::string& port = "0") {
  return std::make_unique<talvo_test::FakeViaHub>(dir, std::vector<std::string>{"--port", port}, "hub-" + port);
}

// A hub whose rooms' home is the via hub.
struct HomeRig : talvo_test::ViaRig {
  explicit HomeRig(const std::string& home) : ViaRig(home, true) {}
};

TEST(HubRoomHome, EndsGoHomeAndThoseNotWhereTheirRoomsAreClose4012) {
  TempDir files;
  auto home = homeHub(files);
  ASSERT_FALSE(home->port.empty());
  HomeRig rig(home->url);

  // Admitted while the rooms are here.
  TestKey early("rh early"), b("rh b"), c("rh c");
  auto se = rig.admit(early);
  ASSERT_EQ(se->texts.back()["ok"], true);
  EXPECT_EQ(rig.hub->checkRoomHome(), 0);

  rig.hub->start();
  ASSERT_TRUE(rig.until([&] { return rig.fed->roomsAway(); }));
  EXPECT_EQ(rig.hub->checkRoomHome(), 1);
  EXPECT_EQ(se->closeCode, 4012);
  EXPECT_EQ(se->closeReason, "rooms moved");

  // Admitted while they are away: it goes home; its room messages and
  // frames go there as kind 40 under its end number, and its end as 42.
  auto sb = rig.admit(b);
  sb->say(HubJson{{"join", kRoom}, {"token", kToken}});
  sb->sayBinary(roomPacket(kRoom, "hi"));
  rig.loop.poll();
  EXPECT_EQ(rig.hub->checkRoomHome(), 0);
  EXPECT_FALSE(sb->closeCode);
  sb->end();
  rig.loop.poll();
  ASSERT_TRUE(rig.until([&] { return home->binaries().size() >= 4; }));
  auto frames = home->binaries();
  auto textFrame = [&](const std::string& text) {
    return hexOf(*guest_frames::toHome(1, b.id, "", WsMessage{true, bytesOf(text)}));
  };
  HubJson present = HubJson{{"present", true}, {"key", base64Of(b.pub)}};
  EXPECT_EQ(frames[0], textFrame(present.dump()));
  EXPECT_EQ(frames[1], textFrame(HubJson{{"join", kRoom}, {"token", kToken}}.dump()));
  EXPECT_EQ(frames[2], hexOf(*guest_frames::toHome(1, b.id, "", WsMessage{false, roomPacket(kRoom, "hi")})));
  EXPECT_EQ(frames[3], hexOf(guest_frames::ended(1)));

  // The home link goes: an end that went home is no longer where its rooms
  // are. The 30 s check closes it.
  auto sc = rig.admit(c);
  ASSERT_EQ(sc->texts.back()["ok"], true);
  home.reset();
  ASSERT_TRUE(rig.until([&] { return !rig.fed->roomsAway(); }));
  EXPECT_FALSE(sc->closeCode);
  LogCapture log;
  rig.loop.advance(Hub::kRoomHomeMs);
  EXPECT_EQ(sc->closeCode, 4012);
  EXPECT_EQ(log.count("rooms: 1 connection(s) were not where their rooms are, closed to come back to them"), 1u);
  rig.hub->stop();
}

TEST(HubRoomHome, AnEndGivenAnOlderHomeLinkIsClosedToo) {
  TempDir files;
  auto home = homeHub(files);
  ASSERT_FALSE(home->port.empty());
  const std::string port = home->port;
  HomeRig rig(home->url);
  rig.hub->start();
  ASSERT_TRUE(rig.until([&] { return rig.fed->roomsAway(); }));
  const auto first = rig.fed->homeLinkNumber();
  TestKey c("old link c"), d("new link d");
  auto sc = rig.admit(c);
  ASSERT_EQ(sc->texts.back()["ok"], true);

  // The home relay comes back at the same address: a new link.
  home.reset();
  ASSERT_TRUE(rig.until([&] { return !rig.fed->roomsAway(); }));
  home = homeHub(files, port);
  ASSERT_EQ(home->port, port);
  // The first back-off after a lost link, then the dial.
  rig.loop.advance(backoffMs(1));
  ASSERT_TRUE(rig.until([&] { return rig.fed->roomsAway(); }));
  EXPECT_NE(rig.fed->homeLinkNumber(), first);
  auto sd = rig.admit(d);
  ASSERT_EQ(sd->texts.back()["ok"], true);

  EXPECT_EQ(rig.hub->checkRoomHome(), 1);
  EXPECT_EQ(sc->closeCode, 4012);
  EXPECT_FALSE(sd->closeCode);
  rig.hub->stop();
}

}  // namespace TALVO_UNIT
}  // namespace talvo_relay
