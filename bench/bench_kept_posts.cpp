// Kept-post fan-out delay: the time from one member sending a kept room post
// (type 3, 1 KiB) until another member of the room receives it, through a real
// hub on loopback that keeps history on disk (a kept post goes out once its
// write is flushed), beside the reference: a 1 KiB append and fsync to a file
// in the same folder, in the same run. The sender posts at 200 a second, each
// iteration 200 posts. Reported: p50 and p99 in microseconds.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/hub_bench.h"
#include "bench/ratio_reporter.h"

namespace {

using namespace talvo_bench;

const std::string kRoom = "5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e";
const std::string kToken(64, '7');
// Posts of 1 KiB, 200 a second in ticks of 5 ms, 200 an iteration.
constexpr std::size_t kPayload = 1024;
constexpr int kRate = 200;
constexpr int kTickMs = 5;
constexpr int kPerIteration = 200;

// The p50 and p99 (µs) of the hub [0] and of the reference [1].
double figures[2][2] = {{-1, -1}, {-1, -1}};

TempDir& folder() {
  static TempDir* dir = new TempDir("talvo-kept-posts-");
  return *dir;
}

// One admitted member in the room, on the shared client loop.
class RoomMember {
 public:
  using Heard = std::function<void(const Bytes&)>;

  RoomMember(talvo_relay::RealLoop& loop, int port, int n, Heard heard)
      : _loop(loop), _member(n), _heard(std::move(heard)) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    auto socket = talvo_relay::makeTcpByteSocket(_loop, upgraded(_loop.context(), port));
    _ws = talvo_relay::WebSocket::make(_loop, talvo_relay::WsRole::client, std::move(socket));
    _loop.run([this, host] {
      _ws->listen({[this, host](talvo_relay::WsMessage m) { message(host, std::move(m)); }, [] {}});
    });
  }

  bool joined() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _joined;
  }
  talvo_relay::WebSocket& ws() { return *_ws; }
  const Member& member() const { return _member; }

 private:
  void message(const std::string& host, talvo_relay::WsMessage m) {
    if (!m.text) {
      if (_heard) _heard(m.data);
      return;
    }
    // The greeting is answered with the hello, the welcome with the join.
    const std::string text = talvo_relay::textOf(m.data);
    if (!std::exchange(_greeted, true)) {
      _ws->sendText(_member.hello(text, host));
    } else if (auto o = talvo_relay::HubJson::parse(text, nullptr, false); o.is_object()) {
      joinOrJoined(o);
    }
  }

  void joinOrJoined(const talvo_relay::HubJson& o) {
    if (o.contains("held")) {
      _ws->sendText(talvo_relay::HubJson{{"join", kRoom}, {"token", kToken}}.dump());
    } else if (o.value("room", "") == kRoom && o.value("ok", false)) {
      std::lock_guard<std::mutex> lock(_mutex);
      _joined = true;
    }
  }

  talvo_relay::RealLoop& _loop;
  Member _member;
  Heard _heard;
  std::shared_ptr<talvo_relay::WebSocket> _ws;
  bool _greeted = false;
  std::mutex _mutex;
  bool _joined = false;
};

