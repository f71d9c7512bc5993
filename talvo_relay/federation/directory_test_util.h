#pragma once
// Test-only: a federation on virtual time linked to the fake via hub
// (fake_via_hub.py, Python websockets and cryptography) under a wss URL of
// this machine, dialled as plain ws on loopback, so that whois questions
// "at" that host go to the via hub.

#include <boost/asio/ip/address.hpp>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/base/worker.h"
#include "talvo_relay/federation/fed_test_util.h"
#include "talvo_relay/federation/home_book.h"
#include "talvo_relay/federation/python_peer_test_util.h"
#include "talvo_relay/federation/relay_links.h"
#include "talvo_relay/wire/wire_budget.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_test {

using talvo_relay::FedJson;

struct WssFakeHub {
  WssFakeHub(const TempDir& dir, std::vector<std::string> args)
      : record(dir / "hub.jsonl"), peer("fake_via_hub.py", withRecord(std::move(args), record)) {
    port = peer.line().rfind("listening ", 0) == 0 ? peer.line().substr(10) : "";
    url = "wss://127.0.0.1:" + port + "/hub";
  }
  static std::vector<std::string> withRecord(std::vector<std::string> args, const std::filesystem::path& file) {
    args.insert(args.end(), {"--record", file.string(), "--scheme", "wss"});
    return args;
  }
  std::vector<FedJson> of(const std::string& event) const {
    std::vector<FedJson> out;
    std::ifstream in(record);
    std::string line;
    while (std::getline(in, line)) {
      auto j = talvo_relay::parseJson(line);
      if (j.is_object() && j["event"] == event) out.push_back(j);
    }
    return out;
  }
  std::filesystem::path record;
  PythonPeer peer;
  std::string port;
  std::string url;
};

struct DirRelay : FedRig {
  explicit DirRelay(std::string via) {
    talvo_relay::FedConfig config;
    config.via = std::move(via);
    auto dial = [this](const std::string& url, talvo_relay::DialDone done) {
      // The hub speaks plain ws on loopback; the relay signs the wss URL.
      std::string plain = url;
      if (plain.rfind("wss://", 0) == 0) plain = "ws://" + plain.substr(6);
      talvo_relay::connectPinned(loop, plain, boost::asio::ip::make_address("127.0.0.1"), budget, std::move(done));
    };
    make(config, loopbackParts(dial));
  }
  // Waits until every job queued on the relay's worker before this call has
  // run: a save that had been started is then on disk.
  bool workerSettled() {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    worker.post([ran] { *ran = true; });
    return loop.waitUntil([&] { return ran->load(); });
  }
  bool linked() { return fed->viaLink() && fed->viaLink()->linked; }
  // What a member hears for one request, from its own place or a given one.
  std::vector<FedJson> say(const std::string& account, const FedJson& request, const std::string& place = "") {
    auto heard = std::make_shared<std::vector<FedJson>>();
    fed->said(account, request, [heard](const FedJson& j) { heard->push_back(j); },
              place.empty() ? "place " + account : place);
    return *heard;
  }
  // Sends a request and turns the loop until its one answer arrives.
  FedJson ask(const std::string& account, const FedJson& request) {
    auto heard = std::make_shared<std::vector<FedJson>>();
    fed->said(account, request, [heard](const FedJson& j) { heard->push_back(j); }, "place " + account);
    until([&] { return !heard->empty(); });
    return heard->empty() ? FedJson() : heard->front();
  }

};

}  // namespace talvo_test
