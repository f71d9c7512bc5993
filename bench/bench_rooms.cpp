// Room fan-out through a real hub on loopback (HTTP door, upgrade under the
// byte budget, signed hellos, admission, joins, the hub's room dispatch)
// beside the minimal Boost.Beast forwarder of the direct-packet bench doing
// the same fan-out, in the same run. The same client of our own drives both:
// 64 members of one room on two loops of their own; one of them sends type 2
// packets with 100-byte payloads, 8 in flight, a new one going out each time
// one has reached all 63 others. Reported: deliveries per second and the
// 99th percentile of the time from sending to arrival.
//
// Kept posts (type 3) through a hub that keeps history on disk, beside the
// same packets as type 2 (not kept) through it: a kept post reaches the
// others once it is on disk, so the difference is what durability costs a
// post's fan-out. 16 members, 32 in flight, 128 a round.
//
// Third figure: an admins-only join that brings a signed set of 200 grants,
// first (every signature checked) and repeated (the same set again: no
// signature is checked a second time).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "bench/hub_bench.h"
#include "bench/ratio_reporter.h"
#include "talvo_relay/hub/held_mail.h"
#include "talvo_relay/hub/hub_rooms.h"
#include "talvo_relay/hub/room_grants.h"
#include "talvo_relay/hub/room_history.h"

namespace {

using namespace talvo_bench;

constexpr int kMembers = 64;
constexpr int kLoops = 2;
constexpr int kWindow = 8;
constexpr int kPerIteration = 256;  // packets the sender sends per iteration
constexpr std::size_t kPayload = 100;
constexpr std::size_t kHeader = 33;  // type, room, sender
constexpr int kGrants = 200;
constexpr int kKeptMembers = 16;
constexpr int kKeptWindow = 32;
constexpr int kKeptPerIteration = 128;

// How one fan-out run sends.
struct Sending {
  std::uint8_t type = 2;
  int window = kWindow;
  int perIteration = kPerIteration;
};

const std::string kRoom(32, 'a');
const std::string kToken(64, 'b');

class RoomClients {
 public:
  RoomClients(int port, int count, int loops, Sending sending = {})
      : _sending(sending), _loops(loops), _counts(static_cast<std::size_t>(sending.perIteration)) {
    // A room of its own, so no run is handed an earlier run's kept posts.
    static int runs = 0;
    const std::string n = std::to_string(runs++);
    _room = kRoom.substr(0, kRoom.size() - n.size()) + n;
    const std::string host = "127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < count; ++i) _members.emplace_back(1000 + i);
    for (int i = 0; i < count; ++i) {
      auto c = std::make_unique<Conn>();
      c->index = i;
      c->loop = &_loops[static_cast<std::size_t>(i % loops)];
      auto socket = talvo_relay::makeTcpByteSocket(*c->loop, upgraded(c->loop->context(), port));
      c->ws = talvo_relay::WebSocket::make(*c->loop, talvo_relay::WsRole::client, std::move(socket));
      _conns.push_back(std::move(c));
      Conn* conn = _conns.back().get();
      conn->loop->run([this, conn, host] {
        conn->ws->listen({[this, conn, host](talvo_relay::WsMessage m) { heard(*conn, host, std::move(m)); }, [] {}});
      });
      if ((i + 1) % kAdmitWave == 0 || i + 1 == count) {
        turnUntil(_loops, [&] {
          std::lock_guard<std::mutex> lock(_mutex);
          return _joined >= i + 1;
        });
      }
    }
    for (auto& loop : _loops) _threads.emplace_back([&loop] { loop.runLoop(); });
    std::unique_lock<std::mutex> lock(_mutex);
    if (!_cv.wait_for(lock, std::chrono::seconds(30), [this] { return _joined == static_cast<int>(_conns.size()); }))
      throw std::runtime_error("not every member joined");
  }

  ~RoomClients() { closeClients(_conns, _loops, _threads); }

  // The sender sends its round of packets; returns when every member has
  // every one.
  bool run() {
    for (auto& n : _counts) n.store(0);
    _delivered.store(0);
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _want = _sending.perIteration * (static_cast<int>(_conns.size()) - 1);
    }
    Conn* sender = _conns.front().get();
    sender->loop->post([this, sender] {
      sender->seq = 0;
      for (int i = 0; i < _sending.window; ++i) sendOne(*sender);
    });
    std::unique_lock<std::mutex> lock(_mutex);
    return _cv.wait_for(lock, std::chrono::seconds(60), [this] { return _delivered.load() >= _want; });
  }

  std::vector<std::int64_t> latencies() const { return allLatencies(_conns); }

 private:
  struct Conn : ClientConn {
    int texts = 0;
    bool joined = false;
    std::uint32_t seq = 0;
  };

