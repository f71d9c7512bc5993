// Hop messages on a real relay link, against the via hub written apart from
// this code (fake_via_hub.py): this relay admits no circle relay, so every
// "hop-open" on a link the hub took on as a circle relay is answered
// "hop-close", and hop frames find no pipe.
#include <gtest/gtest.h>

#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/federation/fed_test_util.h"
#include "talvo_relay/federation/home_book.h"
#include "talvo_relay/federation/hop_links.h"
#include "talvo_relay/federation/relay_links.h"
#include "talvo_relay/wire/wire_budget.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using talvo_test::FakeViaHub;
using talvo_test::TempDir;

// What the relay sent as text, in order.
std::vector<std::string> sent(const FakeViaHub& hub) {
  std::vector<std::string> out;
  for (const auto& j : hub.texts(true)) out.push_back(j.dump());
  return out;
}

// The frames the hub sends once linked; a ping last, whose pong shows that
// everything before it was taken.
std::string script() {
  const std::string to(32, 'c');
  return R"([{"text":"{\"t\":\"hop-open\",\"h\":5,\"to\":\")" + to + R"(\"}"},)"
         R"({"text":"{\"t\":\"hop-open\",\"h\":2147483653}"},)"
         R"({"text":"{\"t\":\"hop-open\",\"h\":\"7\"}"},)"
         R"({"text":"{\"t\":\"hop-open\",\"h\":7.5}"},)"
         R"({"hex":"2b0000000561"},{"hex":"2c000000050000000a"},)"
         R"({"text":"{\"t\":\"hop-close\",\"h\":5}"},)"
         R"({"text":"{\"ping\":1}"}])";
}

TEST(HopRelay, HopOpenOnACircleLinkIsClosed) {
  TempDir dir;
  FakeViaHub hub(dir, {"--standing", "circle", "--after", script()});
  talvo_test::FedRig r(hub.url);
  r.make(r.loopback());
  r.fed->start();
  // The script's last ping: its pong comes after every answer to the rest.
  ASSERT_TRUE(r.until([&] { return !sent(hub).empty() && sent(hub).back() == R"({"pong":1})"; }));
  ASSERT_EQ(r.fed->links()->links().size(), 1u);
  EXPECT_TRUE(r.fed->links()->links()[0]->asCircle);
  EXPECT_EQ(sent(hub), (std::vector<std::string>{R"({"t":"hop-close","h":5})",
                                                    R"({"t":"hop-close","h":2147483653})", R"({"pong":1})"}));
  EXPECT_EQ(r.fed->hops().running(), 0u);
  r.fed->stop();
}

TEST(HopRelay, HopMessagesOnAPlainLinkAreIgnored) {
  TempDir dir;
  FakeViaHub hub(dir, {"--after", script()});
  talvo_test::FedRig r(hub.url);
  r.make(r.loopback());
  r.fed->start();
  ASSERT_TRUE(r.until([&] { return !sent(hub).empty() && sent(hub).back() == R"({"pong":1})"; }));
  ASSERT_EQ(r.fed->links()->links().size(), 1u);
  EXPECT_FALSE(r.fed->links()->links()[0]->asCircle);
  EXPECT_EQ(sent(hub), std::vector<std::string>{R"({"pong":1})"});
  r.fed->stop();
}

// A pipe on a live link ends with the federation's tick after 300 s idle
// (the hub hears "hop-close"), and a pipe ends without a word when its link
// is dropped.
TEST(HopRelay, PipesOnALinkTickAndEndWithIt) {
  TempDir dir;
  FakeViaHub hub(dir, {"--standing", "circle"});
  talvo_test::FedRig r(hub.url);
  r.make(r.loopback());
  r.fed->start();
  ASSERT_TRUE(r.until([&] { return !r.fed->links()->links().empty(); }));
  auto link = r.fed->links()->links()[0];
  auto idle = r.fed->hops().open(link);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->number(), 0x8000'0001u);
  int ends = 0;
  idle->onEnd = [&] { ++ends; };
  ASSERT_TRUE(r.until([&] { return !sent(hub).empty(); }));
  EXPECT_EQ(sent(hub)[0], R"({"t":"hop-open","h":2147483649})");
  for (int i = 0; i < 300; ++i) {
    r.loop.advance(1000);
    r.loop.runFor(2);
  }
  ASSERT_TRUE(r.until([&] { return sent(hub).size() >= 2; }));
  EXPECT_EQ(sent(hub)[1], R"({"t":"hop-close","h":2147483649})");
  EXPECT_EQ(ends, 1);

  auto last = r.fed->hops().open(link);
  ASSERT_TRUE(last);
  last->onEnd = [&] { ++ends; };
  EXPECT_EQ(r.fed->hops().running(), 1u);
  r.fed->stop();
  EXPECT_EQ(ends, 2);
  EXPECT_TRUE(last->ended());
  EXPECT_EQ(r.fed->hops().running(), 0u);
}

}  // namespace TALVO_UNIT
}  // namespace talvo_relay
