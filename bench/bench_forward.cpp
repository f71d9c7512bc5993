// Packets forwarded over one relay link: our federation (the relay
// handshake, then members' packets through `Federation.pass`: home records,
// meters, the via peer's queue, kind 5 frames, 64 in flight) to a sink of
// our own on loopback that speaks the link frames with Boost.Beast on a
// thread of its own (server hello, a signed answer, an ack for every
// packet). 1000 established senders write to 1000 recipients homed at
// another relay, 256 packets outstanding at a time, 100-byte payloads.
// Reported: packets forwarded (acknowledged) per second. Run beside
// bench_direct, whose direct-packet figure is the reference of the run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/ratio_reporter.h"
#include "bench/serve_one.h"
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/identity.h"
#include "talvo_relay/crypto/p256.h"
#include "talvo_relay/crypto/sha256.h"
#include "talvo_relay/federation/fed_dial.h"
#include "talvo_relay/federation/federation.h"
#include "talvo_relay/federation/home_book.h"
#include "talvo_relay/federation/home_record.h"
#include "talvo_relay/federation/link_frames.h"
#include "talvo_relay/wire/wire_budget.h"
#include "talvo_relay/base/loop.h"

namespace {

// The forwarding relay's host: nobody is here, so every packet is passed on.
struct NobodyHere final : talvo_relay::FederationHost {
  // Answers through `done` before returning, so a packet offered for local delivery is turned down
  // at once.
  void deliverHere(const std::string&, const std::string&, talvo_relay::SharedBytes, Delivered done) override {
    done(false);
  }
  bool isHere(const std::string&) const override { return false; }
  bool knows(const std::string&) const override { return false; }
  talvo_relay::Moves* moveBook() override { return nullptr; }
  bool isOwnNonce(const std::string&) const override { return false; }
  void guestSaid(std::int64_t, std::int64_t, const std::string&, const std::string&,
                 const talvo_relay::WsMessage&) override {}
  void guestGone(std::int64_t, std::int64_t) override {}
  void guestsGone(std::int64_t) override {}
};

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using namespace talvo_relay;
using tcp = asio::ip::tcp;

// With kPackets this gives 100,000 / 1000 = 100 packets a sender in each iteration.
constexpr int kSenders = 1000;
constexpr int kPackets = 100'000;  // 100 per sender, under its 300 a minute
constexpr int kOutstanding = 256;
constexpr std::size_t kPayload = 100;

// An identity made from a seed string: the scalar is a hash of the seed, the public key comes from
// the scalar and the id from the public key. The same seed gives the same id on every run.
struct Key {
  Bytes scalar;
  Bytes pub;
  std::string id;
  explicit Key(const std::string& seed) {
    scalar = sha256Bytes(viewOf("bench key " + seed));
    pub = P256::publicOf(scalar);
    id = identityIdOf(pub);
  }
  // The third argument to P256::sign is SHA-256 over the scalar followed by the message, so it
  // differs from message to message without a random source.
  Bytes sign(ByteView message) const {
    Bytes k = scalar;
    k.insert(k.end(), message.begin(), message.end());
    return P256::sign(scalar, message, sha256Bytes(k));
  }
};

// A signed home record for `key` at one address. The signature covers the id, the address list,
// the number 1 and `t`, so `n` and `t` in the JSON must stay equal to what signedBytes is given
// here.
FedJson record(const Key& key, const std::string& address, std::int64_t t) {
  const std::vector<std::string> h = {address};
  FedJson v = FedJson::object();
  v["v"] = 1;
  v["a"] = key.id;
  v["k"] = base64Of(key.pub);
  v["h"] = h;
  v["n"] = 1;
  v["t"] = t;
  v["s"] = base64Of(key.sign(HomeRecord::signedBytes(key.id, h, 1, static_cast<std::uint64_t>(t))));
  return v;
}

// The far end of the link: a hub that answers the relay hello and acks
// every forwarded packet.
class Sink {
 public:
  // Port 0 lets the system pick a free port. It is read back before the thread starts, because
  // serve() puts it in the URL it signs. The thread starts in the body, not the initializer list,
  // since `_stop` is declared after `_thread` and must be ready first.
  Sink() : _acceptor(_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), _key("sink") {
    port = _acceptor.local_endpoint().port();
    _thread = std::thread([this] { run(); });
  }
  ~Sink() {
    // Set before the poke, so that run() finds it true once accept returns. The error_code
    // overloads keep a failed connect or close from throwing here.
    _stop = true;
    // Wakes the blocked accept; the link itself was closed by the relay.
    asio::io_context io;
    tcp::socket poke(io);
    boost::system::error_code ec;
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    poke.close(ec);
    if (_thread.joinable()) _thread.join();
  }
  std::uint16_t port = 0;
  // Counted on the sink's thread and read on the benchmark's, hence atomic.
  std::atomic<long> acked{0};

