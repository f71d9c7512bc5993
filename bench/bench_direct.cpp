// Direct packets through a real hub on loopback (HTTP door, upgrade under the
// byte budget, signed hellos, admission, the hub's dispatch, answers to the
// sender) beside a minimal Boost.Beast WebSocket forwarder with the same
// framing and no checks, in the same run. The same client of our own drives
// both: 64 member connections on two loops of their own (eight for the
// fixed-rate runs below), each sending
// 100-byte packets around a ring (connection i to connection i+1), a new
// packet going out each time one arrives, 8 in flight per connection.
// Reported: packets per second and the 99th percentile of the time from
// sending to arrival. Then all three again at a fixed rate, half the hub's
// measured maximum, each connection on an evenly spaced schedule of its own
// rather than driven by arrivals, latency counted from when each packet was
// due: the latency a relay that is not saturated gives. TALVO_STEADY_PPS sets
// that rate instead, to compare two builds at one rate.
//
// The ceiling: an ideal one-thread forwarder (bench/ideal_forwarder.h) that
// finds frame bounds, routes and writes each destination's frames once per
// loop turn, checking nothing; the hub's saturated rate is reported as a
// share of its.
//
// A latency curve: the hub, the ideal forwarder and mosquitto each driven
// at 10, 25, 50 and 75 % of its own saturated rate, p50 and p99 printed as a
// table and drawn (bench/direct_latency.py, with matplotlib) to
// artefacts/bench/direct_latency.png in the build folder.
//
// A second reference: mosquitto (Debian's MQTT broker) behind a WebSocket
// listener, driven by the same client speaking MQTT 3.1.1: each connection
// subscribed to a topic of its own, publishing 100-byte QoS 0 messages to
// the next one's, in the same ring, window and pacing.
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
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "bench/hub_bench.h"
#include "bench/ideal_forwarder.h"
#include "bench/mqtt_bench.h"
#include "bench/ratio_reporter.h"
#include "tests/util/build_paths_test_util.h"

namespace {

using namespace talvo_bench;

constexpr int kConnections = 64;
constexpr int kLoops = 2;
// The paced runs measure the server's latency, not the client's: eight
// connections per client thread, so a packet rarely waits behind the
// client's own sends and reads.
constexpr int kPacedLoops = 8;
constexpr int kWindow = 8;
constexpr int kPerIteration = 64;  // packets each connection sends per iteration
constexpr std::size_t kPayload = 100;
constexpr int kIdleConnections = 200;

// The measured figure, printed after the table.
double idleKiBPerConnection = -1;
// Each server's best saturated rate (packets per second), and the p99 of
// the fixed-rate runs (µs).
std::unordered_map<std::string, double> maxRate;
std::unordered_map<std::string, double> steadyP99;
double steadyRate = 0;
// The share of a core the hub's and the ideal forwarder's thread used in
// their fixed-rate runs.
double hubSteadyCpu = -1;
double idealSteadyCpu = -1;
// The p99 of each saturated run (µs), by server.
std::unordered_map<std::string, std::vector<double>> saturatedP99;
constexpr std::int64_t kSteadyMs = 2'000;

// The latency curve: shares of each server's own saturated rate, each run
// for kCurveMs (the hub's 50 % point is its kSteadyMs run).
constexpr int kCurvePercents[] = {10, 25, 50, 75};
constexpr std::int64_t kCurveMs = 1'000;
struct CurvePoint {
  double rate = 0, p50 = 0, p99 = 0;
};
// By server, then by share in percent.
std::map<std::string, std::map<int, CurvePoint>> curve;

class Clients {
 public:
  // `count` connections, alternately on `loops` loops; returns once every
  // one is admitted. With `mqtt` they speak MQTT to a broker instead: each
  // subscribes to a topic of its own and publishes to the next one's.
  Clients(int port, int count, int loops, bool mqtt = false) : _loops(loops), _mqtt(mqtt) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // Accounts of their own: packets the hub held for an earlier run's
    // accounts (a connection closed with packets on their way to it) must not
    // reach this run and count as late arrivals.
    static std::atomic<int> nextMember{0};
    const int first = nextMember.fetch_add(count);
    for (int i = 0; i < count; ++i) _members.emplace_back(first + i);
    for (int i = 0; i < count; ++i) {
      auto c = std::make_unique<Conn>();
      c->index = i;
      c->loop = &_loops[static_cast<std::size_t>(i % loops)];
      auto socket = talvo_relay::makeTcpByteSocket(
          *c->loop, mqtt ? upgraded(c->loop->context(), port, "/mqtt", "mqtt") : upgraded(c->loop->context(), port));
      c->ws = talvo_relay::WebSocket::make(*c->loop, talvo_relay::WsRole::client, std::move(socket));
      _conns.push_back(std::move(c));
      Conn* conn = _conns.back().get();
      conn->loop->run([this, conn, host] {
        conn->ws->listen({[this, conn, host](talvo_relay::WsMessage m) { heard(*conn, host, std::move(m)); }, [] {}});
        if (_mqtt) conn->ws->sendBinary(mqtt::connect("bench" + std::to_string(conn->index)));
      });
      if ((i + 1) % kAdmitWave == 0 || i + 1 == count) {
        turnUntil(_loops, [&] {
          std::lock_guard<std::mutex> lock(_mutex);
          return _admitted >= i + 1;
        });
      }
    }
    for (auto& loop : _loops) {
      _threads.emplace_back([&loop] { loop.runLoop(); });
    }
    std::unique_lock<std::mutex> lock(_mutex);
    if (!_cv.wait_for(lock, std::chrono::seconds(30), [this] { return _admitted == static_cast<int>(_conns.size()); }))
      throw std::runtime_error("not every member was admitted");
  }

