// A test program that runs the relay, as far as it is built, on a folder and a
// loopback port:
//
//   relay_fixture hub --folder DIR [--port N] [--pass PHRASE] [--per-address N] [--via URL]
//                     [--kept URL] [--held-cap BYTES] [--body-ms MS]
//
// It prints "listening PORT" once it accepts, and stops cleanly (exit 0) on
// SIGTERM or SIGINT, printing "stopped; may arrive twice N" (the frames held
// again that a member may have read before its connection ended unacknowledged). A relay that cannot go on (a part that does not start,
// a loop that ends before a stop is asked) exits 1 with a "relay: " line
// saying what failed. WebSocket upgrades whose path ends in "/hub" go to a
// real hub with its real federation (mode list, no via hub; --pass sets the
// hub's pass phrase; held mail is kept on disk in DIR/held); requests whose
// first path segment is "files" go to the file store over DIR/files; anything
// else is answered 404. Like the local-network door, it keeps each client
// address within 8 open sockets; --per-address sets another number, for tests
// whose many clients all come from one loopback address.
// With --via the federation links to that via hub; --kept URL (for tests of
// guest room frames) adds URL to the federation's kept relays;
// a via of the form ws://127.0.0.1:PORT/hub (a test's own hub on this
// machine) is dialled on loopback through the fixture's own dial operation,
// anything else through the guarded dialler.
//
//   relay_fixture host --desk DIR --app DIR --settings FILE
//
// runs the application's relay host over the desk folder's "relay" folder,
// with FILE (a flat JSON object of string settings, the secret ones
// included) as its settings store. It prints "state NAME" at each change of
// state, "problem TEXT" when a start fails, and "listening PORT" each time
// the host comes up (the local-network door's port when the door is open).
//
// For tests only: --clock-file PATH runs the file store on the time in ms
// written in that file (the real clock while it holds no number); --body-ms
// MS gives a request's body MS instead of 30 s for its first bytes (the
// minimum rate after them stays).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "talvo_messaging/relay_host/desk_store.h"
#include "talvo_messaging/relay_host/lan_door.h"
#include "talvo_messaging/relay_host/relay_host.h"
#include "talvo_relay/base/log.h"
#include "talvo_relay/base/worker.h"
#include "talvo_relay/federation/federation.h"
#include "talvo_relay/federation/home_book.h"
#include "talvo_relay/files/file_space.h"
#include "talvo_relay/files/files.h"
#include "talvo_relay/http/http_exchange.h"
#include "talvo_relay/hub/hub.h"
#include "talvo_relay/hub/hub_accept.h"
#include "talvo_relay/store/whole_file.h"
#include "talvo_relay/base/loop_asio.h"
#include "talvo_relay/wire/tcp_byte_socket.h"
#include "talvo_relay/wire/wire_budget.h"

namespace {

using namespace talvo_relay;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// Bytes the file store may hold here.
constexpr std::int64_t kFilesBudget = 4'000'000'000;
// The hub's figures when the relay runs without limits, as the relay host
// runs it.
constexpr std::int64_t kHeldCap = HubOptions::kDefaultHeldCap;
constexpr std::int64_t kKeptCap = HubOptions::kDefaultKeptCap;
constexpr std::int64_t kWireMost = talvo_messaging::RelayHost::kBudgetMost;
constexpr std::int64_t kWirePerSocket = talvo_messaging::RelayHost::kBudgetEach;

FedConfig fedConfig(const std::string& via, const std::vector<std::string>& kept) {
  FedConfig config;
  config.mode = FedMode::list;
  config.via = via;
  config.kept = kept;
  return config;
}

// A test's hub on this machine: ws://127.0.0.1:PORT/hub.
bool loopbackHub(const std::string& url) {
  const std::string head = "ws://127.0.0.1:";
  if (url.rfind(head, 0) != 0 || url.size() < head.size() + 5) return false;
  const std::string rest = url.substr(head.size());
  const auto slash = rest.find('/');
  if (slash == std::string::npos || slash == 0 || rest.substr(slash) != "/hub") return false;
  return rest.find_first_not_of("0123456789") == slash;
}

int usage() {
  std::cerr << "usage: relay_fixture hub --folder DIR [--port N] [--pass PHRASE] [--per-address N] [--via URL]\n"
               "                          [--kept URL] [--held-cap BYTES] [--body-ms MS]\n"
               "       relay_fixture host --desk DIR --app DIR --settings FILE\n";
  return 2;
}

class Fixture {
 public:
  Fixture(RealLoop& loop, const fs::path& folder, std::uint16_t port, std::optional<std::string> pass,
          const std::string& via, const std::vector<std::string>& kept, std::int64_t heldCap = kHeldCap)
      : _loop(loop),
        _linkBudget(loop),
        _homes(loop, folder / "homes.json", talvo_relay::realFileIo(), _worker),
        _federation(loop, talvo_relay::realFileIo(), fedConfig(via, kept), folder, _homes, partsFor(loop, _linkBudget, via)),
        _budget(loop, kWireMost, kWirePerSocket),
        _hub(loop, _federation, _budget,
             HubOptions{.io = talvo_relay::realFileIo(),
                        .worker = _worker,
                        .relayDir = folder,
                        .heldCap = heldCap,
                        .keptCap = kKeptCap,
                        .store = true,
                        .names = {_federation.id()},
                        .pass = std::move(pass),
                        .relayId = _federation.id()}),
        _files(loop, FilesConfig::forBudget(kFilesBudget), folder / "files", nullptr, talvo_relay::realFileIo(),
               _worker),
        _acceptor(loop.executor()),
        _signals(loop.executor(), SIGTERM, SIGINT) {
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    _acceptor.open(at.protocol());
    _acceptor.set_option(tcp::acceptor::reuse_address(true));
    _acceptor.bind(at);
    _acceptor.listen();
  }

