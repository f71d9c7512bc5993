#pragma once
// The relay as this application sees it: builds the whole relay from the
// settings and the limits in a fixed order, owns the running pieces while it
// is up, stops them in reverse, follows the handover with the messaging app,
// and tells its listeners after each change.
//
// The work is done by its parts, each keeping only what it uses: the door
// (pass phrase, local-network door; RelayHostDoor), the statistics and the
// activity log (RelayHostStats), the lifecycle (start and stop order, the
// run lock, the handover step, the watches; RelayHostLife) and what the
// screens ask of it (RelayHostOps). This class is the one face the shell
// sees. Each part is handed what it uses (the loop, the settings, the files,
// the handover, the sibling parts it calls) and reaches the host only through
// HostBack, to tell the listeners and read a setting.
//
// Everything runs on the relay loop. Starts are single flight (a second start
// joins the one in flight), a stop waits for a start in flight, and handover
// steps never overlap.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "talvo_messaging/relay_host/drive_choice.h"
#include "talvo_messaging/relay_host/host_circle.h"
#include "talvo_messaging/relay_host/host_limits.h"
#include "talvo_messaging/relay_host/host_settings.h"
#include "talvo_messaging/relay_host/managed_relay.h"
#include "talvo_messaging/relay_host/relay_handover.h"
#include "talvo_messaging/relay_host/relay_host_back.h"
#include "talvo_messaging/relay_host/relay_host_door.h"
#include "talvo_messaging/relay_host/relay_host_life.h"
#include "talvo_messaging/relay_host/relay_host_ops.h"
#include "talvo_messaging/relay_host/relay_host_snapshot.h"
#include "talvo_messaging/relay_host/relay_host_stats.h"
#include "talvo_messaging/relay_host/relay_stats.h"
#include "talvo_relay/base/alive.h"
#include "talvo_relay/base/file_io.h"
#include "common/listeners.h"
#include "talvo_relay/base/loop.h"
#include "talvo_relay/base/worker.h"

namespace talvo_relay {
class Federation;
class Files;
class HttpExchange;
class HomeBook;
class Hub;
class Traffic;
class WireBudget;
}  // namespace talvo_relay

namespace talvo_messaging {

class LanDoor;

// The other program still holds the relay lock.
class StillThere : public std::runtime_error {
 public:
  explicit StillThere(RelaySide side);
  RelaySide side() const { return _side; }

 private:
  RelaySide _side;
};

class RelayHost final : public ManagedRelay, private HostBack, private talvo_relay::DamageReporter {
 public:
  using Done = HostDone;
  using Listener = std::function<void()>;

  static constexpr std::int64_t kWatchMs = 2'000;
  // The watch's period while no screen follows the statistics.
  static constexpr std::int64_t kWatchRestMs = 5'000;
  static constexpr std::int64_t kCheckAgainMs = 2'000;
  static constexpr int kDefaultPort = 7787;
  static constexpr std::int64_t kBudgetMost = 16'777'216;
  static constexpr std::int64_t kBudgetEach = 4'194'304;
  static constexpr const char* kStartProblem = "It couldn't start: ";
  // The problem while the pass phrase cannot be read (no Secret Service, a
  // locked keyring): the hub then refuses every member hello.
  static constexpr const char* kPassUnread =
      "It lets nobody in: its pass phrase can't be read, as this computer's keyring is missing or locked. Unlock "
      "or set up a keyring, or choose \"Set its pass phrase\" below and start it without one.";
  // The same while the keyring stayed locked (its unlock prompt dismissed):
  // it is asked again only on the user's word.
  static constexpr const char* kPassLocked =
      "It lets nobody in: its pass phrase is in this computer's keyring, which stays locked. Choose \"Unlock the "
      "keyring\" below when you are ready to unlock it.";
  // What keeping a pass phrase fails with where no keyring can keep it.
  static constexpr const char* kPassUnkept =
      "The pass phrase couldn't be kept: this computer's keyring is missing, locked or has no keyring to keep it "
      "in. Nothing was started. Set up a keyring (such as GNOME Keyring's login keyring) and try again, or start "
      "without a pass phrase.";
  // The problem while a phrase the user gave was never kept: the hub then
  // refuses every member hello.
  static constexpr const char* kPassWantedUnkept =
      "It lets nobody in: the pass phrase you gave couldn't be kept, as this computer's keyring can't keep it. Set "
      "up a keyring and give it again with \"Set its pass phrase\" below, or start it there without one.";
  // The phrase is asked for again after this, the wait doubling up to the
  // longest.
  static constexpr std::int64_t kPassRetryMs = 1'000;
  static constexpr std::int64_t kPassRetryMostMs = 60'000;
  // How long a start waits for the first answer (a locked keyring may be
  // asking the user) before the hub runs without the phrase, refusing.
  static constexpr std::int64_t kPassWaitMs = 5'000;