  ~Clients() { closeClients(_conns, _loops, _threads); }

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

  // Every connection sends `perSecond` packets a second for `ms` whatever
  // arrives, on a schedule of its own: packet k of connection i is due at
  // (k + i / count) / perSecond, so the connections' sends are spread evenly
  // over each period instead of all falling due together. Each loop sends
  // what is due every kPaceStep, stamped with the time it was due, so a
  // sender that falls behind counts in the latency too. Returns when all
  // have arrived.
  bool runPaced(double perSecond, std::int64_t ms) {
    for (auto& c : _conns) c->latencies.clear(), c->paced = 0;
    _arrived.store(0);
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _want = std::numeric_limits<int>::max();
    }
    const std::int64_t start = steadyNs();
    std::vector<std::future<void>> done;
    for (auto& loop : _loops) {
      auto p = std::make_shared<std::promise<void>>();
      done.push_back(p->get_future());
      loop.post([this, &loop, p, start, perSecond, ms] {
        std::make_shared<Pacer>(*this, loop, std::move(*p), start, perSecond, ms * 1'000'000)->tick();
      });
    }
    for (auto& f : done) f.get();
    std::int64_t total = 0;
    for (auto& c : _conns) total += c->paced;  // the loops are done sending
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (_arrived.load() < total) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Nanoseconds from sending to arrival of every packet so far; read only
  // while no run is going on.
  std::vector<std::int64_t> latencies() const { return allLatencies(_conns); }

 private:
  struct Conn : ClientConn {
    bool greeted = false;
    bool admitted = false;
    std::uint32_t seq = 0;
    int left = 0;
    std::int64_t paced = 0;
    Bytes stream;  // MQTT: bytes of a packet not yet whole
  };

  static constexpr auto kPaceStep = std::chrono::microseconds(100);

  // One loop's share of a paced run; keeps itself alive through its timer.
  struct Pacer : std::enable_shared_from_this<Pacer> {
    Pacer(Clients& clients, talvo_relay::RealLoop& loop, std::promise<void> done, std::int64_t start,
          double perSecond, std::int64_t lengthNs)
        : clients(clients), loop(loop), timer(loop.executor()), done(std::move(done)), start(start),
          perSecond(perSecond), lengthNs(lengthNs) {}

