#pragma once
// A relay with its federation on virtual time, against the Python via hub
// (fake_via_hub.py): shared by the links' and the forwarding tests.

#include <gtest/gtest.h>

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
  // `finishes`: dials reach the hub, else none ever finishes; `anyShape`:
  // no URL is refused for its shape (the test's hubs are on loopback), else
  // the guard's shape check holds.
  explicit Relay(std::string via, FedMode mode = FedMode::list, bool finishes = true, bool anyShape = true)
      : FedRig(std::move(via), mode) {
    dialsFinish = finishes;
    ownNonce = std::string(64, 'a');
    FederationParts parts = dials();
    if (!anyShape) parts.shapeCheck = {};
    make(std::move(parts));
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
};

}  // namespace talvo_relay::links_test
