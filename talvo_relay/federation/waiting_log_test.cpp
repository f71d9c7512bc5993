// Packets whose senders were told "waiting", against a via hub written apart
// from this code (fake_via_hub.py): offered again after "full" until taken,
// kept across a restart without a stop, dropped after 7 days; and the
// waiting log's file on its own.
#include "talvo_relay/federation/waiting_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "talvo_relay/base/file_io.h"
#include "talvo_relay/federation/relay_links_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using links_test::FakeHub;
using links_test::Outcome;
using links_test::Relay;
using talvo_test::TempDir;
using talvo_test::TestKey;

// Packets on the waiting log.
std::size_t promised(Relay& r) {
  const WaitingLog* log = r.links().forwarder().books().promises();
  return log ? log->size() : 0;
}

// The answers the hub gave, in order ("ack", a nak word, or "none").
std::vector<std::string> answers(const FakeHub& hub) {
  std::vector<std::string> out;
  for (auto& e : hub.of("answered")) {
    const FedJson& j = e["json"];
    out.push_back(j.is_null() ? "none" : j.contains("ack") ? "ack" : j["err"].get<std::string>());
  }
  return out;
}

// Sends one packet that the hub leaves unanswered until its sender is told
// "waiting"; the relay is linked to the hub.
std::shared_ptr<Outcome> passUntilWaiting(Relay& r, FakeHub& hub, const TestKey& to, const TestKey& from) {
  auto o = r.pass(to, from, 3);
  EXPECT_TRUE(r.until([&] { return hub.binaries().size() == 1; }));
  r.loop.advance(RelayLinks::kWaitingAfterMs + 1000);
  EXPECT_EQ(*o, Outcome());
  return o;
}

// A relay linked to a via hub run with `args`, with a member here and one
// homed elsewhere.
struct Linked {
  explicit Linked(std::vector<std::string> args)
      : hub(dir, std::move(args)), r(hub.url), a(r.member("a")), far(r.elsewhere("far")) {
    EXPECT_TRUE(r.startLinked());
  }
  TempDir dir;
  FakeHub hub;
  Relay r;
  TestKey a;
  TestKey far;
};

// The far relay answers "full" (its member's held mail is at its cap) after
// the sender was told "waiting": the packet stays, goes again after 15 s
// and then 30 s, and is taken once; the sender hears nothing more. A packet
// not yet promised still hears "full".
TEST(WaitingPackets, FullAfterWaitingIsOfferedAgainUntilTakenOnce) {
  Linked l({"--mode", "good", "--answers", R"(["none", "full", "full", "ack", "full"])"});
  FakeHub& hub = l.hub;
  Relay& r = l.r;
  const TestKey& a = l.a;
  const TestKey& far = l.far;
  auto o = passUntilWaiting(r, hub, far, a);
  EXPECT_EQ(promised(r), 1u);
  // Closed "stuck"; the packet goes again on the next link and hears "full".
  r.loop.advance(RelayLinks::kStuckMs);
  auto peer = r.links().peers().of("u:" + hub.url);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(r.until([&] { return peer->fullWaits.count(far.id) == 1; }));
  EXPECT_EQ(answers(hub), (std::vector<std::string>{"none", "full"}));
  // Nothing for it until its back-off ends.
  r.loop.advance(14'000);
  ASSERT_TRUE(talvo_test::markHeard(r.loop, *r.link(), hub));
  EXPECT_EQ(hub.binaries().size(), 2u);
  r.loop.advance(1'000);
  ASSERT_TRUE(r.until([&] { return hub.binaries().size() == 3; }));
  ASSERT_TRUE(r.until([&] { return peer->fullWaits.count(far.id) && peer->fullWaits[far.id].fulls == 2; }));
  r.loop.advance(29'000);
  ASSERT_TRUE(talvo_test::markHeard(r.loop, *r.link(), hub));
  EXPECT_EQ(hub.binaries().size(), 3u);
  r.loop.advance(1'000);
  ASSERT_TRUE(r.until([&] { return r.fed->queuedBytes() == 0; }));
  EXPECT_EQ(answers(hub), (std::vector<std::string>{"none", "full", "full", "ack"}));
  // The same frame each time, taken once; the sender was told once.
  const auto sent = hub.binaries();
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), 1u);
  EXPECT_EQ(*o, Outcome());
  EXPECT_EQ(promised(r), 0u);
  EXPECT_TRUE(peer->fullWaits.empty());
  // Not promised yet: "full" goes to its sender.
  auto later = r.pass(far, a, 4);
  ASSERT_TRUE(r.until([&] { return later->second.has_value(); }));
  EXPECT_EQ(*later, Outcome(std::nullopt, "full"));
  r.fed->stop();
}

// A relay that ends without a stop (as a kill leaves it) sends a promised
// packet again after its restart, as the same frame; once taken, a later
// start holds nothing.
TEST(WaitingPackets, APromisedPacketOutlivesARestartWithoutAStop) {
  Linked l({"--mode", "good", "--answers", R"(["none"])"});
  FakeHub& hub = l.hub;
  Relay& r = l.r;
  const TestKey& a = l.a;
  const TestKey& far = l.far;
  passUntilWaiting(r, hub, far, a);
  r.fed.reset();
  r.make(r.dials());
  EXPECT_EQ(r.fed->queuedBytes(), 3 + ForwardBooks::kCostExtra);
  EXPECT_EQ(promised(r), 1u);
  r.fed->start();
  ASSERT_TRUE(r.until([&] { return r.fed->queuedBytes() == 0; }));
  EXPECT_EQ(answers(hub), (std::vector<std::string>{"none", "ack"}));
  const auto sent = hub.binaries();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], sent[0]);
  r.fed->stop();
  r.fed.reset();
  r.make(r.dials());
  EXPECT_EQ(r.fed->queuedBytes(), 0);
  EXPECT_EQ(promised(r), 0u);
}

