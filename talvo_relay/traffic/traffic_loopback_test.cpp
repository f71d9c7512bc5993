// A real transfer over TCP on 127.0.0.1, paced by the meter's upload bucket.

#include <nlohmann/json.hpp>
#include <cstdint>
#include <functional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "talvo_relay/base/loop_asio.h"
#include "talvo_relay/traffic/traffic.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using Tcp = asio::ip::tcp;
using Socket = asio::basic_stream_socket<Tcp, LoopExecutor>;

// Sender and receiver share one loop and one thread: each finished write asks the meter for the
// next wait, while a second chain of reads counts what arrives.
TEST(TrafficLoopback, ATransferKeepsToTheRateOverTenSeconds) {
  constexpr std::int64_t kRate = 2'000'000;  // bytes per second
  constexpr std::size_t kChunk = 16'384;
  constexpr std::int64_t kWarmUpMs = 1'000;
  constexpr std::int64_t kMeasureMs = 10'000;

  RealLoop loop;
  Tcp::acceptor acceptor(loop.context(), Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Socket sender(loop.executor()), receiver(loop.executor());
  // Both calls block on this one thread; the connection completes in the listening socket's
  // backlog, so connect returns before accept is called.
  sender.connect(acceptor.local_endpoint());
  acceptor.accept(receiver);

  // Only the upload bucket paces here: 0 leaves the download open, and a month of 0 never caps the
  // rate.
  auto limits = HostLimits::fromJson(
      {{"v", 1}, {"disk", 1'000'000'000}, {"up", kRate}, {"down", 0}, {"month", 0}, {"resetDay", 1}});
  ASSERT_TRUE(limits);
  Traffic traffic(loop, std::nullopt, *limits, std::nullopt, talvo_relay::realFileIo());

  bool stopped = false;
  const std::vector<char> chunk(kChunk, 'x');
  Timer pacing;
  std::function<void()> sendNext = [&] {
    // The Timer must be kept, as dropping it cancels the write. At this rate one chunk earns a
    // wait of 16,384 / 2,000,000 s, or 8.192 ms.
    pacing = traffic.out(kChunk, [&] {
      asio::async_write(sender, asio::buffer(chunk), [&](const boost::system::error_code& ec, std::size_t) {
        if (!ec && !stopped) sendNext();
      });
    });
  };

  std::int64_t received = 0;
  std::vector<char> buf(65'536);
  std::function<void()> readNext = [&] {
    receiver.async_read_some(asio::buffer(buf), [&](const boost::system::error_code& ec, std::size_t n) {
      if (ec || stopped) return;
      received += static_cast<std::int64_t>(n);
      readNext();
    });
  };

  // Measured from the end of a warm-up, on the steady clock, by what
  // arrived.
  std::int64_t startUs = 0, startBytes = 0, endUs = 0, endBytes = 0;
  Timer warmedUp = loop.after(kWarmUpMs, [&] {
    startUs = loop.steadyUs();
    startBytes = received;
  });
  Timer done = loop.after(kWarmUpMs + kMeasureMs, [&] {
    endUs = loop.steadyUs();
    endBytes = received;
    // Set before the sockets close, so that a completion already queued without an error starts no
    // further write or read.
    stopped = true;
    pacing.cancel();
    boost::system::error_code ignored;
    sender.close(ignored);
    receiver.close(ignored);
    loop.stop();
  });

  loop.run(sendNext);
  loop.run(readNext);
  loop.runLoop();

  ASSERT_TRUE(stopped);
  ASSERT_GT(endUs, startUs);
  // Divides by the time really elapsed, so a late timer doesn't skew the rate.
  const double rate = static_cast<double>(endBytes - startBytes) * 1e6 / static_cast<double>(endUs - startUs);
  EXPECT_NEAR(rate, static_cast<double>(kRate), 0.05 * kRate);
  // The meter counts a whole chunk before its wait, so the total stays a multiple of 16,384 even
  // when the last chunk is never sent.
  EXPECT_EQ(traffic.usage().up % static_cast<std::int64_t>(kChunk), 0);
}

}  // namespace
}  // namespace talvo_relay
