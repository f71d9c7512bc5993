// The relay host's side of the door: which addresses count, a port that is
// taken, and a door that is switched off. The door itself is tested on
// loopback (lan_door_test.cpp) and end to end in a network namespace.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <nlohmann/json.hpp>

#include "talvo_relay/base/loop_asio.h"
#include "talvo_messaging/relay_host/relay_host.h"
#include "talvo_relay/base/manual_loop.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_messaging {
namespace TALVO_UNIT {

namespace fs = std::filesystem;
namespace asio = boost::asio;

TEST(RelayHostDoor, WhichAddressesCount) {
  struct Case {
    const char* name;
    const char* address;
    bool want;
  } cases[] = {
      {"eth0", "10.0.0.1", true},
      {"wlan0", "10.255.255.255", true},
      {"en0", "172.16.0.1", true},
      {"en0", "172.31.255.254", true},
      {"en0", "172.15.0.1", false},
      {"en0", "172.32.0.1", false},
      {"en0", "192.168.1.5", true},
      {"en0", "192.169.1.5", false},
      {"en0", "8.8.8.8", false},
      {"lo", "127.0.0.1", false},
      {"en0", "169.254.10.1", false},
      {"en0", "fd00::1", false},
      {"en0", "::ffff:192.168.1.5", false},
      {"en0", "not an address", false},
      // Cellular interfaces, whatever their address.
      {"rmnet_data0", "10.0.0.1", false},
      {"CCMNI1", "10.0.0.1", false},
      {"pdp_ip0", "10.0.0.1", false},
      {"clat4", "192.168.0.2", false},
      {"v4-rmnet", "192.168.0.2", false},
      {"wwan0", "172.16.0.1", false},
      {"eth-rmnet", "10.0.0.1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelayHost::lanAddressOk(c.name, c.address), c.want) << c.name << " " << c.address;
  }
  const auto listed = RelayHost::lanAddresses();
  EXPECT_LE(listed.size(), 4u);
}

constexpr const char* kChoicesFile = "/home/ann/.local/share/Orvane Relay/choices.json";

struct Bench {
  talvo_test::TempDir desk;
  fs::path relay = desk / "relay";
  std::map<std::string, std::string> plain{{host_keys::kOn, "on"}, {host_keys::kVia, "ws://127.0.0.1:9/hub"}};
  talvo_relay::ManualLoop loop;
  RelayFolderFn folder = [this] { return std::optional(relay); };
  talvo_relay::Worker worker;
  std::unique_ptr<talvo_relay::FileIo> io = talvo_relay::newRealFileIo();
  RelayHandover handover{loop, folder, *io};
  std::unique_ptr<RelayHost> host;

  Bench() {
    HostSettings s;
    s.read = [this](const std::string& k) { return plain.contains(k) ? plain[k] : std::string(); };
    s.write = [this](const std::string& k, const std::string& v) { plain[k] = v; };
    s.secretAsk = [](const std::string&, HostSettings::SecretAnswer answer) { answer(std::nullopt, nullptr); };
    s.secretKeep = [](const std::string&, const std::string&) {};
    s.file = kChoicesFile;
    host = std::make_unique<RelayHost>(loop, s, folder, handover, *io, worker);
    fs::create_directories(relay);
    talvo_test::writeText(relay / "home.json",
                          nlohmann::json({{"v", 1}, {"home", "window"}, {"at", loop.nowMs()}}).dump());
  }
  void start() {
    loop.run([&] { host->start(); });
  }
  void stop() {
    loop.run([&] { host->stop(); });
  }
};

TEST(RelayHostDoor, APortThatIsTakenIsTheDoorsProblem) {
  // Another program listens on the port (on loopback, so that nothing here
  // listens on every interface).
  asio::io_context io;
  asio::ip::tcp::acceptor other(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const int port = other.local_endpoint().port();
  Bench b;
  b.plain[host_keys::kPort] = std::to_string(port);
  b.start();
  ASSERT_EQ(b.host->state(), HostState::up);
  // It names the port, that it is tried again, and where another is chosen.
  EXPECT_EQ(b.host->problem(), "Devices on this network can't reach it: port " + std::to_string(port) +
                                   " is taken by another program on this device. It is tried again every few "
                                   "seconds; or choose another port under \"How it's reached\".");
  EXPECT_TRUE(b.host->snapshot().doorShut);
  EXPECT_EQ(b.host->lanDoor(), nullptr);
  EXPECT_TRUE(b.host->lanUrls().empty());
  // Still taken: still shut, still said.
  b.loop.advance(RelayHost::kWatchRestMs * 2);
  EXPECT_EQ(b.host->lanDoor(), nullptr);
  EXPECT_TRUE(b.host->problem());
  // The other program lets go: within a watch tick the door opens on that
  // port, unasked, and the problem is gone.
  other.close();
  b.loop.advance(RelayHost::kWatchRestMs);
  ASSERT_NE(b.host->lanDoor(), nullptr);
  EXPECT_EQ(b.host->lanDoor()->port(), port);
  EXPECT_EQ(b.host->problem(), std::nullopt);
  EXPECT_FALSE(b.host->snapshot().doorShut);
  b.stop();
  EXPECT_EQ(b.host->problem(), std::nullopt);
  EXPECT_FALSE(b.host->snapshot().doorShut);
}

// Where it is reached, chosen in the window: a new port reopens the door
// there at once (a port taken earlier is no longer the problem); a new via
// hub restarts the relay on it; what it cannot use is refused and changes
// nothing.
TEST(RelayHostDoor, APortAndViaHubChosenApplyAtOnce) {
  asio::io_context io;
  asio::ip::tcp::acceptor other(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const int taken = other.local_endpoint().port();
  // A free port to move to: one the kernel gave and let go.
  int free = 0;
  {
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    free = probe.local_endpoint().port();
  }
  Bench b;
  b.plain[host_keys::kPort] = std::to_string(taken);
  b.start();
  ASSERT_TRUE(b.host->problem());
  std::vector<std::optional<std::string>> answers;
  auto done = [&](const std::optional<std::string>& problem) { answers.push_back(problem); };
  const struct {
    int port;
    const char* via;
    const char* problem;
  } refused[] = {{0, "", RelayHost::kBadPort},
                 {65536, "", RelayHost::kBadPort},
                 {free, "not a hub", RelayHost::kBadVia},
                 {free, "wss://hub.example/relay", RelayHost::kBadVia}};
  for (const auto& r : refused) {
    answers.clear();
    b.loop.run([&] { b.host->setReach(r.port, r.via, done); });
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], std::optional<std::string>(r.problem)) << r.port << " " << r.via;
    EXPECT_EQ(b.plain[host_keys::kPort], std::to_string(taken));
  }
  answers.clear();
  b.loop.run([&] { b.host->setReach(free, "ws://127.0.0.1:9/hub", done); });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::nullopt);
  ASSERT_NE(b.host->lanDoor(), nullptr);
  EXPECT_EQ(b.host->lanDoor()->port(), free);
  EXPECT_EQ(b.host->problem(), std::nullopt);
  EXPECT_EQ(b.host->snapshot().port, free);
  // A new via hub: kept in its canonical form, and the relay runs again.
  answers.clear();
  b.loop.run([&] { b.host->setReach(free, " WSS://Hub.Example:443/hub ", done); });
  b.loop.advance(RelayHost::kWatchRestMs);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::nullopt);
  EXPECT_EQ(b.plain[host_keys::kVia], "wss://hub.example/hub");
  EXPECT_EQ(b.host->state(), HostState::up);
  // None: the local network only.
  b.loop.run([&] { b.host->setReach(free, "", done); });
  b.loop.advance(RelayHost::kWatchRestMs);
  EXPECT_EQ(b.host->via(), "");
  EXPECT_EQ(b.host->state(), HostState::up);
  b.stop();
}

TEST(RelayHostDoor, SwitchedOff) {
  Bench b;
  b.plain[host_keys::kLan] = "off";
  b.start();
  ASSERT_EQ(b.host->state(), HostState::up);
  EXPECT_EQ(b.host->lanDoor(), nullptr);
  EXPECT_TRUE(b.host->lanUrls().empty());
  EXPECT_EQ(b.host->problem(), std::nullopt);
}

}  // namespace
}  // namespace talvo_messaging
