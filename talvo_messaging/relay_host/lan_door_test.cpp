// The door on loopback, with an address test that takes 127.0.0.1 for a LAN
// address: its caps per device and in all, the first-request time, the
// refusals of a device that has its connections, and where requests go.
// The loop's time is virtual; the sockets are real. Devices are told apart
// by the client socket's source address (127.0.0.2, 127.0.0.3, ...).

#include <nlohmann/json.hpp>
#include "talvo_relay/base/loop_asio.h"
#include "talvo_relay/wire/wire_budget.h"
#include "talvo_messaging/relay_host/lan_door.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "talvo_relay/hub/hub_accept.h"
#include "talvo_relay/wire/web_socket.h"
#include "talvo_relay/wire/ws_upgrade.h"
#include "talvo_relay/base/manual_loop.h"

namespace talvo_messaging {
namespace TALVO_UNIT {

using tcp = asio::ip::tcp;
using talvo_relay::HttpExchange;

const std::string kPlainLine = std::string(door_texts::kPlain) + "\n";

std::string upgradeTo(const std::string& path) {
  return "GET " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// What the door sent on one connection so far.
struct Seen {
  std::string bytes;
  bool closed = false;
};

class Door : public ::testing::Test {
 protected:
  void SetUp() override {
    door = LanDoor::make(loop, LanDoor::bind(loop, "127.0.0.1", 0),
                         [this](const std::string& local) { return onLan && local == "127.0.0.1"; });
    routes.door = door;
    routes.budget = &budget;
    loop.run([&] {
      door->listen([this](std::shared_ptr<HttpExchange> ex) { routeDoorRequest(loop, routes, ex); });
    });
  }
  void TearDown() override {
    held.clear();
    loop.run([&] { door->close(); });
    pump();
  }

  void pump(int turns = 5) {
    for (int i = 0; i < turns; ++i) loop.runFor(10);
  }

  // Turns the loop until `done` holds.
  bool pumpUntil(const std::function<bool()>& done) { return loop.waitUntil(done); }

  tcp::socket connect(const std::string& from) {
    tcp::socket s(clientIo);
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address_v4(from), 0));
    s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(door->port())));
    return s;
  }

  // Connects and waits until the door has taken (or cut) the socket.
  tcp::socket admitted(const std::string& from) {
    const std::int64_t before = seenSockets();
    auto s = connect(from);
    pumpUntil([&] { return seenSockets() > before; });
    return s;
  }
  // Grows by one with each socket the door takes in or refuses.
  std::int64_t seenSockets() const {
    return door->refused() + door->madeWay() + static_cast<std::int64_t>(door->openSockets());
  }

  static void send(tcp::socket& s, const std::string& bytes) { asio::write(s, asio::buffer(bytes)); }

  static void readInto(tcp::socket& s, Seen& seen) {
    s.non_blocking(true);
    char buf[4096];
    while (!seen.closed) {
      boost::system::error_code ec;
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) return;
      if (ec) seen.closed = true;
      seen.bytes.append(buf, n);
    }
  }

  // What the door sends until `enough` holds (or 3 s pass).
  Seen until(tcp::socket& s, const std::function<bool(const Seen&)>& enough) {
    Seen seen;
    pumpUntil([&] {
      readInto(s, seen);
      return enough(seen);
    });
    return seen;
  }
  Seen closing(tcp::socket& s) {
    return until(s, [](const Seen& x) { return x.closed; });
  }
  // Still open after the door had a moment to act.
  bool staysOpen(tcp::socket& s) {
    pump();
    Seen seen;
    readInto(s, seen);
    return !seen.closed;
  }

  // Requests for "files" are held unanswered: their sockets keep carrying a
  // request.
  void holdFiles() {
    routes.files = [this](std::shared_ptr<HttpExchange> ex) { held.push_back(std::move(ex)); };
  }

  talvo_relay::ManualLoop loop;
  asio::io_context clientIo;
  bool onLan = true;
  std::shared_ptr<LanDoor> door;
  talvo_relay::WireBudget budget{loop};
  DoorRoutes routes;
  std::vector<std::shared_ptr<HttpExchange>> held;
};

