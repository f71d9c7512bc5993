#pragma once
// What the hub benchmarks share: our hub served on loopback the way the relay
// serves it, the reference (a minimal Boost.Beast forwarder with the same
// framing and no checks: direct packets to one connection, room packets to
// every other member of the room), member keys, and a hand-made upgrade.

#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/identity.h"
#include "talvo_relay/crypto/p256.h"
#include "talvo_relay/crypto/sha256.h"
#include "talvo_relay/federation/federation.h"
#include "talvo_relay/federation/home_book.h"
#include "talvo_relay/federation/relay_key.h"
#include "talvo_relay/http/http_exchange.h"
#include "talvo_relay/hub/hello.h"
#include "talvo_relay/hub/hub.h"
#include "talvo_relay/hub/hub_accept.h"
#include "talvo_relay/wire/tcp_byte_socket.h"
#include "talvo_relay/wire/web_socket.h"
#include "talvo_relay/wire/wire_budget.h"

namespace talvo_bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using talvo_relay::Bytes;
using talvo_relay::ByteView;

inline std::int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A fresh folder under the temporary folder, removed with what it holds.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// ---- our hub, served the way the relay serves it.

class HubServer {
 public:
  // With `relayDir` the hub keeps held mail on disk there, as the relay does.
  explicit HubServer(std::optional<std::filesystem::path> relayDir = std::nullopt)
      : _homes(_loop, std::nullopt, talvo_relay::realFileIo(), _worker),
        _federation(_loop, talvo_relay::realFileIo(), listMode(), std::nullopt, _homes, {}),
        _budget(_loop, 16'777'216, 4'194'304),
        _hub(_loop, _federation, _budget,
             talvo_relay::HubOptions{.io = talvo_relay::realFileIo(),
                                     .worker = _worker,
                                     .relayDir = relayDir,
                                     .store = relayDir.has_value(),
                                     .names = {"relay.example"},
                                     .relayId = "relay.example"}),
        _acceptor(_loop.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    _loop.run([this] {
      _hub.names().put("127.0.0.1:" + std::to_string(port()), true);
      _hub.start();
      accept();
    });
    _thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "hub");
      _loop.runLoop();
    });
  }

  int port() const { return _acceptor.local_endpoint().port(); }

  // CPU time the hub's thread has used so far, in seconds.
  double cpuSeconds() {
    clockid_t clock{};
    timespec ts{};
    if (pthread_getcpuclockid(_thread.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

  // Member sockets the hub still counts (asked on its loop).
  std::int64_t connections() {
    std::promise<std::int64_t> p;
    _loop.post([&] { p.set_value(_hub.connections()); });
    return p.get_future().get();
  }

 private:
  static talvo_relay::FedConfig listMode() {
    talvo_relay::FedConfig c;
    c.mode = talvo_relay::FedMode::list;
    return c;
  }

  void accept() {
    _acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto conn = std::make_shared<talvo_relay::HttpConnection>(
          _loop, std::move(socket), [this](std::shared_ptr<talvo_relay::HttpExchange> ex) {
            if (auto taken = ex->takeOver()) {
              _hub.accept(talvo_relay::HubUpgrade{taken->header,
                                                  talvo_relay::makeTcpByteSocket(_loop, std::move(taken->socket)),
                                                  std::move(taken->leftover), {}});
            }
          });
      conn->start();
      accept();
    });
  }

  talvo_relay::RealLoop _loop;
  talvo_relay::Worker _worker;
  talvo_relay::HomeBook _homes;
  talvo_relay::Federation _federation;
  talvo_relay::WireBudget _budget;
  talvo_relay::Hub _hub;
  tcp::acceptor _acceptor;
  std::thread _thread;
};

// ---- the reference: a minimal Beast forwarder. The first text frame names
// the connection's account; [1][seq][to][payload] goes on as
// [1][from][payload] to the connection of that account.

class Forwarder {
 public:
  Forwarder() : _acceptor(_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    _thread = std::thread([this] { _io.run(); });
  }
  int port() const { return _acceptor.local_endpoint().port(); }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    Session(Forwarder& f, tcp::socket s) : forwarder(f), ws(std::move(s)) {}

    void run() {
      beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
      ws.auto_fragment(false);
      ws.async_accept([self = shared_from_this()](beast::error_code ec) {
        if (ec) return;
        self->ws.text(true);
        self->queue.push_back(std::make_shared<std::string>(R"({"hello":")" + std::string(64, '0') + R"("})"));
        self->queueText.push_back(true);
        self->write();
        self->read();
      });
    }

