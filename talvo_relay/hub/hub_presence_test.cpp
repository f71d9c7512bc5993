// Presence: watches, modes, away, arrivals and departures, last seen and the
// directory requests this hub does not serve.

#include "talvo_relay/hub/hub_presence.h"

#include <gtest/gtest.h>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/sha256.h"
#include "talvo_relay/hub/hub.h"
#include "talvo_relay/hub/hub_test_util.h"
#include "talvo_relay/base/manual_loop.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using talvo_test::FakeHubSocket;
using talvo_test::TestKey;
using Rig = talvo_test::HubRig;

// Builds the expected list for a comparison with drain, which checks the number and order of
// messages as well as their content.
template <class... T>
std::vector<HubJson> seq(T&&... objects) {
  return {HubJson(std::forward<T>(objects))...};
}

// Emptying the socket's list makes each expectation cover only what came since the one before.
std::vector<HubJson> drain(FakeHubSocket& s) {
  std::vector<HubJson> out = s.texts;
  s.texts.clear();
  return out;
}

// A member admitted and done with its welcome; what it hears from here on.
std::shared_ptr<FakeHubSocket> member(Rig& rig, const TestKey& key, const std::string& device,
                                      HubJson extra = HubJson::object()) {
  extra["device"] = device;
  auto s = rig.admit(key, extra);
  s->texts.clear();
  return s;
}

// The poll lets the loop run whatever the message queued before the test reads the sockets.
void say(Rig& rig, FakeHubSocket& s, const HubJson& message) {
  s.say(message);
  rig.loop.poll();
}

void goes(Rig& rig, FakeHubSocket& s) {
  s.end();
  rig.loop.poll();
}

// All four fields are given even when empty, because a watch answer carries them every time.
HubJson watchAnswer(HubJson here, HubJson away, HubJson busy, HubJson seen) {
  return HubJson{
      {"here", std::move(here)}, {"away", std::move(away)}, {"busy", std::move(busy)}, {"seen", std::move(seen)}};
}

// Follows one account with two devices through its whole visit, checking that watchers hear about
// the account and not about its devices.
TEST(HubPresence, TwoDevicesComeOnceAreAwayTogetherAndGoAtTheAwayTime) {
  Rig rig;
  TestKey a("a"), b("b");
  auto wa = member(rig, a, "pc");
  // An account that has not been here yet is in no list and has no last-seen time.
  say(rig, *wa, HubJson{{"watch", HubJson::array({b.id})}});
  EXPECT_EQ(drain(*wa), seq(watchAnswer(HubJson::array(), HubJson::array(), HubJson::array(), HubJson::object())));

  auto b1 = member(rig, b, "phone");
  auto b2 = member(rig, b, "laptop");
  EXPECT_EQ(drain(*wa), seq(HubJson{{"came", b.id}}));

  say(rig, *b1, HubJson{{"away", true}});
  EXPECT_TRUE(drain(*wa).empty()) << "one of two devices away says nothing";
  // The clock moves between the two away flags, so the notice can only match if it carries the
  // second one's time.
  rig.loop.advance(1000);
  const std::int64_t awayAt = rig.loop.nowMs();
  say(rig, *b2, HubJson{{"away", true}});
  EXPECT_EQ(drain(*wa), seq(HubJson{{"away", b.id}, {"is", true}, {"at", awayAt}}));

  // A watch now answers it here and away.
  auto wc = member(rig, TestKey("c"), "pc");
  say(rig, *wc, HubJson{{"watch", HubJson::array({b.id})}});
  EXPECT_EQ(drain(*wc),
            seq(watchAnswer(HubJson::array({b.id}), HubJson::array({b.id}), HubJson::array(), HubJson::object())));

  // Five more seconds separate the away time from the departure; "went" must still carry the
  // earlier one.
  rig.loop.advance(5000);
  goes(rig, *b1);
  EXPECT_TRUE(drain(*wa).empty()) << "the other device is still here, away";
  goes(rig, *b2);
  EXPECT_EQ(drain(*wa), seq(HubJson{{"went", b.id}, {"at", awayAt}}));
  say(rig, *wa, HubJson{{"watch", HubJson::array({b.id})}});
  EXPECT_EQ(drain(*wa),
            seq(watchAnswer(HubJson::array(), HubJson::array(), HubJson::array(), HubJson{{b.id, awayAt}})));
}

