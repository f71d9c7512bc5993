/*
 * Checks the dial rules without leaving this machine. Shape, address ranges and allowances are
 * tested directly, the last on virtual time. Whole dials go through Fixture, whose table and
 * recording step stand in for DNS and TCP while the address checks stay the guard's own, so an
 * empty `connected` shows that a refusal came before any connection. The final test uses real
 * sockets on loopback and calls connectPinned itself, since the guard would refuse that address.
 */
#include "talvo_relay/federation/fed_dial.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "talvo_relay/base/loop_asio.h"
#include "talvo_relay/base/manual_loop.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using asio::ip::make_address;

// The pointer must hold an exception, as rethrowing an empty one is undefined; use it for failed
// dials only.
std::string reasonOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
  return "";
}

TEST(DialGuard, Shape) {
  struct Case {
    std::string url;
    std::optional<std::string> problem;
  };
  // Fills the URL to exactly kMaxUrlLength: 6 characters of scheme, 182 of 'a' and 12 of
  // ".example/hub" make 200. The case with one more 'a' has 201 and is refused.
  const std::string hubsHost =
      std::string(200 - std::string("wss://").size() - std::string(".example/hub").size(), 'a');
  const std::vector<Case> cases = {
      {"wss://relay.example/hub", std::nullopt},
      {"WSS://relay.example/hub", std::nullopt},
      {"wss://relay.example/relay/hub", std::nullopt},
      {"wss://relay.example:443/hub", std::nullopt},
      {"wss://[2a00:1450::1]/hub", std::nullopt},
      {"wss://" + hubsHost + ".example/hub", std::nullopt},
      {"wss://" + hubsHost + "a.example/hub", "not a hub's address"},
      {"ws://relay.example/hub", "only wss:// is dialled"},
      {"https://relay.example/hub", "only wss:// is dialled"},
      {"relay.example/hub", "only wss:// is dialled"},
      {"wss://relay.example/hub?x=1", "not a hub's address"},
      {"wss://relay.example/hub#f", "not a hub's address"},
      {"wss://me@relay.example/hub", "not a hub's address"},
      {"wss://relay.example/hubs", "not a hub's address"},
      {"wss://relay.example/", "not a hub's address"},
      {"wss:///hub", "not a hub's address"},
      {"wss://relay%00.example/hub", "not a hub's address"},
      {"wss://relay.example:99999/hub", "not a hub's address"},
      {"wss://relay.example:8443/hub", "port 8443 is not dialled"},
      {"wss://relay.example:80/hub", "port 80 is not dialled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(DialGuard::shape(c.url), c.problem);
  }
}

TEST(DialGuard, PublicAddresses) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"1.2.3.4", true},
      {"8.8.8.8", true},
      {"0.1.2.3", false},
      {"10.0.0.1", false},
      {"127.0.0.1", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"100.63.255.255", true},
      {"100.64.0.0", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"169.254.1.1", false},
      {"172.15.0.1", true},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"192.0.1.1", true},
      {"192.0.0.1", false},
      {"192.0.2.1", false},
      {"192.88.99.1", false},
      {"198.18.0.1", false},
      {"198.19.0.1", false},
      {"198.51.100.1", false},
      {"203.0.113.1", false},
      {"203.0.114.1", true},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"fc00::1", false},
      {"ff02::1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:1.2.3.4", true},
      {"64:ff9b::a00:1", false},
      {"64:ff9b::102:304", true},
      {"2002:a00:1::", false},
      {"2002:102:304::", true},
      {"2001:db8::1", false},
      {"2001:1ff::1", false},
      {"2001:200::1", true},
      {"2a00:1450:4001::1", true},
      {"3fff::1", true},
      {"4000::1", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DialGuard::isPublic(make_address(text)), expected);
  }
}

TEST(DialGuard, AllowancesSlideOverSixtySeconds) {
  ManualLoop loop;
  DialGuard guard(loop);
  // The ten retries are taken at 0 s, 1 s and so on to 9 s, and the clock then stands at 10 s.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(guard.take(DialKind::retry));
    loop.advance(1000);
  }
  EXPECT_FALSE(guard.take(DialKind::retry));
  EXPECT_TRUE(guard.take(DialKind::own));  // kinds count apart
  loop.advance(49'999);                    // the first retry is 59.999 s old
  EXPECT_FALSE(guard.take(DialKind::retry));
  loop.advance(1);
  // At exactly 60 s the first retry leaves the window and frees one place.
  EXPECT_TRUE(guard.take(DialKind::retry));
  // The second retry, taken at 1 s, is only 59 s old, so no other place is free.
  EXPECT_FALSE(guard.take(DialKind::retry));
  // The own dial taken at 10 s still counts, so 29 more reach the allowance of 30.
  for (int i = 1; i < 30; ++i) EXPECT_TRUE(guard.take(DialKind::own));
  EXPECT_FALSE(guard.take(DialKind::own));
}

// A guard whose lookup answers from a table and whose connection step only
// records where it was asked to go.
struct Fixture {
  ManualLoop loop;
  std::map<std::string, std::vector<std::string>> names;
  std::vector<std::string> lookedUp;
  std::vector<std::string> connected;
  // Declared after the other members because it takes loop when constructed and its two steps
  // reach the tables through this.
  DialGuard guard{
      loop,
      [this](const std::string& host, std::function<void(DialGuard::Addresses, std::optional<std::string>)> done) {
        lookedUp.push_back(host);
        auto it = names.find(host);
        if (it == names.end()) return done({}, "no such name");
        DialGuard::Addresses out;
        for (auto& a : it->second) out.push_back(make_address(a));
        done(out, std::nullopt);
      },
      [this](const std::string&, const asio::ip::address& a, DialDone done) {
        connected.push_back(a.to_string());
        // Answers before returning and names the address, so the final error tells which attempt
        // was the last.
        done(nullptr, std::make_exception_ptr(std::runtime_error("refused by " + a.to_string())));
      }};

