#pragma once
// The hosted relay's statistics and activity: the RelayStats snapshot it
// makes every watch tick (and the resting one while stopped), what it
// remembers between looks so that each change is logged once, and the
// activity log kept in the settings. A part of the relay host, which owns it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "talvo_messaging/relay_host/relay_stats.h"

namespace talvo_relay {
struct Damage;
}  // namespace talvo_relay

namespace talvo_messaging {

class RelayHost;

class RelayHostStats {
 public:
  explicit RelayHostStats(RelayHost& host) : _host(host) {}
  RelayHostStats(const RelayHostStats&) = delete;
  RelayHostStats& operator=(const RelayHostStats&) = delete;

  StatsValue& value() { return _stats; }
  const StatsValue& value() const { return _stats; }
  // A new snapshot of the running relay; nothing while it does not run.
  void look();
  // The resting snapshot, after a stop; not while the host goes.
  void clear();
  // While it does not run: the month's use as last counted, under the
  // limits kept.
  void rest();

  // Newest first, at most 50; kept in the settings across runs.
  const std::vector<RelayActivity>& activity() const;
  void log(RelayEvent event, std::optional<std::string> comment = std::nullopt);
  // A store found a damaged file and set it aside: one activity entry.
  void damaged(const talvo_relay::Damage& damage);

 private:
  std::shared_ptr<RelayStats> resting() const;

  RelayHost& _host;
  StatsValue _stats;
  StatsMemory _statsMemory;
  mutable std::optional<std::vector<RelayActivity>> _activity;
};

}  // namespace talvo_messaging
