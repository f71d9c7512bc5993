// Held-ack latency: the time from sending a direct packet to an absent member
// until its {"ack":n,"here":false}, through a real hub on loopback that keeps
// held mail on disk (the answer waits until the packet's batch is written and
// synced), beside the same hub holding mail in memory only (answered at
// once), in the same run. One member sends 100-byte packets at 800 a second,
// each iteration 400 of them to a fresh absent account. Reported: p50 and
// p99 in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/hub_bench.h"
#include "bench/ratio_reporter.h"

namespace {

using namespace talvo_bench;

constexpr int kPerIteration = 400;
constexpr int kRate = 800;  // packets a second
constexpr int kTickMs = 5;
constexpr std::size_t kPayload = 100;

// p50 and p99 (µs) of each variant, printed after the table.
double figures[2][2] = {{-1, -1}, {-1, -1}};

// One admitted member on a loop of its own.
class Sender {
 public:
  explicit Sender(int port) : _member(1) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    auto socket = talvo_relay::makeTcpByteSocket(_loop, upgraded(_loop.context(), port));
    _ws = talvo_relay::WebSocket::make(_loop, talvo_relay::WsRole::client, std::move(socket));
    _loop.run([this, host] {
      _ws->listen({[this, host](talvo_relay::WsMessage m) { heard(host, std::move(m)); }, [] {}});
    });
    _thread = std::thread([this] { _loop.runLoop(); });
    std::unique_lock<std::mutex> lock(_mutex);
    if (!_cv.wait_for(lock, std::chrono::seconds(30), [this] { return _admitted; })) {
      throw std::runtime_error("the member was not admitted");
    }
  }

  ~Sender() {
    _loop.post([this] {
      _tick.cancel();
      _ws->close(1000);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    _loop.post([this] { _loop.stop(); });
    _thread.join();
  }

  // Sends `n` packets at kRate to account number `to`; true once every one
  // was answered held.
  bool run(int n, int to) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _answered = 0;
      _want = n;
      _refused = false;
    }
    _loop.post([this, n, to] {
      _to = talvo_relay::identityIdOf(Member(1000 + to).pub);
      _toBytes = *talvo_relay::bytesOfHex(_to);
      _left = n;
      _tick = _loop.every(kTickMs, [this] {
        for (int i = 0; i < kRate * kTickMs / 1000 && _left > 0; ++i) sendOne();
        if (_left == 0) _tick.cancel();
      });
    });
    std::unique_lock<std::mutex> lock(_mutex);
    return _cv.wait_for(lock, std::chrono::seconds(60), [this] { return _answered >= _want || _refused; }) &&
           !_refused;
  }

  // Nanoseconds from sending to the held answer; read between runs.
  std::vector<std::int64_t> latencies() const { return _latencies; }

 private:
  void heard(const std::string& host, talvo_relay::WsMessage m) {
    if (!m.text) return;
    const std::string text = talvo_relay::textOf(m.data);
    if (!_greeted) {
      _greeted = true;
      _ws->sendText(_member.hello(text, host));
      return;
    }
    auto o = talvo_relay::HubJson::parse(text, nullptr, false);
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_admitted) {
      _admitted = o.is_object() && o.value("ok", false);
      _cv.notify_all();
      return;
    }
    if (!o.is_object()) return;
    if (o.contains("nak")) {
      _refused = true;
      _cv.notify_all();
      return;
    }
    if (!o.contains("ack") || o.value("here", true)) return;
    auto sent = _sent.find(o["ack"].get<std::uint32_t>());
    if (sent == _sent.end()) return;
    _latencies.push_back(steadyNs() - sent->second);
    _sent.erase(sent);
    if (++_answered >= _want) _cv.notify_all();
  }

  void sendOne() {
    --_left;
    Bytes p(21 + kPayload, 0x5a);
    const std::uint32_t seq = ++_seq;
    p[0] = 1;
    p[1] = static_cast<std::uint8_t>(seq >> 24);
    p[2] = static_cast<std::uint8_t>(seq >> 16);
    p[3] = static_cast<std::uint8_t>(seq >> 8);
    p[4] = static_cast<std::uint8_t>(seq);
    std::copy(_toBytes.begin(), _toBytes.end(), p.begin() + 5);
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _sent[seq] = steadyNs();
    }
    _ws->sendBinary(std::move(p));
  }

  talvo_relay::RealLoop _loop;
  Member _member;
  std::shared_ptr<talvo_relay::WebSocket> _ws;
  std::thread _thread;
  bool _greeted = false;
  // Loop-only.
  talvo_relay::Timer _tick;
  std::string _to;
  Bytes _toBytes;
  int _left = 0;
  std::uint32_t _seq = 0;
  // Shared with the benchmark's thread.
  std::mutex _mutex;
  std::condition_variable _cv;
  bool _admitted = false;
  bool _refused = false;
  int _answered = 0;
  int _want = 0;
  std::unordered_map<std::uint32_t, std::int64_t> _sent;
  std::vector<std::int64_t> _latencies;
};

void heldAck(benchmark::State& state, bool onDisk) {
  static TempDir* dir = new TempDir("talvo-held-ack-");
  static HubServer* stored = new HubServer(dir->path);
  static HubServer* memory = new HubServer;
  Sender sender(onDisk ? stored->port() : memory->port());
  static int account = 0;
  for (auto _ : state) {
    if (!sender.run(kPerIteration, ++account)) {
      state.SkipWithError("a packet was refused or never answered");
      break;
    }
  }
  auto lat = sender.latencies();
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    double* f = figures[onDisk ? 0 : 1];
    f[0] = static_cast<double>(lat[lat.size() / 2]) / 1000;
    f[1] = static_cast<double>(lat[lat.size() * 99 / 100]) / 1000;
    state.counters["p50_us"] = f[0];
    state.counters["p99_us"] = f[1];
  }
  state.SetItemsProcessed(state.iterations() * kPerIteration);
}

}  // namespace

int main(int argc, char** argv) {
  // A fresh sender each run keeps within its share of the held cap.
  benchmark::RegisterBenchmark("HeldAckOnDisk", [](benchmark::State& st) { heldAck(st, true); })
      ->UseRealTime()
      ->Iterations(6);
  benchmark::RegisterBenchmark("HeldAckInMemory", [](benchmark::State& st) { heldAck(st, false); })
      ->UseRealTime()
      ->Iterations(6);
  talvo_bench::RatioReporter reporter;
  if (!talvo_bench::runAll(argc, argv, reporter)) return 1;
  if (figures[0][0] > 0 && figures[1][0] > 0) {
    std::printf("held ack on disk: p50 %.1f ms, p99 %.1f ms; in memory only (the reference): p50 %.3f ms, p99 %.3f ms\n",
                figures[0][0] / 1000, figures[0][1] / 1000, figures[1][0] / 1000, figures[1][1] / 1000);
  }
  return 0;
}
