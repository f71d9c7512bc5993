// Echo throughput of our WebSocket server role (the hub's door: upgrade,
// frame guard, guarded socket with the hub's budget and a traffic meter
// without limits, protocol layer) beside a minimal Boost.Beast websocket echo
// server, each on one thread of its own, in the same run. The same client
// (Beast, on two threads of its own) drives both: 64 connections, each
// sending a binary message and waiting for its echo, over and over.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <pthread.h>
#include <time.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/ratio_reporter.h"
#include "talvo_relay/base/file_io.h"
#include "talvo_relay/base/loop_asio.h"
#include "talvo_relay/traffic/traffic.h"
#include "talvo_relay/wire/tcp_byte_socket.h"
#include "talvo_relay/wire/web_socket.h"
#include "talvo_relay/wire/wire_budget.h"
#include "talvo_relay/wire/ws_upgrade.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using talvo_relay::Bytes;

constexpr int kConnections = 64;
constexpr int kRoundsPerIteration = 16;

// The processor time a server's thread has used: what each echo costs it,
// apart from how busy the machine is.
std::int64_t threadCpuNs(std::thread& t) {
  clockid_t clock;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// ---- our server: what the hub's door does with an upgrade, echoing.

class OurServer {
 public:
  OurServer()
      : _traffic(_loop, std::nullopt,
                 *talvo_relay::HostLimits::fromJson(
                     {{"v", 1}, {"disk", 1'000'000'000}, {"up", 0}, {"down", 0}, {"month", 0}, {"resetDay", 1}}),
                 std::nullopt, talvo_relay::realFileIo()),
        _budget(_loop, 16'777'216, 4'194'304, &_traffic),
        _acceptor(_loop.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    _loop.run([this] { accept(); });
    _thread = std::thread([this] { _loop.runLoop(); });
  }
  int port() const { return _acceptor.local_endpoint().port(); }
  std::int64_t cpuNs() { return threadCpuNs(_thread); }

 private:
  struct Conn {
    explicit Conn(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    beast::flat_buffer buffer;
    talvo_relay::http::request<talvo_relay::http::string_body> request;
  };

  void accept() {
    _acceptor.async_accept(_loop.executor(), [this](const boost::system::error_code& ec, tcp::socket s) {
      if (ec) return;
      auto c = std::make_shared<Conn>(std::move(s));
      talvo_relay::http::async_read(
          c->socket, c->buffer, c->request,
          asio::bind_executor(_loop.executor(), [this, c](const boost::system::error_code& e, std::size_t) {
            if (e) return;
            auto data = c->buffer.data();
            Bytes leftover(static_cast<const std::uint8_t*>(data.data()),
                           static_cast<const std::uint8_t*>(data.data()) + data.size());
            talvo_relay::upgradeGuarded(
                _loop, c->request, talvo_relay::makeTcpByteSocket(_loop, std::move(c->socket)), std::move(leftover),
                [this](std::shared_ptr<talvo_relay::WebSocket> ws) {
                  if (!ws) return;
                  std::weak_ptr<talvo_relay::WebSocket> weak = ws;
                  ws->listen({[weak](talvo_relay::WsMessage m) {
                                if (auto w = weak.lock()) {
                                  if (m.text) {
                                    w->sendText(talvo_relay::textOf(m.data));
                                  } else {
                                    w->sendBinary(std::move(m.data));
                                  }
                                }
                              },
                              [] {}});
                  _sockets.push_back(std::move(ws));
                },
                _budget);
          }));
      accept();
    });
  }

  talvo_relay::RealLoop _loop;
  talvo_relay::Traffic _traffic;
  talvo_relay::WireBudget _budget;
  tcp::acceptor _acceptor;
  std::vector<std::shared_ptr<talvo_relay::WebSocket>> _sockets;
  std::thread _thread;
};

// ---- the reference: a minimal Beast websocket echo server.

class BeastServer {
 public:
  BeastServer() : _acceptor(_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    _thread = std::thread([this] { _io.run(); });
  }
  int port() const { return _acceptor.local_endpoint().port(); }
  std::int64_t cpuNs() { return threadCpuNs(_thread); }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(tcp::socket s) : ws(std::move(s)) {}
    void run() {
      beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
      ws.auto_fragment(false);
      ws.async_accept([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->read();
      });
    }
    void read() {
      ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->ws.text(self->ws.got_text());
        self->ws.async_write(self->buffer.data(), [self](beast::error_code e, std::size_t) {
          if (e) return;
          self->buffer.consume(self->buffer.size());
          self->read();
        });
      });
    }
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
  };

  void accept() {
    _acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<Session>(std::move(s))->run();
      accept();
    });
  }

  asio::io_context _io{1};
  tcp::acceptor _acceptor;
  std::thread _thread;
};

// ---- the client: 64 connections, each echoing round after round.

