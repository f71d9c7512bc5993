#pragma once
// Guarded dialling of other relays' hubs. Hub URLs come from home records
// and members' questions, so the guard takes only wss URLs on port 443,
// resolves the name itself, refuses unless every address is a public
// internet address, connects to those checked addresses only (never to the
// name again), checks the server's certificate against the host, and limits
// how many dials start in any 60 s.

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "talvo_relay/base/alive.h"
#include "talvo_relay/wire/message_socket.h"
#include "talvo_relay/wire/wire_budget.h"
#include "talvo_relay/base/loop.h"

namespace talvo_relay {

class WebSocket;

// The failure of a dial that the guard refused.
class DialRefused : public std::runtime_error {
 public:
  explicit DialRefused(const std::string& reason) : std::runtime_error(reason) {}
  std::string reason() const { return what(); }
};

// The purpose of a dial: a peer's first dial, or one after failures.
enum class DialKind { own, retry };

// The HubSocket over a WebSocket the federation dialled.
class WebSocketHubSocket final : public HubSocket {
 public:
  explicit WebSocketHubSocket(std::shared_ptr<WebSocket> ws);
  ~WebSocketHubSocket() override;

  void addText(std::string_view text) override;
  void addBinary(SharedBytes bytes) override;
  void close(std::uint16_t code, std::string_view reason = {}, Task done = {}) override;
  bool isOpen() const override;
  // When the WebSocket's messages end, the socket under it is destroyed
  // and then the listener hears the end.
  void listen(Listener listener) override;

  WebSocket& webSocket() { return *_ws; }

 private:
  std::shared_ptr<WebSocket> _ws;
};

using DialDone = std::function<void(std::shared_ptr<WebSocketHubSocket>, std::exception_ptr)>;
// A URL's shape problem, or nothing when it may be dialled: the guard's
// check, or the one a test gives in its place.
using ShapeCheck = std::function<std::optional<std::string>(const std::string& url)>;

// Connects to one checked address (never the name) for a hub URL: TCP, TLS
// with the URL's host as server name and the platform's certificate checks,
// then the WebSocket handshake, all within `limitMs`. The link's bytes count
// in `budget`.
void connectPinned(Loop& loop, const std::string& url, const boost::asio::ip::address& address, WireBudget& budget,
                   DialDone done,
                   std::int64_t limitMs = 10'000);

class DialGuard {
 public:
  using Addresses = std::vector<boost::asio::ip::address>;
  // Finishes with the addresses of a name, or with an error text.
  using Lookup =
      std::function<void(const std::string& host, std::function<void(Addresses, std::optional<std::string> error)>)>;
  using Connect = std::function<void(const std::string& url, const boost::asio::ip::address&, DialDone)>;

  struct Check {
    Addresses addresses;  // empty when refused
    std::optional<std::string> problem;
  };

  static constexpr std::int64_t kWindowMs = 60'000;
  static constexpr std::int64_t kDialLimitMs = 10'000;
  static constexpr std::int64_t kLookupLimitMs = 5'000;
  static constexpr std::size_t kMaxAttempts = 3;
  static constexpr std::size_t kMaxUrlLength = 200;
  static constexpr std::size_t kMaxHostLength = 253;
  // Dials that may start in any 60 s, by kind.
  static constexpr std::array<std::size_t, 2> kAllowances = {30, 10};

  // Refusal reasons.
  static constexpr std::string_view kOnlyWss = "only wss:// is dialled";
  static constexpr std::string_view kNotAHub = "not a hub's address";
  static constexpr std::string_view kNoLookup = "the name could not be looked up";
  static constexpr std::string_view kNotPublic = "not a public address";
  static constexpr std::string_view kNothingAnswered = "nothing answered";

  // The system's DNS and connectPinned; tests may give their own lookup and
  // connection step (the address checks always run).
  explicit DialGuard(Loop& loop, Lookup lookup = {}, Connect connect = {});

  // Nothing when the URL may be dialled, else the problem.
  static std::optional<std::string> shape(std::string_view url);
  void check(const std::string& url, std::function<void(Check)> done);
  static bool isPublic(const boost::asio::ip::address& address);
  bool take(DialKind kind);
  WireBudget& budget() { return _budget; }
  void dial(const std::string& url, DialDone done);

 private:
  void attempt(std::shared_ptr<struct DialRun> run);

  Loop& _loop;
  // The byte budget of the links this guard dials.
  WireBudget _budget;
  Lookup _lookup;
  Connect _connect;
  std::array<std::deque<std::int64_t>, 2> _recent;  // steady µs of dials taken
  Alive _alive;
};

}  // namespace talvo_relay
