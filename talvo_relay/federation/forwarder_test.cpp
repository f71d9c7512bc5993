// Forwarding against a via hub written apart from this code
// (fake_via_hub.py, Python websockets and cryptography): frames other
// relays forward here, frames sent again, what `pass` declines, the
// forwarding queues with their caps, and packets in flight.
#include "talvo_relay/federation/forwarder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "talvo_relay/federation/relay_links_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using talvo_test::TempDir;
using talvo_test::TestKey;
using links_test::FakeHub;
using links_test::Outcome;
using links_test::Relay;

// Forwarded frames from the via hub, at the edges of their layout.
TEST(Forwarder, FramesFromTheViaHub) {
  TempDir dir;
  FakeHub hub(dir, {"--mode", "good", "--after",
                    R"([{"kind":5,"seq":1,"payload":0},{"kind":6,"seq":2,"payload":1},)"
                    R"({"kind":5,"seq":3,"payload":65568},{"kind":5,"seq":4,"payload":65569},)"
                    R"({"kind":5,"seq":5,"payload":3,"to":"44444444444444444444444444444444"},)"
                    R"({"text":"{\"ping\":1}"}])"});
  Relay r(hub.url);
  r.here.insert(std::string(32, '4'));
  r.fed->start();
  // The last ping's pong comes after every answer to the frames.
  ASSERT_TRUE(r.until([&] { return hub.ponged(); }));
  std::vector<std::string> answers;
  for (auto& e : hub.of("text")) answers.push_back(e["json"].dump());
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"nak":2,"err":"far"})", R"({"nak":3,"err":"to"})",
                                                R"({"nak":4,"err":"big"})", R"({"ack":5})", R"({"pong":1})"}));
  ASSERT_EQ(r.delivered.size(), 1u);
  EXPECT_EQ(r.delivered[0].to, std::string(32, '4'));
  EXPECT_EQ(r.delivered[0].from, std::string(32, '2'));
  EXPECT_EQ(r.delivered[0].bytes, Bytes(3, 0));
  r.fed->stop();
}

// A frame the via hub sends again (the same bytes: the relay behind it
// re-sent it after a lost link) is answered again and handed over once; the
// same number with another payload is another packet.
TEST(Forwarder, AFrameSentAgainIsAnsweredAgainAndHandedOverOnce) {
  TempDir dir;
  const std::string to(32, '4');
  FakeHub hub(dir, {"--mode", "good", "--after",
                    R"([{"kind":5,"seq":9,"payload":3,"to":")" + to + R"("},)"
                    R"({"kind":5,"seq":9,"payload":3,"to":")" + to + R"("},)"
                    R"({"kind":5,"seq":9,"payload":4,"to":")" + to + R"("},)"
                    R"({"text":"{\"ping\":1}"}])"});
  Relay r(hub.url);
  r.here.insert(to);
  r.fed->start();
  ASSERT_TRUE(r.until([&] { return hub.ponged(); }));
  std::vector<std::string> answers;
  for (auto& e : hub.texts()) answers.push_back(e.dump());
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"ack":9})", R"({"ack":9})", R"({"ack":9})", R"({"pong":1})"}));
  ASSERT_EQ(r.delivered.size(), 2u);
  EXPECT_EQ(r.delivered[0].bytes, Bytes(3, 0));
  EXPECT_EQ(r.delivered[1].bytes, Bytes(4, 0));
  EXPECT_EQ(r.links().forwarder().books().taken().size(), 2u);
  r.fed->stop();
}

