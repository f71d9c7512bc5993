/*
 * Runs failing and succeeding actions through runFromWindow() under a log capture and compares
 * both the answers and the logged lines.
 */
#include "orvane_relay/window_model/ui_failure.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "talvo_relay/base/log.h"

namespace orvane_relay {
namespace {

TEST(UiFailure, AFailureIsLoggedOnceAndHandedBack) {
  talvo_relay::LogCapture log;
  EXPECT_EQ(runFromWindow("toast", [] { throw std::logic_error(kNoToastHost); }), std::string(kNoToastHost));
  EXPECT_EQ(runFromWindow("pause", [] { throw std::runtime_error("first line\nsecond line"); }),
            std::string("first line"));
  // An int has no what(), so the answer falls back to the action's name.
  EXPECT_EQ(runFromWindow("resume", [] { throw 42; }), std::string("resume failed"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             std::string("relay: toast failed: ") + kNoToastHost,
                             "relay: pause failed: first line",
                             "relay: resume failed",
                         }));
}

TEST(UiFailure, SuccessSaysNothing) {
  talvo_relay::LogCapture log;
  int ran = 0;
  EXPECT_EQ(runFromWindow("pause", [&] { ++ran; }), std::nullopt);
  // An empty std::function is skipped; calling it would throw std::bad_function_call and count as
  // a failure.
  EXPECT_EQ(runFromWindow("nothing", {}), std::nullopt);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace orvane_relay