// A promised packet whose hub cannot be reached is kept through restarts
// until 7 days from when it was queued, then dropped for good.
TEST(WaitingPackets, APromisedPacketGoesAfterSevenDays) {
  Linked l({"--mode", "good", "--answer", "none"});
  FakeHub& hub = l.hub;
  Relay& r = l.r;
  const TestKey& a = l.a;
  const TestKey& far = l.far;
  passUntilWaiting(r, hub, far, a);
  r.fed->stop();
  r.fed.reset();
  r.dialsFinish = false;
  r.make(r.dials());
  r.fed->start();
  r.loop.advance(6 * kDayMs);
  EXPECT_EQ(r.fed->queuedBytes(), 3 + ForwardBooks::kCostExtra);
  r.fed->stop();
  r.fed.reset();
  r.make(r.dials());
  r.fed->start();
  EXPECT_EQ(promised(r), 1u);
  r.loop.advance(kDayMs);
  EXPECT_EQ(r.fed->queuedBytes(), 0);
  EXPECT_EQ(promised(r), 0u);
  r.fed->stop();
  r.fed.reset();
  r.make(r.dials());
  EXPECT_EQ(r.fed->queuedBytes(), 0);
}

// A packet that cannot be put on the waiting log is never promised: its
// sender hears "full" and it leaves the queue.
TEST(WaitingPackets, NothingIsPromisedThatIsNotOnDisk) {
  Linked l({"--mode", "good", "--answer", "none"});
  FakeHub& hub = l.hub;
  Relay& r = l.r;
  const TestKey& a = l.a;
  const TestKey& far = l.far;
  // A folder where the file would be: every append fails.
  std::filesystem::create_directory(r.dir / "waiting.json");
  auto o = r.pass(far, a, 3);
  ASSERT_TRUE(r.until([&] { return hub.binaries().size() == 1; }));
  r.loop.advance(RelayLinks::kWaitingAfterMs + 1000);
  EXPECT_EQ(*o, Outcome(std::nullopt, "full"));
  EXPECT_EQ(r.fed->queuedBytes(), 0);
  r.fed->stop();
}

// The file alone: lines read back after a torn last line, a new line not
// glued onto it, and a rewrite once it holds mostly taken packets.
TEST(WaitingLog, ReadsBackAndRewrites) {
  TempDir dir;
  const auto file = dir / "waiting.json";
  auto value = [](int i) { return KeptJson{{"p", std::string(1000, 'a' + i % 26)}}; };
  {
    WaitingLog log(realFileIo(), file);
    EXPECT_TRUE(log.load().empty());
    std::vector<WaitingLog::Entry> entries;
    for (int i = 0; i < 3; ++i) entries.emplace_back(log.nextKey(), value(i));
    ASSERT_TRUE(log.keep(entries));
    log.forget(entries[1].first);
  }
  std::ofstream(file, std::ios::app) << R"({"s":"9","x":{"p":"torn)";
  std::string key;
  {
    WaitingLog log(realFileIo(), file);
    KeptMap map = log.load();
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(*map.find("1"), value(0));
    EXPECT_EQ(*map.find("3"), value(2));
    key = log.nextKey();
    EXPECT_EQ(key, "4");
    ASSERT_TRUE(log.keep({{key, value(3)}}));
    // Taken packets pile up until the file is rewritten from the live ones.
    int i = 0;
    while (!log.rewriteDue()) {
      const std::string k = log.nextKey();
      ASSERT_TRUE(log.keep({{k, value(i++)}}));
      log.forget(k);
    }
    EXPECT_GT(i, 400);
    log.rewrite({{"1", value(0)}, {"3", value(2)}, {key, value(3)}});
    EXPECT_LT(realFileIo().sizeOf(file), 4000);
  }
  WaitingLog log(realFileIo(), file);
  KeptMap map = log.load();
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(*map.find(key), value(3));
  EXPECT_FALSE(realFileIo().exists(dir / "waiting.json.bad"));
}

}  // namespace TALVO_UNIT
}  // namespace talvo_relay