  void heard(Conn& c, const std::string& host, talvo_relay::WsMessage m) {
    if (m.text) {
      ++c.texts;
      if (c.texts == 1) {
        c.ws->sendText(_members[static_cast<std::size_t>(c.index)].hello(talvo_relay::textOf(m.data), host));
      } else if (c.texts == 2) {
        c.ws->sendText(R"({"join":")" + _room + R"(","token":")" + kToken + R"("})");
      } else if (!c.joined && talvo_relay::textOf(m.data).find(R"("ok":true)") != std::string::npos) {
        c.joined = true;
        std::lock_guard<std::mutex> lock(_mutex);
        ++_joined;
        _cv.notify_all();
      }
      return;
    }
    if (m.data.size() < kHeader + 12) return;
    std::uint32_t seq = 0;
    std::int64_t sent = 0;
    std::memcpy(&seq, m.data.data() + kHeader, sizeof seq);
    std::memcpy(&sent, m.data.data() + kHeader + 4, sizeof sent);
    c.latencies.push_back(steadyNs() - sent);
    // The last member to get a packet lets the sender send another.
    if (seq < _counts.size() && _counts[seq].fetch_add(1) + 2 == static_cast<int>(_conns.size())) {
      Conn* sender = _conns.front().get();
      sender->loop->post([this, sender] { sendOne(*sender); });
    }
    if (_delivered.fetch_add(1, std::memory_order_acq_rel) + 1 == _want) {
      std::lock_guard<std::mutex> lock(_mutex);
      _cv.notify_all();
    }
  }

  void sendOne(Conn& c) {
    if (c.seq >= static_cast<std::uint32_t>(_sending.perIteration)) return;
    const std::uint32_t seq = c.seq++;
    Bytes p(17 + kPayload, 0x5a);
    p[0] = _sending.type;
    const Bytes room = *talvo_relay::bytesOfHex(_room);
    std::copy(room.begin(), room.end(), p.begin() + 1);
    const std::int64_t now = steadyNs();
    std::memcpy(p.data() + 17, &seq, sizeof seq);
    std::memcpy(p.data() + 21, &now, sizeof now);
    c.ws->sendBinary(std::move(p));
  }

  const Sending _sending;
  std::string _room;
  std::vector<talvo_relay::RealLoop> _loops;
  std::vector<Member> _members;
  std::vector<std::unique_ptr<Conn>> _conns;
  std::vector<std::thread> _threads;
  std::vector<std::atomic<int>> _counts;
  std::mutex _mutex;
  std::condition_variable _cv;
  int _joined = 0;
  std::atomic<int> _delivered{0};
  int _want = 0;
};

void fanOut(benchmark::State& state, int port) {
  RoomClients clients(port, kMembers, kLoops);
  for (auto _ : state) {
    if (!clients.run()) {
      state.SkipWithError("packets went missing");
      break;
    }
  }
  latencyCounters(state, clients.latencies());
  state.SetItemsProcessed(state.iterations() * kPerIteration * (kMembers - 1));
}

// ---- kept posts through a hub that keeps history on disk.

HubServer& storedHub() {
  static TempDir* dir = new TempDir("talvo-rooms-kept-");
  static HubServer* s = new HubServer(dir->path);
  return *s;
}

// p50 and p99 (µs) of live and kept posts through the stored hub.
double storedFigures[2][2] = {{-1, -1}, {-1, -1}};

void storedFanOut(benchmark::State& state, std::uint8_t type) {
  RoomClients clients(storedHub().port(), kKeptMembers, kLoops, Sending{type, kKeptWindow, kKeptPerIteration});
  for (auto _ : state) {
    if (!clients.run()) {
      state.SkipWithError("packets went missing");
      break;
    }
  }
  latencyCounters(state, clients.latencies());
  if (state.counters.count("p99_us")) {
    double* f = storedFigures[type == 3 ? 1 : 0];
    f[0] = state.counters["p50_us"];
    f[1] = state.counters["p99_us"];
  }
  state.SetItemsProcessed(state.iterations() * kKeptPerIteration * (kKeptMembers - 1));
}

// ---- an admins-only join with 200 grants, in the hub's rooms directly.

class NullSocket : public talvo_relay::HubSocket {
 public:
  void addText(std::string_view) override {}
  void addBinary(talvo_relay::SharedBytes) override {}
  void close(std::uint16_t, std::string_view, talvo_relay::Task done) override {
    if (done) done();
  }
  bool isOpen() const override { return true; }
  void listen(Listener) override {}
};

Bytes signedBy(const Member& m, const Bytes& message) {
  return talvo_relay::P256::sign(m.scalar, message, talvo_relay::RelayKey::freshScalar());
}