  Files& files() { return _files; }
  const Hub& hub() const { return _hub; }
  // Whether a stop was asked (SIGTERM or SIGINT).
  bool stopping() const { return _stopping; }
  void setMostPerAddress(int n) { _mostPerAddress = n; }
  void setBodyFirstMs(std::int64_t ms) { _pace.firstMs = ms; }

  // A loopback via hub is dialled on loopback, and its URL passes the shape
  // check that every other URL still meets.
  static FederationParts partsFor(RealLoop& loop, WireBudget& linkBudget, const std::string& via) {
    if (!loopbackHub(via)) return {};
    return {.dial = loopbackDial(loop, linkBudget, via),
            .shapeCheck = [via](const std::string& url) -> std::optional<std::string> {
              if (url == via) return std::nullopt;
              return DialGuard::shape(url);
            }};
  }

  // Dials the test's loopback hub on 127.0.0.1; every other URL goes
  // through the guard.
  static Federation::DialOp loopbackDial(RealLoop& loop, WireBudget& budget, const std::string& via) {
    return [&loop, &budget, via](const std::string& url, DialDone done) {
      if (url == via) {
        connectPinned(loop, url, asio::ip::make_address("127.0.0.1"), budget, std::move(done));
      } else {
        done(nullptr, std::make_exception_ptr(DialRefused(std::string(DialGuard::kNotPublic))));
      }
    };
  }
  std::uint16_t port() const { return _acceptor.local_endpoint().port(); }

  // Throws, naming the part that could not start.
  void start() {
    // Members reach this hub as the loopback address and port.
    _hub.names().put("127.0.0.1:" + std::to_string(port()), true);
    startPart("the hub", [this] { _hub.start(); });
    startPart("the file store", [this] { _files.start(); });
    _signals.async_wait([this](boost::system::error_code ec, int) {
      if (!ec) stop();
    });
    accept();
  }