// An account returns from away in two ways: its device says so, or another device joins.
TEST(HubPresence, BackFromAwayAndANewDeviceOfAnAwayAccount) {
  Rig rig;
  TestKey a("a"), b("b");
  auto wa = member(rig, a, "pc");
  say(rig, *wa, HubJson{{"watch", HubJson::array({b.id})}});
  auto b1 = member(rig, b, "phone");
  say(rig, *b1, HubJson{{"away", true}});
  drain(*wa);
  say(rig, *b1, HubJson{{"away", false}});
  EXPECT_EQ(drain(*wa), seq(HubJson{{"away", b.id}, {"is", false}, {"at", rig.loop.nowMs()}}));
  say(rig, *b1, HubJson{{"away", true}});
  drain(*wa);
  // The phone still says it is away, but the new laptop does not, so the account is back. No
  // "came" is due, as it was present all along.
  auto b2 = member(rig, b, "laptop");
  EXPECT_EQ(drain(*wa), seq(HubJson{{"away", b.id}, {"is", false}, {"at", rig.loop.nowMs()}}));
}

// An invisible account's second device must not tell watchers it is back:
// that would show an account that chose to be hidden.
TEST(HubPresence, InvisibleAccountsSayNothingButWentAndTheirLastSeen) {
  Rig rig;
  TestKey a("a"), b("b");
  auto wa = member(rig, a, "pc");
  say(rig, *wa, HubJson{{"watch", HubJson::array({b.id})}});
  drain(*wa);

  // The mode travels in the hello, so it is known before any "came" could be sent.
  auto b1 = member(rig, b, "phone", HubJson{{"mode", "invisible"}});
  say(rig, *b1, HubJson{{"away", true}});
  // Seating the laptop erases the away time the phone had just set. That is why awayAt is read
  // later, when the laptop goes and the time is recorded afresh.
  auto b2 = member(rig, b, "laptop");
  rig.loop.advance(1000);
  const std::int64_t awayAt = rig.loop.nowMs();
  goes(rig, *b2);  // the phone stays, away: its away time is recorded
  EXPECT_TRUE(drain(*wa).empty());

  // Not even "seen" has an entry: the account has not been visible yet, so no last-seen time was
  // kept.
  say(rig, *wa, HubJson{{"watch", HubJson::array({b.id})}});
  EXPECT_EQ(drain(*wa), seq(watchAnswer(HubJson::array(), HubJson::array(), HubJson::array(), HubJson::object())));

  // Back to normal: "came", then the away notice with its time.
  rig.loop.advance(1000);
  say(rig, *b1, HubJson{{"mode", "normal"}});
  EXPECT_EQ(drain(*wa), (seq(HubJson{{"came", b.id}}, HubJson{{"away", b.id}, {"is", true}, {"at", awayAt}})));

  // Invisible again: "went" now, and that is its last seen.
  rig.loop.advance(1000);
  const std::int64_t hidAt = rig.loop.nowMs();
  // The account has been away since awayAt, yet "went" must carry hidAt, because hiding counts
  // from the moment it is chosen.
  say(rig, *b1, HubJson{{"mode", "invisible"}});
  EXPECT_EQ(drain(*wa), seq(HubJson{{"went", b.id}, {"at", hidAt}}));
  say(rig, *wa, HubJson{{"watch", HubJson::array({b.id})}});
  EXPECT_EQ(drain(*wa), seq(watchAnswer(HubJson::array(), HubJson::array(), HubJson::array(), HubJson{{b.id, hidAt}})));
  rig.loop.advance(1000);
  goes(rig, *b1);
  EXPECT_TRUE(drain(*wa).empty()) << "an invisible account goes unseen";
}

