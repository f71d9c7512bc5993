// Letters handed over through a member's real socket: a member that stops
// reading and goes away is given, at its next hello, what its kernel never
// acknowledged, in order; a slow reader is given no more than its window.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "talvo_relay/federation/federation.h"
#include "talvo_relay/federation/home_book.h"
#include "talvo_relay/hub/hub.h"
#include "talvo_relay/hub/hub_socket.h"
#include "talvo_relay/hub/hub_test_util.h"
#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/wire/web_socket.h"
#include "talvo_relay/wire/wire_budget.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using talvo_test::TestKey;

constexpr std::size_t kPayload = 60 * 1024;
constexpr std::size_t kFrames = 100;

Bytes numbered(std::size_t i) {
  Bytes b(kPayload, static_cast<std::uint8_t>(i));
  b[0] = static_cast<std::uint8_t>(i >> 8);
  b[1] = static_cast<std::uint8_t>(i & 0xff);
  return b;
}

std::size_t numberOf(const Bytes& frame) { return (static_cast<std::size_t>(frame[17]) << 8) | frame[18]; }

struct Rig {
  // With a relay folder, held mail is also on disk.
  explicit Rig(std::optional<std::filesystem::path> dir = std::nullopt)
      : hub(loop, federation, budget,
            HubOptions{.io = talvo_relay::realFileIo(),
                       .worker = worker,
                       .relayDir = dir,
                       .store = dir.has_value(),
                       .names = {"relay.example"},
                       .relayId = federation.id()}) {}

  ManualLoop loop;
  Worker worker;
  HomeBook homes{loop, std::nullopt, talvo_relay::realFileIo(), worker};
  Federation federation{loop, talvo_relay::realFileIo(), FedConfig{}, std::nullopt, homes, {}};
  WireBudget budget{loop, 16'777'216, 4'194'304};
  Hub hub;

  // A member over loopback TCP with small buffers, which stops reading once
  // it has `readOnly` binary frames; gives its WebSocket.
  std::shared_ptr<WebSocket> connect(std::vector<WsMessage>& heard, std::size_t readOnly = SIZE_MAX) {
    auto pair = talvo_test::loopbackPair(loop, budget);
    auto ws = pair.served;
    auto member = pair.member;
    WebSocket* self = member.get();
    member->listen(WebSocket::Listener{[&heard, self, readOnly](WsMessage m) {
                                         heard.push_back(std::move(m));
                                         std::size_t binaries = 0;
                                         for (const auto& h : heard) binaries += h.text ? 0 : 1;
                                         if (binaries == readOnly) self->pauseReading();
                                       },
                                       [] {}});
    loop.run([&] { hub.attach(ServedHubSocket::make(ws), "127.0.0.1"); });
    return member;
  }

  template <typename F>
  bool turnUntil(F ready) {
    return loop.waitUntil(ready);
  }

  void hello(WebSocket& member, const std::vector<WsMessage>& heard, const TestKey& key) {
    HubJson greeting = HubJson::parse(heard.at(0).data.begin(), heard.at(0).data.end());
    Bytes nonce = *bytesOfHex(greeting["hello"].get<std::string>());
    loop.run([&] { member.sendText(talvo_test::helloV2(key, nonce, "relay.example").dump()); });
  }

  // Admits a new member of the account and reads `want` held frames; gives
  // their numbers.
  std::vector<std::size_t> readAll(const TestKey& key, std::size_t want) {
    std::vector<WsMessage> heard;
    auto member = connect(heard);
    EXPECT_TRUE(turnUntil([&] { return !heard.empty(); }));
    hello(*member, heard, key);
    EXPECT_TRUE(turnUntil([&] {
      std::size_t binaries = 0;
      for (const auto& m : heard) binaries += m.text ? 0 : 1;
      return binaries == want;
    }));
    std::vector<std::size_t> numbers;
    for (const auto& m : heard) {
      if (!m.text) numbers.push_back(numberOf(m.data));
    }
    loop.run([&] { member->close(1000); });
    return numbers;
  }
};

TEST(HubHandOver, WhatNeverWentOutIsHeldAgainInOrder) {
  Rig rig;
  TestKey key("reader");
  // Four writers: no one sender may hold more than its share of the cap.
  const TestKey writers[] = {TestKey("writer"), TestKey("writer2"), TestKey("writer3"), TestKey("writer4")};
  const TestKey& sender = writers[0];
  for (std::size_t i = 0; i < kFrames; ++i)
    ASSERT_EQ(talvo_test::deliverNow(rig, key.id, writers[i % 4].id, numbered(i)), false);
  const std::int64_t each = static_cast<std::int64_t>(17 + kPayload) + HeldMail::kOverhead;
  ASSERT_EQ(rig.hub.heldBytes(), static_cast<std::int64_t>(kFrames) * each);

  // The member reads two frames, then nothing more.
  std::vector<WsMessage> heard;
  auto member = rig.connect(heard, 2);
  ASSERT_TRUE(rig.turnUntil([&] { return !heard.empty(); }));
  rig.hello(*member, heard, key);
  ASSERT_TRUE(rig.turnUntil([&] { return rig.hub.connected() == 1; }));
  for (int i = 0; i < 40; ++i) rig.loop.runFor(5);

  // The member goes away without reading on.
  member->destroy();
  ASSERT_TRUE(rig.turnUntil([&] { return rig.hub.connections() == 0; }));
  // What never went out is reported at once, once the write in flight is.
  ASSERT_TRUE(rig.turnUntil([&] { return rig.hub.toRead(key.id) > 0; }));
  std::int64_t back = rig.hub.toRead(key.id);
  EXPECT_GT(back, 0);
  EXPECT_LT(back, static_cast<std::int64_t>(kFrames));
  EXPECT_EQ(rig.hub.heldBytes(), back * each);

  // A new held frame goes behind them; the next admission gets the rest in order.
  ASSERT_EQ(talvo_test::deliverNow(rig, key.id, sender.id, numbered(kFrames)), false);
  std::vector<std::size_t> numbers = rig.readAll(key, static_cast<std::size_t>(back) + 1);
  std::size_t first = kFrames - static_cast<std::size_t>(back);
  for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], first + i) << i;
  EXPECT_TRUE(rig.turnUntil([&] { return rig.hub.heldBytes() == 0; })) << "dropped once acknowledged";
}