  // Returns the text of a dial that must fail. The callback writes to locals by reference, so it
  // has to come before this returns, also for refusals that the guard defers.
  std::optional<std::string> problemOf(const std::string& url) {
    std::optional<std::string> problem;
    bool done = false;
    loop.run([&] {
      guard.dial(url, [&](std::shared_ptr<WebSocketHubSocket> s, std::exception_ptr e) {
        done = true;
        EXPECT_FALSE(s);
        problem = reasonOf(e);
      });
    });
    EXPECT_TRUE(done);
    return problem;
  }
};

TEST(DialGuard, RefusesNonPublicTargetsBeforeAnyConnection) {
  Fixture f;
  f.names["private.example"] = {"10.0.0.1"};
  f.names["mixed.example"] = {"1.2.3.4", "192.168.0.9"};
  f.names["loop.example"] = {"127.0.0.1"};
  f.names["v6loop.example"] = {"::1"};
  f.names["empty.example"] = {};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wss://127.0.0.1/hub", "not a public address"},
      {"wss://127.1/hub", "not a public address"},
      {"wss://0x7f.0.0.1/hub", "not a public address"},
      {"wss://2130706433/hub", "not a public address"},
      {"wss://01.2.3.4/hub", "not a public address"},
      {"wss://1.2.3/hub", "not a public address"},
      {"wss://10.1.2.3/hub", "not a public address"},
      {"wss://[::1]/hub", "not a public address"},
      {"wss://[::ffff:10.0.0.1]/hub", "not a public address"},
      {"wss://[fe80::1]/hub", "not a public address"},
      {"wss://private.example/hub", "not a public address"},
      {"wss://mixed.example/hub", "not a public address"},
      {"wss://loop.example/hub", "not a public address"},
      {"wss://v6loop.example/hub", "not a public address"},
      {"wss://empty.example/hub", "the name could not be looked up"},
      {"wss://unknown.example/hub", "the name could not be looked up"},
      {"ws://1.2.3.4/hub", "only wss:// is dialled"},
      {"wss://1.2.3.4:8443/hub", "port 8443 is not dialled"},
  };
  for (const auto& [url, problem] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(f.problemOf(url), problem);
  }
  // One Fixture serves all the cases, so this covers every URL above, including mixed.example with
  // its one public address.
  EXPECT_TRUE(f.connected.empty());
  // Literals are never looked up.
  EXPECT_EQ(f.lookedUp, (std::vector<std::string>{"private.example", "mixed.example", "loop.example", "v6loop.example",
                                                  "empty.example", "unknown.example"}));
}

TEST(DialGuard, TriesTheFirstThreeAddressesAndGivesTheLastFailure) {
  Fixture f;
  f.names["five.example"] = {"1.1.1.1", "1.1.1.2", "1.1.1.3", "1.1.1.4", "1.1.1.5"};
  // The fourth and fifth addresses are dropped by kMaxAttempts, so the error is the third one's.
  EXPECT_EQ(f.problemOf("wss://five.example/hub"), "refused by 1.1.1.3");
  EXPECT_EQ(f.connected, (std::vector<std::string>{"1.1.1.1", "1.1.1.2", "1.1.1.3"}));
  f.connected.clear();
  EXPECT_EQ(f.problemOf("wss://1.2.3.4/hub"), "refused by 1.2.3.4");
  EXPECT_EQ(f.connected, std::vector<std::string>{"1.2.3.4"});
}

TEST(ConnectPinned, AnAttemptThatRunsOutOfTimeIsCutAndNeverUsed) {
  RealLoop loop;
  // Port 0 lets the system choose a free port, which the URL then takes from the acceptor.
  asio::ip::tcp::acceptor acceptor(loop.context(), {make_address("127.0.0.1"), 0});
  // With ws there is no TLS step, so the attempt is in its WebSocket handshake when the limit
  // strikes.
  const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/hub";
  // TCP connects (the kernel accepts), but no handshake answer ever comes.
  bool done = false;
  std::string error;
  bool gotSocket = false;
  WireBudget budget(loop);
  loop.run([&] {
    connectPinned(
        loop, url, make_address("127.0.0.1"), budget,
        [&](std::shared_ptr<WebSocketHubSocket> s, std::exception_ptr e) {
          done = true;
          gotSocket = s != nullptr;
          error = reasonOf(e);
        },
        300);
  });
  // Allows about 4 s of real time for a limit of 300 ms, so a slow machine does not fail the test.
  for (int i = 0; i < 200 && !done; ++i) loop.runFor(20);
  ASSERT_TRUE(done);
  EXPECT_FALSE(gotSocket);
  EXPECT_EQ(error, "the connection took too long");
  // The connection it made is closed: the server reads the request and then
  // the end.
  asio::ip::tcp::socket server(loop.context());
  // The connection has waited in the backlog since the dial; what the client sent before closing
  // can still be read.
  acceptor.accept(server);
  std::string seen;
  boost::system::error_code ec;
  std::array<char, 4096> buf;
  for (;;) {
    auto n = server.read_some(asio::buffer(buf), ec);
    seen.append(buf.data(), n);
    // The loop ends on the first error, which the check below requires to be eof, an orderly close
    // rather than a reset.
    if (ec) break;
  }
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(seen.rfind("GET /hub HTTP/1.1\r\n", 0), 0u);
}

}  // namespace
}  // namespace talvo_relay
