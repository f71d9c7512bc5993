// A byte stream through a spliced hop pipe beside a plain TCP relay loop of
// the same shape, in the same run. Both have a source and a sink, each a
// Boost.Beast (or plain Asio) server on a thread of its own, and a relay in
// the middle on one loop that dials both over loopback:
// - hop: the source opens a hop pipe on its WebSocket link and writes hop
//   data frames of 32 KiB within its 262,144-byte window; the relay takes
//   the pipe, opens one towards the sink and splices the two (HopLinks over
//   our dialled WebSocket sockets); the sink acknowledges every piece.
// - plain: the source writes raw TCP; the relay reads 32 KiB at a time and
//   writes each read to the sink before the next one.
// Reported: bytes per second through each, and hop over plain.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/ratio_reporter.h"
#include "bench/serve_one.h"
#include "talvo_relay/base/loop.h"
#include "talvo_relay/base/loop_asio.h"
#include "talvo_relay/federation/fed_dial.h"
#include "talvo_relay/federation/hop_links.h"
#include "talvo_relay/wire/wire_budget.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace talvo_relay;
using tcp = asio::ip::tcp;

constexpr std::int64_t kTotal = std::int64_t{512} << 20;
constexpr std::size_t kPiece = hop_limits::kPiece;
const auto kLocal = asio::ip::make_address("127.0.0.1");