  // `relayFolder` answers the relay data folder (nothing while unknown) and
  // may throw. The handover object belongs to the caller and must outlive
  // the host. Every file of the relay is read and written through `io`,
  // which must outlive the host too; the host hears of damaged files through
  // it and says so in its activity, so `io` should be the host's own. The
  // relay's stores do their background work on `worker`, which must outlive
  // the host (and so stop after it).
  RelayHost(talvo_relay::Loop& loop, HostSettings settings, RelayFolderFn relayFolder, RelayHandover& handover,
            talvo_relay::FileIo& io, talvo_relay::Worker& worker);
  // Drops whatever runs and releases the relay lock, without notices.
  ~RelayHost();
  RelayHost(const RelayHost&) = delete;
  RelayHost& operator=(const RelayHost&) = delete;

  // Every `done` below is called exactly once, possibly before the call
  // returns, with nothing when all went well, else the problem as the user
  // is shown it. A start that fails answers its start problem (also shown by
  // problem() while it stays failed); a handover step that fails, what went
  // wrong.
  void start(Done done = {});
  void stop(Done done = {});
  // One handover step, then a start when hosting is on, else the limits.
  void startIfOn(Done done = {});
  // Switching on also makes this program the relay's home when no other
  // program runs it.
  void setOn(bool on, Done done = {});
  // Makes this program the relay's home and follows it.
  void runIn(Done done = {});
  // One handover step; a step already under way makes this return at once.
  void checkHandover(Done done = {});
  void shutdown(Done done = {});
  // Once per host: "limits.json" of the relay folder, or the setting when
  // no relay folder is known.
  const std::optional<HostLimits>& loadLimits();
  // The storage choices; answers on a later turn.
  void drives(std::function<void(std::vector<DriveChoice>)> done);

  HostState state() const { return _life.state(); }
  std::optional<std::int64_t> runningSince() const { return _life.runningSince(); }
  bool phone() const { return false; }
  bool away() const { return _life.away(); }
  bool appRuns() const { return _life.appRuns(); }
  std::optional<std::string> problem() const;
  std::int64_t connections() const;
  bool on() const override;
  bool setUp() const override { return limits().has_value() || on(); }
  std::string via() const override;
  std::string canonicalVia() const override;
  std::optional<std::string> relayId() const override;
  std::optional<std::string> directUrl() const { return std::nullopt; }
  bool inUse() const { return false; }
  bool isMine() const { return false; }
  const std::optional<HostLimits>& limits() const override { return _ops.limits(); }
  // The local-network door's port: `relay_host_port` when it is a number
  // from 1 to 65535, else 7787.
  int port() const override;
  bool lan() const override;

  // The running pieces, or null while stopped.
  talvo_relay::Hub* hub() const;
  talvo_relay::Federation* federation() const;
  talvo_relay::Files* files() const;
  talvo_relay::Traffic* traffic() const;

  std::uint64_t listen(Listener listener);
  void unlisten(std::uint64_t id);

  // For tests: called with each start step's name before the step runs; an
  // exception it throws fails the start at that step.
  using StepHook = std::function<void(std::string_view step)>;
  void setStepHook(StepHook hook) { _life.setStepHook(std::move(hook)); }
  // For tests: what the network watch reads in place of this computer's
  // LAN addresses.
  void setAddressLook(std::function<std::vector<std::string>()> look) { _life.setAddressLook(std::move(look)); }
  static constexpr std::int64_t kNetworkWatchMs = 30'000;