 private:
  void run() {
    const auto serveSocket = [this](tcp::socket socket) { serve(std::move(socket)); };
    while (!_stop) {
      if (!talvo_bench::serveOne(_io, _acceptor, serveSocket)) return;
    }
  }

  // Plays the hub's side of one link with blocking calls: hello out, the relay's reply in, a
  // signed answer out, then an ack for each kind 5 frame. Reads and writes throw on error, so a
  // closed link leaves this function by exception.
  void serve(tcp::socket socket) {
    beast::websocket::stream<tcp::socket> ws(std::move(socket));
    ws.read_message_max(8 << 20);
    ws.accept();
    Bytes nonce(32, 0x5a);
    FedJson hello = FedJson::object();
    hello["hello"] = hexOf(nonce);
    hello["relay"] = {{"id", _key.id}, {"key", base64Of(_key.pub)}};
    ws.text(true);
    ws.write(asio::buffer(dumpJson(hello)));
    beast::flat_buffer buffer;
    ws.read(buffer);
    FedJson theirs = parseJson(beast::buffers_to_string(buffer.data()));
    // Beast appends each message to the buffer, so what was read must be consumed or the next
    // parse would see both messages.
    buffer.consume(buffer.size());
    // Goes into the signed bytes, so it must be the same text as `via` in the benchmark, which is
    // the address the relay dials.
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/hub";
    auto c = bytesOfHex(theirs.value("c", std::string()));
    FedJson answer = FedJson::object();
    answer["ok"] = true;
    answer["fed"] = 1;
    answer["id"] = _key.id;
    answer["sig"] = base64Of(_key.sign(answerBytes(c.value_or(Bytes(32)), theirs.value("id", std::string(32, '0')),
                                                   _key.id, url)));
    answer["stay"] = true;
    ws.write(asio::buffer(dumpJson(answer)));
    while (!_stop) {
      ws.read(buffer);
      const std::string data = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      // Byte 0 is the kind and bytes 1 to 4 the sequence number, high byte first: 05 00 00 01 02
      // is packet 258. Anything of another kind, or with nothing after the number, gets no ack.
      if (ws.got_binary() && data.size() > 5 && data[0] == 5) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
        const std::uint32_t seq = (std::uint32_t(p[1]) << 24) | (std::uint32_t(p[2]) << 16) |
                                  (std::uint32_t(p[3]) << 8) | p[4];
        ws.text(true);
        ws.write(asio::buffer("{\"ack\":" + std::to_string(seq) + "}"));
        ++acked;
      }
    }
  }

  asio::io_context _io;
  tcp::acceptor _acceptor;
  Key _key;
  std::thread _thread;
  std::atomic<bool> _stop{false};
};

