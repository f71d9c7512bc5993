#pragma once
// Test-only: a member socket that records what the hub sends, signed hellos
// made with test keys, and a hub on a manual loop.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/federation/fed_test_util.h"
#include "talvo_relay/federation/federation.h"
#include "talvo_relay/federation/home_book.h"
#include "talvo_relay/hub/hello.h"
#include "talvo_relay/hub/hub.h"
#include "talvo_relay/store/held_store.h"
#include "talvo_relay/wire/message_socket.h"
#include "talvo_relay/base/loop_asio.h"
#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/wire/wire_budget.h"
#include "talvo_relay/wire/frame_guard.h"
#include "talvo_relay/wire/guarded_socket.h"
#include "talvo_relay/wire/tcp_byte_socket.h"
#include "talvo_relay/wire/web_socket.h"

namespace talvo_test {

using talvo_relay::HubJson;

class FakeHubSocket : public talvo_relay::HubSocket {
 public:
  explicit FakeHubSocket(talvo_relay::Loop& loop) : _loop(loop) {}

  void addText(std::string_view text) override {
    if (!_open) return;
    texts.push_back(HubJson::parse(text, nullptr, false));
  }
  void addBinary(talvo_relay::SharedBytes bytes) override {
    if (_open) binaries.push_back(*bytes);
  }
  void close(std::uint16_t code, std::string_view reason, talvo_relay::Task done) override {
    if (!closeCode) {
      closeCode = code;
      closeReason = std::string(reason);
    }
    _open = false;
    // The stream ends once the close is done, on a later turn.
    _loop.defer([this] { end(); });
    if (done) done();
  }
  bool isOpen() const override { return _open; }
  void listen(Listener listener) override { _listener = std::move(listener); }

  void say(const HubJson& object) { sayText(object.dump()); }
  // Each frame is one handler turn of the loop, as a socket's would be.
  void sayText(const std::string& text) {
    _loop.run([&] {
      if (_listener.onMessage) _listener.onMessage({true, talvo_relay::Bytes(text.begin(), text.end())});
    });
  }
  void sayBinary(talvo_relay::Bytes bytes) {
    _loop.run([&] {
      if (_listener.onMessage) _listener.onMessage({false, std::move(bytes)});
    });
  }
  // The peer went away.
  void end() {
    _open = false;
    if (!_ended && _listener.onEnd) {
      _ended = true;
      _listener.onEnd();
    }
  }

  const HubJson& greeting() const { return texts.at(0); }
  talvo_relay::Bytes nonce() const { return *talvo_relay::bytesOfHex(greeting()["hello"].get<std::string>()); }

  std::vector<HubJson> texts;
  std::vector<talvo_relay::Bytes> binaries;
  std::optional<int> closeCode;
  std::string closeReason;

 private:
  talvo_relay::Loop& _loop;
  Listener _listener;
  bool _open = true;
  bool _ended = false;
};

inline HubJson helloV2(const TestKey& key, talvo_relay::ByteView nonce, const std::string& host) {
  std::string lower = host;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  HubJson o = HubJson::object();
  o["key"] = talvo_relay::base64Of(key.pub);
  o["sig"] = talvo_relay::base64Of(key.sign(talvo_relay::signedV2(lower, nonce)));
  o["id"] = key.id;
  o["v"] = 2;
  o["host"] = host;
  return o;
}

inline HubJson helloV1(const TestKey& key, talvo_relay::ByteView nonce) {
  HubJson o = HubJson::object();
  o["key"] = talvo_relay::base64Of(key.pub);
  o["sig"] = talvo_relay::base64Of(key.sign(talvo_relay::signedV1(nonce)));
  o["id"] = key.id;
  return o;
}

inline const std::string kHost = "relay.example";

// A hub (federation in list mode, no via hub) whose members are fake sockets.
struct HubRig {
  explicit HubRig(std::optional<std::filesystem::path> dir = std::nullopt,
                  std::optional<std::string> pass = std::nullopt, bool store = false,
                  std::int64_t heldCap = 25'165'824, std::int64_t keptLifeMs = talvo_relay::HubHeld::kLifeMs)
      : homes(loop, std::nullopt, talvo_relay::realFileIo(), worker),
        federation(std::make_unique<talvo_relay::Federation>(loop, talvo_relay::realFileIo(), listMode(), dir, homes, talvo_relay::FederationParts{})),
        budget(loop),
        hub(loop, *federation, budget,
            talvo_relay::HubOptions{.io = talvo_relay::realFileIo(),
                                    .worker = worker,
                                    .relayDir = dir,
                                    .heldCap = heldCap,
                                    .keptLifeMs = keptLifeMs,
                                    .store = store,
                                    .helpers = {"https://helper.example"},
                                    .names = {kHost},
                                    .pass = pass,
                                    .relayId = federation->id()}) {}