    void tick() {
      const std::int64_t elapsed = std::min(steadyNs() - start, lengthNs);
      const double count = static_cast<double>(clients._conns.size());
      for (auto& c : clients._conns) {
        if (c->loop != &loop) continue;
        const double phase = c->index / count;
        for (;;) {
          const auto due = static_cast<std::int64_t>((static_cast<double>(c->paced) + phase) / perSecond * 1e9);
          if (due > elapsed) break;
          clients.sendPacket(*c, start + due);
          ++c->paced;
        }
      }
      if (elapsed >= lengthNs) {
        done.set_value();
        return;
      }
      timer.expires_after(kPaceStep);
      timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->tick();
      });
    }

    Clients& clients;
    talvo_relay::RealLoop& loop;
    asio::steady_timer timer;
    std::promise<void> done;
    std::int64_t start;
    double perSecond;
    std::int64_t lengthNs;
  };

  static std::string topicOf(int index) { return "t/" + std::to_string(index); }

  void admitted() {
    std::lock_guard<std::mutex> lock(_mutex);
    ++_admitted;
    _cv.notify_all();
  }

  void heardMqtt(Conn& c, const talvo_relay::WsMessage& m) {
    c.stream.insert(c.stream.end(), m.data.begin(), m.data.end());
    mqtt::cutPackets(c.stream, [&](const mqtt::Packet& p) {
      if (p.type == 2) {  // CONNACK
        c.ws->sendBinary(mqtt::subscribe(1, topicOf(c.index)));
      } else if (p.type == 9) {  // SUBACK
        c.admitted = true;
        admitted();
      } else if (p.type == 3 && p.payload.size() >= 8) {
        arrived(c, p.payload.data());
      }
    });
  }

  // A packet stamped with its sending time at `stamp` arrived.
  void arrived(Conn& c, const std::uint8_t* stamp) {
    std::int64_t sent = 0;
    std::memcpy(&sent, stamp, sizeof sent);
    c.latencies.push_back(steadyNs() - sent);

    if (c.left > 0) sendOne(c);
    if (_arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == _want) {
      std::lock_guard<std::mutex> lock(_mutex);
      _cv.notify_all();
    }
  }

  void heard(Conn& c, const std::string& host, talvo_relay::WsMessage m) {
    if (_mqtt) {
      heardMqtt(c, m);
      return;
    }
    if (m.text) {
      if (!c.greeted) {
        c.greeted = true;
        c.ws->sendText(_members[static_cast<std::size_t>(c.index)].hello(talvo_relay::textOf(m.data), host));
      } else if (!c.admitted) {
        c.admitted = true;
        admitted();
      }
      return;  // answers to packets
    }
    if (m.data.size() < 17 + 8) return;
    arrived(c, m.data.data() + 17);
  }

  void sendOne(Conn& c) {
    --c.left;
    sendPacket(c, steadyNs());
  }

  // A packet to the next connection in the ring, stamped with `stamp`.
  void sendPacket(Conn& c, std::int64_t stamp) {
    if (_mqtt) {
      Bytes payload(kPayload, 0x5a);
      std::memcpy(payload.data(), &stamp, sizeof stamp);
      c.ws->sendBinary(mqtt::publish(topicOf((c.index + 1) % static_cast<int>(_conns.size())), payload));
      return;
    }
    const Member& to = _members[static_cast<std::size_t>((c.index + 1) % static_cast<int>(_members.size()))];
    Bytes p(21 + kPayload, 0x5a);
    std::uint32_t seq = ++c.seq;
    p[0] = 1;
    p[1] = static_cast<std::uint8_t>(seq >> 24);
    p[2] = static_cast<std::uint8_t>(seq >> 16);
    p[3] = static_cast<std::uint8_t>(seq >> 8);
    p[4] = static_cast<std::uint8_t>(seq);
    std::copy(to.idBytes.begin(), to.idBytes.end(), p.begin() + 5);
    std::memcpy(p.data() + 21, &stamp, sizeof stamp);
    c.ws->sendBinary(std::move(p));
  }

  std::vector<talvo_relay::RealLoop> _loops;
  bool _mqtt = false;
  std::vector<Member> _members;
  std::vector<std::unique_ptr<Conn>> _conns;
  std::vector<std::thread> _threads;
  std::mutex _mutex;
  std::condition_variable _cv;
  int _admitted = 0;
  std::atomic<int> _arrived{0};
  int _want = 0;

};

