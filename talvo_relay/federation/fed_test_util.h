#pragma once
// Test-only helpers for the federation tests: keys and signed statements made
// here, and the cases that /usr/bin/python3 signs with the cryptography
// package from its own copy of the layouts.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/identity.h"
#include "talvo_relay/crypto/p256.h"
#include "talvo_relay/crypto/sha256.h"
#include "talvo_relay/federation/fed_json.h"
#include "talvo_relay/federation/move.h"
#include "tests/util/build_paths_test_util.h"

namespace talvo_test {

using talvo_relay::Bytes;
using talvo_relay::ByteView;
using talvo_relay::FedJson;

// The wall clock the python cases are made against.
inline constexpr std::int64_t kCaseNow = 1'750'000'000'000;

// A test key: its private scalar is SHA-256 of the seed text.
struct TestKey {
  Bytes scalar;
  Bytes pub;
  std::string id;

  explicit TestKey(const std::string& seed) {
    scalar = talvo_relay::sha256Bytes(talvo_relay::viewOf("key " + seed));
    pub = talvo_relay::P256::publicOf(scalar);
    id = talvo_relay::identityIdOf(pub);
  }

  Bytes sign(ByteView message) const {
    Bytes input = scalar;
    input.insert(input.end(), message.begin(), message.end());
    return talvo_relay::P256::sign(scalar, message, talvo_relay::sha256Bytes(input));
  }
};

// A signed and countersigned move statement from one key to another.
inline FedJson moveValue(const TestKey& from, const TestKey& to, std::int64_t t, const std::string& d = "") {
  Bytes signedText = talvo_relay::MoveStatement::signedBytes(from.id, from.pub, to.id, to.pub,
                                                             static_cast<std::uint64_t>(t), d);
  Bytes so = from.sign(signedText);
  Bytes sn = to.sign(talvo_relay::MoveStatement::countersignedBytes(signedText, so));
  FedJson v = FedJson::object();
  v["v"] = 1;
  v["o"] = from.id;
  v["ok"] = talvo_relay::base64Of(from.pub);
  v["n"] = to.id;
  v["nk"] = talvo_relay::base64Of(to.pub);
  v["t"] = t;
  v["d"] = d;
  v["so"] = talvo_relay::base64Of(so);
  v["sn"] = talvo_relay::base64Of(sn);
  return v;
}

// The cases printed by signed_cases.py for kCaseNow, read once per run.
inline const FedJson& pythonCases() {
  static const FedJson cases = [] {
    std::string command = "/usr/bin/python3 " + talvo_test::sourceDir() + "/talvo_relay/federation/signed_cases.py " +
                          std::to_string(kCaseNow);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string out;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) out.append(buffer.data(), n);
    FedJson parsed = FedJson::parse(out, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) throw std::runtime_error("no cases from " + command);
    return parsed;
  }();
  return cases;
}

}  // namespace talvo_test

#include "talvo_relay/federation/home_record.h"

namespace talvo_test {

// A signed home record of the key.
inline FedJson homeValue(const TestKey& key, const std::vector<std::string>& h, std::int64_t n, std::int64_t t) {
  Bytes signedText = talvo_relay::HomeRecord::signedBytes(key.id, h, static_cast<std::uint32_t>(n),
                                                          static_cast<std::uint64_t>(t));
  FedJson v = FedJson::object();
  v["v"] = 1;
  v["a"] = key.id;
  v["k"] = talvo_relay::base64Of(key.pub);
  v["h"] = h;
  v["n"] = n;
  v["t"] = t;
  v["s"] = talvo_relay::base64Of(key.sign(signedText));
  return v;
}

inline talvo_relay::HomeRecord homeRecord(const TestKey& key, std::int64_t n, std::int64_t t,
                                          const std::vector<std::string>& h = {"wss://hub.example"}) {
  auto r = talvo_relay::HomeRecord::read(homeValue(key, h, n, t), t, false);
  if (!r.second) throw std::runtime_error("test record refused: " + *r.first);
  return *r.second;
}

}  // namespace talvo_test