// An invisible account must not show through what others can ask: a direct
// packet to it is answered as one to an absent account (and still given),
// and looks at its rooms leave it out.
TEST(HubPresence, AnInvisibleAccountIsAnsweredAsAbsentAndLeftOutOfLooks) {
  Rig rig;
  TestKey a("a"), hidden("hidden"), absent("absent"), d("d"), e("e");
  auto sa = member(rig, a, "pc");
  auto sh = member(rig, hidden, "phone", HubJson{{"mode", "invisible"}});
  // The packet is a type byte, a four-byte number with the highest byte first, the 16-byte
  // recipient id and one byte of payload. With number 2 it begins 1, 0, 0, 0, 2, and the ack
  // repeats the 2.
  auto packetTo = [](const std::string& to, std::uint32_t seq) {
    Bytes b = {1, 0, 0, 0, static_cast<std::uint8_t>(seq)};
    Bytes id = *bytesOfHex(to);
    b.insert(b.end(), id.begin(), id.end());
    b.push_back('x');
    return b;
  };
  sa->sayBinary(packetTo(absent.id, 1));
  rig.loop.poll();
  sa->sayBinary(packetTo(hidden.id, 2));
  rig.loop.poll();
  EXPECT_EQ(drain(*sa), seq(HubJson{{"ack", 1}, {"here", false}}, HubJson{{"ack", 2}, {"here", false}}));
  EXPECT_EQ(sh->binaries.size(), 1u) << "the packet is still handed over";

  const std::string room = "00112233445566778899aabbccddeeff";
  // Join and look carry the same token, since a looker whose token differs from the room's gets no
  // list.
  const HubJson join{{"join", room}, {"token", std::string(64, 'c')}};
  const HubJson look{{"look", room}, {"token", std::string(64, 'c')}};
  auto sd = member(rig, d, "pc");
  say(rig, *sd, join);
  auto se = member(rig, e, "pc");
  say(rig, *se, look);
  EXPECT_EQ(drain(*se), seq(HubJson{{"room", room}, {"look", HubJson::array({d.id})}}));
  // The joiner is hidden, so the list already sent is still right and nothing goes out. The second
  // look checks that asking directly does not reveal it either.
  say(rig, *sh, join);
  EXPECT_TRUE(drain(*se).empty()) << "its join changes no look list";
  say(rig, *se, look);
  EXPECT_EQ(drain(*se), seq(HubJson{{"room", room}, {"look", HubJson::array({d.id})}}));

  // Shown again: lookers see it, and hidden again: they see it go.
  say(rig, *sh, HubJson{{"mode", "normal"}});
  // Accounts are listed in the order they joined, so the revealed one comes after the earlier
  // member.
  EXPECT_EQ(drain(*se), seq(HubJson{{"room", room}, {"look", HubJson::array({d.id, hidden.id})}}));
  say(rig, *sh, HubJson{{"mode", "invisible"}});
  EXPECT_EQ(drain(*se), seq(HubJson{{"room", room}, {"look", HubJson::array({d.id})}}));
  say(rig, *sh, HubJson{{"leave", room}});
  EXPECT_TRUE(drain(*se).empty());
}

TEST(HubPresence, BusyMode) {
  Rig rig;
  TestKey a("a"), b("b");
  auto wa = member(rig, a, "pc");
  say(rig, *wa, HubJson{{"watch", HubJson::array({b.id})}});
  drain(*wa);
  // "came" has to precede "busy", or watchers would get a state for an account they hold as
  // absent.
  auto b1 = member(rig, b, "phone", HubJson{{"mode", "busy"}});
  EXPECT_EQ(drain(*wa), seq(HubJson{{"came", b.id}}, HubJson{{"busy", b.id}, {"is", true}}));
  say(rig, *wa, HubJson{{"watch", HubJson::array({b.id})}});
  EXPECT_EQ(drain(*wa),
            seq(watchAnswer(HubJson::array({b.id}), HubJson::array(), HubJson::array({b.id}), HubJson::object())));
  // Repeating the current mode is no change and stays silent.
  say(rig, *b1, HubJson{{"mode", "busy"}});
  EXPECT_TRUE(drain(*wa).empty());
  // An unknown word means normal, which ends busy.
  say(rig, *b1, HubJson{{"mode", "whatever"}});
  EXPECT_EQ(drain(*wa), seq(HubJson{{"busy", b.id}, {"is", false}}));
}

