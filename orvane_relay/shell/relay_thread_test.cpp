#include "orvane_relay/shell/relay_thread.h"

#include <chrono>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "talvo_relay/base/log.h"
#include "talvo_relay/base/loop_asio.h"

namespace orvane_relay {
namespace {

// A failure that escapes the loop (here a handler posted past the loop's
// executor) ends the relay: the owner hears what ended it and the log says
// so, instead of the process being ended without a word or going on as if
// the relay still served.
TEST(RelayThread, AFailureThatEndsTheLoopIsLoggedAndHeard) {
  talvo_relay::LogCapture log;
  std::promise<std::string> ended;
  RelayThread thread([&](const std::string& what) { ended.set_value(what); });
  boost::asio::post(thread.loop().context(), [] { throw std::runtime_error("boom"); });
  auto heard = ended.get_future();
  ASSERT_EQ(heard.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(heard.get(), "boom");
  thread.stop();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"relay: the relay loop ended: boom"});
}

// A loop stopped by its owner ends without a word.
TEST(RelayThread, AStopIsNoFailure) {
  talvo_relay::LogCapture log;
  bool ended = false;
  {
    RelayThread thread([&](const std::string&) { ended = true; });
    std::promise<void> ran;
    thread.post([&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  EXPECT_FALSE(ended);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace orvane_relay