TEST(HubHandOver, WhatWentOutIsForgottenOnDiskAndTheRestKept) {
  talvo_test::TempDir dir;
  TestKey key("reader");
  TestKey sender("writer");
  constexpr std::size_t kTen = 10;
  std::int64_t back = 0;
  {
    Rig rig(dir.path());
    rig.hub.start();
    for (std::size_t i = 0; i < kTen; ++i) ASSERT_EQ(talvo_test::deliverNow(rig, key.id, sender.id, numbered(i)), false);
    std::vector<WsMessage> heard;
    auto member = rig.connect(heard, 2);
    ASSERT_TRUE(rig.turnUntil([&] { return !heard.empty(); }));
    rig.hello(*member, heard, key);
    ASSERT_TRUE(rig.turnUntil([&] { return rig.hub.connected() == 1; }));
    for (int i = 0; i < 40; ++i) rig.loop.runFor(5);
    member->destroy();
    ASSERT_TRUE(rig.turnUntil([&] { return rig.hub.connections() == 0; }));
    ASSERT_TRUE(rig.turnUntil([&] { return rig.hub.toRead(key.id) > 0; }));
    back = rig.hub.toRead(key.id);
    ASSERT_GT(back, 0);
    ASSERT_LT(back, static_cast<std::int64_t>(kTen)) << "some went out";
    rig.hub.stop();
  }
  // The next run replays exactly the frames that never went out.
  Rig rig(dir.path());
  rig.hub.start();
  EXPECT_EQ(rig.hub.toRead(key.id), back);
  std::vector<std::size_t> numbers = rig.readAll(key, static_cast<std::size_t>(back));
  std::size_t first = kTen - static_cast<std::size_t>(back);
  for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], first + i) << i;
  rig.hub.stop();
}

// Packets for a member that reads nothing: given live ("here") until its
// device's window is full, then held for it ("held"), never more in memory
// or in its kernel than the window. Once it reads again, every one arrives
// once, in order, on the same connection.
TEST(HubHandOver, ASlowReaderIsGivenItsWindowAndTheRestIsHeld) {
  Rig rig;
  TestKey key("stalled reader");
  const TestKey writers[] = {TestKey("live 1"), TestKey("live 2"), TestKey("live 3"), TestKey("live 4")};
  std::vector<WsMessage> heard;
  auto member = rig.connect(heard);
  ASSERT_TRUE(rig.turnUntil([&] { return !heard.empty(); }));
  member->pauseReading();
  rig.hello(*member, heard, key);
  ASSERT_TRUE(rig.turnUntil([&] { return rig.hub.connected() == 1; }));
  constexpr std::size_t kSent = 40;
  std::vector<bool> here;
  for (std::size_t i = 0; i < kSent; ++i)
    here.push_back(talvo_test::deliverNow(rig, key.id, writers[i % 4].id, numbered(i)).value_or(false));
  const auto live = static_cast<std::size_t>(std::count(here.begin(), here.end(), true));
  EXPECT_GT(live, 0u);
  EXPECT_LE(live * (17 + kPayload), static_cast<std::size_t>(HeldMail::kDeviceWindow));
  EXPECT_TRUE(std::is_sorted(here.rbegin(), here.rend())) << "given live, then held";
  EXPECT_EQ(rig.hub.toRead(key.id), static_cast<std::int64_t>(kSent));

  rig.loop.run([&] { member->resumeReading(); });
  ASSERT_TRUE(rig.turnUntil([&] {
    // The window moves as the kernel's count is read.
    rig.loop.advance(HeldMail::kWindowCheckMs);
    std::size_t binaries = 0;
    for (const auto& m : heard) binaries += m.text ? 0 : 1;
    return binaries == kSent;
  }));
  std::vector<std::size_t> numbers;
  for (const auto& m : heard) {
    if (!m.text) numbers.push_back(numberOf(m.data));
  }
  for (std::size_t i = 0; i < kSent; ++i) EXPECT_EQ(numbers[i], i) << i;
  // Dropped as the kernel's count passes them.
  EXPECT_TRUE(rig.turnUntil([&] {
    rig.loop.advance(HeldMail::kAckCheckMs);
    return rig.hub.heldBytes() == 0;
  }));
}

}  // namespace
}  // namespace talvo_relay
