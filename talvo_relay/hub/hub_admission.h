#pragma once
// Member connections from attach until they leave: the greeting with its
// nonce, the hello and its verdict, refusals, the peek answer and admission
// with the welcome and the hand-over of held mail. The hub owns it; what an
// admitted end sends goes to the hub.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "talvo_relay/base/alive.h"
#include "talvo_relay/hub/hello.h"
#include "talvo_relay/hub/hub_end.h"
#include "talvo_relay/base/loop.h"

namespace talvo_relay {

class HeldMail;
class HelloDoor;
class PassPins;

// What admission asks of the hub that owns it: the greeting and the verdict
// on a hello, the peek answer's facts, an admitted end's seat among its
// account's ends (true when it is the first), its welcome's facts, its
// arrival after the welcome, its frames, and its leaving.
class AdmissionBack {
 public:
  virtual HubJson greeting(const std::string& nonceHex) const = 0;
  virtual HelloVerdict judge(const HubJson* object, ByteView nonce, const std::string& place) = 0;
  virtual std::int64_t toRead(const std::string& account) const = 0;
  virtual bool isHere(const std::string& id) const = 0;
  virtual bool seat(const std::shared_ptr<HubEnd>& end) = 0;
  virtual void goesHome(const std::shared_ptr<HubEnd>& end) = 0;
  virtual std::int64_t since() const = 0;
  virtual const std::vector<std::string>& helpers() const = 0;
  virtual void arrived(HubEnd& end, const ClientHello& hello, bool first) = 0;
  virtual void heard(const std::shared_ptr<HubEnd>& end, WsMessage message) = 0;
  virtual void unseat(const std::shared_ptr<HubEnd>& end) = 0;

 protected:
  ~AdmissionBack() = default;
};

class HubAdmission {
 public:
  static constexpr std::int64_t kMaxConnections = 200;
  static constexpr std::int64_t kHelloMs = 10'000;
  // Connections that have not said hello yet may hold only this share of
  // the slots, and only a few from one place; past either bound the one of
  // them that has waited longest makes room. So a crowd that never says
  // hello cannot keep members out: a member's hello comes within a round
  // trip, while the crowd's sockets wait out their 10 s.
  static constexpr std::int64_t kMaxWaiting = kMaxConnections / 4;
  // As many as the local-network door lets one device keep open.
  static constexpr std::int64_t kWaitingPerPlace = 8;
  // Slots go round the places members come from: when every slot is past
  // its hello, a member from a place that holds fewer ends than the place
  // holding the most (counting the newcomer) may still say its hello, over
  // the slots, within the hello-less share; once its hello is good, the
  // longest idle end of the place holding the most makes way ("full").

  // All outlive admission: they are the hub's.
  HubAdmission(AdmissionBack& hub, Loop& loop, HelloDoor& federation, PassPins& pins, HeldMail& held);
  ~HubAdmission();
  HubAdmission(const HubAdmission&) = delete;
  HubAdmission& operator=(const HubAdmission&) = delete;

  // A member socket already upgraded, with its place.
  void attach(std::shared_ptr<HubSocket> socket, const std::string& place);

  // Member sockets attached and not yet gone.
  std::int64_t connections() const { return _connections; }
  // Full with connections past their hello: one still waiting for its hello
  // would make room for a newcomer.
  bool full() const { return seats() >= kMaxConnections; }
  // Whether a member from `place` would make the slots fairer: its place,
  // with it, would hold fewer ends than the place that holds the most.
  bool fairerWith(const std::string& place) const;
  // Connections still waiting for their hello.
  std::int64_t waiting() const { return static_cast<std::int64_t>(_waiting.size()); }
  // Whether the hex nonce is one a connection still in its hello was given.
  bool isOwnNonce(const std::string& nonce) const { return _helloNonces.count(nonce) != 0; }
  // Closes every member connection still in its hello with `code` (the hub
  // stops: admitted ends are closed by the hub).
  void closeWaiting(std::uint16_t code);

 private:
  struct Connection;

  void onFrame(const std::shared_ptr<Connection>& c, WsMessage message);
  void onHello(const std::shared_ptr<Connection>& c, const WsMessage& message);
  void refuse(const std::shared_ptr<Connection>& c, const HelloRefusal& refusal);
  void admit(const std::shared_ptr<Connection>& c, ClientHello hello, bool passProven);
  // The welcome and the hand-over of held mail to an admitted end.
  void welcome(const std::shared_ptr<HubEnd>& end, const ClientHello& hello, bool first);
  void leave(const std::shared_ptr<Connection>& c);
  // The connection said its hello (or left): it waits no more.
  void heard(Connection& c);
  // Makes room for a newcomer from `place` among those waiting for their
  // hello: each one past a bound is let go, longest waiting first. `over`:
  // the newcomer comes over the slots (fairerWith), and needs only its share
  // of the hello-less.
  void makeRoom(const std::string& place, bool over);
  // Closes a connection "full" to make room, counting it out at once.
  void letGo(Connection& c);
  // Takes an admitted end out of `_seatedAt`.
  void unseat(Connection& c);
  // Connections that are not waiting for their hello.
  std::int64_t seats() const { return _connections - static_cast<std::int64_t>(_waiting.size()); }
  // Admitted ends per place, and at the place holding the most.
  std::int64_t seatedAt(const std::string& place) const;
  std::int64_t mostSeated() const;
  // Closes the longest idle end of the place holding the most, for a member
  // from `place` past the slots; false when that would not be fairer.
  bool makeWayFor(const std::string& place);

  AdmissionBack& _hub;
  Loop& _loop;
  HelloDoor& _federation;
  PassPins& _pins;
  HeldMail& _held;
  std::unordered_set<std::string> _helloNonces;
  // Every connection from attach until it leaves.
  std::unordered_map<const Connection*, std::shared_ptr<Connection>> _conns;
  std::int64_t _connections = 0;
  // Counted connections without a hello yet, longest waiting first.
  std::list<Connection*> _waiting;
  std::unordered_map<std::string, std::int64_t> _waitingAt;
  // Admitted ends per place, counted until they leave or make way; no more
  // places than connections.
  std::unordered_map<std::string, std::int64_t> _seatedAt;
  Alive _alive;
};

}  // namespace talvo_relay
