#pragma once
// What the screens ask of the relay host: its limits, the pass phrase, the
// chosen circles with their rooms, the grants file and the storage choices.
// A part of the relay host, which owns it; a change that needs a new relay
// restarts it through the lifecycle part.

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "talvo_messaging/relay_host/drive_choice.h"
#include "talvo_messaging/relay_host/host_circle.h"
#include "talvo_messaging/relay_host/host_limits.h"
#include "talvo_messaging/relay_host/host_settings.h"
#include "talvo_messaging/relay_host/relay_handover.h"
#include "talvo_relay/base/alive.h"
#include "talvo_relay/base/file_io.h"
#include "talvo_relay/base/loop.h"
#include "talvo_relay/traffic/drive_space.h"

namespace talvo_messaging {

class HostBack;
class RelayHostDoor;
class RelayHostLife;
class RelayHostStats;

class RelayHostOps {
 public:
  using Done = HostDone;

  // All are the host's and outlive the operations.
  RelayHostOps(talvo_relay::Loop& loop, const HostSettings& settings, const RelayFolderFn& relayFolder,
               talvo_relay::FileIo& io, const talvo_relay::Alive& alive, RelayHostLife& life, RelayHostStats& stats,
               RelayHostDoor& door, HostBack& host);
  RelayHostOps(const RelayHostOps&) = delete;
  RelayHostOps& operator=(const RelayHostOps&) = delete;

  const std::optional<HostLimits>& loadLimits();
  const std::optional<HostLimits>& limits() const { return _limits; }
  void setLimits(const HostLimits& limits, Done done);
  void setPass(const std::string& text, Done done);
  // Keeps where it is reached: the local-network door's port and the via
  // hub (empty: none). A new port reopens the door; a new via hub restarts
  // a running relay.
  void setReach(int port, const std::string& via, Done done);
  std::set<std::string> circlesChosen() const;
  void chooseCircle(const std::string& room, bool on, const std::string& name);
  void circleRooms(const std::map<std::string, std::set<std::string>>& rooms);
  // The circle rooms as the meter takes them: room hashes by share.
  std::vector<std::pair<std::string, std::vector<std::string>>> circlesForMeter() const;
  std::vector<HostCircle> notedCircles();
  void setGrants(const std::vector<nlohmann::ordered_json>& grants, Done done);
  void drives(std::function<void(std::vector<DriveChoice>)> done);

 private:
  // Stops the relay and starts it again, then tells the listeners. How the
  // start went shows in the state, so `then` hears nothing of it.
  void restart(std::function<void()> then);

  talvo_relay::Loop& _loop;
  const HostSettings& _settings;
  const RelayFolderFn& _relayFolder;
  talvo_relay::FileIo& _io;
  const talvo_relay::Alive& _alive;
  RelayHostLife& _life;
  RelayHostStats& _stats;
  RelayHostDoor& _door;
  HostBack& _host;
  std::optional<HostLimits> _limits;
  bool _limitsLoaded = false;
  std::map<std::string, std::set<std::string>> _circleRooms;
  std::optional<std::filesystem::path> _circleDir;
  talvo_relay::Timer _askCircleDir;
  talvo_relay::DriveMeasurer _driveMeasurer;
};

}  // namespace talvo_messaging