    void read() {
      ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) {
          if (!self->id.empty()) self->forwarder._byId.erase(self->id);
          for (auto& [room, members] : self->forwarder._rooms) std::erase(members, self);
          return;
        }
        self->heard();
        self->buffer.consume(self->buffer.size());
        self->read();
      });
    }

    void heard() {
      auto data = buffer.data();
      const auto* p = static_cast<const std::uint8_t*>(data.data());
      std::size_t n = data.size();
      if (ws.got_text()) {
        std::string text(reinterpret_cast<const char*>(p), n);
        auto at = text.find(R"("id":")");
        if (id.empty() && at != std::string::npos) {
          Bytes raw = talvo_relay::bytesOfHex(text.substr(at + 6, 32)).value_or(Bytes(16, 0));
          id.assign(raw.begin(), raw.end());
          forwarder._byId[id] = shared_from_this();
          send(std::make_shared<std::string>(R"({"ok":true})"), true);
          return;
        }
        auto join = text.find(R"("join":")");
        if (!id.empty() && join != std::string::npos) {
          const std::string room = text.substr(join + 8, 32);
          Bytes raw = talvo_relay::bytesOfHex(room).value_or(Bytes(16, 0));
          auto& members = forwarder._rooms[std::string(raw.begin(), raw.end())];
          if (std::find(members.begin(), members.end(), shared_from_this()) == members.end()) {
            members.push_back(shared_from_this());
          }
          send(std::make_shared<std::string>(R"({"room":")" + room + R"(","ok":true})"), true);
        }
        return;
      }
      if (n >= 17 && p[0] == 2) {
        // [2][room][payload] goes on as [2][room][from][payload], one
        // buffer for every other member.
        auto found = forwarder._rooms.find(std::string(reinterpret_cast<const char*>(p + 1), 16));
        if (found == forwarder._rooms.end()) return;
        auto out = std::make_shared<std::string>();
        out->reserve(n + 16);
        out->append(reinterpret_cast<const char*>(p), 17);
        out->append(id);
        out->append(reinterpret_cast<const char*>(p + 17), n - 17);
        for (const auto& member : found->second) {
          if (member.get() != this) member->send(out, false);
        }
        return;
      }
      if (n < 22 || p[0] != 1) return;
      std::string to(reinterpret_cast<const char*>(p + 5), 16);
      auto found = forwarder._byId.find(to);
      if (found == forwarder._byId.end()) return;
      auto out = std::make_shared<std::string>();
      out->reserve(n - 4);
      out->push_back(1);
      out->append(id);
      out->append(reinterpret_cast<const char*>(p + 21), n - 21);
      found->second->send(std::move(out), false);
    }

    void send(std::shared_ptr<std::string> frame, bool text) {
      queue.push_back(std::move(frame));
      queueText.push_back(text);
      if (queue.size() == 1) write();
    }

    void write() {
      ws.text(queueText.front());
      ws.async_write(asio::buffer(*queue.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->queue.erase(self->queue.begin());
        self->queueText.erase(self->queueText.begin());
        if (!self->queue.empty()) self->write();
      });
    }

    Forwarder& forwarder;
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
    std::string id;  // 16 raw bytes
    std::vector<std::shared_ptr<std::string>> queue;
    std::vector<bool> queueText;
  };

  void accept() {
    _acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<Session>(*this, std::move(s))->run();
      accept();
    });
  }

  asio::io_context _io{1};
  tcp::acceptor _acceptor;
  std::unordered_map<std::string, std::shared_ptr<Session>> _byId;
  // Room (16 raw bytes) -> its members in joining order.
  std::unordered_map<std::string, std::vector<std::shared_ptr<Session>>> _rooms;
  std::thread _thread;
};

// ---- the client: member devices of our own.

struct Member {
  explicit Member(int n) {
    scalar = talvo_relay::sha256Bytes(talvo_relay::viewOf("bench member " + std::to_string(n)));
    pub = talvo_relay::P256::publicOf(scalar);
    id = talvo_relay::identityIdOf(pub);
    idBytes = *talvo_relay::bytesOfHex(id);
  }