void BM_ForwardOverOneLink(benchmark::State& state) {
  // Declared first, so destroyed last: its destructor joins a thread that may be blocked reading
  // the link, which has to be closed by then.
  Sink sink;
  const std::string via = "ws://127.0.0.1:" + std::to_string(sink.port) + "/hub";
  // The process id keeps runs going on at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("bench-forward-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  RealLoop loop;
  Worker worker;
  std::string relayId;
  {
    // The relay's key first, to name this relay in the senders' records.
    HomeBook homes(loop, std::nullopt, talvo_relay::realFileIo(), worker);
    FedConfig config;
    // Lives only for this block, to learn the id. The Federation that is measured gets the same
    // `dir`, and the senders' records are only right if it comes up under this id.
    Federation made(loop, talvo_relay::realFileIo(), config, dir, homes, {});
    relayId = made.id();
  }
  const std::int64_t now = loop.nowMs();
  std::vector<Key> senders, recipients;
  FedJson own = FedJson::array();
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back("s" + std::to_string(i));
    recipients.emplace_back("r" + std::to_string(i));
    // Dated three days back (259,200,000 ms), which makes these senders established ones, not
    // newcomers.
    own.push_back(record(senders.back(), "talvo-relay://" + relayId, now - 3 * 86'400'000LL));
  }
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // HomeBook is given its path.
  std::ofstream(dir / "homes.json") << dumpJson(FedJson{{"own", own}});
  const std::string farRelay = Key("far relay").id;

  HomeBook homes(loop, dir / "homes.json", talvo_relay::realFileIo(), worker);
  FedConfig config;
  config.via = via;
  // Links are paced under the link meter relays share; the sink takes
  // whatever comes, so the meter is raised and the figure is the
  // forwarding's own.
  config.packetsPerMinute = 1'000'000'000;
  // The dial callback holds this by reference, so it is declared ahead of `fed` and outlives it.
  WireBudget budget(loop);
  NobodyHere nobody;
  Federation fed(loop, talvo_relay::realFileIo(), config, dir, homes,
                 FederationParts{.dial =
                                     [&loop, &budget](const std::string& url, DialDone done) {
                                       connectPinned(loop, url, asio::ip::make_address("127.0.0.1"), budget,
                                                     std::move(done));
                                     },
                                 .shapeCheck = [](const std::string&) { return std::optional<std::string>(); }});
  // Recipients name a relay other than this one as home, so their packets have to go out over the
  // link.
  for (const auto& r : recipients) {
    auto read = HomeRecord::read(record(r, "talvo-relay://" + farRelay, now - 1000), now);
    homes.keep(*read.second, false);
  }
  fed.bind(nobody);
  loop.run([&] { fed.start(); });
  // Waits for the handshake in steps of 10 ms, up to 500 of them (about 5 seconds), and stops as
  // soon as the link is up.
  for (int i = 0; i < 500 && !(fed.viaLink() && fed.viaLink()->linked); ++i) loop.runFor(10);
  if (!fed.viaLink() || !fed.viaLink()->linked) {
    state.SkipWithError("no link to the sink");
    return;
  }

  // One buffer shared by every packet, so allocating payloads is no part of the figure.
  const auto payload = std::make_shared<const Bytes>(kPayload, 0x42);
  for (auto _ : state) {
    int sent = 0, done = 0, failed = 0;
    std::function<void()> next = [&] {
      // Checked again because several deferred calls can be waiting when the last packet goes: at
      // 99,999 sent, two completions may each queue a call, and only the first has a packet to
      // send.
      if (sent >= kPackets) return;
      // Packet 1234 goes from sender 234 to recipient 234, so the load is spread evenly over the
      // pairs.
      const int i = sent++;
      const bool taken = fed.pass(recipients[i % kSenders].id, senders[i % kSenders].id, payload,
                                  [&](std::optional<bool> r, std::optional<std::string> e) {
                                    if (e || !r.has_value()) ++failed;
                                    // Each completion starts one more packet, which holds the
                                    // number outstanding until all are sent; the last completion
                                    // stops the loop.
                                    if (++done == kPackets) {
                                      loop.stop();
                                    } else if (sent < kPackets) {
                                      // Deferred, not called directly, so that a completion
                                      // arriving inside `pass` can't nest one send in another.
                                      loop.defer(next);
                                    }
                                  },
                                  "");
      if (!taken) ++failed;
    };
    const auto start = std::chrono::steady_clock::now();
    // Only fills the window; the remaining packets are started by completions while runLoop runs,
    // until loop.stop().
    loop.run([&] {
      for (int i = 0; i < kOutstanding; ++i) next();
    });
    loop.runLoop();
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["failed"] = failed;
  }
  state.SetItemsProcessed(state.iterations() * kPackets);
  state.counters["acked_by_sink"] = static_cast<double>(sink.acked.load());
  // The link must be closed before `sink` is destroyed, and the 200 ms run gives the loop time to
  // do it.
  loop.run([&] { fed.stop(); });
  loop.runFor(200);
  fs::remove_all(dir);
}
// One iteration only: every iteration sends 100 packets a sender, so a fourth within a minute
// would take each to 400, over its 300. Manual time leaves the setup and handshake out of the
// figure.
BENCHMARK(BM_ForwardOverOneLink)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  talvo_bench::RatioReporter reporter;
  if (!talvo_bench::runAll(argc, argv, reporter)) return 1;
  return 0;
}