// The broker for the whole program, or nothing without mosquitto; stopped
// before the program leaves.
mqtt::Mosquitto* startedBroker = nullptr;
mqtt::Mosquitto* broker() {
  static mqtt::Mosquitto* b = mqtt::Mosquitto::there() ? new mqtt::Mosquitto : nullptr;
  startedBroker = b;
  return b;
}

IdealForwarder& idealServer() {
  static IdealForwarder* s = new IdealForwarder;
  return *s;
}
int idealPort() { return idealServer().port(); }

// CPU time the one thread of the hub or the ideal forwarder has used so far,
// in seconds; -1 for the others.
double serverCpuSeconds(const std::string& name) {
  if (name == "hub") return hubServer().cpuSeconds();
  if (name == "ideal") return idealServer().cpuSeconds();
  return -1;
}

// Packets each server forwarded in the saturated runs, trial runs included:
// the divisor for a per-thread profile of the whole program.
std::map<std::string, double> packetsThrough;

void direct(benchmark::State& state, int port, const std::string& name, bool mqtt = false) {
  Clients clients(port, kConnections, kLoops, mqtt);
  const double cpuBefore = serverCpuSeconds(name);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!clients.run(kPerIteration)) {
      state.SkipWithError("packets went missing");
      break;
    }
  }
  auto lat = clients.latencies();
  latencyCounters(state, lat);
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    saturatedP99[name].push_back(static_cast<double>(lat[lat.size() * 99 / 100]) / 1000);
  }
  state.SetItemsProcessed(state.iterations() * kConnections * kPerIteration);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(state.iterations() * kConnections * kPerIteration) / seconds;
  maxRate[name] = std::max(maxRate[name], rate);
  packetsThrough[name] += static_cast<double>(state.iterations() * kConnections * kPerIteration);
  // The server thread's CPU time per packet forwarded, in microseconds.
  if (cpuBefore >= 0 && state.iterations() > 0) {
    state.counters["cpu_us_per_pkt"] = (serverCpuSeconds(name) - cpuBefore) * 1e6 /
                                       static_cast<double>(state.iterations() * kConnections * kPerIteration);
  }
}

// One paced run of `ms` at `rate` packets a second in all; nothing when
// packets went missing.
std::optional<CurvePoint> paced(benchmark::State& state, int port, bool mqtt, double rate, std::int64_t ms) {
  Clients clients(port, kConnections, kPacedLoops, mqtt);
  for (auto _ : state) {
    if (!clients.runPaced(rate / kConnections, ms)) {
      state.SkipWithError("packets went missing");
      return std::nullopt;
    }
  }
  auto lat = clients.latencies();
  if (lat.empty()) return std::nullopt;
  std::sort(lat.begin(), lat.end());
  CurvePoint p{rate, static_cast<double>(lat[lat.size() / 2]) / 1000,
               static_cast<double>(lat[lat.size() * 99 / 100]) / 1000};
  state.counters["rate_pps"] = p.rate;
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
  return p;
}

// TALVO_STEADY_PPS fixes the rate of the same-rate comparison, to compare
// builds at one rate; else it is half the hub's own saturated rate.
const char* fixedRate() {
  const char* fixed = std::getenv("TALVO_STEADY_PPS");
  return fixed && *fixed ? fixed : nullptr;
}

// Every server at one rate: half the hub's measured maximum. The hub's run
// is also its point at 50 % on the curve.
void steady(benchmark::State& state, const std::string& name, int port, bool mqtt = false) {
  if (maxRate["hub"] <= 0 && !fixedRate()) {
    state.SkipWithError("the saturated hub run did not run first");
    return;
  }
  const double rate = fixedRate() ? std::atof(fixedRate()) : maxRate["hub"] / 2;
  steadyRate = rate;
  // How busy the server's one thread was: at 100% the rate is beyond what it
  // handles packet by packet, and packets wait for it. The ideal forwarder's
  // share says what the same rate costs at the least on this machine.
  const double cpuBefore = serverCpuSeconds(name);
  auto p = paced(state, port, mqtt, rate, kSteadyMs);
  if (!p) return;
  steadyP99[name] = p->p99;
  if (name == "hub" && !fixedRate()) curve[name][50] = *p;
  if (cpuBefore >= 0) {
    const double busy = (serverCpuSeconds(name) - cpuBefore) / (static_cast<double>(kSteadyMs) / 1000);
    (name == "hub" ? hubSteadyCpu : idealSteadyCpu) = busy;
    state.counters["cpu_pct"] = busy * 100;
  }
}

