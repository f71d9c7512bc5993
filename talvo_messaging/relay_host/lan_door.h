#pragma once
// The local-network door: a TCP listener through which members' devices on
// the same network reach the relay, with an HTTP server on top. It lets in
// only connections that arrive on one of this computer's private addresses
// and keeps each device (a remote IP address) within a few connections.
// Includes Asio and Beast: include it only where the door is served.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "talvo_relay/http/http_exchange.h"
#include "talvo_relay/wire/byte_socket.h"
#include "talvo_relay/base/loop_asio.h"

namespace talvo_relay {
struct HubUpgrade;
class WireBudget;
}

namespace talvo_messaging {

namespace asio = boost::asio;

namespace door_texts {
inline constexpr std::string_view kPlain = "Talvo Messaging relay, hosted from an app";
// The one plain line answers GET and HEAD; other methods get this.
inline constexpr std::string_view kNotAllowed = "Not allowed.";
inline constexpr std::string_view kFull =
    R"({"ok":false,"err":"This relay takes only a few connections from one device at a time, and this device has them. Close Orvane elsewhere on this device, or try again in a moment.","door":"full"})";
inline constexpr std::uint16_t kFullCode = 4429;
inline constexpr std::string_view kFullReason = "full";
}  // namespace door_texts

class LanDoor : public std::enable_shared_from_this<LanDoor> {
 public:
  static constexpr std::size_t kMostSockets = 64;
  static constexpr int kMostPerDevice = 8;
  static constexpr int kThroughPerDevice = 3;
  static constexpr std::int64_t kFirstRequestMs = 5'000;
  static constexpr std::int64_t kIdleMs = 5'000;
  // What a socket the full door lets go, or turns away, is told to wait.
  static constexpr std::string_view kRetryAfterS = "5";

  // Whether a socket's local address is one of this computer's LAN
  // addresses. May throw (counts as no).
  using AddressTest = std::function<bool(const std::string& localAddress)>;

  // A listening TCP socket on the IPv4 address and port; throws
  // boost::system::system_error.
  static asio::ip::tcp::acceptor bind(talvo_relay::Loop& loop, const std::string& address, int port);

  static std::shared_ptr<LanDoor> make(talvo_relay::Loop& loop, asio::ip::tcp::acceptor server, AddressTest test);
  ~LanDoor();
  LanDoor(const LanDoor&) = delete;
  LanDoor& operator=(const LanDoor&) = delete;

  // Starts accepting; every socket let in is served by an HTTP connection
  // that hands each request to `serve`.
  void listen(talvo_relay::HttpDispatch serve);
  // Whether a request on the connection from this address and port may go
  // on: no once three other sockets of its device carry requests.
  bool through(const std::string& address, int port);
  // The byte socket of a connection upgraded to a WebSocket, wrapped so that
  // it still counts as its device's until it goes, and is active while bytes
  // move either way.
  std::unique_ptr<talvo_relay::ByteSocket> keep(const std::string& address, int port,
                                                std::unique_ptr<talvo_relay::ByteSocket> socket);
  // Where the owner of an upgraded connection says how to make it give way
  // (a member socket of the hub closes with 4503 "full" through its own
  // close); without that it is cut.
  std::function<void(talvo_relay::Task)> givesWay(const std::string& address, int port);
  // Stops listening and cuts every open socket but the upgraded ones: those
  // belong to the hub, which closes them with a close frame as it stops;
  // they finish on their own, bounded, and are no longer counted here.
  void close();

  int port() const { return _port; }
  std::int64_t refused() const { return _refused; }
  std::int64_t timedOut() const { return _timedOut; }
  // Sockets let go to make way for another device at a full door.
  std::int64_t madeWay() const { return _madeWay; }
  // Sockets turned away with 503 at a full door (also in refused()).
  std::int64_t turnedAway() const { return _turnedAway; }
  std::size_t openSockets() const { return _open.size(); }

 private:
  struct Entry;
  class Kept;

  LanDoor(talvo_relay::Loop& loop, asio::ip::tcp::acceptor server, AddressTest test);
  void accept();
  void admit(asio::ip::tcp::socket socket);
  void cut(std::shared_ptr<Entry> entry);
  // At a full door the sockets are shared by device, whatever they carry: a
  // device that, with the socket it asks for, still holds fewer than the
  // device holding the most gets in, and that device's least recently
  // active socket makes way (of several such devices, the socket idle
  // longest). A device that would reach the most is turned away; so one
  // socket never just changes hands between two devices and back.
  bool makeWay(int fromDevice);
  void letGo(std::shared_ptr<Entry> entry);
  // A 503 with "Retry-After" for a socket turned away, while few are.
  void turnAway(asio::ip::tcp::socket socket);
  void gone(std::uint64_t id);
  static std::string keyOf(const std::string& address, int port);

  talvo_relay::Loop& _loop;
  asio::ip::tcp::acceptor _server;
  AddressTest _test;
  talvo_relay::HttpDispatch _serve;
  int _port = 0;
  bool _closed = false;
  std::uint64_t _nextId = 1;
  std::map<std::uint64_t, std::shared_ptr<Entry>> _open;
  std::map<std::string, int> _perAddress;
  std::map<std::string, std::shared_ptr<Entry>> _byKey;
  std::int64_t _refused = 0;
  std::int64_t _timedOut = 0;
  std::int64_t _madeWay = 0;
  std::int64_t _turnedAway = 0;
  std::size_t _turning = 0;  // turned-away sockets still saying so
  talvo_relay::Timer _retry;
};

// Where a request that came through the door goes. An empty function stands
// for a piece that does not run.
struct DoorRoutes {
  std::shared_ptr<LanDoor> door;
  std::function<void(talvo_relay::HubUpgrade)> hub;
  std::function<void(std::shared_ptr<talvo_relay::HttpExchange>)> files;
  // Where the bytes of a "full" refusal count (the relay's budget); without
  // one a held-back upgrade is closed without it.
  talvo_relay::WireBudget* budget = nullptr;
};

// WebSocket upgrades whose path ends in "/hub" go to the hub, other requests
// whose first path segment is "files" to the file store, anything else gets
// the one plain line (405 for a method other than GET and HEAD); a request the door holds back gets 429 or, for an
// upgrade, the "full" refusal on a WebSocket.
void routeDoorRequest(talvo_relay::Loop& loop, const DoorRoutes& routes,
                      const std::shared_ptr<talvo_relay::HttpExchange>& exchange);

}  // namespace talvo_messaging