 private:
  template <typename F>
  static void startPart(const char* part, F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string(part) + " could not start: " + e.what());
    } catch (...) {
      throw std::runtime_error(std::string(part) + " could not start");
    }
  }

  void accept() {
    if (_stopping) return;
    _acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (_stopping || ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors and the like: try again in a moment, as the
        // local-network door does, rather than stop accepting for good.
        _acceptRetry = _loop.after(100, [this] { accept(); });
        return;
      }
      // Each address keeps at most as many sockets as the local-network door
      // lets one device keep, so one client cannot take every hub slot.
      boost::system::error_code rec;
      const auto remote = socket.remote_endpoint(rec);
      const std::string address = rec ? std::string() : remote.address().to_string();
      if (rec || _perAddress[address] >= _mostPerAddress) {
        if (!rec && _perAddress[address] == 0) _perAddress.erase(address);
        socket.close(rec);
        accept();
        return;
      }
      ++_perAddress[address];
      auto conn = std::make_shared<HttpConnection>(_loop, std::move(socket),
                                                   [this](std::shared_ptr<HttpExchange> ex) { dispatch(ex); });
      // An upgraded socket is released by the hub's socket instead (dispatch).
      conn->onClosed([this, address] { release(address); });
      conn->setBodyPace(_pace);
      _conns.insert(conn);
      conn->start();
      prune();
      accept();
    });
  }

  void dispatch(const std::shared_ptr<HttpExchange>& ex) {
    std::string path = ex->target().substr(0, ex->target().find('?'));
    if (path.size() >= 4 && path.compare(path.size() - 4, 4, "/hub") == 0) {
      const std::string address = ex->remoteAddress();
      if (auto taken = ex->takeOver()) {
        auto socket = makeTcpByteSocket(_loop, std::move(taken->socket));
        socket->whenDone([this, address] { release(address); });
        _hub.accept(HubUpgrade{taken->header, std::move(socket), std::move(taken->leftover), {}});
      }
      return;
    }
    auto segs = pathSegments(ex->target());
    if (!segs.empty() && segs[0] == "files") {
      _files.handle(ex);
      return;
    }
    ex->answerText(404, "Not found.");
  }

  void release(const std::string& address) {
    auto it = _perAddress.find(address);
    if (it != _perAddress.end() && --it->second <= 0) _perAddress.erase(it);
  }

  void prune() {
    std::erase_if(_conns, [](const std::weak_ptr<HttpConnection>& w) { return w.expired(); });
  }

  void stop() {
    if (_stopping) return;
    _stopping = true;
    _hub.stop();
    _files.stop();
    boost::system::error_code ec;
    _acceptor.close(ec);
    for (const auto& w : _conns) {
      if (auto c = w.lock()) c->close();
    }
    // A moment for the members' close frames to go out.
    _last = _loop.after(200, [this] { _loop.stop(); });
  }

  RealLoop& _loop;
  // Before the stores, so it stops after them: they post to it until they go.
  Worker _worker;
  WireBudget _linkBudget;  // the relay links', as the guarded dialler keeps its own
  HomeBook _homes;
  Federation _federation;
  WireBudget _budget;
  Hub _hub;
  Files _files;
  bool _stopping = false;
  Timer _last;
  Timer _acceptRetry;
  int _mostPerAddress = talvo_messaging::LanDoor::kMostPerDevice;
  HttpConnection::BodyPace _pace;
  std::map<std::string, int> _perAddress;
  tcp::acceptor _acceptor;
  asio::signal_set _signals;
  std::set<std::weak_ptr<HttpConnection>, std::owner_less<std::weak_ptr<HttpConnection>>> _conns;
};

// The settings store of the host mode: one flat JSON object of strings, kept
// whole and owner-only (it holds the pass phrase).
class SettingsFile {
 public:
  explicit SettingsFile(fs::path file) : _file(std::move(file)) {
    auto text = readWholeFile(_file, talvo_relay::realFileIo());
    if (!text) throw std::runtime_error("cannot read the settings file");
    auto j = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (!j.is_object()) throw std::runtime_error("the settings file is not a JSON object");
    for (const auto& [k, v] : j.items()) {
      if (v.is_string()) _values[k] = v.get<std::string>();
    }
  }

  talvo_messaging::HostSettings functions() {
    talvo_messaging::HostSettings s;
    s.read = [this](const std::string& k) { return get(k).value_or(""); };
    s.write = [this](const std::string& k, const std::string& v) { put(k, v); };
    s.secretAsk = [this](const std::string& k, talvo_messaging::HostSettings::SecretAnswer answer) {
      answer(get(k), nullptr);
    };
    s.secretKeep = [this](const std::string& k, const std::string& v) { put(k, v); };
    return s;
  }

 private:
  std::optional<std::string> get(const std::string& k) const {
    auto it = _values.find(k);
    if (it == _values.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& k, const std::string& v) {
    if (v.empty() && k == talvo_messaging::host_keys::kPass) {
      _values.erase(k);
    } else {
      _values[k] = v;
    }
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [key, value] : _values) j[key] = value;
    writeWholeFile(_file, j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                   WriteOptions{.secret = true, .io = talvo_relay::realFileIo()});
  }

  fs::path _file;
  std::map<std::string, std::string> _values;
};