class Clients {
 public:
  Clients(int port, std::size_t size) : _message(size, 0x5A) {
    for (int i = 0; i < kConnections; ++i) {
      auto c = std::make_unique<Conn>(_io);
      auto& ws = c->ws;
      beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
      ws.auto_fragment(false);
      ws.handshake("127.0.0.1", "/hub");
      ws.binary(true);
      // A first message is held to 16 KiB by our door: start with a small one.
      ws.write(asio::buffer("hi", 2));
      ws.read(c->buffer);
      c->buffer.consume(c->buffer.size());
      _conns.push_back(std::move(c));
    }
    for (int i = 0; i < 2; ++i) _threads.emplace_back([this] { _io.run(); });
  }

  ~Clients() {
    _work.reset();
    for (auto& c : _conns) {
      asio::post(c->ws.get_executor(), [&c] {
        beast::error_code ec;
        beast::get_lowest_layer(c->ws).close(ec);
      });
    }
    for (auto& t : _threads) t.join();
  }

  // Every connection echoes `rounds` messages; returns when all are back.
  bool run(int rounds) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _left = kConnections;
      _failed = false;
    }
    for (auto& c : _conns) {
      Conn* conn = c.get();
      asio::post(conn->ws.get_executor(), [this, conn, rounds] {
        conn->rounds = rounds;
        next(*conn);
      });
    }
    std::unique_lock<std::mutex> lock(_mutex);
    _cv.wait(lock, [this] { return _left == 0; });
    return !_failed;
  }

 private:
  struct Conn {
    explicit Conn(asio::io_context& io) : ws(io) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
    int rounds = 0;
  };

  void next(Conn& c) {
    if (c.rounds == 0) {
      finished(true);
      return;
    }
    --c.rounds;
    c.ws.async_write(asio::buffer(_message), [this, &c](beast::error_code ec, std::size_t) {
      if (ec) return finished(false);
      c.ws.async_read(c.buffer, [this, &c](beast::error_code e, std::size_t n) {
        if (e || n != _message.size()) return finished(false);
        c.buffer.consume(c.buffer.size());
        next(c);
      });
    });
  }

  void finished(bool ok) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!ok) _failed = true;
    if (--_left == 0) _cv.notify_all();
  }

  asio::io_context _io{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> _work{_io.get_executor()};
  std::vector<std::unique_ptr<Conn>> _conns;
  std::vector<std::thread> _threads;
  std::vector<std::uint8_t> _message;
  std::mutex _mutex;
  std::condition_variable _cv;
  int _left = 0;
  bool _failed = false;
};

// Both servers live for the whole program (their threads are never joined).
OurServer& ourServer() {
  static OurServer* s = new OurServer;
  return *s;
}

BeastServer& beastServer() {
  static BeastServer* s = new BeastServer;
  return *s;
}

template <class Server>
void echo(benchmark::State& state, Server& server, std::size_t size) {
  Clients clients(server.port(), size);
  const std::int64_t cpuBefore = server.cpuNs();
  for (auto _ : state) {
    if (!clients.run(kRoundsPerIteration)) {
      state.SkipWithError("an echo failed");
      break;
    }
  }
  const std::int64_t cpu = server.cpuNs() - cpuBefore;
  const auto messages = state.iterations() * kConnections * kRoundsPerIteration;
  state.SetItemsProcessed(messages);
  state.SetBytesProcessed(messages * static_cast<std::int64_t>(size));
  // The server thread's processor time per echoed message, in microseconds.
  if (messages > 0) state.counters["server_us"] = static_cast<double>(cpu) / 1000.0 / static_cast<double>(messages);
}

}  // namespace

int main(int argc, char** argv) {
  const struct {
    const char* name;
    std::size_t size;
  } sizes[] = {{"1KiB", 1024}, {"64KiB", 65'536}};
  // Three runs each (the fastest counts): these machines are shared, so
  // ours and the reference take turns rather than run three in a row.
  for (int round = 0; round < 3; ++round) {
    for (const auto& s : sizes) {
      const std::size_t size = s.size;
      benchmark::RegisterBenchmark((std::string("OurEcho") + s.name).c_str(),
                                   [size](benchmark::State& st) { echo(st, ourServer(), size); })
          ->UseRealTime()
          ->MinTime(0.5);
      benchmark::RegisterBenchmark((std::string("BeastEcho") + s.name).c_str(),
                                   [size](benchmark::State& st) { echo(st, beastServer(), size); })
          ->UseRealTime()
          ->MinTime(0.5);
    }
  }
  talvo_bench::RatioReporter reporter;
  if (!talvo_bench::runAll(argc, argv, reporter)) return 1;
  for (const auto& s : sizes) {
    const double t = reporter.timeRatio(std::string("OurEcho") + s.name, std::string("BeastEcho") + s.name);
    if (t > 0) {
      std::printf("echo %s, %d connections: ours/Beast throughput %.2fx (target at least 1.0x)\n", s.name,
                  kConnections, 1 / t);
    }
  }
  std::fflush(stdout);
  // The servers' threads still run: leave without tearing them down.
  std::_Exit(0);
}
