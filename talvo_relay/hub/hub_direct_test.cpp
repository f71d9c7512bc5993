// Direct packets from members and the limits of held mail.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/hub/held_mail.h"
#include "talvo_relay/hub/hub.h"
#include "talvo_relay/hub/hub_test_util.h"
#include "talvo_relay/store/held_store.h"
#include "talvo_relay/traffic/traffic.h"
#include "talvo_relay/wire/wire_budget.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using talvo_test::FakeHubSocket;
using talvo_test::TestKey;
using Rig = talvo_test::HubRig;

// Drives a hub through fake sockets and a manual clock, checking how a member's direct packet is
// answered, delivered, held or refused. A packet goes in as type, sequence number, recipient and
// payload, and comes out as type, sender and payload, so packetTo builds the input and frameFrom
// the frame expected from it. The tests compare those bytes, the JSON answer and the held byte
// count, which adds HeldMail::kOverhead to each frame's length. Where a folder backs the rig,
// start() comes before the first packet, and what a run left on disk is read through a second
// store once the rig is gone.
constexpr std::int64_t kDay = 86'400'000;

// Dereferences the parse result unchecked, so `id` must be valid hex; the header sizes below count
// on its 32 digits giving 16 bytes.
Bytes idBytes(const std::string& id) { return *bytesOfHex(id); }