  // The default via hub (a build setting).
  static std::string defaultVia();

  // ---- Local-network door (RelayHostDoor)
  // "ws://" + address + ":" + port + "/hub" of each LAN address while the
  // door is open; empty while it is closed.
  const std::vector<std::string>& lanUrls() const { return _door.lanUrls(); }
  // The door while it is open, else null.
  const LanDoor* lanDoor() const { return _door.lanDoor(); }
  // This computer's private IPv4 addresses, at most 4, in the order the
  // system lists them; empty on any error.
  static std::vector<std::string> lanAddresses() { return RelayHostDoor::lanAddresses(); }
  // Whether an address of an interface counts as a LAN address: a private
  // IPv4 address on an interface that is not a cellular one.
  static bool lanAddressOk(std::string_view interfaceName, std::string_view address) {
    return RelayHostDoor::lanAddressOk(interfaceName, address);
  }

  // ---- Statistics, activity log (RelayHostStats) and operations on the
  // running relay (RelayHostOps).

  // The latest snapshot; its listeners hear each new one (every 2 s while
  // up and followed, else every 5 s), the empty one after a stop.
  const StatsValue& stats() const { return _stats.value(); }
  // Whether a screen follows the statistics (as at first).
  void watchClosely(bool closely) { _life.watchClosely(closely); }
  // Newest first, at most 50; kept in the settings across runs.
  const std::vector<RelayActivity>& activity() const;
  ViaLink viaLink() const;
  // All the screens show, in one copy; the statistics snapshot is shared.
  HostSnapshot snapshot();

  // Stores and applies new limits; answers a problem text, or nothing when
  // all went well (or nothing changed). A restart it needs shows how it went
  // in the state, not here.
  void setLimits(const HostLimits& limits, Done done = {});
  // Keeps a new pass phrase (spaces trimmed; empty removes it) and restarts
  // a running relay with it. A failure of the secret store reaches `done`
  // (kPassUnkept), and nothing restarts then.
  void setPass(const std::string& text, Done done = {});
  // The user asks for the pass phrase again after the keyring stayed locked
  // (the keyring may prompt to unlock).
  void askPassAgain();
  // Keeps the local-network door's port and the via hub (empty: none);
  // answers kBadPort or kBadVia for one it cannot use, and changes nothing
  // then.
  void setReach(int port, const std::string& via, Done done = {});
  static constexpr const char* kBadPort = "A port is a whole number from 1 to 65535.";
  static constexpr const char* kBadVia = "A via hub's address looks like wss://relay.example/hub.";
  // The chosen circle rooms (64 characters each).
  std::set<std::string> circlesChosen() const override;
  void chooseCircle(const std::string& room, bool on, const std::string& name);
  // Circle room -> the rooms of that circle, for the traffic meter's
  // accounting, now and at every start.
  void circleRooms(const std::map<std::string, std::set<std::string>>& rooms);
  // The circles the messaging app noted in "circles.json"; empty until the
  // relay folder is known (one notice follows when it becomes known).
  std::vector<HostCircle> notedCircles();
  // Writes "grants.json" unless it already holds these grants; an error is
  // logged and answered, and changes nothing else.
  void setGrants(const std::vector<nlohmann::ordered_json>& grants, Done done = {}) override;

 private:
  void notifyIfChanged() override;
  void notify() override;
  void forgetNoPass() override;
  void damaged(const talvo_relay::Damage& damage) override;

  // What the parts are handed, each only what it uses.
  talvo_relay::Loop& _loop;
  HostSettings _settings;
  RelayFolderFn _relayFolder;
  RelayHandover& _handover;
  talvo_relay::FileIo& _io;
  std::optional<std::string> _lastNotice;
  common::Listeners<> _listeners;

  // The parts: each keeps what it alone uses.
  RelayHostOps _ops;
  RelayHostStats _stats;
  RelayHostDoor _door;
  RelayHostLife _life;  // last: its teardown reaches the others
  talvo_relay::Alive _alive;
};

}  // namespace talvo_messaging