// Packets in flight on a link closed "stuck" go again on the next link as
// the same frames, numbers included, whatever the new link numbered since:
// the relay that took them before knows them by their bytes.
TEST(Forwarder, APacketSentAgainAfterAStuckCloseKeepsItsNumber) {
  TempDir dir;
  FakeHub hub(dir, {"--mode", "good", "--acks", "1"});
  Relay r(hub.url);
  ASSERT_TRUE(r.startLinked());
  auto acked = r.pass(r.elsewhere("far"), r.member("a"), 1);
  ASSERT_TRUE(r.until([&] { return acked->first.has_value(); }));
  r.pass(TestKey("far"), TestKey("a"), 2);
  r.pass(TestKey("far"), TestKey("a"), 3);
  ASSERT_TRUE(r.until([&] { return hub.binaries().size() == 3; }));
  r.loop.advance(RelayLinks::kStuckMs);
  ASSERT_TRUE(r.until([&] { return hub.binaries().size() == 5; }));
  // The hub notes the close when its side of the old link ends, which may
  // come after the new link's frames.
  ASSERT_TRUE(r.until([&] { return !hub.of("closed").empty(); }));
  auto closed = hub.of("closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["reason"], "stuck");
  const auto sent = hub.binaries();
  EXPECT_EQ(sent[3], sent[1]);
  EXPECT_EQ(sent[4], sent[2]);
  EXPECT_EQ(std::stoul(sent[3].substr(2, 8), nullptr, 16), std::stoul(sent[0].substr(2, 8), nullptr, 16) + 1);
  r.fed->stop();
}

// Numbers go on across links: a new packet with the recipient, sender and
// payload of one sent on an earlier link is never the same frame (the
// relay that took the first would answer it and hand nothing over), nor is
// one sent later by the same relay after a restart.
TEST(Forwarder, ANewPacketOnANewLinkIsNeverTheFrameOfAnEarlierOne) {
  TempDir dir;
  FakeHub hub(dir, {"--mode", "good", "--acks", "1"});
  std::string before;
  {
    Relay r(hub.url);
    ASSERT_TRUE(r.startLinked());
    auto acked = r.pass(r.elsewhere("far"), r.member("a"), 1);
    ASSERT_TRUE(r.until([&] { return acked->first.has_value(); }));
    r.pass(TestKey("far"), TestKey("a"), 2);
    ASSERT_TRUE(r.until([&] { return hub.binaries().size() == 2; }));
    r.loop.advance(RelayLinks::kStuckMs);
    ASSERT_TRUE(r.until([&] { return hub.binaries().size() == 3; }));
    // The same packet as the first, new, on the second link.
    r.pass(TestKey("far"), TestKey("a"), 1);
    ASSERT_TRUE(r.until([&] { return hub.binaries().size() == 4; }));
    const auto sent = hub.binaries();
    EXPECT_EQ(sent[2], sent[1]);
    EXPECT_NE(sent[3], sent[0]);
    before = sent[3];
    r.fed->stop();
  }
  // A relay started again (on the same clock, a second later) sends it
  // under another number too.
  Relay again(hub.url);
  again.loop.advance(1000);
  ASSERT_TRUE(again.startLinked());
  again.pass(again.elsewhere("far"), again.member("a"), 1);
  ASSERT_TRUE(again.until([&] { return hub.binaries().size() == 5; }));
  const auto sent = hub.binaries();
  EXPECT_NE(sent[4], sent[0]);
  EXPECT_NE(sent[4], before);
}

// A link socket that keeps what the relay says on it.
struct SaidSocket : HubSocket {
  std::vector<std::string> texts;
  void addText(std::string_view text) override { texts.emplace_back(text); }
  void addBinary(SharedBytes) override {}
  void close(std::uint16_t, std::string_view, Task done) override {
    open = false;
    if (done) done();
  }
  bool isOpen() const override { return open; }
  void listen(Listener) override {}
  bool open = true;
};

// The via link of a hosted relay, made by hand: frames go straight to the
// forwarder, on virtual time.
struct ViaLink {
  const std::string to = std::string(32, '4');
  Relay r{"wss://via.example/hub", FedMode::list, false};
  std::shared_ptr<SaidSocket> socket = std::make_shared<SaidSocket>();
  std::shared_ptr<RelayLink> link = std::make_shared<RelayLink>();

  ViaLink() {
    link->socket = socket;
    link->id = std::string(32, '9');
    link->url = "wss://via.example/hub";
    link->isVia = true;
    r.here.insert(to);
  }
  // A forwarded frame from `from` comes in; what the relay answered.
  std::string take(std::uint32_t sequence, const std::string& from, const std::string& payload) {
    const Bytes frame = forwardFrame(sequence, to, from, std::nullopt, viewOf(payload));
    const std::size_t said = socket->texts.size();
    r.links().forwarder().took(link, frame, 37, std::nullopt);
    return socket->texts.size() == said + 1 ? socket->texts.back() : "no single answer";
  }
  std::size_t deliveredFrom(const std::string& from) const {
    return static_cast<std::size_t>(std::count_if(r.delivered.begin(), r.delivered.end(),
                                                  [&](const auto& d) { return d.from == from; }));
  }
};

std::string senderNamed(const std::string& name) { return TestKey(name).id; }

// A packet whose answer was lost comes again after 4,200 packets of others
// behind the same via hub (members of its own relay and of another), 221 s
// later at 19 a second, under the link's meter: answered again, handed over
// once.
TEST(Forwarder, APacketSentAgainAfterThousandsOfOthersIsHandedOverOnce) {
  ViaLink v;
  const std::string a = senderNamed("on relay A");
  EXPECT_EQ(v.take(9, a, "sealed one"), R"({"ack":9})");
  for (std::uint32_t n = 1; n <= 4200; ++n) {
    const std::string other = senderNamed((n % 2 ? "on relay A " : "on relay B ") + std::to_string(n % 20));
    ASSERT_EQ(v.take(100 + n, other, "other"), R"({"ack":)" + std::to_string(100 + n) + "}");
    v.r.loop.advance(53);
  }
  EXPECT_EQ(v.take(9, a, "sealed one"), R"({"ack":9})");
  EXPECT_EQ(v.deliveredFrom(a), 1u);
  EXPECT_EQ(v.r.delivered.size(), 4201u);
}

// Two relays behind the via hub: a packet of relay B with the number, the
// recipient and the payload of one of relay A is another packet (its
// sender differs), and each relay's copies are known apart, however many
// packets the other sends meanwhile.
TEST(Forwarder, TwoRelaysBehindTheViaHubAreRememberedApart) {
  ViaLink v;
  const std::string a = senderNamed("on relay A");
  const std::string b = senderNamed("on relay B");
  EXPECT_EQ(v.take(9, a, "same"), R"({"ack":9})");
  EXPECT_EQ(v.take(9, b, "same"), R"({"ack":9})");
  EXPECT_EQ(v.deliveredFrom(a), 1u);
  EXPECT_EQ(v.deliveredFrom(b), 1u);
  EXPECT_EQ(v.r.links().forwarder().books().taken().senders(), 2u);
  // Relay B sends more than one sender's memory holds.
  for (std::uint32_t n = 1; n <= 5000; ++n) {
    ASSERT_EQ(v.take(100 + n, b, "more"), R"({"ack":)" + std::to_string(100 + n) + "}");
    v.r.loop.advance(53);
  }
  EXPECT_EQ(v.take(9, a, "same"), R"({"ack":9})");
  EXPECT_EQ(v.deliveredFrom(a), 1u);
  EXPECT_EQ(v.deliveredFrom(b), 5001u);
}

TEST(Forwarder, PassDeclinesWhatIsNotForOtherRelays) {
  Relay r("wss://via.example/hub", FedMode::list, false);
  auto a = r.member("a");
  auto b = r.member("b");
  auto far = r.elsewhere("far");
  bool taken = true;
  r.pass(b, a, 1, &taken);
  EXPECT_FALSE(taken);  // homed here: the hub holds it
  r.pass(TestKey("nobody"), a, 1, &taken);
  EXPECT_FALSE(taken);  // no record
  auto stranger = TestKey("stranger");
  auto o = r.pass(far, stranger, 1, &taken);
  EXPECT_TRUE(taken);
  EXPECT_EQ(*o, Outcome(std::nullopt, "home"));
}

// Caps refuse with their word and take nothing: the totals stay.
TEST(Forwarder, QueueCapsWhileUnlinked) {
  Relay r("wss://via.example/hub", FedMode::list, false);
  r.fed->start();
  std::vector<TestKey> senders, recipients;
  for (int i = 0; i < 11; ++i) {
    senders.push_back(r.member("s" + std::to_string(i)));
    recipients.push_back(r.elsewhere("r" + std::to_string(i)));
  }
  // 200 packets per recipient on a peer, then "full".
  for (int i = 0; i < 200; ++i) EXPECT_FALSE(r.pass(recipients[0], senders[0])->second);
  EXPECT_EQ(*r.pass(recipients[0], senders[0]), Outcome(std::nullopt, "full"));
  EXPECT_EQ(*r.pass(recipients[0], senders[1]), Outcome(std::nullopt, "full"));
  // 200 packets per sender over all peers, then "busy".
  EXPECT_EQ(*r.pass(recipients[1], senders[0]), Outcome(std::nullopt, "busy"));
  const std::int64_t queued = r.fed->queuedBytes();
  EXPECT_EQ(queued, 200 * (1 + 384));
  // New senders get 600 a minute on a peer: the 601st is "busy".
  for (int i = 0; i < 200; ++i) r.pass(recipients[1], senders[1]);
  for (int i = 0; i < 200; ++i) r.pass(recipients[2], senders[2]);
  EXPECT_EQ(*r.pass(recipients[3], senders[3]), Outcome(std::nullopt, "busy"));
  EXPECT_EQ(r.fed->queuedBytes(), 600 * 385);
  r.fed->stop();
}

TEST(Forwarder, TwoThousandPacketsAndEightMiBPerPeer) {
  Relay r("wss://via.example/hub", FedMode::list, false);
  std::vector<TestKey> senders, recipients;
  for (int i = 0; i < 11; ++i) {
    senders.push_back(r.member("s" + std::to_string(i)));
    recipients.push_back(r.elsewhere("r" + std::to_string(i)));
  }
  r.loop.advance(49 * 3'600'000LL);  // the senders are established now
  r.fed->start();
  for (int s = 0; s < 10; ++s) {
    for (int i = 0; i < 200; ++i) ASSERT_FALSE(r.pass(recipients[s], senders[s])->second) << s << " " << i;
  }
  const std::int64_t before = r.fed->queuedBytes();
  EXPECT_EQ(before, 2000 * 385);
  EXPECT_EQ(*r.pass(recipients[10], senders[10]), Outcome(std::nullopt, "full"));
  EXPECT_EQ(r.fed->queuedBytes(), before);
  auto peer = r.links().peers().of("u:wss://via.example/hub");
  EXPECT_EQ(peer->queue.size(), 2000u);
  EXPECT_EQ(peer->shares.count(recipients[10].id), 0u);
  r.fed->stop();

  // 8 MiB: 60,000-byte payloads from eight senders to eight recipients.
  Relay big("wss://via.example/hub", FedMode::list, false);
  std::vector<TestKey> from, to;
  for (int i = 0; i < 8; ++i) {
    from.push_back(big.member("s" + std::to_string(i)));
    to.push_back(big.elsewhere("r" + std::to_string(i)));
  }
  big.loop.advance(49 * 3'600'000LL);
  big.fed->start();
  int taken = 0;
  Outcome last;
  for (int s = 0; s < 8 && !last.second; ++s) {
    for (int i = 0; i < 18 && !last.second; ++i) {
      last = *big.pass(to[s], from[s], 60'000);
      if (!last.second) ++taken;
    }
  }
  EXPECT_EQ(taken, 138);
  EXPECT_EQ(last, Outcome(std::nullopt, "full"));
  EXPECT_EQ(big.fed->queuedBytes(), 138 * 60'384);
  big.fed->stop();
}

// The tick drops a packet still queued after 7 days, and the member learns
// it did not go.
TEST(Forwarder, APacketQueuedSevenDaysIsFar) {
  Relay r("wss://via.example/hub", FedMode::list, false);
  auto a = r.member("a");
  auto far = r.elsewhere("far");
  r.fed->start();
  auto o = r.pass(far, a);
  r.loop.advance(6 * 86'400'000LL);
  EXPECT_EQ(*o, Outcome());
  r.loop.advance(86'400'000LL + 1000);
  EXPECT_EQ(*o, Outcome(std::nullopt, "far"));
  EXPECT_EQ(r.fed->queuedBytes(), 0);
  r.fed->stop();
}

// Three linked peers (one hub process under three paths) that answer
// nothing: two fill to their 8 MiB, the third is refused at 16 MiB in all.
TEST(Forwarder, SixteenMiBInAll) {
  TempDir dir;
  FakeHub hub(dir, {"--mode", "good", "--answer", "none"});
  Relay r("", FedMode::open);
  const std::vector<std::string> paths = {"/a/hub", "/b/hub", "/c/hub"};
  std::vector<std::vector<TestKey>> senders(3), recipients(3);
  for (int p = 0; p < 3; ++p) {
    const std::string url = "ws://127.0.0.1:" + hub.port + paths[p];
    for (int i = 0; i < 8; ++i) {
      senders[p].push_back(r.member("s" + std::to_string(p) + "-" + std::to_string(i)));
      recipients[p].push_back(r.elsewhere("r" + std::to_string(p) + "-" + std::to_string(i), url));
    }
  }
  r.loop.advance(49 * 3'600'000LL);
  r.fed->start();
  // One small packet each links the three peers.
  for (int p = 0; p < 3; ++p) EXPECT_FALSE(r.pass(recipients[p][7], senders[p][7])->second);
  ASSERT_TRUE(r.until([&] { return r.links().links().size() == 3; }));
  auto fill = [&](int p, int most) {
    int taken = 0;
    for (int s = 0; s < 8; ++s) {
      for (int i = 0; i < 18 && taken < most; ++i) {
        auto o = r.pass(recipients[p][s], senders[p][s], 60'000);
        if (o->second) return std::make_pair(taken, *o->second);
        ++taken;
      }
    }
    return std::make_pair(taken, std::string());
  };
  EXPECT_EQ(fill(0, 1000), std::make_pair(138, std::string("full")));  // 8 MiB on the peer
  EXPECT_EQ(fill(1, 1000), std::make_pair(138, std::string("full")));
  const std::int64_t before = r.fed->queuedBytes();
  EXPECT_EQ(before, 2 * (138 * 60'384 + 385) + 385);
  auto third = fill(2, 1000);
  EXPECT_EQ(third.second, "full");
  EXPECT_EQ(third.first, 1);  // far below the peer's own 8 MiB
  EXPECT_GT(r.fed->queuedBytes() + 60'384, ForwardBooks::kAllBytes);
  EXPECT_LE(r.fed->queuedBytes(), ForwardBooks::kAllBytes);
  r.fed->stop();
}

TEST(Forwarder, ForwardedOverTheViaLink) {
  TempDir dir;
  FakeHub hub(dir, {"--mode", "good"});
  Relay r(hub.url);
  auto a = r.member("a");
  auto far = r.elsewhere("far");
  r.fed->start();
  ASSERT_TRUE(r.until([&] { return r.links().links().size() == 1; }));
  auto o = r.pass(far, a, 3);
  ASSERT_TRUE(r.until([&] { return o->first.has_value() || o->second.has_value(); }));
  EXPECT_EQ(*o, Outcome(false, std::nullopt));
  // Both records go first, then the kind 5 frame.
  auto events = hub.events();
  std::vector<std::string> seen;
  for (auto& e : events) {
    if (e["event"] == "text" && e["json"]["fed"] == "home") seen.push_back("home " + e["json"]["rec"]["a"].get<std::string>());
    if (e["event"] == "binary") seen.push_back("bin " + e["hex"].get<std::string>());
  }
  // The first number comes from the clock.
  char first[9];
  std::snprintf(first, sizeof first, "%08llx",
                static_cast<unsigned long long>((r.loop.nowMs() / Forwarder::kNumberMs + 1) & 0x7fffffff));
  const std::string frame = "05" + std::string(first) + far.id + a.id + "070707";
  EXPECT_EQ(seen, (std::vector<std::string>{"home " + a.id, "home " + far.id, "bin " + frame}));
  EXPECT_EQ(r.fed->queuedBytes(), 0);
  // 300 packets a minute from one sender: the 301st is "busy".
  int busy = 0;
  std::vector<std::shared_ptr<Outcome>> outs;
  for (int i = 0; i < 299; ++i) {
    outs.push_back(r.pass(far, a));
    if (i % 50 == 49) r.until([&] { return r.fed->queuedBytes() == 0; });
  }
  r.until([&] { return r.fed->queuedBytes() == 0; });
  for (auto& out : outs) busy += out->second == "busy";
  EXPECT_EQ(busy, 0);
  EXPECT_EQ(*r.pass(far, a), Outcome(std::nullopt, "busy"));
  r.loop.advance(60'000);
  auto again = r.pass(far, a);
  EXPECT_NE(again->second, "busy");
  r.fed->stop();
}

TEST(Forwarder, SixtyFourInFlight) {
  TempDir dir;
  FakeHub hub(dir, {"--mode", "good", "--answer", "none"});
  Relay r(hub.url);
  auto a = r.member("a");
  auto b = r.member("b");
  std::vector<TestKey> far;
  for (int i = 0; i < 2; ++i) far.push_back(r.elsewhere("far" + std::to_string(i)));
  ASSERT_TRUE(r.startLinked());
  for (int i = 0; i < 50; ++i) r.pass(far[0], a);
  for (int i = 0; i < 50; ++i) r.pass(far[1], b);
  ASSERT_TRUE(r.until([&] { return hub.of("binary").size() >= 64; }));
  ASSERT_TRUE(talvo_test::markHeard(r.loop, *r.links().links()[0], hub));
  EXPECT_EQ(hub.of("binary").size(), 64u);
  EXPECT_EQ(r.links().links()[0]->inFlight.size(), 64u);
  r.fed->stop();
}

// Nine members each at their own 300 a minute and one sending a packet a
// second, all across the one link to a relay that takes 1200 frames a
// minute from it ("limit" past that). The light sender's packets go at its
// next turn: none waits long enough to be answered "waiting", none takes
// 2 s, and the other relay never has to say "limit".
TEST(Forwarder, ALightSenderGoesAtItsTurnPastNineHeavyOnes) {
  TempDir dir;
  FakeHub hub(dir, {"--mode", "good", "--answer", "none"});
  Relay r(hub.url);
  std::vector<TestKey> heavy, heavyTo;
  for (int i = 0; i < 9; ++i) {
    heavy.push_back(r.member("heavy" + std::to_string(i)));
    heavyTo.push_back(r.elsewhere("heavy-to" + std::to_string(i)));
  }
  const TestKey light = r.member("light");
  const TestKey lightTo = r.elsewhere("light-to");
  r.loop.advance(49 * 3'600'000LL);  // the senders are established now
  ASSERT_TRUE(r.startLinked());
  RelayLinks::LinkPtr link = r.links().links()[0];

  struct Sent {
    std::int64_t at = 0;
    std::optional<std::int64_t> heardAt;
    Outcome outcome;
  };
  auto send = [&](const TestKey& to, const TestKey& from) {
    auto sent = std::make_shared<Sent>();
    sent->at = r.loop.nowMs();
    r.fed->pass(to.id, from.id, std::make_shared<const Bytes>(100, 7),
                [sent, &r](std::optional<bool> result, std::optional<std::string> error) {
                  sent->heardAt = r.loop.nowMs();
                  sent->outcome = {result, error};
                },
                "place of " + from.id);
    return sent;
  };

  // The other relay: its meter of this link, answering each frame a round
  // trip after it was sent.
  constexpr std::int64_t kStepMs = 10;
  constexpr std::int64_t kRoundTripMs = 20;
  FixedCount meter;
  int limits = 0;
  int taken = 0;
  auto answer = [&] {
    const std::int64_t now = r.loop.nowMs();
    link->heardAt = now;
    std::vector<std::pair<std::uint32_t, std::shared_ptr<OutPacket>>> due;
    for (const auto& [seq, out] : link->inFlight) {
      if (out->sentAt && now - *out->sentAt >= kRoundTripMs) due.emplace_back(seq, out);
    }
    for (const auto& [seq, out] : due) {
      FedJson said = FedJson::object();
      if (meter.take(now, 60'000, r.fed->config().packetsPerMinute)) {
        said["ack"] = seq;
        ++taken;
      } else {
        said["nak"] = seq;
        said["err"] = "limit";
        ++limits;
      }
      r.links().forwarder().answered(link, said);
    }
  };

  std::vector<std::shared_ptr<Sent>> lights;
  constexpr std::int64_t kStreamMs = 120'000;
  for (std::int64_t t = 0; t < kStreamMs + 10'000; t += kStepMs) {
    const std::int64_t step = t / kStepMs;
    if (t < kStreamMs) {
      // Each heavy sender five a second (its 300 a minute), the light one
      // one a second.
      for (std::size_t i = 0; i < heavy.size(); ++i) {
        if (step % 20 == static_cast<std::int64_t>(i)) send(heavyTo[i], heavy[i]);
      }
      if (step % 100 == 50) lights.push_back(send(lightTo, light));
    }
    r.loop.advance(kStepMs);
    r.loop.poll();
    answer();
    // Every 10 s the hub has read all so far, WebSocket pings included:
    // their pongs come back however loaded the machine is.
    if (step % 1000 == 999) {
      ASSERT_TRUE(talvo_test::markHeard(r.loop, *link, hub));
    }
  }

  ASSERT_EQ(lights.size(), 120u);
  std::int64_t worst = 0;
  for (std::size_t i = 0; i < lights.size(); ++i) {
    const Sent& sent = *lights[i];
    ASSERT_TRUE(sent.heardAt) << i;
    EXPECT_EQ(sent.outcome, Outcome(false, std::nullopt)) << "light packet " << i << " sent at " << sent.at;
    worst = std::max(worst, *sent.heardAt - sent.at);
  }
  EXPECT_LT(worst, 2000);
  EXPECT_EQ(limits, 0);
  // The heavy senders still have the rest of the link's room.
  EXPECT_GT(taken, 1500);
  r.fed->stop();
}

}  // namespace
}  // namespace talvo_relay