#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/base/worker.h"
#include "talvo_relay/federation/federation.h"
#include "talvo_relay/federation/home_book.h"
#include "talvo_relay/federation/relay_links.h"
#include "talvo_relay/federation/python_peer_test_util.h"
#include "talvo_relay/wire/wire_budget.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_test {

// The via hub written apart from this code (fake_via_hub.py) as a process on
// a loopback port; with --record it writes one JSON line per event to a file
// in the test's folder ("NAME.jsonl").
struct FakeViaHub {
  // With wss the hub goes by a wss URL of this machine, which a rig dials
  // as plain ws on loopback (FedRig::wssAsWs).
  enum class Scheme { ws, wss };

  FakeViaHub(const TempDir& dir, std::vector<std::string> args, const std::string& name = "hub",
             Scheme scheme = Scheme::ws)
      : record(dir / (name + ".jsonl")), peer("fake_via_hub.py", withRecord(std::move(args), record, scheme)) {
    port = peer.line().rfind("listening ", 0) == 0 ? peer.line().substr(10) : "";
    url = (scheme == Scheme::wss ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + port + "/hub";
  }
  static std::vector<std::string> withRecord(std::vector<std::string> args, const std::filesystem::path& file,
                                             Scheme scheme) {
    args.push_back("--record");
    args.push_back(file.string());
    if (scheme == Scheme::wss) args.insert(args.end(), {"--scheme", "wss"});
    return args;
  }
  std::vector<FedJson> events() const {
    std::vector<FedJson> out;
    std::ifstream in(record);
    std::string line;
    while (std::getline(in, line)) {
      auto j = talvo_relay::parseJson(line);
      if (j.is_object()) out.push_back(j);
    }
    return out;
  }
  std::vector<FedJson> of(const std::string& event) const {
    std::vector<FedJson> out;
    for (auto& e : events()) {
      if (e["event"] == event) out.push_back(e);
    }
    return out;
  }
  // True once the last text the relay sent is a pong: a script that ends
  // with a ping has then been taken whole, every answer to it come.
  bool ponged() const {
    const auto said = texts();
    return !said.empty() && said.back().contains("pong");
  }
  // The JSON of each text the relay sent, in order; keep-alive pings (which
  // come and go with the virtual clock) only when asked for.
  std::vector<FedJson> texts(bool withPings = false) const {
    std::vector<FedJson> out;
    for (auto& e : of("text")) {
      if (withPings || !e["json"].contains("ping")) out.push_back(e["json"]);
    }
    return out;
  }
  // The hex of each binary frame the relay sent, in order.
  std::vector<std::string> binaries() const {
    std::vector<std::string> out;
    for (auto& e : of("binary")) out.push_back(e["hex"].get<std::string>());
    return out;
  }

  std::filesystem::path record;
  PythonPeer peer;
  std::string port;
  std::string url;
};

// A dial operation that reaches the test's own hub on loopback (the URL's
// host is not looked up); `count`, when given, counts the dials.
inline talvo_relay::Federation::DialOp loopbackDial(talvo_relay::Loop& loop, talvo_relay::WireBudget& budget,
                                                    int* count = nullptr) {
  return [&loop, &budget, count](const std::string& url, talvo_relay::DialDone done) {
    if (count) ++*count;
    talvo_relay::connectPinned(loop, url, boost::asio::ip::make_address("127.0.0.1"), budget, std::move(done));
  };
}

// A federation's parts whose dials reach the test's own hubs on loopback:
// the given dial, and no URL refused for its shape.
inline talvo_relay::FederationParts loopbackParts(talvo_relay::Federation::DialOp dial,
                                                  talvo_relay::CircleAnswerer answerer = {}) {
  return {.dial = std::move(dial),
          .circleAnswerer = std::move(answerer),
          .shapeCheck = [](const std::string&) { return std::optional<std::string>(); }};
}

// A host standing in for the hub: nobody here or known, nothing delivered
// (every packet is held), no move book; a test sets what it listens for.
struct StubHost final : talvo_relay::FederationHost {
  std::function<void(const std::string& to, const std::string& from, talvo_relay::SharedBytes, Delivered done)>
      deliver;
  // Both "here" and "known".
  std::function<bool(const std::string& id)> here;
  std::function<bool(const std::string& nonce)> ownNonce;
  std::function<void(std::int64_t link, std::int64_t channel, const std::string& account, const std::string& device,
                     const talvo_relay::WsMessage& frame)>
      said;
  std::function<void(std::int64_t link, std::int64_t channel)> gone;