TEST_F(Door, CapsPerDeviceAndInAll) {
  std::vector<tcp::socket> open;
  for (int i = 0; i < LanDoor::kMostPerDevice; ++i) open.push_back(admitted("127.0.0.2"));
  EXPECT_EQ(door->openSockets(), 8u);

  // The ninth from the same device is cut at once; another device still gets in.
  auto ninth = admitted("127.0.0.2");
  auto cut = closing(ninth);
  EXPECT_TRUE(cut.closed);
  EXPECT_EQ(cut.bytes, "");
  auto other = admitted("127.0.0.3");
  EXPECT_TRUE(staysOpen(other));
  EXPECT_EQ(door->refused(), 1);
  EXPECT_EQ(door->openSockets(), 9u);

  // One of the eight goes: the device may open another.
  open.pop_back();
  EXPECT_TRUE(pumpUntil([&] { return door->openSockets() == 8u; }));
  auto again = admitted("127.0.0.2");
  EXPECT_TRUE(staysOpen(again));
  EXPECT_EQ(door->openSockets(), 9u);

  // 64 in all: more devices with eight each.
  for (int d = 4; door->openSockets() < LanDoor::kMostSockets; ++d) {
    const std::string from = "127.0.0." + std::to_string(d);
    for (int i = 0; i < LanDoor::kMostPerDevice && door->openSockets() < LanDoor::kMostSockets; ++i) {
      open.push_back(admitted(from));
    }
  }
  EXPECT_EQ(door->refused(), 1);
  // Full: a device with none gets in, and the least recently active socket
  // of a device holding the most makes way (of equals, the first let in).
  auto fresh = admitted("127.0.0.40");
  EXPECT_TRUE(staysOpen(fresh));
  EXPECT_TRUE(closing(open[0]).closed);
  EXPECT_TRUE(staysOpen(open[1]));
  EXPECT_EQ(door->madeWay(), 1);
  EXPECT_EQ(door->refused(), 1);
  EXPECT_EQ(door->openSockets(), LanDoor::kMostSockets);
}

TEST_F(Door, AFullDoorSharesItsSocketsByDevice) {
  holdFiles();
  // 32 devices with two requests each fill the door.
  std::vector<tcp::socket> open;
  for (int d = 0; door->openSockets() < LanDoor::kMostSockets; ++d) {
    const std::string from = "127.0.1." + std::to_string(d / 2 + 1);
    open.push_back(admitted(from));
    send(open.back(), get("/files/x"));
  }
  ASSERT_TRUE(pumpUntil([&] { return held.size() == LanDoor::kMostSockets; }));

  // A device that would then hold as many as any other is turned away, and
  // told when to come back.
  auto third = admitted("127.0.1.5");
  send(third, get("/files/x"));
  const Seen away = closing(third);
  EXPECT_TRUE(away.bytes.starts_with("HTTP/1.1 503 ")) << away.bytes;
  EXPECT_NE(away.bytes.find("Retry-After: 5\r\n"), std::string::npos) << away.bytes;
  EXPECT_EQ(door->refused(), 1);
  EXPECT_EQ(door->turnedAway(), 1);
  EXPECT_EQ(door->madeWay(), 0);

  // The first request is answered later: the second is now the least
  // recently active, and makes way for a fresh device with a 503.
  loop.advance(100);
  loop.run([&] { held[0]->answer(200, HttpExchange::Json::object()); });
  ASSERT_TRUE(until(open[0], [](const Seen& x) { return x.bytes.ends_with("{}"); }).bytes.ends_with("{}"));
  pump();
  auto fresh = admitted("127.0.2.1");
  EXPECT_TRUE(staysOpen(fresh));
  const Seen letGo = closing(open[1]);
  EXPECT_TRUE(letGo.bytes.starts_with("HTTP/1.1 503 ")) << letGo.bytes;
  EXPECT_NE(letGo.bytes.find("Retry-After: 5\r\n"), std::string::npos) << letGo.bytes;
  EXPECT_TRUE(staysOpen(open[0]));
  EXPECT_EQ(door->madeWay(), 1);

  // Its route's own answer, later, adds nothing to the 503.
  loop.run([&] { held[1]->answer(200, HttpExchange::Json::object()); });
  EXPECT_TRUE(staysOpen(open[2]));
  EXPECT_EQ(door->openSockets(), LanDoor::kMostSockets);
}

