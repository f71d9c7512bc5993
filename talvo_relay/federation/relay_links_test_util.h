#pragma once
// A relay with its federation on virtual time, against the Python via hub
// (fake_via_hub.py): shared by the links' and the forwarding tests.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/federation/fed_test_util.h"
#include "talvo_relay/federation/home_book.h"
#include "talvo_relay/federation/relay_links.h"
#include "talvo_relay/wire/wire_budget.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay::links_test {

using talvo_test::homeValue;
using talvo_test::TempDir;
using talvo_test::TestKey;

using Outcome = std::pair<std::optional<bool>, std::optional<std::string>>;

using FakeHub = talvo_test::FakeViaHub;

struct Relay : talvo_test::FedRig {
  // `anyShape`: no URL is refused for its shape (the test's hubs are on
  // loopback); else the guard's shape check holds.
  explicit Relay(std::string via, FedMode mode = FedMode::list, bool dials = true, bool anyShape = true) {
    FedConfig config;
    config.mode = mode;
    config.via = std::move(via);
    Federation::DialOp dial = [this, dials](const std::string& url, DialDone done) {
      ++dialled;
      if (!dials) return;  // a dial that never finishes
      connectPinned(loop, url, boost::asio::ip::make_address("127.0.0.1"), budget, std::move(done));
    };
    FederationParts parts = talvo_test::loopbackParts(std::move(dial));
    if (!anyShape) parts.shapeCheck = {};
    host.deliver = [this](const std::string& to, const std::string& from, SharedBytes bytes,
                          Federation::Delivered done) {
      delivered.push_back({to, from, bytes ? *bytes : Bytes()});
      done(here.count(to) != 0);
    };
    host.here = [this](const std::string& id) { return here.count(id) != 0; };
    host.ownNonce = [this](const std::string& nonce) { return nonce == ownNonce; };
    make(config, std::move(parts));
  }
  // Starts the federation and waits for its link to the via hub.
  bool startLinked() {
    fed->start();
    return until([&] { return links().links().size() == 1; });
  }
  // A member homed here, established (its record held 48 h and more).
  TestKey member(const std::string& seed) {
    TestKey key(seed);
    auto r = HomeRecord::read(homeValue(key, {"talvo-relay://" + fed->id()}, 1, loop.nowMs()), loop.nowMs());
    homes.keep(*r.second, true);
    return key;
  }
  // A member homed at another hub.
  TestKey elsewhere(const std::string& seed, const std::string& hub = "wss://far.example/hub") {
    TestKey key(seed);
    auto r = HomeRecord::read(homeValue(key, {hub}, 1, loop.nowMs()), loop.nowMs());
    homes.keep(*r.second, false);
    return key;
  }
  std::shared_ptr<Outcome> pass(const TestKey& to, const TestKey& from, std::size_t size = 1, bool* taken = nullptr) {
    auto outcome = std::make_shared<Outcome>();
    auto told = std::make_shared<int>(0);
    bool t = fed->pass(to.id, from.id, std::make_shared<const Bytes>(size, 7),
                       [outcome, told](std::optional<bool> r, std::optional<std::string> e) {
                         ++*told;
                         EXPECT_EQ(*told, 1) << "told twice";
                         *outcome = {r, e};
                       },
                       "place of " + from.id);
    if (taken) *taken = t;
    return outcome;
  }

  std::set<std::string> here;
  std::string ownNonce = std::string(64, 'a');
  struct Delivery {
    std::string to, from;
    Bytes bytes;
  };
  std::vector<Delivery> delivered;
  int dialled = 0;
};

}  // namespace talvo_relay::links_test
