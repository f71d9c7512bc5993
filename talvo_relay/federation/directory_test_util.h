#pragma once
// Test-only: a federation on virtual time linked to the fake via hub
// (fake_via_hub.py, Python websockets and cryptography) under a wss URL of
// this machine, dialled as plain ws on loopback, so that whois questions
// "at" that host go to the via hub.

#include <atomic>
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

// The fake via hub under a wss URL of this machine.
struct WssFakeHub : FakeViaHub {
  WssFakeHub(const TempDir& dir, std::vector<std::string> args)
      : FakeViaHub(dir, std::move(args), "hub", Scheme::wss) {}
};

struct DirRelay : FedRig {
  explicit DirRelay(std::string via) : FedRig(std::move(via)) {
    wssAsWs = true;
    make();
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
    auto answers = std::make_shared<std::vector<FedJson>>();
    fed->said(account, request, [answers](const FedJson& j) { answers->push_back(j); },
              place.empty() ? "place " + account : place);
    return *answers;
  }
  // Sends a request and turns the loop until its one answer arrives.
  FedJson ask(const std::string& account, const FedJson& request) {
    auto answers = std::make_shared<std::vector<FedJson>>();
    fed->said(account, request, [answers](const FedJson& j) { answers->push_back(j); }, "place " + account);
    until([&] { return !answers->empty(); });
    return answers->empty() ? FedJson() : answers->front();
  }
};

}  // namespace talvo_test