// Upgraded sockets count as their device's too, and give way through their
// owner's close.
TEST_F(Door, AnUpgradedSocketGivesWayThroughItsOwnersClose) {
  std::vector<std::shared_ptr<talvo_relay::WebSocket>> members;
  routes.hub = [&](talvo_relay::HubUpgrade up) {
    auto served = std::move(up.served);
    talvo_relay::upgradeGuarded(
        loop, up.request, std::move(up.connection), std::move(up.leftover),
        [&, served](std::shared_ptr<talvo_relay::WebSocket> ws) {
          if (served) served([weak = std::weak_ptr<talvo_relay::WebSocket>(ws)] {
            if (auto w = weak.lock()) w->close(4503, "full");
          });
          members.push_back(std::move(ws));
        },
        budget);
  };
  std::vector<tcp::socket> open;
  for (int d = 0; door->openSockets() < LanDoor::kMostSockets; ++d) {
    open.push_back(admitted("127.0.1." + std::to_string(d / 2 + 1)));
    send(open.back(), upgradeTo("/relay/hub"));
    ASSERT_TRUE(pumpUntil([&] { return members.size() == open.size(); }));
    loop.advance(1);  // each later one more recently active
  }
  auto fresh = admitted("127.0.2.1");
  send(fresh, get("/"));
  EXPECT_TRUE(until(fresh, [](const Seen& x) { return x.closed; }).bytes.ends_with(kPlainLine));
  const std::string closeFull = std::string("\x88\x06\x11\x97", 4) + "full";  // 4503
  EXPECT_TRUE(until(open[0], [&](const Seen& x) { return x.closed || x.bytes.ends_with(closeFull); })
                  .bytes.ends_with(closeFull));
  EXPECT_TRUE(staysOpen(open[1]));
  EXPECT_EQ(door->madeWay(), 1);
  members.clear();
}

TEST_F(Door, OnlyConnectionsArrivingOnALanAddress) {
  onLan = false;
  auto s = admitted("127.0.0.2");
  auto cut = closing(s);
  EXPECT_TRUE(cut.closed);
  EXPECT_EQ(cut.bytes, "");
  EXPECT_EQ(door->refused(), 1);
  EXPECT_EQ(door->openSockets(), 0u);
}

TEST_F(Door, FirstRequestWithinFiveSeconds) {
  holdFiles();
  auto silent = admitted("127.0.0.2");
  auto asking = admitted("127.0.0.2");
  send(asking, get("/files/x"));
  ASSERT_TRUE(pumpUntil([&] { return held.size() == 1; }));
  loop.advance(LanDoor::kFirstRequestMs - 1);
  EXPECT_TRUE(staysOpen(silent));
  loop.advance(1);
  EXPECT_TRUE(closing(silent).closed);
  EXPECT_EQ(door->timedOut(), 1);
  // The one that asked in time stays.
  EXPECT_TRUE(staysOpen(asking));
  EXPECT_EQ(door->openSockets(), 1u);

  // Answered with keep-alive, it may wait 5 s for its next request.
  loop.run([&] { held[0]->answer(200, HttpExchange::Json::object()); });
  auto answer = until(asking, [](const Seen& x) { return x.closed || x.bytes.ends_with("{}"); });
  EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 200 ")) << answer.bytes;
  EXPECT_FALSE(answer.closed);
  pump();  // the wait for the next request begins once the answer is out
  loop.advance(LanDoor::kIdleMs - 1);
  EXPECT_TRUE(staysOpen(asking));
  loop.advance(1);
  EXPECT_TRUE(closing(asking).closed);
  EXPECT_TRUE(pumpUntil([&] { return door->openSockets() == 0u; }));
  EXPECT_EQ(door->timedOut(), 1);
}

