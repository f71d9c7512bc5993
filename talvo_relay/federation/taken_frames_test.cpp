// Forwarded packets taken from other relays: a copy sent again is answered
// as the first was, at once or when the first's hand-over ends, and never
// handed over twice; a refused one is taken afresh; the tables keep their
// bounds, least recently used first, and cover a copy that comes minutes
// and thousands of other senders' frames later.
#include "talvo_relay/federation/taken_frames.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/federation/link_frames.h"

namespace talvo_relay {
namespace TALVO_UNIT {

const std::string kTo(32, 'b');
const std::string kFrom(32, 'a');

Bytes frameOf(std::uint32_t sequence, const std::string& payload) {
  return forwardFrame(sequence, kTo, kFrom, std::nullopt, viewOf(payload));
}

// The receiving side as a link would run it, against a hub that puts what
// it takes on disk a few milliseconds later: `handed` counts hand-overs,
// `answers` collects each copy's answer in the order given.
struct Receiver {
  Receiver() : Receiver(TakenFrames::Bounds{4, 100, 10}) {}
  explicit Receiver(TakenFrames::Bounds bounds) : taken(loop, bounds) {}
  ManualLoop loop;
  TakenFrames taken;
  int handed = 0;
  bool hubKeeps = true;
  std::vector<std::string> answers;
  std::vector<Timer> disk;