// One point of the curve: `percent` of the server's own saturated rate.
void curvePoint(benchmark::State& state, const std::string& name, int port, bool mqtt, int percent) {
  if (maxRate[name] <= 0) {
    state.SkipWithError("the saturated run did not run first");
    return;
  }
  if (auto p = paced(state, port, mqtt, maxRate[name] * percent / 100, kCurveMs)) curve[name][percent] = *p;
}

// The curve as a table on stdout and a PNG under the build folder (when
// /usr/bin/python3 has matplotlib; the table stands either way).
void reportCurve() {
  if (curve.empty()) return;
  std::printf("direct latency by load, each server at a share of its own saturated rate (p50 / p99 in us):\n");
  std::printf("%-10s %12s", "server", "max pps");
  for (int pct : kCurvePercents) std::printf("   %9d %%       ", pct);
  std::printf("\n");
  const std::filesystem::path dir = std::filesystem::path(talvo_test::buildDir()) / "artefacts" / "bench";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto csv = dir / "direct_latency.csv";
  std::ofstream out(csv);
  out << "server,max_pps,percent,rate_pps,p50_us,p99_us\n";
  for (const auto& [name, points] : curve) {
    std::printf("%-10s %12.0f", name.c_str(), maxRate[name]);
    for (int pct : kCurvePercents) {
      auto at = points.find(pct);
      if (at == points.end()) {
        std::printf("   %16s", "-");
        continue;
      }
      std::printf("   %7.0f / %-7.0f", at->second.p50, at->second.p99);
      out << name << ',' << maxRate[name] << ',' << pct << ',' << at->second.rate << ',' << at->second.p50 << ','
          << at->second.p99 << '\n';
    }
    std::printf("\n");
  }
  out.close();
  const auto png = dir / "direct_latency.png";
  std::string script = talvo_test::sourceDir() + "/bench/direct_latency.py";
  std::string csvPath = csv.string(), pngPath = png.string();
  char python[] = "/usr/bin/python3";
  char* argv[] = {python, script.data(), csvPath.data(), pngPath.data(), nullptr};
  pid_t pid = 0;
  int status = 1;
  if (posix_spawn(&pid, python, nullptr, nullptr, argv, environ) == 0) waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    std::printf("direct latency curve drawn to %s\n", pngPath.c_str());
  } else {
    std::printf("direct latency curve not drawn (needs python3-matplotlib); figures in %s\n", csvPath.c_str());
  }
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
  benchmark::RegisterBenchmark("HubDirect", [](benchmark::State& st) { direct(st, hubPort(), "hub"); })
      ->UseRealTime()
      ->MinTime(1.0)
      ->Repetitions(3);
  benchmark::RegisterBenchmark("BeastForward",
                               [](benchmark::State& st) { direct(st, forwarderPort(), "forwarder"); })
      ->UseRealTime()
      ->MinTime(1.0)
      ->Repetitions(3);
  benchmark::RegisterBenchmark("MosquittoForward",
                               [](benchmark::State& st) {
                                 if (!broker()) return st.SkipWithError("no mosquitto");
                                 direct(st, broker()->port(), "mosquitto", true);
                               })
      ->UseRealTime()
      ->MinTime(1.0)
      ->Repetitions(3);
  benchmark::RegisterBenchmark("IdealForward", [](benchmark::State& st) { direct(st, idealPort(), "ideal"); })
      ->UseRealTime()
      ->MinTime(1.0)
      ->Repetitions(3);
  // One paced run each, of kSteadyMs.
  benchmark::RegisterBenchmark("HubDirectSteady", [](benchmark::State& st) { steady(st, "hub", hubPort()); })
      ->Iterations(1)
      ->UseRealTime();
  benchmark::RegisterBenchmark("IdealForwardSteady", [](benchmark::State& st) { steady(st, "ideal", idealPort()); })
      ->Iterations(1)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BeastForwardSteady",
                               [](benchmark::State& st) { steady(st, "forwarder", forwarderPort()); })
      ->Iterations(1)
      ->UseRealTime();
  benchmark::RegisterBenchmark("MosquittoSteady",
                               [](benchmark::State& st) {
                                 if (!broker()) return st.SkipWithError("no mosquitto");
                                 steady(st, "mosquitto", broker()->port(), true);
                               })
      ->Iterations(1)
      ->UseRealTime();
  // The curve, one paced run of kSteadyMs per point; the hub's 50 % point is
  // HubDirectSteady's run unless TALVO_STEADY_PPS moved that.
  for (const char* name : {"hub", "ideal", "mosquitto"}) {
    for (int pct : kCurvePercents) {
      const std::string server = name;
      if (server == "hub" && pct == 50 && !fixedRate()) continue;
      benchmark::RegisterBenchmark(("Curve/" + server + "/" + std::to_string(pct)).c_str(),
                                   [server, pct](benchmark::State& st) {
                                     if (server == "hub") return curvePoint(st, server, hubPort(), false, pct);
                                     if (server == "ideal") return curvePoint(st, server, idealPort(), false, pct);
                                     if (!broker()) return st.SkipWithError("no mosquitto");
                                     curvePoint(st, server, broker()->port(), true, pct);
                                   })
          ->Iterations(1)
          ->UseRealTime();
    }
  }
  benchmark::RegisterBenchmark("HubIdleMemory", idleMemory)->Iterations(1)->UseRealTime();
  talvo_bench::RatioReporter reporter;
  if (!talvo_bench::runAll(argc, argv, reporter)) return 1;
  const double t = reporter.timeRatio("HubDirect", "BeastForward");
  if (t > 0) {
    std::printf("direct packets, %d connections, %zu-byte payloads: hub/forwarder throughput %.2fx (target 0.80x)\n",
                kConnections, kPayload, 1 / t);
  }
  const double ideal = reporter.timeRatio("HubDirect", "IdealForward");
  if (ideal > 0) {
    std::printf("direct packets, %d connections, %zu-byte payloads: hub/ideal one-thread forwarder throughput %.2fx "
                "(target at least 0.70x)\n",
                kConnections, kPayload, 1 / ideal);
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double m = reporter.timeRatio("HubDirect", "MosquittoForward");
  if (m > 0) {
    std::printf("direct packets, %d connections, %zu-byte payloads: hub/mosquitto throughput %.2fx (target at least "
                "1.0x); p99 at saturation, median of 3: hub %.0f us, mosquitto %.0f us\n",
                kConnections, kPayload, 1 / m, median(saturatedP99["hub"]), median(saturatedP99["mosquitto"]));
  }
  auto p99Of = [](const char* name) { return steadyP99.contains(name) ? steadyP99[name] : -1.0; };
  if (steadyP99.contains("hub")) {
    std::printf("direct packets at a fixed rate (%.0f packets/s): hub p99 %.0f us (target under 1000 us), "
                "ideal forwarder p99 %.0f us, forwarder p99 %.0f us, mosquitto p99 %.0f us; the hub's thread %.0f%% "
                "busy, the ideal forwarder's %.0f%%\n",
                steadyRate, p99Of("hub"), p99Of("ideal"), p99Of("forwarder"), p99Of("mosquitto"), hubSteadyCpu * 100,
                idealSteadyCpu * 100);
  }
  for (const auto& [server, n] : packetsThrough) std::printf("saturated runs: %s forwarded %.0f packets\n", server.c_str(), n);
  reportCurve();
  if (idleKiBPerConnection >= 0) {
    std::printf("idle admitted connections, %d of them: %.1f KiB resident each in the hub's process (target at most "
                "32 KiB)\n",
                kIdleConnections, idleKiBPerConnection);
  }
  std::fflush(stdout);
  if (startedBroker) startedBroker->stop();
  // The servers' threads still run: leave without tearing them down.
  std::_Exit(0);
}
