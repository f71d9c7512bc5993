#pragma once
// The hosted relay's statistics and activity: the RelayStats snapshot it
// makes every watch tick (and the resting one while stopped), what it
// remembers between looks so that each change is logged once, and the
// activity log kept in the settings. A part of the relay host, which owns it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "talvo_messaging/relay_host/host_settings.h"
#include "talvo_messaging/relay_host/relay_handover.h"
#include "talvo_messaging/relay_host/relay_stats.h"
#include "talvo_relay/base/alive.h"
#include "talvo_relay/base/file_io.h"
#include "talvo_relay/base/loop.h"

namespace talvo_relay {
struct Damage;
}  // namespace talvo_relay

namespace talvo_messaging {

class RelayHostLife;
class RelayHostOps;

class RelayHostStats {
 public:
  // All are the host's and outlive the statistics; `life` answers the
  // running relay, `ops` the limits.
  RelayHostStats(talvo_relay::Loop& loop, const HostSettings& settings, const RelayFolderFn& relayFolder,
                 talvo_relay::FileIo& io, const talvo_relay::Alive& alive, const RelayHostLife& life,
                 const RelayHostOps& ops)
      : _loop(loop), _settings(settings), _relayFolder(relayFolder), _io(io), _alive(alive), _life(life), _ops(ops) {}
  RelayHostStats(const RelayHostStats&) = delete;
  RelayHostStats& operator=(const RelayHostStats&) = delete;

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

  talvo_relay::Loop& _loop;
  const HostSettings& _settings;
  const RelayFolderFn& _relayFolder;
  talvo_relay::FileIo& _io;
  const talvo_relay::Alive& _alive;
  const RelayHostLife& _life;
  const RelayHostOps& _ops;
  StatsValue _stats;
  StatsMemory _statsMemory;
  mutable std::optional<std::vector<RelayActivity>> _activity;
};

}  // namespace talvo_messaging