  void take(const std::string& sender, const Bytes& frame, const std::string& name) {
    const auto id = TakenFrames::idOf(frame);
    auto answer = [this, name](bool kept) { answers.push_back(name + (kept ? " ack" : " full")); };
    if (taken.seen(sender, id, answer)) return;
    ++handed;
    auto taking = taken.taking(sender, id);
    const bool keeps = hubKeeps;
    disk.push_back(loop.after(5, [this, sender, id, taking, answer, keeps] {
      answer(keeps);
      taken.finish(sender, id, taking, keeps);
    }));
  }
};

TEST(TakenFrames, ACopySentAgainIsAnsweredAsTheFirstAndHandedOverOnce) {
  Receiver r;
  const Bytes first = frameOf(7, "sealed one");
  r.take("r1", first, "first");
  // The copy comes while the first is still on its way to disk: it hears
  // nothing until the first does.
  r.take("r1", first, "copy while pending");
  EXPECT_TRUE(r.answers.empty());
  r.loop.advance(5);
  EXPECT_EQ(r.answers, (std::vector<std::string>{"first ack", "copy while pending ack"}));
  // Later copies hear at once.
  r.take("r1", first, "copy after");
  EXPECT_EQ(r.answers.back(), "copy after ack");
  EXPECT_EQ(r.handed, 1);

  // Another number, another payload or another sender: another packet.
  r.take("r1", frameOf(8, "sealed one"), "other number");
  r.take("r1", frameOf(7, "sealed two"), "other payload");
  r.take("r2", first, "other relay");
  r.loop.advance(5);
  EXPECT_EQ(r.handed, 4);
  EXPECT_EQ(r.taken.size(), 4u);
}

TEST(TakenFrames, ARefusedPacketIsTakenAfreshWhenSentAgain) {
  Receiver r;
  const Bytes frame = frameOf(9, "too much");
  r.hubKeeps = false;
  r.take("r1", frame, "first");
  r.take("r1", frame, "copy while pending");
  r.loop.advance(5);
  // Both hear the refusal; nothing is remembered for it.
  EXPECT_EQ(r.answers, (std::vector<std::string>{"first full", "copy while pending full"}));
  EXPECT_EQ(r.taken.size(), 0u);
  r.hubKeeps = true;
  r.take("r1", frame, "sent again");
  r.loop.advance(5);
  EXPECT_EQ(r.handed, 2);
  EXPECT_EQ(r.answers.back(), "sent again ack");
}

// Each sender's frames are bounded, oldest first, and a copy renews its
// frame's place; a sender of many frames or many senders push out the least
// recently used sender as a whole; a sender unheard for a week goes.
TEST(TakenFrames, BoundedPerSenderAndInAllLeastRecentlyUsedFirst) {
  {
    Receiver r(TakenFrames::Bounds{4, 100, 10});
    for (std::uint32_t n = 1; n <= 4; ++n) r.take("r1", frameOf(n, "p"), "n" + std::to_string(n));
    r.loop.advance(5);
    r.take("r1", frameOf(1, "p"), "n1 again");  // renewed: now the newest
    r.take("r1", frameOf(5, "p"), "n5");
    r.loop.advance(5);
    EXPECT_EQ(r.handed, 5);
    EXPECT_EQ(r.taken.size(), 4u);
    r.take("r1", frameOf(1, "p"), "n1 kept");
    r.take("r1", frameOf(2, "p"), "n2 forgotten");
    r.loop.advance(5);
    EXPECT_EQ(r.handed, 6);
    EXPECT_EQ(r.answers.back(), "n2 forgotten ack");
  }
  {
    Receiver r(TakenFrames::Bounds{4, 6, 10});  // six frames in all
    for (std::uint32_t n = 1; n <= 3; ++n) r.take("r1", frameOf(n, "p"), "r1");
    r.loop.advance(5);
    for (std::uint32_t n = 1; n <= 3; ++n) r.take("r2", frameOf(n, "p"), "r2");
    r.loop.advance(5);
    EXPECT_EQ(r.taken.senders(), 2u);
    r.take("r2", frameOf(4, "p"), "r2");  // a seventh: r1, used least recently, goes
    r.loop.advance(5);
    EXPECT_EQ(r.taken.senders(), 1u);
    EXPECT_EQ(r.taken.size(), 4u);
    r.take("r1", frameOf(1, "p"), "r1 forgotten");
    EXPECT_EQ(r.handed, 8);
  }
  {
    Receiver r(TakenFrames::Bounds{4, 100, 2});  // two senders
    r.take("r1", frameOf(1, "p"), "r1");
    r.take("r2", frameOf(1, "p"), "r2");
    r.loop.advance(5);
    r.take("r1", frameOf(1, "p"), "r1 again");  // r1 is used more recently than r2
    r.take("r3", frameOf(1, "p"), "r3");
    r.loop.advance(5);
    EXPECT_EQ(r.taken.senders(), 2u);
    r.take("r1", frameOf(1, "p"), "r1 kept");
    r.take("r2", frameOf(1, "p"), "r2 forgotten");
    EXPECT_EQ(r.handed, 4);
  }
  {
    Receiver r;
    r.take("r1", frameOf(1, "p"), "r1");
    r.loop.advance(TakenFrames::kKeepMs - 1);
    r.taken.purge(r.loop.nowMs());
    EXPECT_EQ(r.taken.senders(), 1u);
    r.take("r1", frameOf(1, "p"), "r1 within the week");  // renews the sender too
    r.loop.advance(TakenFrames::kKeepMs);
    r.taken.purge(r.loop.nowMs());
    EXPECT_EQ(r.taken.senders(), 0u);
    EXPECT_EQ(r.handed, 1);
  }
}

// Many members behind the via hub, and their relays, send thousands of
// packets over minutes while one packet's answer is lost: the copy its relay
// sends when it links again is still known.
TEST(TakenFrames, ACopyAfterThousandsOfOtherSendersFramesIsAnsweredOnce) {
  Receiver r(TakenFrames::Bounds{});
  const Bytes first = frameOf(9, "sealed one");
  r.take("a", first, "first");
  r.loop.advance(5);
  // 4,200 frames at 19 a second (under the link's meter), from 60 others.
  for (std::uint32_t n = 1; n <= 4200; ++n) {
    r.take("s" + std::to_string(n % 60), frameOf(n, "other"), "other");
    r.loop.advance(53);
  }
  EXPECT_GE(r.loop.nowMs(), 220'000);
  r.take("a", first, "sent again");
  EXPECT_EQ(r.answers.back(), "sent again ack");
  EXPECT_EQ(r.handed, 4201);
}

}  // namespace TALVO_UNIT
}  // namespace talvo_relay