std::uint32_t u32At(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// One server thread: accepts one connection and runs `serve` on it.
class Server {
 public:
  template <typename F>
  explicit Server(F serve) : _acceptor(_io, tcp::endpoint(kLocal, 0)) {
    port = _acceptor.local_endpoint().port();
    _thread = std::thread([this, serve] { talvo_bench::serveOne(_io, _acceptor, serve); });
  }
  ~Server() {
    if (_thread.joinable()) _thread.join();
  }
  std::uint16_t port = 0;

 private:
  asio::io_context _io;
  tcp::acceptor _acceptor;
  std::thread _thread;
};

// What the runs share: rounds released to the source, and the byte count
// the sink stops the relay loop at.
struct Rounds {
  std::counting_semaphore<16> go{0};
  std::atomic<bool> quit{false};
  std::atomic<std::int64_t> target{0};
  asio::io_context* relay = nullptr;
};

// ---- the hop pipe ----

class SocketWire : public HopWire {
 public:
  explicit SocketWire(std::shared_ptr<WebSocketHubSocket> s) : socket(std::move(s)) {}
  void wireText(std::string_view text) override { socket->addText(text); }
  void wireBytes(SharedBytes bytes) override { socket->addBinary(std::move(bytes)); }
  bool wireOpen() const override { return socket->isOpen(); }
  bool wireDialled() const override { return true; }
  std::shared_ptr<WebSocketHubSocket> socket;
};

// Both ends send each message as one frame, as a relay does (Beast would
// cut it into 4 KiB fragments by default).
void hopSource(tcp::socket socket, Rounds& rounds) {
  beast::websocket::stream<tcp::socket> ws(std::move(socket));
  ws.read_message_max(1 << 20);
  ws.auto_fragment(false);
  ws.accept();
  ws.text(true);
  ws.write(asio::buffer(std::string(R"({"t":"hop-open","h":1})")));
  ws.binary(true);
  Bytes frame = hopDataFrame(1, Bytes(kPiece, 0x5a));
  std::int64_t sent = 0, unacked = 0;
  beast::flat_buffer buffer;
  while (true) {
    rounds.go.acquire();
    if (rounds.quit) return;
    const std::int64_t target = rounds.target;
    while (sent < target) {
      while (unacked < hop_limits::kWindow && sent < target) {
        ws.write(asio::buffer(frame));
        sent += kPiece;
        unacked += kPiece;
      }
      if (sent >= target) break;
      ws.read(buffer);
      const auto* p = static_cast<const std::uint8_t*>(buffer.data().data());
      if (ws.got_binary() && buffer.size() == hop_limits::kAckSize && p[0] == hop_limits::kAck) {
        unacked = std::max<std::int64_t>(unacked - u32At(p + 5), 0);
      }
      buffer.consume(buffer.size());
    }
  }
}

void hopSink(tcp::socket socket, Rounds& rounds) {
  beast::websocket::stream<tcp::socket> ws(std::move(socket));
  ws.read_message_max(1 << 20);
  ws.auto_fragment(false);
  ws.accept();
  beast::flat_buffer buffer;
  std::uint32_t number = 0;
  std::int64_t received = 0, stoppedAt = 0;
  ws.binary(true);
  while (true) {
    ws.read(buffer);
    const auto* p = static_cast<const std::uint8_t*>(buffer.data().data());
    if (!ws.got_binary()) {
      auto j = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (j.is_object() && j.value("t", "") == "hop-open") number = j.value("h", 0u);
    } else if (buffer.size() >= hop_limits::kHead && p[0] == hop_limits::kData) {
      const auto n = static_cast<std::uint32_t>(buffer.size() - hop_limits::kHead);
      received += n;
      ws.write(asio::buffer(hopAckFrame(number, n)));
      const std::int64_t target = rounds.target;
      if (received >= target && stoppedAt < target) {
        stoppedAt = target;
        rounds.relay->stop();
      }
    }
    buffer.consume(buffer.size());
  }
}

std::shared_ptr<WebSocketHubSocket> dialWs(RealLoop& loop, WireBudget& budget, std::uint16_t port) {
  std::shared_ptr<WebSocketHubSocket> socket;
  loop.run([&] {
    connectPinned(loop, "ws://127.0.0.1:" + std::to_string(port) + "/hub", kLocal, budget,
                  [&](std::shared_ptr<WebSocketHubSocket> s, std::exception_ptr) { socket = std::move(s); });
  });
  for (int i = 0; i < 500 && !socket; ++i) loop.runFor(10);
  return socket;
}

void BM_HopSplice(benchmark::State& state) {
  Rounds rounds;
  Server sink([&](tcp::socket s) { hopSink(std::move(s), rounds); });
  Server source([&](tcp::socket s) { hopSource(std::move(s), rounds); });
  RealLoop loop;
  rounds.relay = &loop.context();
  WireBudget budget(loop);
  HopLinks hops(loop);
  auto toSink = dialWs(loop, budget, sink.port);
  auto fromSource = toSink ? dialWs(loop, budget, source.port) : nullptr;
  if (!toSink || !fromSource) {
    state.SkipWithError("no links");
    rounds.quit = true;
    rounds.go.release();
    return;
  }
  auto sinkWire = std::make_shared<SocketWire>(toSink);
  auto sourceWire = std::make_shared<SocketWire>(fromSource);
  LinkPipePtr in, out;
  bool ended = false;
  loop.run([&] {
    toSink->listen({[&](WsMessage m) {
                      if (!m.text) hops.frame(*sinkWire, std::move(m.data));
                    },
                    [] {}});
    fromSource->listen({[&](WsMessage m) {
                          if (!m.text) return hops.frame(*sourceWire, std::move(m.data));
                          auto j = parseJson(std::string(m.data.begin(), m.data.end()));
                          if (stringAt(j, "t") && *stringAt(j, "t") == "hop-open") {
                            in = hops.took(sourceWire, j);
                            out = in ? hops.open(sinkWire) : nullptr;
                            if (in && out) LinkPipe::splice(in, out);
                            if (in) in->onEnd = [&, keep = in->onEnd] {
                              ended = true;
                              if (keep) keep();
                            };
                          }
                        },
                        [] {}});
  });
  for (int i = 0; i < 500 && !out; ++i) loop.runFor(10);
  if (!out) {
    state.SkipWithError("no pipe");
    rounds.quit = true;
    rounds.go.release();
    return;
  }
  for (auto _ : state) {
    rounds.target += kTotal;
    const auto start = std::chrono::steady_clock::now();
    rounds.go.release();
    loop.runLoop();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  state.counters["ended"] = ended;
  rounds.quit = true;
  rounds.go.release();
  loop.run([&] {
    toSink->close(1000);
    fromSource->close(1000);
  });
  loop.runFor(200);
}
BENCHMARK(BM_HopSplice)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- the plain TCP relay loop ----

void plainSource(tcp::socket socket, Rounds& rounds) {
  const Bytes chunk(kPiece, 0x5a);
  std::int64_t sent = 0;
  while (true) {
    rounds.go.acquire();
    if (rounds.quit) return;
    const std::int64_t target = rounds.target;
    while (sent < target) {
      asio::write(socket, asio::buffer(chunk));
      sent += kPiece;
    }
  }
}

void plainSink(tcp::socket socket, Rounds& rounds) {
  Bytes buffer(kPiece);
  std::int64_t received = 0, stoppedAt = 0;
  while (true) {
    received += static_cast<std::int64_t>(socket.read_some(asio::buffer(buffer)));
    const std::int64_t target = rounds.target;
    if (received >= target && stoppedAt < target) {
      stoppedAt = target;
      rounds.relay->stop();
    }
  }
}

// Reads up to 32 KiB from one socket and writes it whole to the other.
struct PlainRelay : std::enable_shared_from_this<PlainRelay> {
  PlainRelay(tcp::socket f, tcp::socket t) : from(std::move(f)), to(std::move(t)), buffer(kPiece) {}
  void read() {
    from.async_read_some(asio::buffer(buffer), [self = shared_from_this()](auto ec, std::size_t n) {
      if (ec) return;
      asio::async_write(self->to, asio::buffer(self->buffer.data(), n), [self](auto ec2, std::size_t) {
        if (!ec2) self->read();
      });
    });
  }
  tcp::socket from, to;
  Bytes buffer;
};

void BM_PlainTcpRelay(benchmark::State& state) {
  Rounds rounds;
  Server sink([&](tcp::socket s) { plainSink(std::move(s), rounds); });
  Server source([&](tcp::socket s) { plainSource(std::move(s), rounds); });
  asio::io_context io;
  rounds.relay = &io;
  tcp::socket toSink(io), fromSource(io);
  toSink.connect(tcp::endpoint(kLocal, sink.port));
  fromSource.connect(tcp::endpoint(kLocal, source.port));
  auto relay = std::make_shared<PlainRelay>(std::move(fromSource), std::move(toSink));
  relay->read();
  for (auto _ : state) {
    rounds.target += kTotal;
    const auto start = std::chrono::steady_clock::now();
    rounds.go.release();
    io.restart();
    io.run();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  rounds.quit = true;
  rounds.go.release();
  boost::system::error_code ec;
  relay->from.close(ec);
  relay->to.close(ec);
  io.restart();
  io.poll();
}
BENCHMARK(BM_PlainTcpRelay)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  talvo_bench::RatioReporter reporter;
  if (!talvo_bench::runAll(argc, argv, reporter)) return 1;
  const double r = reporter.timeRatio("BM_HopSplice", "BM_PlainTcpRelay");
  if (r > 0) {
    std::printf("hop splice throughput: %.2fx the plain TCP relay loop (target at least 0.8x)\n", 1.0 / r);
  }
  return 0;
}
