/*
 * Drives a whole hub through fake sockets on a clock the test moves by hand. A test connects,
 * answers the greeting's nonce with a hello, and reads the outcome from the texts, binaries and
 * close code the socket recorded. Limits are checked at their edges by advancing the clock to the
 * millisecond or by filling slots one past the bound. After the hub closes a socket, the loop is
 * polled before connections are counted, because the closed socket leaves the count on a later
 * turn.
 */
#include "talvo_relay/hub/hub.h"

#include <gtest/gtest.h>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/federation/federation.h"
#include "talvo_relay/federation/home_book.h"
#include "talvo_relay/hub/held_mail.h"
#include "talvo_relay/hub/hub_test_util.h"
#include "talvo_relay/store/held_store.h"
#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/wire/wire_budget.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using talvo_test::FakeHubSocket;
using talvo_test::helloV1;
using talvo_test::helloV2;
using talvo_test::TestKey;

using Rig = talvo_test::HubRig;
using talvo_test::kHost;
constexpr std::int64_t kDay = 86'400'000;

// The characters alone, with no terminator, so payload("one") adds exactly 3 bytes to the
// held-bytes sums below.
Bytes payload(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Walks one connection through its whole life: greeting, hello, welcome, small requests, end. The
// hello spells the host with capitals and is still accepted.
TEST(HubHello, GreetingAndWelcome) {
  Rig rig;
  TestKey key("alice");
  auto s = rig.connect();
  const HubJson& g = s->greeting();
  EXPECT_TRUE(isLowerHex(g["hello"].get<std::string>(), 64));
  EXPECT_TRUE(g["v2"].get<bool>());
  EXPECT_FALSE(g.contains("pass"));
  EXPECT_EQ(rig.hub.connections(), 1);
  // A socket counts as a connection from the moment it opens, but as connected only once its hello
  // is accepted.
  EXPECT_EQ(rig.hub.connected(), 0);
  s->say(helloV2(key, s->nonce(), "Relay.Example"));
  ASSERT_EQ(s->texts.size(), 2u);
  const HubJson& w = s->texts[1];
  ASSERT_EQ(w["ok"], true) << w.dump();
  EXPECT_EQ(w["ok"], true);
  EXPECT_EQ(w["held"], 0);
  EXPECT_EQ(w["now"], rig.loop.nowMs());
  EXPECT_EQ(w["since"], rig.hub.since());
  EXPECT_EQ(w["helpers"], HubJson::array({"https://helper.example"}));
  EXPECT_EQ(rig.hub.connected(), 1);
  EXPECT_TRUE(rig.hub.passPins().signsV2(key.id));

  // The pong carries back whatever value came with the ping, here an object, unchanged.
  s->say({{"ping", {{"n", 1}}}});
  EXPECT_EQ(s->texts.back(), (HubJson{{"pong", {{"n", 1}}}}));
  s->say({{"push", true}});
  EXPECT_EQ(s->texts.back(), (HubJson{{"push", false}}));
  std::size_t told = s->texts.size();
  // An array is valid JSON but not an object; neither it nor an object with an unknown key may
  // draw an answer or break the connection, which the count of texts shows.
  s->sayText("[1, 2]");
  s->say({{"something", 1}});
  EXPECT_EQ(s->texts.size(), told) << "other frames are ignored";

  s->end();
  EXPECT_EQ(rig.hub.connected(), 0);
  EXPECT_EQ(rig.hub.connections(), 0);
}

TEST(HubHello, SilentConnectionsAndLeavingInHello) {
  Rig rig;
  auto silent = rig.connect();
  auto quitter = rig.connect();
  EXPECT_EQ(rig.hub.connections(), 2);
  quitter->end();
  quitter->end();
  EXPECT_EQ(rig.hub.connections(), 1) << "uncounted once";
  // One millisecond short of the 10 s hello limit nothing happens; the next advance of 1 ms
  // reaches it and closes the socket.
  rig.loop.advance(9'999);
  EXPECT_FALSE(silent->closeCode);
  rig.loop.advance(1);
  EXPECT_EQ(silent->closeCode, 4401);
  EXPECT_EQ(silent->closeReason, "no hello");
  rig.loop.poll();
  EXPECT_EQ(rig.hub.connections(), 0);

  // An admitted member is never closed by its hello timer.
  TestKey key("bob");
  auto s = rig.admit(key);
  // Twice the hello limit, so a timer left running after admission would show up as a close.
  rig.loop.advance(20'000);
  EXPECT_FALSE(s->closeCode);
}

TEST(HubHello, RefusalsCloseWithTheirCodes) {
  Rig rig;
  TestKey key("carol");
  auto s = rig.connect();
  HubJson hello = helloV2(key, s->nonce(), kHost);
  // The id is swapped after the hello was built for carol's key, so id and key no longer belong
  // together.
  hello["id"] = TestKey("mallory").id;
  s->say(hello);
  EXPECT_EQ(s->texts.back(), (HubJson{{"ok", false}, {"err", "bad hello"}}));
  EXPECT_EQ(s->closeCode, 4400);
  EXPECT_EQ(s->closeReason, "bad hello");
  rig.loop.poll();
  EXPECT_EQ(rig.hub.connections(), 0);

  auto big = rig.admit(key);
  // One byte over the largest binary frame taken; the last case below sends exactly 65,568 bytes
  // and stays open. An empty frame is closed with the same code as an oversized one.
  big->sayBinary(Bytes(65'569, 1));
  EXPECT_EQ(big->closeCode, 1009);
  EXPECT_EQ(big->closeReason, "too big");
  auto empty = rig.admit(TestKey("dave"));
  empty->sayBinary({});
  EXPECT_EQ(empty->closeCode, 1009);
  auto fits = rig.admit(TestKey("erin"));
  fits->sayBinary(Bytes(65'568, 9));
  EXPECT_FALSE(fits->closeCode);
}

// Sockets that have not said hello hold at most eight slots per place and a
// quarter of the 200 in all; past either, the one that waited longest goes
// ("full"). A member is admitted whatever they hold, up to all 200 slots;
// the 201st is refused only once 200 are past their hello.
TEST(HubHello, TwoHundredConnectionsAndHelloLessOnesTakeOnlyAShare) {
  Rig rig;
  std::vector<std::shared_ptr<FakeHubSocket>> one;
  const int perPlace = HubAdmission::kWaitingPerPlace;
  // The bound is inclusive, so this opens one socket more than a place may hold, and the ninth
  // pushes out the first.
  for (int i = 0; i <= perPlace; ++i) one.push_back(rig.connect("192.0.2.1"));
  EXPECT_EQ(one[0]->closeCode, 4503);
  EXPECT_EQ(one[0]->closeReason, "full");
  for (int i = 1; i <= perPlace; ++i) EXPECT_FALSE(one[i]->closeCode) << i;
  rig.loop.poll();
  EXPECT_EQ(rig.hub.connections(), perPlace);

  std::vector<std::shared_ptr<FakeHubSocket>> crowd;
  // One socket from each of 60 places keeps the per-place limit out of play. With the 8 still
  // waiting that makes 68 against a share of 50, so 18 have to go.
  for (int i = 0; i < 60; ++i) crowd.push_back(rig.connect("198.51.100." + std::to_string(i)));
  rig.loop.poll();
  EXPECT_EQ(rig.hub.connections(), HubAdmission::kMaxWaiting) << "the longest waiting went first";

  std::vector<std::shared_ptr<FakeHubSocket>> members;
  for (int i = 0; i < 200; ++i) {
    auto member = members.emplace_back(rig.admit(TestKey("m" + std::to_string(i))));
    ASSERT_FALSE(member->closeCode) << i;
    ASSERT_EQ(member->texts.back()["ok"], true) << i;
    // Lets a socket pushed out in this round leave the count before the next member connects.
    rig.loop.poll();
  }
  EXPECT_EQ(rig.hub.connections(), 200);
  // With 200 members admitted no slot is left for waiting sockets, so the whole crowd has been
  // closed by now.
  for (const auto& s : crowd) EXPECT_EQ(s->closeCode, 4503);
  auto extra = rig.connect();
  EXPECT_EQ(extra->closeCode, 4503);
  EXPECT_EQ(extra->closeReason, "full");
  // Not even a greeting goes to a socket that gets no slot.
  EXPECT_TRUE(extra->texts.empty());
  members[0]->end();
  rig.loop.poll();
  auto next = rig.connect();
  EXPECT_FALSE(next->closeCode);
}

// Admits a member from a chosen place, where the place decides whose slots are compared. The poll
// uncounts whatever socket had to make way, so callers can check the totals straight after. The
// seed picks the key, so different seeds stand for different accounts.
std::shared_ptr<FakeHubSocket> admitAt(Rig& rig, const std::string& seed, const std::string& place) {
  auto s = rig.connect(place);
  s->say(helloV2(TestKey(seed), s->nonce(), kHost));
  rig.loop.poll();
  return s;
}

// 200 idle members from 25 places, 8 each, hold every slot. A member from a
// place of its own is admitted at once, and the place holding the most gives
// up its longest idle end, closed "full"; a member from a place that holds
// the most is still turned away.
TEST(HubHello, AFullHubMakesWayForAPlaceWithFewerEnds) {
  Rig rig;
  std::vector<std::shared_ptr<FakeHubSocket>> idle;
  for (int p = 0; p < 25; ++p) {
    for (int k = 0; k < 8; ++k) {
      // Ends are stored place by place: place p owns indices 8p to 8p + 7, which the checks below
      // rely on.
      idle.push_back(admitAt(rig, "idle " + std::to_string(p) + "/" + std::to_string(k),
                             "203.0.113." + std::to_string(p)));
      // Spaces the ends 10 ms apart so that their idle times differ and the longest idle one is
      // unambiguous.
      rig.loop.advance(10);
    }
  }
  ASSERT_EQ(rig.hub.connected(), 200);
  // The first of them speaks: the second has been idle longest.
  idle[0]->say({{"ping", 1}});
  rig.loop.advance(10);

  auto fresh = admitAt(rig, "fresh", "198.51.100.7");
  EXPECT_FALSE(fresh->closeCode);
  ASSERT_FALSE(fresh->texts.empty());
  EXPECT_EQ(fresh->texts.back()["ok"], true);
  // All places hold eight, so the idle time decides. idle[0] has just spoken, which leaves idle[1]
  // as the longest idle.
  EXPECT_EQ(idle[1]->closeCode, 4503);
  EXPECT_EQ(idle[1]->closeReason, "full");
  int closed = 0;
  for (const auto& s : idle) closed += s->closeCode.has_value();
  EXPECT_EQ(closed, 1);
  rig.loop.poll();
  EXPECT_EQ(rig.hub.connections(), 200);
  EXPECT_EQ(rig.hub.connected(), 200);

  // From a place that holds the most: no slot, before its hello.
  auto same = rig.connect("203.0.113.9");
  // This place already holds eight, as many as any other, so taking a ninth slot would not even
  // things out.
  EXPECT_EQ(same->closeCode, 4503);
  EXPECT_TRUE(same->texts.empty());
  // A second from the new place still makes the slots fairer: another of
  // the places holding eight makes way, never the one that already did.
  auto second = admitAt(rig, "fresh two", "198.51.100.7");
  EXPECT_EQ(second->texts.back()["ok"], true);
  // The first place is down to seven, so idle[2] stays although it has been idle longer than the
  // ends of the other places.
  EXPECT_FALSE(idle[2]->closeCode);
  closed = 0;
  // Starts at 8 to skip the first place, whose idle[1] was closed earlier; exactly one end
  // elsewhere has to be gone.
  for (std::size_t i = 8; i < idle.size(); ++i) closed += idle[i]->closeCode.has_value();
  EXPECT_EQ(closed, 1);
  rig.loop.poll();
  EXPECT_EQ(rig.hub.connections(), 200);
}

// A pinned account's version-1 hellos, each refusal held 120 s: those
// sockets hold only the hello-less share, longest waiting first out, so a
// member still comes in; the refusals of those let go are never sent.
TEST(HubHello, HeldRefusalsHoldOnlyTheHelloLessShare) {
  Rig rig;
  TestKey pinned("pinned");
  // This admission pins the account, which is what makes its version-1 hellos refusable
  // afterwards.
  auto first = rig.admit(pinned);
  first->end();
  rig.loop.poll();
  // Uses up the one refusal that goes out at once, so those that follow are all delayed.
  auto once = rig.connect("192.0.2.200");
  once->say(helloV1(pinned, once->nonce()));
  ASSERT_EQ(once->closeCode, 4400) << "the first refusal in the hour goes at once";
  rig.loop.poll();

  auto member = admitAt(rig, "member", "192.0.2.250");
  std::vector<std::shared_ptr<FakeHubSocket>> held;
  for (int i = 0; i < 199; ++i) {
    // Spread over 25 places, 199 sockets come to at most 8 per place. The per-place limit
    // therefore never acts, and what is measured is the overall share alone.
    auto s = rig.connect("203.0.113." + std::to_string(i % 25));
    s->say(helloV1(pinned, s->nonce()));
    held.push_back(s);
  }
  rig.loop.poll();
  // The admitted member plus the full share of 50 waiting sockets: 51 connections, though 200 were
  // opened since the last refusal.
  EXPECT_EQ(rig.hub.connections(), 1 + HubAdmission::kMaxWaiting);
  EXPECT_EQ(rig.hub.passPins().delayedRefusals(), static_cast<std::size_t>(HubAdmission::kMaxWaiting));

  auto fresh = admitAt(rig, "fresh", "198.51.100.7");
  EXPECT_FALSE(fresh->closeCode);
  ASSERT_FALSE(fresh->texts.empty());
  EXPECT_EQ(fresh->texts.back()["ok"], true);
  rig.loop.poll();
  // The newcomer took a waiting slot until its hello, pushing one held refusal out, and then left
  // the share by being admitted: 2 members and 49 held sockets.
  EXPECT_EQ(rig.hub.connections(), 2 + HubAdmission::kMaxWaiting - 1);

  // The clock has not moved since the held hellos arrived, so the remaining refusals all fall due
  // together.
  rig.loop.advance(PassPins::kRefusalDelayMs);
  int refused = 0;
  for (const auto& s : held) {
    ASSERT_TRUE(s->closeCode);
    if (*s->closeCode == 4400) {
      ++refused;
      EXPECT_EQ(s->texts.back()["ok"], false);
    } else {
      EXPECT_EQ(*s->closeCode, 4503);
      // A socket let go early must not get its refusal text as well, or the refusal would have
      // skipped its delay.
      EXPECT_EQ(s->texts.size(), 1u) << "the greeting only";
    }
  }
  // Of the 199 sockets, 49 waited out the delay and were refused; the other 150 were closed as
  // "full".
  EXPECT_EQ(refused, HubAdmission::kMaxWaiting - 1);
  EXPECT_FALSE(member->closeCode);
  EXPECT_FALSE(fresh->closeCode);
}

TEST(HubAdmission, SameDeviceIsReplacedAndEightDevicesAtMost) {
  Rig rig;
  TestKey key("frank");
  auto a = rig.admit(key, {{"device", "phone"}});
  auto b = rig.admit(key, {{"device", "phone"}});
  EXPECT_EQ(a->closeCode, 4409);
  EXPECT_EQ(a->closeReason, "replaced");
  EXPECT_FALSE(b->closeCode);
  rig.loop.poll();
  EXPECT_EQ(rig.hub.connected(), 1);

  auto noName1 = rig.admit(key);
  auto noName2 = rig.admit(key);
  EXPECT_EQ(noName1->closeCode, 4409) << "two ends without a device name count as one device";
  rig.loop.poll();

  std::vector<std::shared_ptr<FakeHubSocket>> more;
  // Six new devices join the phone and the unnamed end, which makes exactly eight, so nobody has
  // to go yet.
  for (int i = 0; i < 6; ++i) more.push_back(rig.admit(key, {{"device", "d" + std::to_string(i)}}));
  rig.loop.poll();
  EXPECT_EQ(rig.hub.connected(), 8);
  EXPECT_FALSE(b->closeCode);
  auto ninth = rig.admit(key, {{"device", "d9"}});
  // b is the phone, the earliest admitted end still connected after a and noName1 were replaced.
  EXPECT_EQ(b->closeCode, 4409) << "the oldest end goes";
  rig.loop.poll();
  EXPECT_EQ(rig.hub.connected(), 8);
  EXPECT_FALSE(ninth->closeCode);
}

TEST(HubAdmission, HeldMailIsHandedOverExceptWhatThisDeviceSent) {
  Rig rig;
  TestKey key("grace");
  TestKey sender("heidi");
  // The outcome is false when the mail was held, true when it went to a live end, and empty when
  // the recipient id is not acceptable, as with the capital hex digits at the end of this test.
  ASSERT_EQ(talvo_test::deliverNow(rig, key.id, sender.id, payload("one")), false);
  ASSERT_EQ(talvo_test::deliverNow(rig, key.id, sender.id, payload("two")), false);
  // Each held letter counts its whole frame, 17 bytes of header (one byte and the 16-byte sender
  // id) and 3 of text, plus a fixed overhead.
  EXPECT_EQ(rig.hub.heldBytes(), 2 * (17 + 3 + HeldMail::kOverhead));
  EXPECT_EQ(rig.hub.toRead(key.id), 2);

  // A peek takes nothing and is not present.
  auto peek = rig.admit(key, {{"peek", true}});
  // "here" is false although the peeking socket belongs to this very account: a peek does not make
  // its account present.
  EXPECT_EQ(peek->texts.back(), (HubJson{{"ok", true}, {"held", 2}, {"peek", true}, {"here", false}}));
  EXPECT_EQ(peek->closeCode, 1000);
  EXPECT_EQ(peek->closeReason, "looked");
  rig.loop.poll();
  EXPECT_EQ(rig.hub.connected(), 0);
  EXPECT_EQ(rig.hub.toRead(key.id), 2);

  auto s = rig.admit(key, {{"device", "laptop"}});
  EXPECT_EQ(s->texts.back()["held"], 2);
  ASSERT_EQ(s->binaries.size(), 2u);
  // The expected frame is built by hand, a leading 1, the sender's id as raw bytes, then the text,
  // so a change of layout fails here.
  Bytes want = {1};
  Bytes id = *bytesOfHex(sender.id);
  want.insert(want.end(), id.begin(), id.end());
  want.insert(want.end(), {'o', 'n', 'e'});
  EXPECT_EQ(s->binaries[0], want);
  // Mail handed over stops counting at once, both in bytes and in the number left to read.
  EXPECT_EQ(rig.hub.heldBytes(), 0);
  EXPECT_EQ(rig.hub.toRead(key.id), 0);

  // Live now: delivered at once.
  EXPECT_EQ(talvo_test::deliverNow(rig, key.id, sender.id, payload("three")), true);
  EXPECT_EQ(s->binaries.size(), 3u);
  EXPECT_FALSE(talvo_test::deliverNow(rig, "ABCDEF0123456789ABCDEF0123456789", sender.id, payload("x")).has_value());
}

TEST(HubAdmission, OldHeldMailIsNotHandedOver) {
  Rig rig;
  TestKey key("ivan");
  TestKey sender("judy");
  talvo_test::deliverNow(rig, key.id, sender.id, payload("old"));
  // One millisecond past 30 days for the first letter; the second is sent after the jump and is
  // fresh.
  rig.loop.setWallMs(rig.loop.nowMs() + 30 * kDay + 1);
  talvo_test::deliverNow(rig, key.id, sender.id, payload("new"));
  auto s = rig.admit(key);
  EXPECT_EQ(s->texts.back()["held"], 1);
  ASSERT_EQ(s->binaries.size(), 1u);
  // The last byte tells the two letters apart: "new" ends in w, "old" in d.
  EXPECT_EQ(s->binaries[0].back(), 'w');
  // The expired letter gives its bytes back too, even though nobody received it.
  EXPECT_EQ(rig.hub.heldBytes(), 0);
}

TEST(HubAdmission, PinnedAccountsDelayedRefusalAndStop) {
  Rig rig;
  TestKey key("kim");
  auto a = rig.admit(key);
  a->end();
  auto once = rig.connect();
  once->say(helloV1(key, once->nonce()));
  EXPECT_EQ(once->closeCode, 4400);
  auto later = rig.connect();
  // A second refusal within the hour is delayed, so the socket stays open with no answer yet.
  later->say(helloV1(key, later->nonce()));
  EXPECT_FALSE(later->closeCode);
  rig.loop.advance(10'000);
  EXPECT_FALSE(later->closeCode) << "the hello timer no longer runs";
  // Together with the 10 s above this makes the full 120 s delay.
  rig.loop.advance(110'000);
  EXPECT_EQ(later->closeCode, 4400);
  EXPECT_EQ(later->texts.back()["err"], "This account signs in a newer way now: update Orvane on this device.");

  auto held = rig.connect();
  held->say(helloV1(key, held->nonce()));
  rig.hub.stop();
  // Well past the 120 s delay: a refusal that survived the stop would have fired by now and shown
  // 4400 in place of 1001.
  rig.loop.advance(200'000);
  EXPECT_EQ(held->closeCode, 1001) << "stop drops delayed refusals unsent and says it is going";
}

TEST(HubLifecycle, StopClosesEndsAndLeavesTheCleanMark) {
  talvo_test::TempDir dir;
  std::int64_t firstSince = 0;
  {
    // The inner scope destroys the first hub before the second opens the same directory, as a
    // restart would.
    Rig rig(dir.path(), std::nullopt, true);
    rig.hub.start();
    firstSince = rig.hub.since();
    TestKey key("leo");
    // leo is not connected, so this letter is held and must survive the restart. nina is another
    // account, so her admission does not collect it.
    talvo_test::deliverNow(rig, key.id, TestKey("mia").id, payload("kept"));
    auto s = rig.admit(TestKey("nina"));
    auto inHello = rig.connect();
    rig.hub.stop();
    // Every member socket hears the hub go, admitted or still in its hello.
    EXPECT_EQ(s->closeCode, 1001);
    EXPECT_EQ(inHello->closeCode, 1001);
  }
  Rig rig(dir.path(), std::nullopt, true);
  // Set before start and five seconds on, so a since equal to the first one has to come from what
  // the first run stored.
  rig.loop.setWallMs(firstSince + 5000);
  rig.hub.start();
  EXPECT_EQ(rig.hub.since(), firstSince) << "the clean mark moves since back";
  EXPECT_EQ(rig.hub.toRead(TestKey("leo").id), 1) << "held mail replayed";
  EXPECT_TRUE(std::filesystem::exists(dir / "hub-v2.json"));
  // No pass phrase was set in this test, so no record of passed accounts is written; the test
  // below sees the file appear.
  EXPECT_FALSE(std::filesystem::exists(dir / "hub-pass.json"));
  rig.hub.stop();
}

TEST(HubLifecycle, PassPhraseAdmission) {
  talvo_test::TempDir dir;
  Rig rig(dir.path(), "sesame");
  rig.hub.start();
  TestKey key("olga");
  auto s = rig.connect();
  EXPECT_EQ(s->greeting()["pass"], true);
  // The relay's id serves as the salt, so the same phrase gives a different key on another relay.
  EXPECT_EQ(s->greeting()["salt"], rig.hub.relayId());
  HubJson hello = helloV2(key, s->nonce(), kHost);
  // The proof covers this connection's nonce and the account id, so it fits neither another
  // connection nor another account. It is added after the hello is built, and the hello is still
  // accepted.
  hello["pass"] = hexOf(PassPins::passProof(PassPins::passKeyOf("sesame", rig.hub.relayId()), s->nonce(), key.id));
  s->say(hello);
  EXPECT_EQ(s->texts.back()["ok"], true);
  EXPECT_TRUE(rig.hub.passPins().passed(key.id));
  rig.hub.stop();
  EXPECT_TRUE(std::filesystem::exists(dir / "hub-pass.json"));
}

}  // namespace
}  // namespace talvo_relay
