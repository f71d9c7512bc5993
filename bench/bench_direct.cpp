// Direct packets through a real hub on loopback (HTTP door, upgrade under the
// byte budget, signed hellos, admission, the hub's dispatch, answers to the
// sender) beside a minimal Boost.Beast WebSocket forwarder with the same
// framing and no checks, in the same run. The same client of our own drives
// both: 64 member connections on two loops of their own, each sending
// 100-byte packets around a ring (connection i to connection i+1), a new
// packet going out each time one arrives, 8 in flight per connection.
// Reported: packets per second and the 99th percentile of the time from
// sending to arrival.
//
// Second figure: resident memory of the hub's process per idle admitted
// connection, 200 of them, with the client in a child process of its own.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/ratio_reporter.h"
#include "talvo_relay/base/loop_asio.h"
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

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using talvo_relay::Bytes;
using talvo_relay::ByteView;

constexpr int kConnections = 64;
constexpr int kLoops = 2;
constexpr int kWindow = 8;
constexpr int kPerIteration = 64;  // packets each connection sends per iteration
constexpr std::size_t kPayload = 100;
constexpr int kIdleConnections = 200;

// The measured figure, printed after the table.
double idleKiBPerConnection = -1;

std::int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- our hub, served the way the relay serves it.

class HubServer {
 public:
  HubServer()
      : _homes(_loop, std::nullopt),
        _federation(_loop, listMode(), std::nullopt, nullptr, _homes),
        _budget(_loop, 16'777'216, 4'194'304),
        _hub(_loop, _federation, _budget,
             talvo_relay::HubOptions{.names = {"relay.example"}, .relayId = "relay.example"}),
        _acceptor(_loop.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    _loop.run([this] {
      _hub.names().put("127.0.0.1:" + std::to_string(port()), true);
      _hub.start();
      accept();
    });
    _thread = std::thread([this] { _loop.runLoop(); });
  }

  int port() const { return _acceptor.local_endpoint().port(); }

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
                                                  std::move(taken->leftover)});
            }
          });
      conn->start();
      accept();
    });
  }

  talvo_relay::RealLoop _loop;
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

// A TCP connection with the WebSocket upgrade done by hand.
tcp::socket upgraded(asio::io_context& io, int port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)));
  s.set_option(tcp::no_delay(true));
  std::string request =
      "GET /hub HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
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