TEST(HubPresence, WatchesAreBoundedPerEnd) {
  Rig rig;
  TestKey a("a");
  auto wa = member(rig, a, "pc");
  // Three entries that must be skipped: text that is not hex, a number, and hex in capitals.
  HubJson ids = HubJson::array({"NOT HEX", 7, std::string(32, 'A')});
  // 600 different valid ids, 100 more than one end may watch.
  for (int i = 0; i < 600; ++i) ids.push_back(hexOf(sha256Bytes(viewOf("id " + std::to_string(i)))).substr(0, 32));
  say(rig, *wa, HubJson{{"watch", ids}});
  EXPECT_EQ(drain(*wa).size(), 1u);

  // The 501st id gets no watch: coming does not tell this end.
  auto wb = member(rig, TestKey("b"), "pc");
  say(rig, *wb, HubJson{{"watch", HubJson::array({a.id})}});
  drain(*wb);
  // The end is full, so this id is answered but not watched; the silence after that account's
  // arrival proves it.
  say(rig, *wa, HubJson{{"watch", HubJson::array({TestKey("late").id})}});
  auto answer = drain(*wa);
  ASSERT_EQ(answer.size(), 1u) << "an end at 500 watches is still answered";
  member(rig, TestKey("late"), "pc");
  EXPECT_TRUE(drain(*wa).empty());
}

// Inserts 200,001 accounts, one over the limit, so exactly the oldest must fall out.
TEST(HubPresence, LastSeenKeepsTheNewest200000) {
  ManualLoop loop;
  HubPresence::Ends ends;
  // Built without a rig, as no end or message is involved. It keeps references to the loop and the
  // table, which are therefore declared before it.
  HubPresence presence(loop, ends);
  for (std::size_t i = 0; i <= HubPresence::kLastSeen; ++i) presence.keepSeen("acct" + std::to_string(i), 1);
  EXPECT_EQ(presence.lastSeenSize(), HubPresence::kLastSeen);
  EXPECT_FALSE(presence.seen("acct0"));
  EXPECT_TRUE(presence.seen("acct1"));
  EXPECT_TRUE(presence.seen("acct" + std::to_string(HubPresence::kLastSeen)));
}

// Words found in no list, such as "whois", fall back to the text about handles.
TEST(HubPresence, DirectoryRequestsThisHubDoesNotServe) {
  Rig rig;
  auto s = member(rig, TestKey("a"), "pc");
  const struct {
    const char* word;
    const char* text;
  } cases[] = {
      {"acct-put", "This server keeps no accounts."},     {"acct-wasnt", "This server keeps no accounts."},
      {"acct-devices", "This server keeps no accounts."}, {"word-set", "This server keeps no invite words."},
      {"word", "This server keeps no invite words."},     {"invites-drop", "This server keeps no invites."},
      {"invite", "This server keeps no invites."},        {"whois", "This server keeps no handles."},
      {"handle-set", "This server keeps no handles."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    say(rig, *s, HubJson{{"dir", c.word}});
    EXPECT_EQ(drain(*s), seq(HubJson{{"dir", "err"}, {"about", c.word}, {"err", c.text}}));
  }
  // "move" is not refused here: it is a move filing, and one without a
  // statement is a bad one.
  say(rig, *s, HubJson{{"dir", "move"}});
  // A single answer shows that the presence code stayed silent and left the request to the move
  // handling.
  EXPECT_EQ(drain(*s), seq(HubJson{{"dir", "move"}, {"ok", false}, {"err", "bad"}}));
  EXPECT_FALSE(s->closeCode);
}

}  // namespace
}  // namespace talvo_relay
