// Forwarded packets taken from other relays: a copy sent again is answered
// as the first was, at once or when the first's hand-over ends, and never
// handed over twice; a refused one is taken afresh; the tables keep their
// bounds, oldest first.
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
  ManualLoop loop;
  TakenFrames taken{4, 2};
  int handed = 0;
  bool hubKeeps = true;
  std::vector<std::string> answers;
  std::vector<Timer> disk;

  void take(const std::string& relay, const Bytes& frame, const std::string& name) {
    const auto id = TakenFrames::idOf(frame);
    auto answer = [this, name](bool kept) { answers.push_back(name + (kept ? " ack" : " full")); };
    if (taken.seen(relay, id, answer)) return;
    ++handed;
    auto taking = taken.taking(relay, id);
    const bool keeps = hubKeeps;
    disk.push_back(loop.after(5, [this, relay, id, taking, answer, keeps] {
      answer(keeps);
      taken.finish(relay, id, taking, keeps);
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

  // Another number, another payload or another relay: another packet.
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

TEST(TakenFrames, BoundedPerRelayAndInRelaysOldestFirst) {
  Receiver r;  // four frames a relay, two relays
  for (std::uint32_t n = 1; n <= 5; ++n) r.take("r1", frameOf(n, "p"), "n" + std::to_string(n));
  EXPECT_EQ(r.taken.size(), 4u);
  // The first went when the fifth came, while its hand-over was still on
  // its way: it still answers, and a copy of it is taken again.
  r.loop.advance(5);
  EXPECT_EQ(r.answers.size(), 5u);
  r.take("r1", frameOf(1, "p"), "n1 again");
  r.take("r1", frameOf(5, "p"), "n5 again");
  EXPECT_EQ(r.handed, 6);
  r.loop.advance(5);
  EXPECT_EQ(r.answers.back(), "n1 again ack");

  // A third relay lets go of the least recently used one.
  r.take("r2", frameOf(1, "p"), "r2");
  r.take("r3", frameOf(1, "p"), "r3");
  r.loop.advance(5);
  EXPECT_EQ(r.taken.relays(), 2u);
  EXPECT_EQ(r.taken.size(), 2u);
  r.take("r1", frameOf(5, "p"), "r1 forgotten");
  EXPECT_EQ(r.handed, 9);
}

}  // namespace TALVO_UNIT
}  // namespace talvo_relay
