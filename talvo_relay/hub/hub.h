#pragma once
// The relay's hub: members' connections, their hello and admission, the pass
// phrase and pins, held mail, and the move book; bound to the federation when
// it is made. One per running relay: made, started once, stopped once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "talvo_relay/federation/moves.h"
#include "talvo_relay/hub/held.h"
#include "talvo_relay/hub/hello.h"
#include "talvo_relay/hub/hub_end.h"
#include "talvo_relay/hub/hub_names.h"
#include "talvo_relay/hub/ordered_map.h"
#include "talvo_relay/hub/pass_pins.h"
#include "talvo_relay/base/loop.h"

namespace talvo_relay {

class Federation;
class HeldStore;
struct HubUpgrade;
class Traffic;
class WireBudget;

class Hub {
 public:
  static constexpr std::int64_t kMaxConnections = 200;
  static constexpr std::size_t kMaxEndsPerAccount = 8;
  static constexpr std::int64_t kHelloMs = 10'000;
  static constexpr std::int64_t kPingMs = 30'000;
  static constexpr std::int64_t kRoomHomeMs = 30'000;
  static constexpr std::int64_t kSweepMs = 600'000;
  static constexpr std::int64_t kHeldLifeMs = 2'592'000'000;
  static constexpr std::size_t kMaxBinary = 65'568;
  static constexpr std::int64_t kHeldOverhead = 256;
  static constexpr const char* kHeldFolder = "held";
  static constexpr std::size_t kHeldPerAccount = 2000;
  static constexpr std::int64_t kHeldBytesPerAccount = 8'388'608;
  static constexpr std::size_t kLastSeen = 200'000;

  // Reads nothing from disk until start.
  Hub(Loop& loop, std::optional<std::filesystem::path> relayDir, Federation& federation, std::int64_t heldCap,
      std::optional<std::filesystem::path> heldDir, const std::vector<std::string>& helpers, bool store,
      const std::vector<std::string>& names, std::optional<std::string> pass, std::string relayId, std::int64_t keptCap,
      WireBudget& budget);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  void start();
  void stop();

  // A WebSocket upgrade request whose path ends in "/hub" (hub_accept.h).
  void accept(HubUpgrade upgrade);
  // A member socket already upgraded, with its place.
  void attach(std::shared_ptr<HubSocket> socket, const std::string& place);

  // Live member ends (guests and connections in hello do not count).
  std::int64_t connected() const;
  // Member sockets attached and not yet gone.
  std::int64_t connections() const { return _connections; }
  NameSet& names() { return _names; }
  const std::vector<std::string>& helpers() const { return _helpers; }
  std::int64_t heldBytes() const { return _heldBytes; }
  std::int64_t historyBytes() const { return _historyBytes; }
  std::int64_t since() const { return _since; }
  std::vector<std::pair<std::string, std::int64_t>> keptByRoom() const;
  std::optional<std::int64_t> oldestKept() const;
  // Held frames of the account that a person would read.
  std::int64_t toRead(const std::string& account) const;
  Moves& moves() { return _moves; }
  PassPins& passPins() { return _passPins; }
  Traffic* traffic() const;
  const std::string& relayId() const { return _relayId; }

  static bool isHex(const HubJson& value, std::size_t n);

  // A direct packet that another relay brings: true given, false held,
  // nothing refused.
  std::optional<bool> deliver(const std::string& to, const std::string& from, ByteView payload);

  // The type-7 form of a type-1 frame: the sending device's name after the
  // sender id.
  static Bytes stamped(ByteView frame, const std::string& device);
  // The answer to a direct packet the federation took, once it reports:
  // (here, error word).
  static HubJson passAnswer(std::uint32_t seq, std::optional<bool> here, const std::optional<std::string>& err);

 private:
  struct Connection;
  using EndPtr = std::shared_ptr<HubEnd>;

