/*
 * Checks the real loop, the virtual-time loop and the gate by recording what ran, and in what
 * order, and comparing it with the expected order. The real-loop cases queue their work first and
 * then turn the loop in one runLoop call. The virtual-time cases move the clock by hand, so due
 * times can be compared exactly. The two cases with a second thread use waitUntil to run what that
 * thread posted, and they join it before its variables go.
 */
#include "talvo_relay/base/loop_asio.h"

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "talvo_relay/base/log.h"
#include "talvo_relay/base/loop_gate.h"
#include "talvo_relay/base/manual_loop.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using Socket = asio::basic_stream_socket<asio::local::stream_protocol, LoopExecutor>;

// Two sockets are readable before the loop turns: the tasks one handler
// defers must run before the other socket's handler, which plain post would
// not give.
TEST(Loop, DeferRunsBeforeTheNextReadySocket) {
  RealLoop loop;
  Socket a(loop.executor()), a2(loop.executor()), b(loop.executor()), b2(loop.executor());
  asio::local::connect_pair(a, a2);
  asio::local::connect_pair(b, b2);
  asio::write(a2, asio::buffer("x", 1));
  asio::write(b2, asio::buffer("y", 1));

  std::vector<std::string> order;
  std::array<char, 1> bufA{}, bufB{};
  // The name is captured by value because the parameter ends when this call returns, before the
  // read completes; the locals captured by reference outlive runLoop.
  auto handler = [&](const char* name) {
    return [&, name](const boost::system::error_code& ec, std::size_t) {
      ASSERT_FALSE(ec);
      order.push_back(name);
      loop.defer([&, name] {
        order.push_back(std::string("deferred ") + name);
        // Deferring from a deferred task shows that the drain goes on until nothing is left, not
        // just through the first batch.
        loop.defer([&, name] { order.push_back(std::string("deferred again ") + name); });
      });
      // A posted task queues behind the other socket's ready handler, so both posted entries come
      // last.
      loop.post([&, name] { order.push_back(std::string("posted ") + name); });
    };
  };
  a.async_read_some(asio::buffer(bufA), handler("a"));
  b.async_read_some(asio::buffer(bufB), handler("b"));
  loop.runLoop();

  // Two handlers record four entries each; the assert also guards the indexing below.
  ASSERT_EQ(order.size(), 8u);
  // Whichever socket ran first, its deferred tasks follow it at once.
  const std::string first = order[0];
  // Which socket is served first is not fixed, so the expected order is built from the one that
  // was.
  const std::string second = first == "a" ? "b" : "a";
  std::vector<std::string> want = {first, "deferred " + first, "deferred again " + first,
                                   second, "deferred " + second, "deferred again " + second,
                                   "posted " + first, "posted " + second};
  EXPECT_EQ(order, want);
}

TEST(Loop, EscapedExceptionIsCaughtAndTheLoopGoesOn) {
  RealLoop loop;
  int ran = 0;
  loop.post([] { throw std::runtime_error("boom"); });
  loop.post([&] { ++ran; });
  // The capture must exist before the loop turns, since the failure is logged during runLoop.
  LogCapture captured;
  loop.runLoop();
  std::string err = captured.text();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(err, "relay: a handler failed: boom\n");
}

TEST(Loop, RealTimersFireInOrderAndCancel) {
  RealLoop loop;
  std::vector<int> fired;
  // The later timer is made first, so the order checked below can come only from the due times.
  Timer t2 = loop.after(150, [&] { fired.push_back(2); });
  Timer t1 = loop.after(1, [&] { fired.push_back(1); });
  Timer never = loop.after(10, [&] { fired.push_back(99); });
  never.cancel();
  int ticks = 0;
  // Declared apart from its assignment so that the callback can refer to the handle and cancel it
  // from inside its own tick.
  Timer periodic;
  periodic = loop.every(3, [&] {
    if (++ticks == 3) periodic.cancel();
  });
  loop.runLoop();
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(t1.active());
}