// type, seq, recipient, payload
Bytes packetTo(const std::string& to, ByteView payload, std::uint32_t seq = 1, std::uint8_t type = 1) {
  // The sequence number goes big-endian: 0x01020304 becomes the bytes 1, 2, 3, 4. With the type
  // and the 16-byte recipient the header is 21 bytes.
  Bytes b = {type, static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
             static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
  Bytes id = idBytes(to);
  b.insert(b.end(), id.begin(), id.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// A packet whose whole length is `length` (at least 21).
Bytes packetOfLength(const std::string& to, std::size_t length, std::uint32_t seq = 1) {
  // The subtraction is unsigned, so a length under 21 would wrap round to a huge payload instead
  // of failing cleanly.
  return packetTo(to, Bytes(length - 21, 0x61), seq);
}

// type, sender, payload
Bytes frameFrom(const std::string& from, ByteView payload, std::uint8_t type = 1) {
  // The header here is 17 bytes, four fewer than a packet's, because the sequence number is for
  // the sender's answer alone. A 22-byte packet thus arrives as an 18-byte frame.
  Bytes b = {type};
  Bytes id = idBytes(from);
  b.insert(b.end(), id.begin(), id.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string lastText(const FakeHubSocket& s) { return s.texts.back().dump(); }

// Each row sends one frame and states the close code, the answer and the delivered length; nullopt
// means that none of these may happen. Both size edges are pinned: 65,568 bytes pass and 65,569
// close the socket, while 21 bytes, a header with nothing after it, are ignored without an answer
// and 22 are delivered.
TEST(HubPacket, DispatchBySizeAndType) {
  Rig rig;
  TestKey to("to");
  auto recipient = rig.admit(to);
  const struct {
    const char* name;
    Bytes frame;
    std::optional<int> close;
    std::optional<std::string> answer;
    std::optional<std::size_t> given;  // length of the frame the recipient gets
  } cases[] = {
      {"empty", {}, 1009, std::nullopt, std::nullopt},
      {"65,569 bytes", packetOfLength(to.id, 65'569), 1009, std::nullopt, std::nullopt},
      {"65,568 bytes", packetOfLength(to.id, 65'568), std::nullopt, R"({"ack":1,"here":true})", 65'564},
      {"21 bytes: no payload", packetOfLength(to.id, 21), std::nullopt, std::nullopt, std::nullopt},
      {"22 bytes", packetOfLength(to.id, 22), std::nullopt, R"({"ack":1,"here":true})", 18},
      {"unknown type", Bytes(40, 9), std::nullopt, std::nullopt, std::nullopt},
      {"room packet", Bytes(18, 2), std::nullopt, std::nullopt, std::nullopt},
      {"room note too long", Bytes(530, 4), std::nullopt, std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sender for each row, since some rows end with the sender's socket closed. The
    // recipient is shared, which is why its frames are counted from a mark taken before each send.
    auto sender = rig.admit(TestKey("sender" + std::to_string(n++)));
    // Taken after admission, so the texts the sender got on its way in are not mistaken for an
    // answer.
    std::size_t texts = sender->texts.size();
    std::size_t heard = recipient->binaries.size();
    sender->sayBinary(c.frame);
    rig.loop.poll();
    EXPECT_EQ(sender->closeCode, c.close);
    if (c.close) {
      EXPECT_EQ(sender->closeReason, "too big");
    }
    if (c.answer) {
      ASSERT_EQ(sender->texts.size(), texts + 1);
      EXPECT_EQ(lastText(*sender), *c.answer);
    } else {
      EXPECT_EQ(sender->texts.size(), texts);
    }
    if (c.given) {
      ASSERT_EQ(recipient->binaries.size(), heard + 1);
      EXPECT_EQ(recipient->binaries.back().size(), *c.given);
    } else {
      EXPECT_EQ(recipient->binaries.size(), heard);
    }
  }
  // The recipient stayed connected throughout, so a frame was either delivered live or dropped,
  // and none may have been put aside.
  EXPECT_EQ(rig.hub.heldBytes(), 0);
}

TEST(HubDirect, GivenLiveOrHeldForLater) {
  Rig rig;
  TestKey a("a"), b("b"), c("c");
  auto sa = rig.admit(a);
  auto b1 = rig.admit(b, {{"device", "one"}});
  auto b2 = rig.admit(b, {{"device", "two"}, {"stamp", true}});

  // Every open end of the recipient, never stamped across accounts; the
  // sequence number is echoed as an unsigned number.
  sa->sayBinary(packetTo(b.id, text("hello"), 0xFFFFFFFF));
  // With a signed 32-bit sequence number this would read -1.
  EXPECT_EQ(lastText(*sa), R"({"ack":4294967295,"here":true})");
  ASSERT_EQ(b1->binaries.size(), 1u);
  EXPECT_EQ(b1->binaries[0], frameFrom(a.id, text("hello")));
  ASSERT_EQ(b2->binaries.size(), 1u);
  // This end asked for stamps, yet gets the same plain frame as b1, because the sender is another
  // account.
  EXPECT_EQ(b2->binaries[0], frameFrom(a.id, text("hello")));

  // Nobody of c's is here: held, and handed over at c's admission.
  sa->sayBinary(packetTo(c.id, text("later"), 2));
  EXPECT_EQ(lastText(*sa), R"({"ack":2,"here":false})");
  EXPECT_EQ(rig.hub.toRead(c.id), 1);
  // A 17-byte frame header and the 5 bytes of "later", plus the fixed overhead; the packet's four
  // sequence bytes are not kept.
  EXPECT_EQ(rig.hub.heldBytes(), 17 + 5 + HeldMail::kOverhead);
  auto sc = rig.admit(c);
  // The welcome is still the last text, as held mail follows it as binary frames.
  EXPECT_EQ(sc->texts.back()["held"], 1);
  ASSERT_EQ(sc->binaries.size(), 1u);
  EXPECT_EQ(sc->binaries[0], frameFrom(a.id, text("later")));
  EXPECT_EQ(rig.hub.heldBytes(), 0);
}

// Mail to one's own account depends on the device name on both sides: the sending device never
// gets its own packet, live or held, while another device does. Only ends admitted with "stamp"
// are told which device sent it.
TEST(HubDirect, OwnAccountReachesOtherDevicesOnlyAndIsHeldForThem) {
  Rig rig;
  TestKey a("own");
  auto laptop = rig.admit(a, {{"device", "laptop"}});
  auto phone = rig.admit(a, {{"device", "phone"}, {"stamp", true}});
  auto tablet = rig.admit(a, {{"device", "tablet"}});

  laptop->sayBinary(packetTo(a.id, text("note"), 3));
  EXPECT_EQ(lastText(*laptop), R"({"ack":3,"here":true})");
  EXPECT_TRUE(laptop->binaries.empty()) << "never back to the sending end";
  // A stamped frame is type 7, the account's 16 bytes, one byte for the name's length, the name,
  // then the payload. Here that is 6, "laptop" and "note", with no separator, so the length byte
  // alone tells where the payload begins.
  Bytes stamped = {7};
  Bytes id = idBytes(a.id);
  stamped.insert(stamped.end(), id.begin(), id.end());
  stamped.push_back(6);
  for (char ch : std::string("laptopnote")) stamped.push_back(static_cast<std::uint8_t>(ch));
  ASSERT_EQ(phone->binaries.size(), 1u);
  EXPECT_EQ(phone->binaries[0], stamped);
  ASSERT_EQ(tablet->binaries.size(), 1u);
  EXPECT_EQ(tablet->binaries[0], frameFrom(a.id, text("note")));

  // Alone: held with the device's name; not something a person would read.
  phone->end();
  tablet->end();
  rig.loop.poll();
  laptop->sayBinary(packetTo(a.id, text("memo"), 4));
  // "here" is false although the sender itself is connected: it asks whether another end took the
  // packet.
  EXPECT_EQ(lastText(*laptop), R"({"ack":4,"here":false})");
  EXPECT_EQ(rig.hub.toRead(a.id), 0);
  std::int64_t held = rig.hub.heldBytes();
  // The 4 bytes of "memo" and the 17-byte header; the device name kept with the frame adds nothing
  // to the count.
  EXPECT_EQ(held, 17 + 4 + HeldMail::kOverhead);

  // The same device again: it stays held. Another device gets it, stamped.
  auto laptopAgain = rig.admit(a, {{"device", "laptop"}});
  // A second socket under the same device name replaces the first, which is closed with 4409.
  EXPECT_EQ(laptop->closeCode, 4409);
  // The welcome leaves out what this device sent itself, so it says 0 although the frame is still
  // held, as the unchanged byte count shows.
  EXPECT_EQ(laptopAgain->texts.back()["held"], 0);
  EXPECT_TRUE(laptopAgain->binaries.empty());
  EXPECT_EQ(rig.hub.heldBytes(), held);
  laptopAgain->end();
  rig.loop.poll();
  auto phoneAgain = rig.admit(a, {{"device", "phone"}, {"stamp", true}});
  EXPECT_EQ(phoneAgain->texts.back()["held"], 1);
  ASSERT_EQ(phoneAgain->binaries.size(), 1u);
  EXPECT_EQ(phoneAgain->binaries[0][0], 7);
  // The last byte of "memo": the held payload came through whole behind the stamp.
  EXPECT_EQ(phoneAgain->binaries[0].back(), 'o');
  EXPECT_EQ(rig.hub.heldBytes(), 0);
}

// Type 8 marks a packet quiet. That affects only the count of mail to read: it is held, handed
// over and delivered as type 1, in the order it was sent.
TEST(HubDirect, QuietIsHeldQuietUncountedAndGivenAsDirect) {
  Rig rig;
  TestKey a("qa"), c("qc");
  auto sa = rig.admit(a);
  sa->sayBinary(packetTo(c.id, text("shh"), 9, 8));
  EXPECT_EQ(lastText(*sa), R"({"ack":9,"here":false})");
  sa->sayBinary(packetTo(c.id, text("hey"), 10, 1));
  EXPECT_EQ(rig.hub.toRead(c.id), 1) << "the quiet one is not counted";
  auto peek = rig.admit(c, {{"peek", true}});
  // A peek answers with the count to read, so 1, and takes nothing: the real admission below still
  // finds both frames. The welcome's "held" counts frames to hand over, so there it is 2.
  EXPECT_EQ(peek->texts.back()["held"], 1);

  auto sc = rig.admit(c);
  EXPECT_EQ(sc->texts.back()["held"], 2);
  ASSERT_EQ(sc->binaries.size(), 2u);
  EXPECT_EQ(sc->binaries[0], frameFrom(a.id, text("shh")));
  EXPECT_EQ(sc->binaries[1], frameFrom(a.id, text("hey")));

  // Live, a quiet packet is an ordinary one.
  sa->sayBinary(packetTo(c.id, text("now"), 11, 8));
  EXPECT_EQ(lastText(*sa), R"({"ack":11,"here":true})");
  EXPECT_EQ(sc->binaries.back(), frameFrom(a.id, text("now")));
}

TEST(HubDirect, MovedRecipientIsRefusedAndTheMoveToldOnce) {
  Rig rig;
  TestKey a("ma"), old("old"), fresh("fresh");
  // The move is registered before any packet is sent, so the old id is already known as moved when
  // the first one arrives.
  auto [entry, verdict] = rig.hub.moves().take(talvo_test::moveValue(old, fresh, rig.loop.nowMs()));
  ASSERT_NE(entry, nullptr);
  auto sa = rig.admit(a);
  sa->sayBinary(packetTo(old.id, text("x"), 5));
  ASSERT_GE(sa->texts.size(), 2u);
  // The refusal comes first and the signed move after it, hence the second text from the end.
  EXPECT_EQ(sa->texts[sa->texts.size() - 2].dump(), R"({"nak":5,"err":"moved"})");
  EXPECT_EQ(sa->texts.back()["moved"], old.id);
  EXPECT_EQ(sa->texts.back()["move"], *rig.hub.moves().statementOf(old.id));
  std::size_t told = sa->texts.size();
  sa->sayBinary(packetTo(old.id, text("y"), 6));
  // Exactly one more text: the second packet is refused like the first, but this sender has
  // already been told of the move.
  ASSERT_EQ(sa->texts.size(), told + 1);
  EXPECT_EQ(lastText(*sa), R"({"nak":6,"err":"moved"})");
  EXPECT_EQ(rig.hub.heldBytes(), 0);
}

// An error outweighs everything else, as the last row shows with "here" set to true as well. With
// neither an error nor a "here", the outcome is still open and the answer says "waiting".
TEST(HubDirect, FederationOutcomeAnswers) {
  const struct {
    std::optional<bool> here;
    std::optional<std::string> err;
    const char* answer;
  } cases[] = {
      {true, std::nullopt, R"({"ack":7,"here":true,"fed":true})"},
      {false, std::nullopt, R"({"ack":7,"here":false,"fed":true})"},
      {std::nullopt, std::nullopt, R"({"ack":7,"here":false,"fed":true,"waiting":true})"},
      {std::nullopt, "unknown", R"({"nak":7,"err":"unknown"})"},
      {true, "moved", R"({"nak":7,"err":"moved"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(DirectPackets::passAnswer(7, c.here, c.err).dump(), c.answer);
}

// Two separate bounds, each tried at its edge: 2000 frames and 8,388,608 bytes for one account.
// The byte bound counts frame lengths without the overhead, although heldBytes() includes it: 127
// frames of 65,585 bytes make 8,329,295, and one of 59,313 reaches the bound exactly.
TEST(HubHeld, PerAccountLimits) {
  TestKey a("la"), to("lt");
  // Frames of 65,585 bytes: 127 of them leave 59,313 bytes of the 8 MiB.
  const std::size_t room = 8'388'608 - 127 * (17 + 65'568);
  const struct {
    const char* name;
    std::size_t prefill;         // frames held before
    std::size_t prefillPayload;  // their payload
    std::size_t frame;           // the new frame's length
    bool held;
  } cases[] = {
      {"1999 held: the 2000th is held", 1999, 1, 18, true},
      {"2000 held: the 2001st is full", 2000, 1, 18, false},
      {"to exactly 8,388,608 bytes", 127, 65'568, room, true},
      {"to 8,388,609 bytes", 127, 65'568, room + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // From many senders: no one sender may fill an account alone.
    for (std::size_t i = 0; i < c.prefill; ++i) {
      char from[33];
      // Padded to 32 hex digits to make a valid sender id, with one more char in the buffer for
      // the terminator.
      std::snprintf(from, sizeof from, "%032zx", i + 1);
      // False means held because nobody is here; a refusal would be nullopt, and would leave the
      // prefill short.
      ASSERT_EQ(talvo_test::deliverNow(rig, to.id, from, Bytes(c.prefillPayload, 1)), false);
    }
    std::int64_t before = rig.hub.heldBytes();
    auto sa = rig.admit(a);
    // Four bytes longer than the frame wanted, for the sequence number that the hub strips.
    sa->sayBinary(packetOfLength(to.id, c.frame + 4, 12));
    EXPECT_EQ(lastText(*sa), c.held ? R"({"ack":12,"here":false})" : R"({"nak":12,"err":"full"})");
    std::int64_t added = c.held ? static_cast<std::int64_t>(c.frame) + HeldMail::kOverhead : 0;
    EXPECT_EQ(rig.hub.heldBytes(), before + added) << "nothing held is dropped to make room";
  }
}

// The cap is set so that one sender's share is 1000 bytes, overhead included. A frame of 1000
// minus the overhead fills it exactly and is held; one byte more costs 1001 and is refused.
TEST(HubHeld, ASendersShareOfTheCapCountsEachFramesRealCost) {
  TestKey a("ca"), to("ct");
  const std::int64_t share = 1000;
  const auto fits = static_cast<std::size_t>(share - HeldMail::kOverhead);
  for (auto [frame, held] : {std::pair<std::size_t, bool>{fits, true}, {fits + 1, false}}) {
    SCOPED_TRACE(frame);
    Rig rig(std::nullopt, std::nullopt, false, share * HeldMail::kSenderShare);
    auto sa = rig.admit(a);
    sa->sayBinary(packetOfLength(to.id, frame + 4, 1));
    EXPECT_EQ(lastText(*sa), held ? R"({"ack":1,"here":false})" : R"({"nak":1,"err":"full"})");
    EXPECT_EQ(rig.hub.heldBytes(), held ? share : 0);
    EXPECT_EQ(rig.hub.oldestKept().has_value(), held) << "a refused account leaves no empty list";
  }
}

// Calls deliver directly, where the size bound applies to the payload alone: 65,568 bytes pass
// here, while on a member's socket that is the limit for the whole packet.
TEST(HubHeld, DeliverRefusesWhatIsNotCleanlyAddressed) {
  Rig rig;
  TestKey a("da"), b("db");
  std::string upper = b.id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // An id made only of digits would not change in upper case, and the first two rows would then
  // test nothing.
  ASSERT_NE(upper, b.id);
  const struct {
    const char* name;
    std::string to, from;
    std::size_t payload;
    std::optional<bool> result;
  } cases[] = {
      {"upper-case recipient", upper, a.id, 1, std::nullopt},
      {"upper-case sender", b.id, upper, 1, std::nullopt},
      {"empty payload", b.id, a.id, 0, std::nullopt},
      {"65,569 bytes", b.id, a.id, 65'569, std::nullopt},
      {"65,568 bytes", b.id, a.id, 65'568, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(talvo_test::deliverNow(rig, c.to, c.from, Bytes(c.payload, 1)), c.result);
  }
}

// A held store written beforehand, as a previous run would have left it.
struct PastRun {
  explicit PastRun(const std::filesystem::path& dir) : store(loop, dir / "held", realFileIo(), worker) {
    store.load();
  }
  // The loop and the worker are declared ahead of the store because it is built from them, and so
  // that it is destroyed before they are.
  ManualLoop loop;
  Worker worker;
  HeldStore store;
};

// Counts what a new run would replay from the folder. Call it only once the rig that wrote there
// has stopped.
std::size_t storedItems(const std::filesystem::path& dir) {
  ManualLoop loop;
  Worker worker;
  HeldStore store(loop, dir / "held", realFileIo(), worker);
  return store.load().size();
}

// With a store, "held" is said once the frame's batch is on disk; while the
// disk refuses the batch, senders hear "full" instead, and never "held".
TEST(HubHeld, HeldIsSaidOnceOnDiskAndFullWhileTheDiskRefuses) {
  talvo_test::TempDir dir;
  TestKey a("wa"), c("wc");
  Rig rig(dir.path(), std::nullopt, true);
  rig.hub.start();
  // The worker's fsync may take a while on a busy disk.
  auto turnUntil = [&](const std::function<bool()>& done) { return rig.loop.waitUntil(done, 60'000); };
  // The first segment cannot be opened: a folder stands in its place.
  const auto segment = dir.path() / "held" / "seg-00000001.log";
  // Made after start() and before the first mail, because the segment is opened only when there is
  // something to write.
  std::filesystem::create_directories(segment);
  auto sa = rig.admit(a);
  const std::size_t told = sa->texts.size();
  sa->sayBinary(packetTo(c.id, text("one"), 1));
  ASSERT_TRUE(turnUntil([&] { return sa->texts.size() == told + 1; }));
  EXPECT_EQ(lastText(*sa), R"({"nak":1,"err":"full"})");
  EXPECT_EQ(rig.hub.heldBytes(), 0) << "what the disk refused is not held";
  sa->sayBinary(packetTo(c.id, text("two"), 2));
  EXPECT_EQ(lastText(*sa), R"({"nak":2,"err":"full"})") << "refused at once while the disk refuses";

  // The first mail once the disk has room is held, with no timer to wait for.
  std::filesystem::remove(segment);
  sa->sayBinary(packetTo(c.id, text("three"), 3));
  // Still only the two refusals: the third packet is neither accepted nor refused until its batch
  // has been written.
  EXPECT_EQ(sa->texts.size(), told + 2) << "no answer before it is on disk";
  ASSERT_TRUE(turnUntil([&] { return lastText(*sa) == R"({"ack":3,"here":false})"; }));
  auto sc = rig.admit(c);
  ASSERT_EQ(sc->binaries.size(), 1u);
  EXPECT_EQ(sc->binaries[0], frameFrom(a.id, text("three")));
  rig.hub.stop();
}

// While the drive is nearly full nothing new is written, so mail for
// someone away is refused rather than said to be held in memory alone,
// which a restart would lose.
TEST(HubHeld, NothingIsSaidHeldWhileTheDriveIsLow) {
  talvo_test::TempDir dir;
  ManualLoop loop;
  Worker worker;
  WireBudget budget(loop);
  auto limits = HostLimits::fromJson(
      nlohmann::ordered_json{{"v", 1}, {"disk", 1'000'000'000}, {"up", 0}, {"down", 0}, {"month", 0}, {"resetDay", 1}});
  ASSERT_TRUE(limits);
  Traffic traffic(loop, dir.path(), *limits, std::nullopt, realFileIo());
  // Replaces the real measurement, so that the drive counts as low whatever the machine running
  // the test has free.
  traffic.driveMeasurer().measureWith([](const std::filesystem::path&) { return DriveSpace{"/x", 100, 4}; }, nullptr);
  traffic.start();
  ASSERT_TRUE(loop.waitUntil([&] { return traffic.driveLow(); }));
  HeldMail held(loop, budget,
                HubOptions{.io = realFileIo(), .worker = worker, .traffic = &traffic, .relayDir = dir.path(),
                           .store = true});
  std::int64_t since = 0;
  held.load(since, HubHeld::kLifeMs, [](const std::string&, const std::string&, HubHeld) {});
  std::optional<bool> told;
  const std::string to(32, 'a');
  // Refusal is told by the return value alone: the callback is never called, so a caller that
  // waited for it would leave its sender without an answer.
  EXPECT_FALSE(held.hold(to, std::make_shared<const Bytes>(Bytes(40, 1)), std::nullopt, [&](bool h) { told = h; }));
  EXPECT_FALSE(told.has_value());
  EXPECT_EQ(held.bytes(), 0);
  traffic.close();
  held.close(std::nullopt);
}

// Mail on disk was answered as held (or handed back after a cut, past the
// bounds): a replay drops only what aged out, never what is over a bound.
TEST(HubHeld, ReplayDropsOldMailAndKeepsWhatIsOverTheAccountLimit) {
  talvo_test::TempDir dir;
  TestKey x("rx"), y("ry"), from("rf");
  const std::int64_t now = ManualLoop().nowMs();
  {
    PastRun past(dir.path());
    auto old = std::make_shared<const Bytes>(frameFrom(from.id, text("old")));
    // At 31 days this one is past the 30-day life, and is the only frame the replay may drop.
    past.store.addMail(x.id, now - 31 * kDay, std::nullopt, old);
    for (int i = 0; i < 2001; ++i) {
      // The index as two big-endian bytes makes each frame distinct, so the order can be checked:
      // 2000 becomes 7 and 208.
      Bytes payload = {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
      past.store.addMail(x.id, now - kDay, std::nullopt, std::make_shared<const Bytes>(frameFrom(from.id, payload)));
    }
    past.store.addMail(y.id, now - kDay, "laptop", std::make_shared<const Bytes>(frameFrom(from.id, text("own"))));
    past.store.close(std::nullopt);
  }
  {
    Rig rig(dir.path(), std::nullopt, true);
    rig.hub.start();
    EXPECT_EQ(rig.hub.toRead(x.id), 2001);
    // Frames for x are 17 + 2 bytes, y's is 17 + 3, each with its overhead; the aged frame is in
    // neither sum.
    EXPECT_EQ(rig.hub.heldBytes(), 2001 * (19 + HeldMail::kOverhead) + (20 + HeldMail::kOverhead));
    auto sx = rig.admit(x);
    EXPECT_EQ(sx->texts.back()["held"], 2001);
    ASSERT_EQ(sx->binaries.size(), 2001u);
    EXPECT_EQ(sx->binaries.front(), frameFrom(from.id, Bytes{0, 0}));
    EXPECT_EQ(sx->binaries.back(), frameFrom(from.id, Bytes{2000 >> 8, 2000 & 0xff}));
    rig.hub.stop();
  }
  EXPECT_EQ(storedItems(dir.path()), 1u) << "only y's frame is left on disk";
}

TEST(HubHeld, CleanMarkMovesSinceBackOnlyWhenEarlier) {
  for (std::int64_t shift : {-kDay, kDay}) {
    SCOPED_TRACE(shift);
    talvo_test::TempDir dir;
    const std::int64_t now = ManualLoop().nowMs();
    {
      PastRun past(dir.path());
      // Closing with a time leaves the clean mark that the next start compares with its own; the
      // earlier of the two becomes since(). A mark a day ahead therefore changes nothing.
      past.store.close(now + shift);
    }
    Rig rig(dir.path(), std::nullopt, true);
    rig.hub.start();
    EXPECT_EQ(rig.hub.since(), shift < 0 ? now + shift : now);
    rig.hub.stop();
  }
}

TEST(HubHeld, SweptAfterThirtyDaysOnAndOffDisk) {
  talvo_test::TempDir dir;
  TestKey x("sx"), from("sf");
  {
    Rig rig(dir.path(), std::nullopt, true);
    const std::int64_t t0 = rig.loop.nowMs();
    rig.hub.start();
    // Held is said once on disk; the sweep's timing is what counts here.
    std::vector<std::optional<bool>> outcomes;
    auto note = [&](std::optional<bool> r) { outcomes.push_back(r); };
    rig.hub.deliver(x.id, from.id, text("one"), note);
    rig.loop.advance(Hub::kSweepMs);
    rig.hub.deliver(x.id, from.id, text("two"), note);
    const std::int64_t each = 17 + 3 + HeldMail::kOverhead;
    // The calendar jumps; the sweep timer keeps its pace.
    rig.loop.setWallMs(t0 + 30 * kDay - 2 * Hub::kSweepMs);
    rig.loop.advance(Hub::kSweepMs);
    EXPECT_EQ(rig.hub.heldBytes(), 2 * each);
    rig.loop.advance(Hub::kSweepMs);
    EXPECT_EQ(rig.hub.heldBytes(), each) << "the sweep at exactly 30 days drops the first";
    rig.loop.advance(Hub::kSweepMs);
    EXPECT_EQ(rig.hub.heldBytes(), 0);
    EXPECT_FALSE(rig.hub.oldestKept());
    // The write results come back through the loop from the worker, and may arrive only after the
    // sweeps.
    ASSERT_TRUE(rig.loop.waitUntil([&] { return outcomes.size() == 2; }));
    EXPECT_EQ(outcomes, (std::vector<std::optional<bool>>{false, false}));
    rig.hub.stop();
  }
  EXPECT_EQ(storedItems(dir.path()), 0u);
}

// A member's home moved here while a packet for it was on its way out: the
// via hub gives the member's record, which now names this relay, and answers
// "moved". The packet is delivered here rather than sent again, the sender
// hears the hub's result, and the member, absent, finds it held on arrival.
TEST(HubPacket, APacketForAMemberWhoMovedHereIsDeliveredHere) {
  talvo_test::TempDir files;
  TestKey sender("sender homed here"), mover("moved here on the way");
  talvo_test::FakeViaHub via(
      files, {"--mover", hexOf(mover.scalar), "--now", std::to_string(talvo_test::kCaseNow)});
  ASSERT_FALSE(via.port.empty());
  talvo_test::ViaRig rig(via.url);
  const std::int64_t now = rig.loop.nowMs();
  // The fake hub was given kCaseNow as its time, so the rig's clock must not be behind it.
  ASSERT_GE(now, talvo_test::kCaseNow);
  rig.homes.keep(talvo_test::homeRecord(sender, 1, now - 3 * kDay, {"talvo-relay://" + rig.fed->id()}),
                 true);
  // The record known at first sends the packet away to the via hub; the newer one, number 2, is
  // checked for below.
  rig.homes.keep(talvo_test::homeRecord(mover, 1, now - 3 * kDay, {"wss://far.example/hub"}), false);
  rig.hub->start();
  ASSERT_TRUE(rig.until([&] { return rig.fed->viaLink() && rig.fed->viaLink()->linked; }));

  auto ss = rig.admit(sender);
  ss->sayBinary(packetTo(mover.id, text("on its way"), 5));
  // Looks through all the texts for an answer of either kind, so a refusal ends the wait at once
  // and fails on the exact text instead of timing out.
  auto answered = [&] {
    for (const auto& t : ss->texts) {
      if (t.contains("ack") || t.contains("nak")) return true;
    }
    return false;
  };
  ASSERT_TRUE(rig.until(answered));
  // "fed" stays true although the packet ended up here, because it was answered through the
  // federation path; "here" is false as the member has not connected yet.
  EXPECT_EQ(lastText(*ss), R"({"ack":5,"here":false,"fed":true})");
  // Went out once only.
  EXPECT_EQ(via.binaries().size(), 1u);
  auto record = rig.homes.of(mover.id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->n(), 2);

  auto sm = rig.admit(mover);
  ASSERT_TRUE(rig.until([&] { return !sm->binaries.empty(); }));
  EXPECT_EQ(sm->binaries[0], frameFrom(sender.id, text("on its way")));
  // Counted again after the handover, to show that the member's arrival sent nothing more to the
  // via hub.
  EXPECT_EQ(via.binaries().size(), 1u);
  rig.hub->stop();
}

}  // namespace
}  // namespace talvo_relay
