/*
 * Drives the held-mail store on a manual loop, with fake sockets whose acknowledgements and
 * endings the tests trigger by hand. Frames enter either through hold, with no device needed, or
 * through give, straight to an attached device; the tests then compare byte totals, waiting counts
 * and the frame sizes each socket received. The socket reports back through the two callbacks the
 * store gives it, so acknowledging a letter frees its bytes while ending the socket leaves
 * unacknowledged letters waiting. Held mail is handed over while a device is being opened, so the
 * order in which devices are created decides who gets what.
 */
#include "talvo_relay/hub/held_mail.h"

#include <gtest/gtest.h>

#include <deque>

#include "talvo_relay/base/file_io.h"
#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/base/worker.h"
#include "talvo_relay/hub/hub_end.h"
#include "talvo_relay/hub/hub_options.h"
#include "talvo_relay/wire/wire_budget.h"

namespace talvo_relay {
namespace TALVO_UNIT {

const std::string kA(32, 'a');

// A frame of n bytes from the sender whose id bytes are all `from`.
SharedBytes frameOf(std::size_t n, std::uint8_t type = 1, std::uint8_t from = 0x55) {
  // n must be at least 1, because the type is written to byte 0. The shortest frame with a whole
  // 16-byte sender id after the type is 17 bytes, the size the cap test uses for its small frames.
  Bytes b(n, from);
  b[0] = type;
  return std::make_shared<const Bytes>(std::move(b));
}

// Members are built in declaration order and destroyed in reverse. The store is constructed from
// the loop, worker and budget, so it has to stay last.
struct HeldRig {
  // The default cap is 24 * 1,048,576 bytes, far more than the small frames of most tests need, so
  // they don't meet it by accident.
  explicit HeldRig(std::int64_t cap = 25'165'824)
      : held(loop, budget, HubOptions{.io = talvo_relay::realFileIo(), .worker = worker, .heldCap = cap}) {}
  ManualLoop loop;
  Worker worker;
  WireBudget budget{loop};
  HeldMail held;
};

// A member's socket whose peer the test plays: it records the letters given
// and acknowledges or ends when told.
class FakeMember final : public HubSocket, public MemberSocket {
 public:
  void addText(std::string_view) override {}
  void addBinary(SharedBytes) override {}
  void close(std::uint16_t, std::string_view = {}, Task done = {}) override {
    // Ends before running done, so the callback already sees a closed socket.
    end();
    if (done) done();
  }
  bool isOpen() const override { return !_ended; }
  void listen(Listener) override {}
  MemberSocket* member() override { return this; }

  void onMail(Ended ended, Acknowledged acknowledged) override {
    _onEnded = std::move(ended);
    _onAcked = std::move(acknowledged);
  }
  void giveMail(SharedBytes out, Mail mail) override {
    // The letter number goes into two lists: `given` is a lasting record for the tests, while
    // `_out` holds what is still unacknowledged.
    given.push_back(mail.letter);
    sizes.push_back(out->size());
    _out.push_back(mail.letter);
  }
  bool hasRoom() const override { return true; }
  void whenRoom(Task) override {}
  std::size_t mailInFlight() override { return _out.size(); }
  void cut(std::uint16_t, std::string_view) override { end(); }
  void endNow(std::uint16_t) override { end(); }
  bool settled() const override { return _ended; }
  void whenSettled(Task task) override { task(); }

  // The peer's kernel acknowledges the first `n` letters still out.
  void acknowledge(std::size_t n) {
    // Stops early when fewer than n letters are out. Each letter is taken off before its callback
    // runs, so a callback that asks mailInFlight or gives more mail sees the reduced count.
    for (; n > 0 && !_out.empty(); --n) {
      const std::uint64_t letter = _out.front();
      _out.pop_front();
      _onAcked(letter);
    }
  }
  void end() {
    // A second end does nothing, and the flag is set before the callback so that a nested call
    // returns here. The letters still out are copied into the callback's list oldest first, and
    // cleared afterwards.
    if (_ended) return;
    _ended = true;
    if (_onEnded) _onEnded(std::vector<std::uint64_t>(_out.begin(), _out.end()), 0);
    _out.clear();
  }

  std::vector<std::uint64_t> given;
  std::vector<std::size_t> sizes;