struct GrantRig {
  GrantRig()
      : budget(loop, 16'777'216, 4'194'304),
        held(loop, budget, {.io = talvo_relay::realFileIo(), .worker = worker}),
        history(loop, held, 8'388'608) {
    const Member owner(1);
    const Bytes base(16, 7);
    std::map<std::string, std::string> grants;
    for (int i = 0; i < kGrants; ++i) {
      const std::string id = Member(2 + i).id;
      grants[id] =
          talvo_relay::hexOf(signedBy(owner, talvo_relay::RoomGrants::grantMessage(talvo_relay::hexOf(owner.pub), id)));
    }
    admin = std::make_shared<talvo_relay::HubEnd>(
        grants.begin()->first, std::make_shared<NullSocket>(), [](const talvo_relay::HubJson&) {}, "", "10.0.0.1");
    const std::string ownerHex = talvo_relay::hexOf(owner.pub);
    talvo_relay::HubJson g = talvo_relay::HubJson::object();
    for (const auto& [id, sig] : grants) g[id] = sig;
    talvo_relay::HubJson ro{
        {"base", talvo_relay::hexOf(base)},
        {"owner", ownerHex},
        {"only", true},
        {"gv", 1},
        {"g", g},
        {"gs", talvo_relay::hexOf(signedBy(owner, talvo_relay::RoomGrants::grantsMessage(ownerHex, 1, grants)))}};
    join = talvo_relay::HubJson{
        {"join", talvo_relay::RoomGrants::adminsOnlyName(base, owner.pub)}, {"token", kToken}, {"ro", ro}};
    leave = talvo_relay::HubJson{{"leave", join["join"]}};
  }

  talvo_relay::RealLoop loop;
  talvo_relay::Worker worker;
  talvo_relay::WireBudget budget;
  talvo_relay::HeldMail held;
  talvo_relay::RoomHistory history;
  std::shared_ptr<talvo_relay::HubEnd> admin;
  talvo_relay::HubJson join, leave;
};

GrantRig& grantRig() {
  static GrantRig* rig = new GrantRig;
  return *rig;
}

double firstVerifies = -1, repeatedVerifies = -1;

// Every iteration a new room table, so the first join's checks all run.
void grantsFirst(benchmark::State& state) {
  GrantRig& rig = grantRig();
  std::uint64_t verifies = 0;
  for (auto _ : state) {
    talvo_relay::HubRooms rooms(rig.loop, rig.history, nullptr);
    rooms.said(rig.admin, rig.join);
    verifies += rooms.signatureChecks().verifies();
    if (rooms.size() != 1) state.SkipWithError("the admin was not let in");
    rooms.said(rig.admin, rig.leave);
  }
  firstVerifies = static_cast<double>(verifies) / static_cast<double>(state.iterations());
  state.counters["verifies"] = firstVerifies;
}

// The same table: the room ends between joins, so every join takes the set
// again, and the cache answers.
void grantsRepeated(benchmark::State& state) {
  GrantRig& rig = grantRig();
  talvo_relay::HubRooms rooms(rig.loop, rig.history, nullptr);
  rooms.said(rig.admin, rig.join);
  rooms.said(rig.admin, rig.leave);
  const std::uint64_t before = rooms.signatureChecks().verifies();
  for (auto _ : state) {
    rooms.said(rig.admin, rig.join);
    if (rooms.size() != 1) state.SkipWithError("the admin was not let in");
    rooms.said(rig.admin, rig.leave);
  }
  repeatedVerifies =
      static_cast<double>(rooms.signatureChecks().verifies() - before) / static_cast<double>(state.iterations());
  state.counters["verifies"] = repeatedVerifies;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("HubRoomFanOut", [](benchmark::State& st) { fanOut(st, hubPort()); })
      ->UseRealTime()
      ->MinTime(1.0)
      ->Repetitions(3);
  benchmark::RegisterBenchmark("BeastRoomFanOut", [](benchmark::State& st) { fanOut(st, forwarderPort()); })
      ->UseRealTime()
      ->MinTime(1.0)
      ->Repetitions(3);
  benchmark::RegisterBenchmark("StoredLiveFanOut", [](benchmark::State& st) { storedFanOut(st, 2); })
      ->UseRealTime()
      ->MinTime(2.0);
  benchmark::RegisterBenchmark("StoredKeptFanOut", [](benchmark::State& st) { storedFanOut(st, 3); })
      ->UseRealTime()
      ->MinTime(2.0);
  benchmark::RegisterBenchmark("AdminsOnlyJoin200First", grantsFirst)->UseRealTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("AdminsOnlyJoin200Repeated", grantsRepeated)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  talvo_bench::RatioReporter reporter;
  if (!talvo_bench::runAll(argc, argv, reporter)) return 1;
  const double t = reporter.timeRatio("HubRoomFanOut", "BeastRoomFanOut");
  if (t > 0) {
    std::printf(
        "room fan-out, 1 sender to %d others, %zu-byte payloads: hub/forwarder deliveries %.2fx (target 0.80x)\n",
        kMembers - 1, kPayload, 1 / t);
  }
  if (storedFigures[0][0] >= 0 && storedFigures[1][0] >= 0) {
    std::printf(
        "kept posts on disk, 1 sender to %d others: fan-out p50 %.0f us, p99 %.0f us; live posts beside them p50 %.0f "
        "us, p99 %.0f us\n",
        kKeptMembers - 1, storedFigures[1][0], storedFigures[1][1], storedFigures[0][0], storedFigures[0][1]);
  }
  const double g = reporter.timeRatio("AdminsOnlyJoin200Repeated", "AdminsOnlyJoin200First");
  if (g > 0) {
    std::printf("admins-only join with %d grants: repeated/first time %.4f, verifies %.0f first, %.0f repeated\n",
                kGrants, g, firstVerifies, repeatedVerifies);
  }
  std::fflush(stdout);
  std::_Exit(0);
}