  static talvo_relay::FedConfig listMode() {
    talvo_relay::FedConfig config;
    config.mode = talvo_relay::FedMode::list;
    return config;
  }

  std::shared_ptr<FakeHubSocket> connect(const std::string& place = "10.0.0.1") {
    auto s = std::make_shared<FakeHubSocket>(loop);
    sockets.push_back(s);
    hub.attach(s, place);
    return s;
  }

  // A member admitted with a version-2 hello; gives its socket.
  std::shared_ptr<FakeHubSocket> admit(const TestKey& key, HubJson extra = HubJson::object()) {
    auto s = connect();
    HubJson hello = helloV2(key, s->nonce(), kHost);
    for (auto& [k, v] : extra.items()) hello[k] = v;
    s->say(hello);
    loop.poll();
    return s;
  }

  talvo_relay::ManualLoop loop;
  talvo_relay::Worker worker;
  talvo_relay::HomeBook homes;
  std::unique_ptr<talvo_relay::Federation> federation;
  talvo_relay::WireBudget budget;
  talvo_relay::Hub hub;
  std::vector<std::shared_ptr<FakeHubSocket>> sockets;
};

// A hub whose federation links to a via hub on loopback (a test's own, such
// as fake_via_hub.py), with the relay's files in a folder of its own; with
// `roomsHome` the via hub is also home to the hub's rooms.
struct ViaRig : FedRig {
  explicit ViaRig(const std::string& via, bool roomsHome = false) : FedRig(false), hubBudget(loop) {
    talvo_relay::FedConfig config;
    config.via = via;
    if (roomsHome) config.roomsHome = via;
    // The hub binds the federation itself.
    make(config, loopback(), Host::none);
    hub = std::make_unique<talvo_relay::Hub>(loop, *fed, hubBudget,
                                             talvo_relay::HubOptions{.io = talvo_relay::realFileIo(), .worker = worker, .names = {kHost}, .relayId = fed->id()});
  }
  std::shared_ptr<FakeHubSocket> admit(const TestKey& key) {
    auto s = std::make_shared<FakeHubSocket>(loop);
    sockets.push_back(s);
    hub->attach(s, "10.0.0.1");
    s->say(helloV2(key, s->nonce(), kHost));
    loop.poll();
    return s;
  }

  talvo_relay::WireBudget hubBudget;
  std::unique_ptr<talvo_relay::Hub> hub;
  std::vector<std::shared_ptr<FakeHubSocket>> sockets;
};

// Turns the loop until `done`: the held store's worker may take a while to
// sync on a busy disk. False when a minute went by without it.
inline bool turnUntil(talvo_relay::ManualLoop& loop, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < until) loop.runFor(2);
  return done();
}

// A member's connection over loopback TCP with small kernel buffers, so that
// a member who stops reading fills them quickly: the relay's guarded server
// side and the member's own WebSocket (not yet listening).
struct LoopbackPair {
  std::shared_ptr<talvo_relay::WebSocket> served;
  std::shared_ptr<talvo_relay::WebSocket> member;
  // The member's socket, for a test that resets it.
  int memberFd = -1;
};

inline LoopbackPair loopbackPair(talvo_relay::Loop& loop, talvo_relay::WireBudget& budget) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  using namespace talvo_relay;
  tcp::acceptor acceptor(loop.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket server(loop.context());
  tcp::socket client(loop.context());
  client.open(tcp::v4());
  client.set_option(asio::socket_base::receive_buffer_size(32 * 1024));
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  server.set_option(asio::socket_base::send_buffer_size(32 * 1024));
  const int memberFd = client.native_handle();
  return {WebSocket::make(loop, WsRole::server,
                          guardedTransport(loop, makeTcpByteSocket(loop, std::move(server)), FrameGuard::kServerLimit,
                                           {}, budget)),
          WebSocket::make(loop, WsRole::client, makeTcpByteSocket(loop, std::move(client))), memberFd};
}

// Hands a packet from another relay to `rig`'s hub and waits for the
// outcome: true given, false held, nothing refused. Held is said once the
// store's batch is on disk, so virtual time moves one batch when it must.
template <typename Rig>
std::optional<bool> deliverNow(Rig& rig, const std::string& to, const std::string& from,
                               talvo_relay::ByteView payload) {
  auto got = std::make_shared<std::optional<std::optional<bool>>>();
  rig.hub.deliver(to, from, payload, [got](std::optional<bool> r) { *got = r; });
  if (!got->has_value()) rig.loop.advance(talvo_relay::HeldStore::kBatchMs);
  rig.loop.waitUntil([&] { return got->has_value(); });
  return got->value_or(std::nullopt);
}

}  // namespace talvo_test
