/*
 * Sends four steps through one run: a throw without next, a next kept for later, a throw after
 * next and a plain finish, then checks the order, the final callback and the log.
 */
#include "orvane_relay/shell/quit_steps.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "talvo_relay/base/log.h"

namespace orvane_relay {
namespace {

TEST(QuitStepsTest, AFailingStepIsLoggedAndTheNextStillRuns) {
  talvo_relay::LogCapture log;
  std::vector<std::string> ran;
  std::function<void()> later;
  int exits = 0;
  runQuitSteps(
      {
          {"stopping the tray", [&](auto) {
             ran.push_back("tray");
             // This step never calls its callback, so the throw alone moves the run on; only "no
             // icon", the text before the line break, is logged.
             throw std::runtime_error("no icon\nmore");
           }},
          {"stopping the relay", [&](auto next) {
             ran.push_back("relay");
             later = next;  // finishes later, as the relay's stop does
           }},
          {"ending the relay thread", [&](auto next) {
             ran.push_back("thread");
             next();
             throw std::runtime_error("after next");  // moves on once only
           }},
          {"releasing the lock", [&](auto next) {
             ran.push_back("lock");
             next();
           }},
      },
      [&] { ++exits; });
  // The relay step returned without calling next, so the run waits there and neither later step
  // has started.
  EXPECT_EQ(ran, (std::vector<std::string>{"tray", "relay"}));
  EXPECT_EQ(exits, 0);
  later();
  later();  // a second call changes nothing
  EXPECT_EQ(ran, (std::vector<std::string>{"tray", "relay", "thread", "lock"}));
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"relay: stopping the tray failed: no icon",
                                                   "relay: ending the relay thread failed: after next"}));
}

}  // namespace
}  // namespace orvane_relay