 private:
  std::deque<std::uint64_t> _out;
  bool _ended = false;
  Ended _onEnded;
  Acknowledged _onAcked;
};

// Opening happens in the constructor, so mail already waiting for this name is in socket->given as
// soon as the object exists. The socket is declared before the end because the end is built from
// it.
struct Device {
  Device(HeldMail& held, const std::string& name)
      : socket(std::make_shared<FakeMember>()), end(kA, socket, [](const FedJson&) {}, name, "place") {
    held.open(end);
  }
  std::shared_ptr<FakeMember> socket;
  HubEnd end;
};

TEST(HeldMail, EachFrameCountsItsRealCostAgainstTheCapAndItsSendersShare) {
  // Each sender may fill an eighth of the cap: 1,000 bytes here.
  const std::int64_t share = 1000;
  HeldRig rig(share * HeldMail::kSenderShare);
  // A frame of this size costs exactly 1,000 bytes with the overhead added. One byte more is
  // refused and must leave the total at 0.
  const std::size_t fits = static_cast<std::size_t>(share - HeldMail::kOverhead);
  EXPECT_FALSE(rig.held.hold(kA, frameOf(fits + 1), std::nullopt));
  EXPECT_EQ(rig.held.bytes(), 0);
  EXPECT_TRUE(rig.held.hold(kA, frameOf(fits), std::nullopt));
  EXPECT_EQ(rig.held.bytes(), share);
  EXPECT_EQ(rig.held.oldest(), rig.loop.nowMs());
  // The sender's share is full; others still have theirs, up to the cap.
  EXPECT_FALSE(rig.held.hold(kA, frameOf(17), std::nullopt));
  // Senders 1 to 7 fill one share each, on top of the one already full: 8 * 1,000 bytes is exactly
  // the cap. The next sender has an unused share and is still refused.
  for (std::uint8_t from = 1; from < HeldMail::kSenderShare; ++from)
    EXPECT_TRUE(rig.held.hold(kA, frameOf(fits, 1, from), std::nullopt)) << int(from);
  EXPECT_EQ(rig.held.bytes(), share * HeldMail::kSenderShare);
  EXPECT_FALSE(rig.held.hold(kA, frameOf(17, 1, 0x77), std::nullopt)) << "the cap itself";
  rig.held.dropAccount(kA);
  EXPECT_EQ(rig.held.bytes(), 0);
  // The sender is looked up by its 16 raw id bytes; 0x55 is the default of frameOf.
  EXPECT_EQ(rig.held.bytesFrom(std::string(16, '\x55')), 0);
  EXPECT_EQ(rig.held.oldest(), std::nullopt);
  EXPECT_TRUE(rig.held.hold(kA, frameOf(fits), std::nullopt)) << "a share comes back as its frames go";
}

TEST(HeldMail, AnAdmittedDeviceIsHandedAllButWhatItSentItself) {
  HeldRig rig;
  ASSERT_TRUE(rig.held.hold(kA, frameOf(30), std::string("phone")));
  ASSERT_TRUE(rig.held.hold(kA, frameOf(31), std::nullopt));
  ASSERT_TRUE(rig.held.hold(kA, frameOf(32, 8), std::nullopt));
  // The quiet one and the device's own are not for a person to read.
  EXPECT_EQ(rig.held.toRead(kA), 1);
  // The phone is owed the 31- and 32-byte frames, because the 30-byte one names it as sender. The
  // laptop is owed all three: type 8 counts as waiting even though toRead leaves it out.
  EXPECT_EQ(rig.held.waitingFor(kA, "phone"), 2u);
  EXPECT_EQ(rig.held.waitingFor(kA, "laptop"), 3u);
  EXPECT_EQ(rig.held.waitingFor(std::string(32, 'b'), "phone"), 0u);
}

TEST(HeldMail, FramesOlderThanThirtyDaysAreSwept) {
  HeldRig rig;
  ASSERT_TRUE(rig.held.hold(kA, frameOf(40), std::nullopt));
  // The first frame's age becomes exactly kLifeMs, which already counts as expired. The 41-byte
  // frame is held after the jump, so its own life starts here.
  rig.loop.setWallMs(rig.loop.nowMs() + HubHeld::kLifeMs);
  ASSERT_TRUE(rig.held.hold(kA, frameOf(41), std::nullopt));
  EXPECT_EQ(rig.held.toRead(kA), 1);
  rig.held.sweep();
  EXPECT_EQ(rig.held.bytes(), 41 + HeldMail::kOverhead);
  EXPECT_EQ(rig.held.waitingFor(kA, ""), 1u);
  rig.loop.setWallMs(rig.loop.nowMs() + HubHeld::kLifeMs);
  rig.held.sweep();
  EXPECT_EQ(rig.held.waitingFor(kA, ""), 0u);
  EXPECT_EQ(rig.held.bytes(), 0);
}

TEST(HeldMail, TheTypeSevenFormCarriesTheDeviceName) {
  Bytes frame{1};
  frame.insert(frame.end(), 16, 0xab);
  frame.push_back(0x99);
  // The type becomes 7, the 16 sender bytes stay, then a length byte and the name go in ahead of
  // the body: 18 bytes become 1 + 16 + 1 + 2 + 1 = 21.
  Bytes out = HeldMail::stamped(frame, "ph");
  Bytes want{7};
  want.insert(want.end(), 16, 0xab);
  want.insert(want.end(), {2, 'p', 'h', 0x99});
  EXPECT_EQ(out, want);
}

TEST(HeldMail, AnEndedSocketLeavesItsLettersForTheDevicesNextOneInOrderWithoutCopies) {
  HeldRig rig;
  Device phone(rig.held, "phone");
  for (std::size_t n = 100; n < 105; ++n) ASSERT_TRUE(rig.held.give(phone.end, frameOf(n), std::nullopt));
  ASSERT_EQ(phone.socket->given.size(), 5u);
  phone.socket->acknowledge(2);
  const std::int64_t before = rig.held.bytes();
  // Letters given to a live socket stay counted until acknowledged. The frames of 100 and 101
  // bytes are gone, leaving three with their overhead.
  EXPECT_EQ(before, 3 * HeldMail::kOverhead + 102 + 103 + 104);
  phone.socket->end();
  // Nothing is appended again: the same letters wait where they were.
  EXPECT_EQ(rig.held.bytes(), before);
  EXPECT_EQ(rig.held.waitingFor(kA, "phone"), 3u);
  EXPECT_EQ(rig.held.waitingFor(kA, "laptop"), 0u) << "given to the phone, they are the phone's";
  Device again(rig.held, "phone");
  EXPECT_EQ(again.socket->sizes, (std::vector<std::size_t>{102, 103, 104}));
  // Cycling many times costs nothing more.
  std::shared_ptr<FakeMember> current = again.socket;
  // No round acknowledges anything, so each new socket must get the same three letters. A store
  // that added them again would show a larger total at the end.
  for (int i = 0; i < 50; ++i) {
    current->end();
    Device next(rig.held, "phone");
    EXPECT_EQ(next.socket->sizes.size(), 3u);
    current = next.socket;
  }
  EXPECT_EQ(rig.held.bytes(), before);
}

TEST(HeldMail, AFullWindowStopsLiveLettersForThatDeviceOnly) {
  HeldRig rig;
  Device phone(rig.held, "phone");
  Device laptop(rig.held, "laptop");
  const std::size_t size = 60'000;
  std::size_t given = 0;
  while (rig.held.give(phone.end, frameOf(size), std::nullopt)) ++given;
  // Integer division: the window takes as many 60,000-byte frames as fit whole, and the next give
  // returns false instead of queueing.
  EXPECT_EQ(given, static_cast<std::size_t>(HeldMail::kDeviceWindow) / size);
  EXPECT_TRUE(rig.held.give(laptop.end, frameOf(size), std::nullopt)) << "the other device still reads";
  // Acknowledged letters free the window.
  phone.socket->acknowledge(1);
  EXPECT_TRUE(rig.held.give(phone.end, frameOf(size), std::nullopt));
}

TEST(HeldMail, HeldMailGoesToTheFirstDeviceThatReadsItAndNeverBackToItsSender) {
  HeldRig rig;
  ASSERT_TRUE(rig.held.hold(kA, frameOf(50), std::string("phone")));
  ASSERT_TRUE(rig.held.hold(kA, frameOf(51), std::nullopt));
  Device phone(rig.held, "phone");
  // The 50-byte frame came from the phone, so opening the phone hands over just the 51-byte one
  // and leaves the other for the laptop.
  EXPECT_EQ(phone.socket->sizes, (std::vector<std::size_t>{51}));
  Device laptop(rig.held, "laptop");
  EXPECT_EQ(laptop.socket->sizes, (std::vector<std::size_t>{50})) << "the phone took the other";
  // The phone's socket ends unacknowledged: the letter stays the phone's.
  phone.socket->end();
  laptop.socket->acknowledge(1);
  EXPECT_EQ(rig.held.waitingFor(kA, "laptop"), 0u);
  EXPECT_EQ(rig.held.waitingFor(kA, "phone"), 1u);
}

TEST(HeldMail, AStopSettlesEveryStream) {
  HeldRig rig;
  Device phone(rig.held, "phone");
  ASSERT_TRUE(rig.held.give(phone.end, frameOf(60), std::nullopt));
  rig.held.close(std::nullopt);
  EXPECT_FALSE(phone.socket->isOpen());
  // Closing the store ends the socket but does not discard the unacknowledged letter.
  EXPECT_EQ(rig.held.waitingFor(kA, "phone"), 1u);
}


}  // namespace
}  // namespace talvo_relay