  // A version-2 hello over the greeting's nonce, signed as a device signs:
  // with a fresh secret number each time.
  std::string hello(const std::string& greeting, const std::string& host) const {
    auto g = talvo_relay::HubJson::parse(greeting, nullptr, false);
    Bytes nonce = talvo_relay::bytesOfHex(g.value("hello", std::string())).value_or(Bytes(32, 0));
    Bytes message = talvo_relay::signedV2(host, nonce);
    talvo_relay::HubJson o = talvo_relay::HubJson::object();
    o["key"] = talvo_relay::base64Of(pub);
    o["sig"] = talvo_relay::base64Of(talvo_relay::P256::sign(scalar, message, talvo_relay::RelayKey::freshScalar()));
    o["id"] = id;
    o["v"] = 2;
    o["host"] = host;
    return o.dump();
  }

  Bytes scalar, pub, idBytes;
  std::string id;
};

// Members connect in waves of this many, each admitted before the next opens:
// a hub lets only a share of its connections wait for their hello.
inline constexpr int kAdmitWave = 32;

// Turns the client loops on this thread until `in()` (at most 30 s; the wait
// after the loops start says whether every member is in).
template <class In>
void turnUntil(std::vector<talvo_relay::RealLoop>& loops, In in) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!in() && std::chrono::steady_clock::now() < until) {
    for (auto& loop : loops) loop.runFor(1);
  }
}

// A TCP connection with the WebSocket upgrade done by hand, so that one
// client drives the hub and the other servers alike; `protocol` names a
// subprotocol to ask for.
inline tcp::socket upgraded(asio::io_context& io, int port, const std::string& path = "/hub",
                            const std::string& protocol = "") {
  tcp::socket s(io);
  // Each connection from a loopback address of its own, as members' devices
  // are: a hub lets only a few sockets of one address wait for their hello.
  static std::atomic<std::uint32_t> next{0};
  const std::uint32_t n = next.fetch_add(1) % 65'000;
  s.open(tcp::v4());
  s.bind(tcp::endpoint(asio::ip::address_v4(0x7f010000u + 1 + n), 0));
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)));
  s.set_option(tcp::no_delay(true));
  std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n" +
      (protocol.empty() ? std::string() : "Sec-WebSocket-Protocol: " + protocol + "\r\n") +
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  asio::write(s, asio::buffer(request));
  // Byte by byte up to the blank line: nothing past it is taken.
  std::string head;
  char c = 0;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    asio::read(s, asio::buffer(&c, 1));
    head.push_back(c);
  }
  if (head.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("no upgrade: " + head);
  return s;
}

// What every client connection of a hub benchmark holds: its loop, its
// WebSocket and the send-to-arrival times it measured.
struct ClientConn {
  int index = 0;
  talvo_relay::RealLoop* loop = nullptr;
  std::shared_ptr<talvo_relay::WebSocket> ws;
  std::vector<std::int64_t> latencies;
};

// Every connection's send-to-arrival times in one list.
template <class Conns>
std::vector<std::int64_t> allLatencies(const Conns& conns) {
  std::vector<std::int64_t> all;
  for (const auto& c : conns) all.insert(all.end(), c->latencies.begin(), c->latencies.end());
  return all;
}

// One hub and one forwarder for the whole program (their threads are never
// joined).
// Closes every client's WebSocket on its own loop, gives the closes a moment
// to go out, then stops and joins the client loops.
template <class Conns>
void closeClients(Conns& conns, std::vector<talvo_relay::RealLoop>& loops, std::vector<std::thread>& threads) {
  for (auto& c : conns) {
    auto* conn = c.get();
    conn->loop->post([conn] { conn->ws->close(1000); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto& loop : loops) loop.post([&loop] { loop.stop(); });
  for (auto& t : threads) t.join();
  conns.clear();
}

inline HubServer& hubServer() {
  static HubServer* s = new HubServer;
  return *s;
}

inline int hubPort() { return hubServer().port(); }

inline int forwarderPort() {
  static Forwarder* s = new Forwarder;
  return s->port();
}

// p50 and p99 of send-to-arrival times in ns, as counters in µs.
inline void latencyCounters(benchmark::State& state, std::vector<std::int64_t> lat) {
  if (lat.empty()) return;
  std::sort(lat.begin(), lat.end());
  state.counters["p50_us"] = static_cast<double>(lat[lat.size() / 2]) / 1000;
  state.counters["p99_us"] = static_cast<double>(lat[lat.size() * 99 / 100]) / 1000;
}

}  // namespace talvo_bench
