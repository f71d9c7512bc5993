#include "talvo_relay/hub/hub_accept.h"

#include <gtest/gtest.h>

#include "talvo_relay/federation/federation.h"
#include "talvo_relay/federation/home_book.h"
#include "talvo_relay/hub/hub.h"
#include "talvo_relay/hub/hub_test_util.h"
#include "talvo_relay/wire/fake_byte_socket_test_util.h"
#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/wire/web_socket.h"
#include "talvo_relay/wire/wire_budget.h"

namespace talvo_relay {
namespace TALVO_UNIT {

namespace http = boost::beast::http;
using test_sockets::FakeSocket;
using test_sockets::Wire;

http::request_header<> upgradeRequest() {
  http::request_header<> r;
  r.method(http::verb::get);
  r.target("/hub");
  r.version(11);
  r.insert("Connection", "Upgrade");
  r.insert("Upgrade", "websocket");
  r.insert("Sec-WebSocket-Version", "13");
  r.insert("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  return r;
}

struct AcceptRig {
  ManualLoop loop;
  Worker worker;
  HomeBook homes{loop, std::nullopt, talvo_relay::realFileIo(), worker};
  Federation federation{loop, talvo_relay::realFileIo(), FedConfig{}, std::nullopt, homes, {}};
  WireBudget budget{loop};
  Hub hub{loop, federation, budget,
          HubOptions{.io = talvo_relay::realFileIo(),
                     .worker = worker,
                     .names = {"relay.example"},
                     .relayId = federation.id()}};
  std::vector<std::shared_ptr<talvo_test::FakeHubSocket>> members;

  // `meanwhile` runs after the upgrade began, before its answer is written.
  std::shared_ptr<Wire> accept(const std::function<void()>& meanwhile = {}) {
    auto wire = std::make_shared<Wire>();
    auto request = upgradeRequest();
    loop.run([&] {
      hub.accept(HubUpgrade{request, std::make_unique<FakeSocket>(loop, wire), {}, {}});
      if (meanwhile) meanwhile();
    });
    return wire;
  }
  // Members past their hello, from the place the accepted sockets come
  // from unless told.
  void fill(int n, const std::string& place = "127.0.0.1") {
    for (int i = 0; i < n; ++i) {
      auto s = members.emplace_back(std::make_shared<talvo_test::FakeHubSocket>(loop));
      hub.attach(s, place);
      s->say(talvo_test::helloV2(talvo_test::TestKey("fill " + std::to_string(members.size())), s->nonce(),
                                 "relay.example"));
    }
  }
  // Sockets that never say hello, one per place.
  void silent(int n) {
    for (int i = 0; i < n; ++i) {
      members.push_back(std::make_shared<talvo_test::FakeHubSocket>(loop));
      hub.attach(members.back(), "10.1.0." + std::to_string(i));
    }
  }
  static std::string sent(const Wire& w) { return std::string(w.sent.begin(), w.sent.end()); }
};

TEST(HubAccept, UpgradesAndGreets) {
  AcceptRig rig;
  auto wire = rig.accept();
  rig.loop.poll();
  std::string out = AcceptRig::sent(*wire);
  EXPECT_EQ(out.rfind("HTTP/1.1 101", 0), 0u) << out;
  EXPECT_NE(out.find("{\"hello\":\""), std::string::npos) << "the server hello follows the upgrade";
  EXPECT_EQ(rig.hub.connections(), 1);
}

TEST(HubAccept, FullBeforeTheUpgradeIs503) {
  AcceptRig rig;
  // Slots held by sockets without a hello do not make it full.
  rig.fill(150);
  rig.silent(50);
  ASSERT_EQ(rig.hub.connections(), 200);
  auto taken = rig.accept();
  rig.loop.poll();
  EXPECT_EQ(AcceptRig::sent(*taken).rfind("HTTP/1.1 101", 0), 0u) << AcceptRig::sent(*taken);
  rig.fill(49);
  rig.loop.poll();
  EXPECT_EQ(rig.hub.connections(), 200) << "199 past their hello, and the newest still waiting";
  rig.fill(1);
  rig.loop.poll();
  auto wire = rig.accept();
  rig.loop.poll();
  std::string out = AcceptRig::sent(*wire);
  EXPECT_EQ(out.rfind("HTTP/1.1 503", 0), 0u) << out;
  EXPECT_TRUE(wire->destroyed);
  EXPECT_EQ(rig.hub.connections(), 200);
}

// Full, but with others' members: a member from a place that holds fewer
// ends than the place holding the most is upgraded and greeted.
TEST(HubAccept, FullOfOtherPlacesUpgrades) {
  AcceptRig rig;
  for (int p = 0; p < 25; ++p) rig.fill(8, "10.2.0." + std::to_string(p));
  rig.loop.poll();
  ASSERT_EQ(rig.hub.connected(), 200);
  auto wire = rig.accept();
  rig.loop.poll();
  std::string out = AcceptRig::sent(*wire);
  EXPECT_EQ(out.rfind("HTTP/1.1 101", 0), 0u) << out;
  EXPECT_NE(out.find("{\"hello\":\""), std::string::npos);
}

TEST(HubAccept, FullDuringTheUpgradeIs4503) {
  AcceptRig rig;
  rig.fill(199);
  auto wire = rig.accept([&] { rig.fill(1); });  // the 200th arrives meanwhile
  rig.loop.poll();
  std::string out = AcceptRig::sent(*wire);
  EXPECT_EQ(out.rfind("HTTP/1.1 101", 0), 0u) << out;
  EXPECT_EQ(out.find("{\"hello\""), std::string::npos);
  // A close frame with 4503 "full": 0x88, length, code 0x1197, reason.
  std::string close = std::string("\x88\x06\x11\x97", 4) + "full";
  EXPECT_NE(out.find(close), std::string::npos);
  EXPECT_EQ(rig.hub.connections(), 200);
  // The peer never answers the close: it is cut after the close wait, and
  // the socket let go.
  rig.loop.advance(WebSocket::kCloseWaitMs + 1);
  EXPECT_TRUE(wire->destroyed || wire->done);
}

}  // namespace
}  // namespace talvo_relay