// A server frame as sent (unmasked, short or 16-bit length): opcode, payload.
std::pair<int, std::string> frameAt(const std::string& bytes, std::size_t& at) {
  if (at + 2 > bytes.size()) return {-1, ""};
  const int opcode = static_cast<unsigned char>(bytes[at]) & 0x0f;
  std::size_t length = static_cast<unsigned char>(bytes[at + 1]) & 0x7f;
  at += 2;
  if (length == 126) {
    if (at + 2 > bytes.size()) return {-1, ""};
    length = static_cast<unsigned char>(bytes[at]) * 256u + static_cast<unsigned char>(bytes[at + 1]);
    at += 2;
  }
  if (at + length > bytes.size()) return {-1, ""};
  std::string payload = bytes.substr(at, length);
  at += length;
  return {opcode, payload};
}

TEST_F(Door, AFourthRequestOfOneDeviceIsRefused) {
  holdFiles();
  std::vector<tcp::socket> carrying;
  for (int i = 0; i < LanDoor::kThroughPerDevice; ++i) {
    carrying.push_back(admitted("127.0.0.2"));
    send(carrying.back(), get("/files/x"));
  }
  ASSERT_TRUE(pumpUntil([&] { return held.size() == 3; }));

  auto plain = admitted("127.0.0.2");
  auto ws = admitted("127.0.0.2");
  auto elsewhere = admitted("127.0.0.3");
  send(plain, get("/files/y"));
  send(ws, upgradeTo("/relay/hub"));
  send(elsewhere, get("/files/z"));

  auto refusal = closing(plain);
  EXPECT_TRUE(refusal.bytes.starts_with("HTTP/1.1 429 ")) << refusal.bytes;
  EXPECT_NE(refusal.bytes.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(refusal.bytes.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_TRUE(refusal.bytes.ends_with("\r\n\r\n"));
  EXPECT_TRUE(refusal.closed);

  // The upgrade completes, the refusal comes as text, then the close frame
  // (the door then waits for the client's close).
  auto full = until(ws, [](const Seen& x) { return x.closed || x.bytes.ends_with("full\"}\x88\x06\x11\x4d" "full"); });
  ASSERT_TRUE(full.bytes.starts_with("HTTP/1.1 101 ")) << full.bytes;
  std::size_t at = full.bytes.find("\r\n\r\n") + 4;
  auto text = frameAt(full.bytes, at);
  EXPECT_EQ(text.first, 1);
  EXPECT_EQ(text.second, door_texts::kFull);
  auto close = frameAt(full.bytes, at);
  EXPECT_EQ(close.first, 8);
  EXPECT_EQ(close.second, std::string("\x11\x4d") + "full");  // 4429

  EXPECT_TRUE(pumpUntil([&] { return held.size() == 4; }));  // the other device's request went on
  EXPECT_EQ(door->refused(), 2);
}

TEST_F(Door, WhereRequestsGo) {
  struct Case {
    std::string name;
    std::string request;
    bool files;
    std::string status;  // "" when the request is not answered here
    std::string routedTo;
  } cases[] = {
      {"plain", get("/"), false, "200", ""},
      {"upgrade elsewhere", upgradeTo("/x"), false, "404", ""},
      {"files without a file store", get("/files/x"), false, "200", ""},
      {"files", get("/files/x?after=1"), true, "", "files /files/x?after=1"},
      {"upgrade to files", upgradeTo("/files/x"), true, "404", ""},
      {"hub", upgradeTo("/relay/hub"), true, "", "hub /relay/hub"},
      {"hub with a query", upgradeTo("/hub?x=1"), true, "", "hub /hub?x=1"},
      {"hub without an upgrade", get("/hub"), true, "200", ""},
  };
  std::vector<std::unique_ptr<talvo_relay::ByteSocket>> hubSockets;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string routed;
    routes.files = {};
    if (c.files) {
      routes.files = [&](std::shared_ptr<HttpExchange> ex) {
        routed = "files " + ex->target();
        ex->answer(200, HttpExchange::Json::object());
      };
    }
    routes.hub = [&](talvo_relay::HubUpgrade up) {
      routed = "hub " + std::string(up.request.target());
      hubSockets.push_back(std::move(up.connection));
    };
    auto s = admitted("127.0.0.2");
    send(s, c.request);
    if (c.status.empty()) {
      EXPECT_TRUE(pumpUntil([&] { return !routed.empty(); }));
      EXPECT_EQ(routed, c.routedTo);
    } else {
      auto seen = closing(s);
      EXPECT_EQ(routed, "");
      EXPECT_TRUE(seen.bytes.starts_with("HTTP/1.1 " + c.status + " ")) << seen.bytes;
      EXPECT_NE(seen.bytes.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
      EXPECT_NE(seen.bytes.find("Connection: close\r\n"), std::string::npos);
      EXPECT_TRUE(seen.bytes.ends_with("\r\n\r\n" + kPlainLine));
      EXPECT_TRUE(seen.closed);
    }
    // Once the client lets go, only the sockets the hub took stay.
    s.close();
    EXPECT_TRUE(pumpUntil([&] { return door->openSockets() == hubSockets.size(); }));
  }
  // Sockets the hub took still count as their device's until they go.
  ASSERT_EQ(hubSockets.size(), 2u);
  EXPECT_EQ(door->openSockets(), 2u);
  hubSockets[0]->destroy();
  EXPECT_EQ(door->openSockets(), 1u);
  hubSockets.clear();
  EXPECT_EQ(door->openSockets(), 0u);
}

TEST_F(Door, MethodsTheOnePlainLineDoesNotTake) {
  const struct {
    std::string request, status, allow;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "405", "Allow: GET, HEAD\r\n"},
      {"TRACE /x HTTP/1.1\r\nHost: x\r\n\r\n", "405", "Allow: GET, HEAD\r\n"},
      // Nothing here is a proxy: a 2xx to CONNECT would open a tunnel.
      {"CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n", "501", ""},
      {"FOO / HTTP/1.1\r\nHost: x\r\n\r\n", "501", ""},
      {"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", "200", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto s = admitted("127.0.0.2");
    send(s, c.request);
    // The answer's head is enough: a connection kept open would otherwise
    // be waited out until the door lets it go idle.
    const Seen seen = until(s, [](const Seen& x) { return x.closed || x.bytes.find("\r\n\r\n") != std::string::npos; });
    EXPECT_TRUE(seen.bytes.starts_with("HTTP/1.1 " + c.status + " ")) << seen.bytes;
    if (!c.allow.empty()) {
      EXPECT_NE(seen.bytes.find(c.allow), std::string::npos) << seen.bytes;
    }
  }
}

// The relay stops: the hub queues its members' close frames, then the door
// closes. A member socket that is closing still says goodbye.
TEST_F(Door, CloseLetsAClosingMemberSocketSendItsCloseFrame) {
  std::shared_ptr<talvo_relay::WebSocket> member;
  routes.hub = [&](talvo_relay::HubUpgrade up) {
    talvo_relay::upgradeGuarded(
        loop, up.request, std::move(up.connection), std::move(up.leftover),
        [&](std::shared_ptr<talvo_relay::WebSocket> ws) { member = std::move(ws); }, budget);
  };
  auto s = admitted("127.0.0.2");
  send(s, upgradeTo("/relay/hub"));
  ASSERT_TRUE(pumpUntil([&] { return member != nullptr; }));
  auto head = until(s, [](const Seen& x) { return x.closed || x.bytes.find("\r\n\r\n") != std::string::npos; });
  ASSERT_TRUE(head.bytes.starts_with("HTTP/1.1 101 ")) << head.bytes;
  loop.run([&] {
    member->close(1001);
    door->close();
    member.reset();
  });
  auto seen = until(s, [](const Seen& x) { return x.closed || x.bytes.size() >= 4; });
  EXPECT_EQ(seen.bytes, std::string("\x88\x02\x03\xe9", 4));
}

TEST_F(Door, CloseCutsEverySocket) {
  holdFiles();
  auto a = admitted("127.0.0.2");
  auto b = admitted("127.0.0.3");
  send(a, get("/files/x"));
  ASSERT_TRUE(pumpUntil([&] { return held.size() == 1; }));
  loop.run([&] { door->close(); });
  EXPECT_TRUE(closing(a).closed);
  EXPECT_TRUE(closing(b).closed);
  EXPECT_EQ(door->openSockets(), 0u);
  boost::system::error_code ec;
  tcp::socket late(clientIo);
  late.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(door->port())), ec);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace talvo_messaging
