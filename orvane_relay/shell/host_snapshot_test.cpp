// The snapshot the shell hands to the screens, taken from a real relay host
// that is not running, and the dashboard drawn from it.

#include <gtest/gtest.h>

#include <map>

#include "orvane_relay/host_model/dashboard_model.h"
#include "talvo_messaging/relay_host/relay_host.h"
#include "talvo_relay/base/manual_loop.h"
#include "tests/util/temp_dir_test_util.h"

namespace orvane_relay {
namespace {

namespace fs = std::filesystem;
using host_model::DashboardModel;
using talvo_messaging::HostLimits;
using talvo_messaging::HostSnapshot;
using talvo_messaging::HostState;
using talvo_messaging::RelayActivity;
using talvo_messaging::RelayEvent;
using talvo_messaging::RelayHandover;
using talvo_messaging::ViaKind;
using talvo_messaging::RelayHost;

TEST(HostSnapshot, ReadFromTheHost) {
  talvo_test::TempDir desk;
  const fs::path relay = desk / "relay";
  // The switch is stored as on but nothing here starts the host, so the snapshot should report on
  // as true while its state stays off.
  std::map<std::string, std::string> plain{{talvo_messaging::host_keys::kOn, "on"}};
  // The pause at 1'000 is written ahead of the start at 500, and activity[0] below expects to find
  // it first.
  plain[talvo_messaging::host_keys::kActivity] =
      RelayActivity::writeAll({{1'000, RelayEvent::paused, std::nullopt}, {500, RelayEvent::started, std::nullopt}});
  HostLimits saved;
  saved.disk = 7'000'000'000;
  // Must be on disk before loadLimits() runs, since that call is what brings the 7'000'000'000
  // into the host.
  talvo_messaging::writeRelayLimits(relay, saved, talvo_relay::realFileIo());

  talvo_relay::ManualLoop loop;
  talvo_relay::Worker worker;
  talvo_messaging::RelayFolderFn folder = [&]() -> std::optional<fs::path> { return relay; };
  RelayHandover handover{loop, folder, talvo_relay::realFileIo()};
  talvo_messaging::HostSettings s;
  // Checking contains() first keeps operator[] from adding an empty entry for each key asked; an
  // unknown key reads as an empty string.
  s.read = [&](const std::string& k) { return plain.contains(k) ? plain[k] : std::string(); };
  s.write = [&](const std::string& k, const std::string& v) { plain[k] = v; };
  s.secretAsk = [](const std::string&, talvo_messaging::HostSettings::SecretAnswer answer) {
    // Answers within the call itself and with no secret, so no loop turn is needed.
    answer(std::nullopt, nullptr);
  };
  s.secretKeep = [](const std::string&, const std::string&) {};
  RelayHost host(loop, s, folder, handover, talvo_relay::realFileIo(), worker);
  host.loadLimits();

  const HostSnapshot f = host.snapshot();
  EXPECT_EQ(f.state, HostState::off);
  EXPECT_TRUE(f.on);
  EXPECT_FALSE(f.problem);
  EXPECT_FALSE(f.runningSince);
  EXPECT_EQ(f.viaLink.kind, ViaKind::off);
  ASSERT_TRUE(f.stats);
  EXPECT_EQ(f.stats, host.stats().value());  // the same shared snapshot, not a copy
  // Stops the test here when limits are absent, because the next line dereferences them.
  ASSERT_TRUE(f.limits);
  EXPECT_EQ(f.limits->disk, 7'000'000'000);
  EXPECT_TRUE(f.chosen.empty());
  ASSERT_EQ(f.activity.size(), 2u);
  EXPECT_EQ(f.activity[0].event, RelayEvent::paused);
  EXPECT_FALSE(f.away);

  // What a stopped relay with limits shows.
  DashboardModel model;
  const auto v = model.build(f, {}, {}, 2'000);
  EXPECT_EQ(v.hero.title, "Stopped");
  // The figure is decimal: 7'000'000'000 / 10^9 gives 7.0, where dividing by 2^30 would show about
  // 6.5.
  EXPECT_EQ(v.tiles[3].foot, "of 7.0 GB");
  EXPECT_EQ(v.activity->rows[0].title, "Paused");
}

}  // namespace
}  // namespace orvane_relay