  void deliverHere(const std::string& to, const std::string& from, talvo_relay::SharedBytes bytes,
                   Delivered done) override {
    if (deliver) return deliver(to, from, std::move(bytes), std::move(done));
    done(false);
  }
  bool isHere(const std::string& id) const override { return here && here(id); }
  bool knows(const std::string& id) const override { return here && here(id); }
  talvo_relay::Moves* moveBook() override { return nullptr; }
  bool isOwnNonce(const std::string& nonce) const override { return ownNonce && ownNonce(nonce); }
  void guestSaid(std::int64_t link, std::int64_t channel, const std::string& account, const std::string& device,
                 const talvo_relay::WsMessage& frame) override {
    if (said) said(link, channel, account, device, frame);
  }
  void guestGone(std::int64_t link, std::int64_t channel) override {
    if (gone) gone(link, channel);
  }
  void guestsGone(std::int64_t) override {}
};

// Binds a federation as a hub with nobody on it would: nothing delivered,
// no account here or known, no nonce its own.
inline void bindNobody(talvo_relay::Federation& fed) {
  static StubHost nobody;
  fed.bind(nobody);
}

// Turns sockets until `done` holds, waiting in real time up to the loop's
// ceiling; virtual time moves only where a test moves it.
template <typename P>
bool turnUntil(talvo_relay::ManualLoop& loop, P done) {
  return loop.waitUntil(done);
}

// What the hub of a test's relay heard over a guest link.
struct GuestHeard {
  std::int64_t link = 0;
  std::int64_t channel = 0;
  std::string account;
  std::string device;
  talvo_relay::WsMessage said;
};

// A relay's federation on virtual time, with its own folder, worker and home
// book, and a stub host in the hub's place that notes what it is given: the
// rig every federation test's relay is. A test sets `config` (list mode
// towards `via` to begin with) and how dials go, then calls `make`.
struct FedRig {
  enum class Host { stub, none };

  // `homesFile`: the home book keeps "homes.json" in the folder; else it
  // lives in memory only.
  explicit FedRig(bool homesFile = true)
      : homes(loop, homesFile ? std::optional<std::filesystem::path>(dir / "homes.json") : std::nullopt,
              talvo_relay::realFileIo(), worker) {
    host.deliver = [this](const std::string& to, const std::string& from, talvo_relay::SharedBytes bytes,
                          talvo_relay::Federation::Delivered done) {
      delivered.push_back({to, from, bytes ? *bytes : talvo_relay::Bytes()});
      done(here.count(to) != 0);
    };
    host.here = [this](const std::string& id) { return here.count(id) != 0; };
    host.ownNonce = [this](const std::string& nonce) { return ownNonce && nonce == *ownNonce; };
    host.said = [this](std::int64_t link, std::int64_t channel, const std::string& account,
                       const std::string& device, const talvo_relay::WsMessage& said) {
      heard.push_back({link, channel, account, device, said});
    };
    host.gone = [this](std::int64_t link, std::int64_t channel) { gone.emplace_back(link, channel); };
  }
  explicit FedRig(std::string via, talvo_relay::FedMode mode = talvo_relay::FedMode::list,
                  bool homesFile = true)
      : FedRig(homesFile) {
    config.mode = mode;
    config.via = std::move(via);
  }