class Clients {
 public:
  // `count` connections, alternately on `loops` loops; returns once every
  // one is admitted.
  Clients(int port, int count, int loops) : _loops(loops) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < count; ++i) _members.emplace_back(i);
    for (int i = 0; i < count; ++i) {
      auto c = std::make_unique<Conn>();
      c->index = i;
      c->loop = &_loops[static_cast<std::size_t>(i % loops)];
      auto socket = talvo_relay::makeTcpByteSocket(*c->loop, upgraded(c->loop->context(), port));
      c->ws = talvo_relay::WebSocket::make(*c->loop, talvo_relay::WsRole::client, std::move(socket));
      _conns.push_back(std::move(c));
    }
    for (auto& c : _conns) {
      Conn* conn = c.get();
      conn->loop->run([this, conn, host] {
        conn->ws->listen({[this, conn, host](talvo_relay::WsMessage m) { heard(*conn, host, std::move(m)); }, [] {}});
      });
    }
    for (auto& loop : _loops) {
      _threads.emplace_back([&loop] { loop.runLoop(); });
    }
    std::unique_lock<std::mutex> lock(_mutex);
    if (!_cv.wait_for(lock, std::chrono::seconds(30), [this] { return _admitted == static_cast<int>(_conns.size()); }))
      throw std::runtime_error("not every member was admitted");
  }

  ~Clients() {
    for (auto& c : _conns) {
      Conn* conn = c.get();
      conn->loop->post([conn] { conn->ws->close(1000); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto& loop : _loops) loop.post([&loop] { loop.stop(); });
    for (auto& t : _threads) t.join();
    _conns.clear();
  }

  // Every connection sends `each` packets around the ring; returns when all
  // have arrived.
  bool run(int each) {
    const int total = each * static_cast<int>(_conns.size());
    _arrived.store(0);
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _want = total;
    }
    // Every connection knows its count before any packet of this run
    // arrives: an arrival is what sends the next one.
    std::vector<std::future<void>> set;
    for (auto& loop : _loops) {
      auto p = std::make_shared<std::promise<void>>();
      set.push_back(p->get_future());
      loop.post([this, &loop, each, p] {
        for (auto& c : _conns) {
          if (c->loop == &loop) c->left = each;
        }
        p->set_value();
      });
    }
    for (auto& f : set) f.get();
    for (auto& c : _conns) {
      Conn* conn = c.get();
      conn->loop->post([this, conn] {
        for (int i = 0; i < kWindow && conn->left > 0; ++i) sendOne(*conn);
      });
    }
    std::unique_lock<std::mutex> lock(_mutex);
    return _cv.wait_for(lock, std::chrono::seconds(60), [this] { return _arrived.load() >= _want; });
  }

  // Nanoseconds from sending to arrival of every packet so far; read only
  // while no run is going on.
  std::vector<std::int64_t> latencies() const {
    std::vector<std::int64_t> all;
    for (const auto& c : _conns) all.insert(all.end(), c->latencies.begin(), c->latencies.end());
    return all;
  }

 private:
  struct Conn {
    int index = 0;
    talvo_relay::RealLoop* loop = nullptr;
    std::shared_ptr<talvo_relay::WebSocket> ws;
    bool greeted = false;
    bool admitted = false;
    std::uint32_t seq = 0;
    int left = 0;
    std::vector<std::int64_t> latencies;
  };

  void heard(Conn& c, const std::string& host, talvo_relay::WsMessage m) {
    if (m.text) {
      if (!c.greeted) {
        c.greeted = true;
        c.ws->sendText(_members[static_cast<std::size_t>(c.index)].hello(talvo_relay::textOf(m.data), host));
      } else if (!c.admitted) {
        c.admitted = true;
        std::lock_guard<std::mutex> lock(_mutex);
        ++_admitted;
        _cv.notify_all();
      }
      return;  // answers to packets
    }
    if (m.data.size() < 17 + 8) return;
    std::int64_t sent = 0;
    std::memcpy(&sent, m.data.data() + 17, sizeof sent);
    c.latencies.push_back(steadyNs() - sent);

    if (c.left > 0) sendOne(c);
    if (_arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == _want) {
      std::lock_guard<std::mutex> lock(_mutex);
      _cv.notify_all();
    }
  }

  void sendOne(Conn& c) {
    --c.left;
    const Member& to = _members[static_cast<std::size_t>((c.index + 1) % static_cast<int>(_members.size()))];
    Bytes p(21 + kPayload, 0x5a);
    std::uint32_t seq = ++c.seq;
    p[0] = 1;
    p[1] = static_cast<std::uint8_t>(seq >> 24);
    p[2] = static_cast<std::uint8_t>(seq >> 16);
    p[3] = static_cast<std::uint8_t>(seq >> 8);
    p[4] = static_cast<std::uint8_t>(seq);
    std::copy(to.idBytes.begin(), to.idBytes.end(), p.begin() + 5);
    std::int64_t now = steadyNs();
    std::memcpy(p.data() + 21, &now, sizeof now);
    c.ws->sendBinary(std::move(p));
  }

  std::vector<talvo_relay::RealLoop> _loops;
  std::vector<Member> _members;
  std::vector<std::unique_ptr<Conn>> _conns;
  std::vector<std::thread> _threads;
  std::mutex _mutex;
  std::condition_variable _cv;
  int _admitted = 0;
  std::atomic<int> _arrived{0};
  int _want = 0;

};

// Both servers live for the whole program (their threads are never joined).
int hubPort() {
  static HubServer* s = new HubServer;
  return s->port();
}