class Room {
 public:
  explicit Room(int port)
      : _sender(_loop, port, 1, nullptr), _reader(_loop, port, 2, [this](const Bytes& b) { heard(b); }) {
    _thread = std::thread([this] { _loop.runLoop(); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(_sender.joined() && _reader.joined())) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the members did not join");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  ~Room() {
    _loop.post([this] {
      _tick.cancel();
      _sender.ws().close(1000);
      _reader.ws().close(1000);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    _loop.post([this] { _loop.stop(); });
    _thread.join();
  }

  // Posts `n` kept posts at kRate; true once the reader got every one.
  bool run(int n) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _got = 0;
      _want = n;
    }
    _loop.post([this, n] {
      _left = n;
      _tick = _loop.every(kTickMs, [this] {
        for (int i = 0; i < kRate * kTickMs / 1000 && _left > 0; ++i) postOne();
        if (_left == 0) _tick.cancel();
      });
    });
    std::unique_lock<std::mutex> lock(_mutex);
    return _cv.wait_for(lock, std::chrono::seconds(60), [this] { return _got >= _want; });
  }

  std::vector<std::int64_t> latencies() const { return _latencies; }

 private:
  // type, room, payload (its first 4 bytes: the post's number)
  void postOne() {
    --_left;
    Bytes p(17 + kPayload, 0x6b);
    p[0] = 3;
    auto room = *talvo_relay::bytesOfHex(kRoom);
    std::copy(room.begin(), room.end(), p.begin() + 1);
    const std::uint32_t seq = ++_seq;
    for (int i = 0; i < 4; ++i) p[17 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _sent[seq] = steadyNs();
    }
    _sender.ws().sendBinary(std::move(p));
  }

  // type, room, sender, payload
  void heard(const Bytes& frame) {
    if (frame.size() < 33 + 4 || frame[0] != 2) return;
    std::uint32_t seq = 0;
    for (int i = 0; i < 4; ++i) seq = (seq << 8) | frame[33 + static_cast<std::size_t>(i)];
    std::lock_guard<std::mutex> lock(_mutex);
    auto sent = _sent.find(seq);
    if (sent == _sent.end()) return;
    _latencies.push_back(steadyNs() - sent->second);
    _sent.erase(sent);
    if (++_got >= _want) _cv.notify_all();
  }

  talvo_relay::RealLoop _loop;
  RoomMember _sender;
  RoomMember _reader;
  std::thread _thread;
  // Loop-only.
  talvo_relay::Timer _tick;
  int _left = 0;
  std::uint32_t _seq = 0;
  // Shared with the benchmark's thread.
  std::mutex _mutex;
  std::condition_variable _cv;
  int _got = 0;
  int _want = 0;
  std::unordered_map<std::uint32_t, std::int64_t> _sent;
  std::vector<std::int64_t> _latencies;
};

void record(benchmark::State& state, std::vector<std::int64_t> lat, int which) {
  if (lat.empty()) return;
  std::sort(lat.begin(), lat.end());
  double* f = figures[which];
  f[0] = static_cast<double>(lat[lat.size() / 2]) / 1000;
  f[1] = static_cast<double>(lat[lat.size() * 99 / 100]) / 1000;
  state.counters["p50_us"] = f[0];
  state.counters["p99_us"] = f[1];
}

void BM_KeptPostFanOut(benchmark::State& state) {
  static HubServer* hub = new HubServer(folder().path);
  Room room(hub->port());
  for (auto _ : state) {
    if (!room.run(kPerIteration)) {
      state.SkipWithError("a kept post never arrived");
      break;
    }
  }
  record(state, room.latencies(), 0);
  state.SetItemsProcessed(state.iterations() * kPerIteration);
}

// The reference: a 1 KiB append and fsync to a file beside the hub's store,
// paced as the posts are.
void BM_AppendFsync_1KiB(benchmark::State& state) {
  const std::string file = (folder().path / "reference.log").string();
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd < 0) {
    state.SkipWithError("cannot open the reference file");
    return;
  }
  const Bytes bytes(kPayload, 0x6b);
  std::vector<std::int64_t> lat;
  for (auto _ : state) {
    for (int i = 0; i < kPerIteration; ++i) {
      const std::int64_t start = steadyNs();
      if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
        state.SkipWithError("the reference write failed");
        break;
      }
      lat.push_back(steadyNs() - start);
      std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / kRate));
    }
  }
  ::close(fd);
  record(state, std::move(lat), 1);
  state.SetItemsProcessed(state.iterations() * kPerIteration);
}

}  // namespace

BENCHMARK(BM_KeptPostFanOut)->UseRealTime()->Iterations(5);
BENCHMARK(BM_AppendFsync_1KiB)->UseRealTime()->Iterations(2);

int main(int argc, char** argv) {
  talvo_bench::RatioReporter reporter;
  if (!talvo_bench::runAll(argc, argv, reporter)) return 1;
  if (figures[0][0] > 0 && figures[1][0] > 0) {
    std::printf("kept post fan-out: p50 %.2f ms, p99 %.2f ms; a 1 KiB append + fsync in the same folder (the "
                "reference): p50 %.2f ms, p99 %.2f ms (target: p50 within two of them + 3 ms, p99 under 100 ms)\n",
                figures[0][0] / 1000, figures[0][1] / 1000, figures[1][0] / 1000, figures[1][1] / 1000);
  }
  return 0;
}