// The loop ran out of work though no stop was asked: the relay serves no
// more, so the process must not end as if it had stopped cleanly.
int endedEarly(const RealLoop& loop) {
  std::string line = "relay: the relay loop ended before a stop was asked";
  if (loop.failures() > 0) line += " (the last handler that failed: " + loop.lastFailure() + ")";
  logLine(line);
  return 1;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int runHost(int argc, char** argv) {
  std::optional<fs::path> desk, app, settingsFile;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--desk") {
      desk = v;
    } else if (a == "--app") {
      app = v;
    } else if (a == "--settings") {
      settingsFile = v;
    } else {
      return usage();
    }
  }
  if (!desk || !app || !settingsFile) return usage();
  try {
    using namespace talvo_messaging;
    // As the application does at start: both folders owner-only.
    DeskStore deskStore(*desk, talvo_relay::realFileIo());
    DeskStore appStore(*app, talvo_relay::realFileIo());
    deskStore.makePrivate();
    appStore.makePrivate();
    SettingsFile settings(*settingsFile);
    RealLoop loop;
    const fs::path relay = *desk / "relay";
    RelayFolderFn folder = [relay] { return std::optional(relay); };
    // Before the host, so it stops after the host's stores.
    talvo_relay::Worker worker;
    auto io = talvo_relay::newRealFileIo();
    RelayHandover handover(loop, folder, *io);
    RelayHost host(loop, settings.functions(), folder, handover, *io, worker);
    std::optional<HostState> last = host.state();
    host.listen([&] {
      if (last == host.state()) return;
      last = host.state();
      say(std::string("state ") + nameOf(host.state()));
      if (host.state() == HostState::failed) say("problem " + host.problem().value_or(""));
      // The door's bound port while it is open; else the port it would
      // open (the door is off, or its port was taken).
      if (host.state() == HostState::up) {
        say("listening " + std::to_string(host.lanDoor() ? host.lanDoor()->port() : host.port()));
      }
    });
    bool stopAsked = false;
    asio::signal_set signals(loop.executor(), SIGTERM, SIGINT);
    signals.async_wait([&](boost::system::error_code ec, int) {
      if (ec) return;
      stopAsked = true;
      host.shutdown([&](const std::optional<std::string>&) { loop.stop(); });
    });
    const std::uint64_t failures = loop.failures();
    loop.run([&] { host.startIfOn(); });
    if (loop.failures() != failures) {
      logLine("relay: the relay cannot go on: the relay host could not start: " + loop.lastFailure());
      return 1;
    }
    loop.runLoop();
    if (!stopAsked) return endedEarly(loop);
  } catch (const std::exception& e) {
    logLine(std::string("relay: ") + e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "host") return runHost(argc, argv);
  if (argc < 2 || std::string(argv[1]) != "hub") return usage();
  std::optional<fs::path> folder;
  std::optional<fs::path> clockFile;
  std::optional<std::string> pass;
  std::optional<int> perAddress;
  std::int64_t heldCap = kHeldCap;
  std::optional<std::int64_t> bodyMs;
  std::string via;
  std::vector<std::string> kept;
  long port = 0;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--folder") {
      folder = v;
    } else if (a == "--port") {
      auto n = files_detail::integerOf(v);
      if (!n || *n < 0 || *n > 65535) return usage();
      port = static_cast<long>(*n);
    } else if (a == "--pass") {
      pass = v;
    } else if (a == "--via") {
      via = v;
    } else if (a == "--kept") {
      kept.push_back(v);
    } else if (a == "--clock-file") {
      clockFile = v;
    } else if (a == "--per-address") {
      auto n = files_detail::integerOf(v);
      if (!n || *n < 1 || *n > 100'000) return usage();
      perAddress = static_cast<int>(*n);
    } else if (a == "--held-cap") {
      auto n = files_detail::integerOf(v);
      if (!n || *n < 1 || *n > kHeldCap) return usage();
      heldCap = *n;
    } else if (a == "--body-ms") {
      auto n = files_detail::integerOf(v);
      if (!n || *n < 1 || *n > 3'600'000) return usage();
      bodyMs = *n;
    } else {
      return usage();
    }
  }
  if (!folder) return usage();
  try {
    fs::create_directories(*folder);
    RealLoop loop;
    Fixture fixture(loop, *folder, static_cast<std::uint16_t>(port), pass, via, kept, heldCap);
    if (perAddress) fixture.setMostPerAddress(*perAddress);
    if (bodyMs) fixture.setBodyFirstMs(*bodyMs);
    if (clockFile) {
      fixture.files().setClock([&loop, file = *clockFile] {
        std::ifstream in(file);
        std::string text;
        std::getline(in, text);
        auto n = files_detail::integerOf(text);
        return n ? *n : loop.nowMs();
      });
    }
    std::optional<std::string> failed;
    loop.run([&] {
      try {
        fixture.start();
      } catch (const std::exception& e) {
        failed = e.what();
      }
    });
    if (failed) {
      logLine("relay: the relay cannot go on: " + *failed);
      return 1;
    }
    std::printf("listening %u\n", static_cast<unsigned>(fixture.port()));
    std::fflush(stdout);
    loop.runLoop();
    if (!fixture.stopping()) return endedEarly(loop);
    // Frames held again that the member may have read before its
    // connection ended without acknowledging them.
    std::printf("stopped; may arrive twice %llu\n", static_cast<unsigned long long>(fixture.hub().mayArriveTwice()));
    std::fflush(stdout);
  } catch (const std::exception& e) {
    logLine(std::string("relay: ") + e.what());
    return 1;
  }
  return 0;
}