  // Lifecycle.
  void bindFederation();
  bool fedOff() const;
  void moveChanged(MoveEntry& entry, MoveChange change);
  void retire(const std::string& id);
  std::int64_t checkRoomHome();
  void loadHeld();
  void keepLoaded(const std::string& room, const std::string& tag, HubHeld held);
  void sweep();
  HeldStore* heldStore();
  void closeHeldStore(bool clean);

  // Connections and the hello.
  void onFrame(const std::shared_ptr<Connection>& c, WsMessage message);
  void onHello(const std::shared_ptr<Connection>& c, const WsMessage& message);
  void refuse(const std::shared_ptr<Connection>& c, const HelloRefusal& refusal);
  void admit(const std::shared_ptr<Connection>& c, ClientHello hello, bool passProven);
  void afterHello(const std::shared_ptr<Connection>& c, WsMessage message);
  void leave(const std::shared_ptr<Connection>& c);
  void tell(HubSocket& socket, const HubJson& object);
  bool isHere(const std::string& id) const;
  bool knows(const std::string& id) const;

  // Binary frames of admitted ends; direct packets.
  void packet(const EndPtr& end, Bytes bytes);
  void direct(const EndPtr& end, Bytes bytes);
  void toldMoved(HubEnd& end, const std::string& id);

  // Frames of admitted ends that later work handles: rooms, presence
  // messages, room homes.
  void roomPacket(const EndPtr& end, Bytes bytes);
  void sharedSaid(const EndPtr& end, const HubJson& object);
  void roomSaid(const EndPtr& end, const HubJson& object);
  bool roomsAway(HubEnd& end, const std::string& text);
  bool roomsAway(HubEnd& end, ByteView frame);
  void goesHome(HubEnd& end);
  void outOfRooms(HubEnd& end);

  // Presence, as far as arrivals and departures need it.
  bool present(const std::string& account) const { return isHere(account); }
  bool shown(const std::string& account) const;
  void tellWatchers(const std::string& account, const HubJson& object);
  void stillHereOrGone(const std::string& account);

  // Held mail.
  bool hold(const std::string& to, SharedBytes frame, std::optional<std::string> byDevice);
  SharedBytes forDevice(const HubEnd& end, const SharedBytes& frame, const std::optional<std::string>& device) const;
  void handOver(const std::shared_ptr<HubSocket>& socket, std::vector<SharedBytes> frames,
                std::function<void(std::size_t)> notGiven, std::function<void()> gone);
  void holdAgain(const std::string& account, std::vector<HubHeld> frames);
  void unstore(HubHeld& held);
  bool mayStore() const;

  Loop& _loop;
  Moves _moves;
  std::string _relayId;
  PassPins _passPins;
  std::int64_t _since;
  bool _store;
  std::unique_ptr<HeldStore> _heldStore;
  bool _heldStoreMade = false;
  std::optional<std::filesystem::path> _heldDir;
  std::vector<std::string> _helpers;
  Federation& _federation;
  NameSet _names;
  std::optional<std::filesystem::path> _relayDir;
  WireBudget& _budget;
  std::int64_t _heldCap;
  std::int64_t _heldBytes = 0;
  std::int64_t _keptCap;
  struct History {
    std::vector<HubHeld> frames;
    std::string hash;
  };
  OrderedMap<std::string, History> _history;
  std::int64_t _historyBytes = 0;
  OrderedMap<std::string, std::vector<EndPtr>> _ends;
  std::unordered_set<std::string> _helloNonces;
  // Every connection from attach until it leaves.
  std::unordered_map<const Connection*, std::shared_ptr<Connection>> _conns;
  OrderedMap<std::string, std::vector<HubHeld>> _held;
  OrderedMap<std::string, std::int64_t> _lastSeen;
  OrderedMap<std::string, std::int64_t> _awaySince;
  OrderedMap<std::string, std::string> _modes;
  OrderedMap<std::string, std::vector<EndPtr>> _watchers;
  Timer _sweepTimer;
  Timer _roomHomeTimer;
  std::int64_t _connections = 0;
  bool _started = false;
  bool _stopped = false;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace talvo_relay