TEST(ManualLoop, AdvanceFiresDueTimersInOrderAndDrainsDeferredAfterEach) {
  // The wall clock starts at 1,000,000 ms and the steady clock at 0, so a tick due at steady 40
  // reads 1000040.
  ManualLoop loop(1'000'000);
  std::vector<std::string> order;
  Timer a = loop.after(100, [&] {
    order.push_back("a@" + std::to_string(loop.nowMs()));
    loop.defer([&] { order.push_back("a deferred"); });
  });
  Timer b = loop.after(100, [&] { order.push_back("b@" + std::to_string(loop.nowMs())); });
  Timer tick = loop.every(40, [&] { order.push_back("tick@" + std::to_string(loop.nowMs())); });
  // 130 ms covers the ticks at 40, 80 and 120 and both timers at 100. Of those two, a was
  // scheduled first, and its deferred task runs before b.
  loop.advance(130);
  EXPECT_EQ(order, (std::vector<std::string>{"tick@1000040", "tick@1000080", "a@1000100", "a deferred",
                                             "b@1000100", "tick@1000120"}));
  EXPECT_EQ(loop.nowMs(), 1'000'130);
  EXPECT_EQ(loop.steadyUs(), 130'000);
  // The one-shots have left the queue by now; the periodic timer waits there for 160 until it is
  // cancelled.
  tick.cancel();
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST(ManualLoop, LongSpansAndTimersMadeByTimers) {
  ManualLoop loop;
  int fired = 0;
  // Kept outside the callback, because dropping the handle at the callback's end would cancel the
  // inner timer.
  Timer inner;
  Timer outer = loop.after(86'400'000LL * 30, [&] {
    ++fired;
    inner = loop.after(1, [&] { ++fired; });
  });
  loop.advance(86'400'000LL * 30 - 1);
  EXPECT_EQ(fired, 0);
  // A timer due exactly at the target fires, so this last millisecond is enough.
  loop.advance(1);
  EXPECT_EQ(fired, 1);
  loop.advance(1);
  EXPECT_EQ(fired, 2);
}

TEST(ManualLoop, DroppingTheHandleCancelsAndWallJumpsLeaveTimers) {
  ManualLoop loop;
  int fired = 0;
  {
    Timer t = loop.after(10, [&] { ++fired; });
  }
  Timer kept = loop.after(10, [&] { ++fired; });
  // The wall clock jumps while the steady clock stays at 0, so the kept timer is still due after
  // 10 ms and the wall clock then reads 5 + 10 = 15.
  loop.setWallMs(5);
  EXPECT_EQ(loop.nowMs(), 5);
  loop.advance(10);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(loop.nowMs(), 15);
}

// An answer that another thread posts while nothing else is pending: an
// idle context would return from a plain run at once and miss it.
TEST(ManualLoop, WaitUntilWaitsOnAnIdleContextAndLeavesVirtualTimeAlone) {
  ManualLoop loop;
  const std::int64_t start = loop.nowMs();
  bool answered = false;
  // The worker only posts; the flag is set on the test's own thread inside waitUntil, so it needs
  // no lock.
  std::thread worker([&] { loop.post([&] { answered = true; }); });
  EXPECT_TRUE(loop.waitUntil([&] { return answered; }));
  worker.join();
  EXPECT_EQ(loop.nowMs(), start);
  // A condition that never holds gives up at the ceiling.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop.waitUntil([] { return false; }, 50));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
}

// Another thread's tasks reach the loop until the gate closes; after that
// they are dropped and the poster is told so.
TEST(LoopGate, PostsFromAnotherThreadUntilClosed) {
  ManualLoop loop;
  auto gate = std::make_shared<LoopGate>(loop);
  int ran = 0;
  bool posted = false;
  std::thread first([&, gate] { posted = gate->post([&] { ++ran; }); });
  // Joining before the check makes the other thread's write to the flag visible here.
  first.join();
  EXPECT_TRUE(posted);
  EXPECT_TRUE(loop.waitUntil([&] { return ran == 1; }));
  gate->close();
  std::thread second([&, gate] { posted = gate->post([&] { ++ran; }); });
  second.join();
  EXPECT_FALSE(posted);
  // Would run a task that had slipped through the gate, so an unchanged count shows it was dropped
  // and not merely late.
  loop.poll();
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace talvo_relay