int forwarderPort() {
  static Forwarder* s = new Forwarder;
  return s->port();
}

void direct(benchmark::State& state, int port) {
  Clients clients(port, kConnections, kLoops);
  for (auto _ : state) {
    if (!clients.run(kPerIteration)) {
      state.SkipWithError("packets went missing");
      break;
    }
  }
  auto lat = clients.latencies();
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    state.counters["p50_us"] = static_cast<double>(lat[lat.size() / 2]) / 1000;
    state.counters["p99_us"] = static_cast<double>(lat[lat.size() * 99 / 100]) / 1000;
  }
  state.SetItemsProcessed(state.iterations() * kConnections * kPerIteration);
}

// ---- memory per idle admitted connection.

std::int64_t residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// A child process of this program holding `count` admitted connections until
// its standard input closes.
struct IdleChild {
  IdleChild(int port, int count) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    std::string p = std::to_string(port), n = std::to_string(count);
    char exe[] = "/proc/self/exe";
    char flag[] = "--idle-client";
    char* argv[] = {exe, flag, p.data(), n.data(), nullptr};
    if (posix_spawn(&pid, exe, &actions, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    stdinOfChild = toChild[1];
    char c = 0;
    ready = read(fromChild[0], &c, 1) == 1 && c == 'r';
    close(fromChild[0]);
  }
  ~IdleChild() {
    close(stdinOfChild);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  pid_t pid = 0;
  int stdinOfChild = -1;
  bool ready = false;
};

int idleClient(int port, int count) {
  try {
    Clients clients(port, count, 1);
    std::fputc('r', stdout);
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    return 1;
  }
  return 0;
}

void idleMemory(benchmark::State& state) {
  static HubServer* server = new HubServer;
  auto settle = [&] {
    for (int i = 0; i < 200 && server->connections() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  for (auto _ : state) {
    // A first round warms the allocator's pools; the second is measured.
    {
      IdleChild warm(server->port(), kIdleConnections);
      if (!warm.ready) state.SkipWithError("the client did not get in");
    }
    settle();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Freed memory goes back to the system, so that reusing it counts.
    malloc_trim(0);
    std::int64_t before = residentKiB();
    IdleChild child(server->port(), kIdleConnections);
    if (!child.ready) state.SkipWithError("the client did not get in");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::int64_t after = residentKiB();
    idleKiBPerConnection = static_cast<double>(after - before) / kIdleConnections;
    state.counters["KiB_per_conn"] = idleKiBPerConnection;
    state.counters["rss_before_KiB"] = static_cast<double>(before);
    state.counters["admitted"] = static_cast<double>(server->connections());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--idle-client") return idleClient(std::stoi(argv[2]), std::stoi(argv[3]));
  benchmark::RegisterBenchmark("HubDirect", [](benchmark::State& st) { direct(st, hubPort()); })
      ->UseRealTime()
      ->MinTime(1.0)
      ->Repetitions(3);
  benchmark::RegisterBenchmark("BeastForward", [](benchmark::State& st) { direct(st, forwarderPort()); })
      ->UseRealTime()
      ->MinTime(1.0)
      ->Repetitions(3);
  benchmark::RegisterBenchmark("HubIdleMemory", idleMemory)->Iterations(1)->UseRealTime();
  talvo_bench::RatioReporter reporter;
  if (!talvo_bench::runAll(argc, argv, reporter)) return 1;
  const double t = reporter.timeRatio("HubDirect", "BeastForward");
  if (t > 0) {
    std::printf("direct packets, %d connections, %zu-byte payloads: hub/forwarder throughput %.2fx (target 0.80x)\n",
                kConnections, kPayload, 1 / t);
  }
  if (idleKiBPerConnection >= 0) {
    std::printf("idle admitted connections, %d of them: %.1f KiB resident each in the hub's process (target at most "
                "32 KiB)\n",
                kIdleConnections, idleKiBPerConnection);
  }
  std::fflush(stdout);
  // The servers' threads still run: leave without tearing them down.
  std::_Exit(0);
}