  // Makes the federation; with Host::stub it is bound to `host`, as the hub
  // binds itself, else it stays unbound.
  talvo_relay::Federation& make(const talvo_relay::FedConfig& settings, talvo_relay::FederationParts parts,
                                Host bound = Host::stub) {
    fed = std::make_unique<talvo_relay::Federation>(loop, talvo_relay::realFileIo(), settings, dir.path(), homes,
                                                    std::move(parts));
    if (bound == Host::stub) fed->bind(host);
    return *fed;
  }
  // The same from `config`, by default with the rig's own dials.
  talvo_relay::Federation& make(talvo_relay::FederationParts parts, Host bound = Host::stub) {
    return make(config, std::move(parts), bound);
  }
  talvo_relay::Federation& make() { return make(dials()); }

  // Parts whose dials reach the test's hubs on loopback, counted in `count`
  // when given.
  talvo_relay::FederationParts loopback(int* count = nullptr, talvo_relay::CircleAnswerer answerer = {}) {
    return loopbackParts(loopbackDial(loop, budget, count), std::move(answerer));
  }
  // Parts whose dials are counted in `dialled` and reach the test's hubs on
  // loopback: a wss URL as plain ws when `wssAsWs` (the hub speaks plain ws,
  // the relay signs the wss URL), never finishing unless `dialsFinish`.
  talvo_relay::FederationParts dials(talvo_relay::CircleAnswerer answerer = {}) {
    auto dial = [this](const std::string& url, talvo_relay::DialDone done) {
      ++dialled;
      if (!dialsFinish) return;
      std::string to = url;
      if (wssAsWs && to.rfind("wss://", 0) == 0) to = "ws://" + to.substr(6);
      talvo_relay::connectPinned(loop, to, boost::asio::ip::make_address("127.0.0.1"), budget, std::move(done));
    };
    return loopbackParts(std::move(dial), std::move(answerer));
  }

  talvo_relay::RelayLinks& links() { return *fed->links(); }
  // The newest link, if any, and the number of the first.
  talvo_relay::RelayLinks::LinkPtr link() const {
    auto& all = fed->links()->links();
    return all.empty() ? nullptr : all.back();
  }
  std::int64_t linkNumber() { return links().links().at(0)->number; }
  // Starts the federation and waits for its link to the via hub.
  bool startLinked() {
    fed->start();
    return until([&] { return links().links().size() == 1; });
  }
  // Turns sockets until `done` holds; virtual time moves only where a test
  // moves it.
  template <typename P>
  bool until(P done) {
    return loop.waitUntil(done);
  }

  talvo_relay::ManualLoop loop;
  talvo_relay::WireBudget budget{loop};
  TempDir dir;
  talvo_relay::Worker worker;
  talvo_relay::HomeBook homes;
  StubHost host;
  talvo_relay::FedConfig config;
  int dialled = 0;
  bool dialsFinish = true;
  bool wssAsWs = false;
  // What the stub host is given and answers: accounts here (and known), the
  // one nonce that is its own, packets delivered, guests' frames and ends.
  std::set<std::string> here;
  std::optional<std::string> ownNonce;
  struct Delivery {
    std::string to, from;
    talvo_relay::Bytes bytes;
  };
  std::vector<Delivery> delivered;
  std::vector<GuestHeard> heard;
  std::vector<std::pair<std::int64_t, std::int64_t>> gone;
  std::unique_ptr<talvo_relay::Federation> fed;
};

// Sends a mark over `link` and waits until `hub` (a fake via hub) has
// recorded it: whatever the relay wrote to the hub before it has arrived
// too, so a test can then check that nothing more was said.
template <typename Hub>
bool markHeard(talvo_relay::ManualLoop& loop, talvo_relay::RelayLinks::Link& link, const Hub& hub) {
  static int marks = 0;
  const int mark = ++marks;
  link.socket->addText(R"({"t":"mark","n":)" + std::to_string(mark) + "}");
  return loop.waitUntil([&] {
    for (const auto& e : hub.of("mark")) {
      if (e["n"] == mark) return true;
    }
    return false;
  });
}

}  // namespace talvo_test
