// Member connections: the greeting, the hello, admission with the hand-over
// of held mail, and leaving.

#include "talvo_relay/hub/hub_admission.h"

#include <algorithm>
#include <optional>

#include "talvo_relay/base/json_depth.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/federation/hub_doors.h"
#include "talvo_relay/hub/hub_socket.h"
#include "talvo_relay/hub/hub_tell.h"
#include "talvo_relay/wire/secure_random.h"

namespace talvo_relay {

struct HubAdmission::Connection {
  std::shared_ptr<HubSocket> socket;
  std::string place;
  Bytes nonce;
  std::string nonceHex;
  Timer helloTimer;
  bool counted = false;
  bool helloSeen = false;
  // Counted in `_seatedAt`: admitted, and not yet gone or made way.
  bool seated = false;
  // When it last sent a frame: the longest idle end makes way first.
  std::int64_t heardAt = 0;
  // Its refusal, held back.
  std::optional<std::uint64_t> heldRefusal;
  // Its place in `_waiting` while it waits for its hello.
  std::optional<std::list<Connection*>::iterator> waiting;
  std::shared_ptr<HubEnd> end;
  std::shared_ptr<HelloDoor::In> federation;
};

HubAdmission::HubAdmission(AdmissionBack& hub, Loop& loop, HelloDoor& federation, PassPins& pins, HeldMail& held)
    : _hub(hub), _loop(loop), _federation(federation), _pins(pins), _held(held) {}

HubAdmission::~HubAdmission() = default;

void HubAdmission::attach(std::shared_ptr<HubSocket> socket, const std::string& place) {
  const bool over = full() && fairerWith(place);
  makeRoom(place, over);
  if (_connections >= kMaxConnections && !over) {
    // Nothing else owns the socket: it keeps itself until its close is done.
    HubSocket& s = *socket;
    // It is let go on a later task, never inside its own close.
    Loop& loop = _loop;
    s.close(hub_close::kFull, hub_text::kFull,
            [&loop, keep = std::move(socket)]() mutable { loop.defer([gone = std::move(keep)] {}); });
    return;
  }
  auto c = std::make_shared<Connection>();
  c->socket = std::move(socket);
  c->place = place;
  c->heardAt = _loop.nowMs();
  ++_connections;
  c->counted = true;
  c->waiting = _waiting.insert(_waiting.end(), c.get());
  ++_waitingAt[place];
  c->nonce.resize(32);
  secureRandom(c->nonce);
  c->nonceHex = hexOf(c->nonce);
  _helloNonces.insert(c->nonceHex);

  std::weak_ptr<Connection> weak = c;
  c->helloTimer = _loop.after(kHelloMs, [weak] {
    auto conn = weak.lock();
    if (conn && !conn->end) conn->socket->close(hub_close::kNoHello, hub_text::kNoHello);
  });

  tell(*c->socket, _hub.greeting(c->nonceHex));

  _conns.emplace(c.get(), c);
  Alive::Watch alive = _alive.watch();
  c->socket->listen({
      .onMessage =
          [this, alive, weak](WsMessage message) {
            auto conn = weak.lock();
            if (conn && !alive.gone()) onFrame(conn, std::move(message));
          },
      .onEnd =
          [this, alive, weak] {
            auto conn = weak.lock();
            if (conn && !alive.gone()) leave(conn);
          },
  });
}

void HubAdmission::onFrame(const std::shared_ptr<Connection>& c, WsMessage message) {
  c->heardAt = _loop.nowMs();
  if (c->federation) {
    c->federation->heard(message);
  } else if (c->end) {
    _hub.heard(c->end, std::move(message));
  } else if (!c->helloSeen) {
    c->helloSeen = true;
    onHello(c, message);
  }
}

void HubAdmission::onHello(const std::shared_ptr<Connection>& c, const WsMessage& message) {
  HubJson parsed;
  if (message.text) parsed = parseJsonBounded<HubJson>(message.data);
  const HubJson* object = parsed.is_object() ? &parsed : nullptr;
  HelloVerdict verdict = _hub.judge(object, c->nonce, c->place);
  // A socket whose refusal is held back still holds a hello-less slot, and
  // makes room like the others.
  if (verdict.kind != HelloVerdict::Kind::refuseLater) heard(*c);
  switch (verdict.kind) {
    case HelloVerdict::Kind::federation:
      c->helloTimer.cancel();
      _helloNonces.erase(c->nonceHex);
      c->federation = _federation.incoming(c->socket, parsed, c->nonce, c->place);
      return;
    case HelloVerdict::Kind::refuse:
      refuse(c, verdict.refusal);
      return;
    case HelloVerdict::Kind::refuseLater: {
      c->helloTimer.cancel();
      std::weak_ptr<Connection> weak = c;
      c->heldRefusal = _pins.delayRefusal([this, weak, refusal = verdict.refusal] {
        auto conn = weak.lock();
        if (!conn) return;
        conn->heldRefusal.reset();
        heard(*conn);
        refuse(conn, refusal);
      });
      return;
    }
    case HelloVerdict::Kind::admit:
      admit(c, std::move(*verdict.hello), verdict.passProven);
      return;
  }
}

void HubAdmission::refuse(const std::shared_ptr<Connection>& c, const HelloRefusal& refusal) {
  if (!refusal.message.is_null()) tell(*c->socket, refusal.message);
  c->socket->close(static_cast<std::uint16_t>(refusal.code), refusal.reason);
}

void HubAdmission::admit(const std::shared_ptr<Connection>& c, ClientHello hello, bool passProven) {
  c->helloTimer.cancel();
  _helloNonces.erase(c->nonceHex);
  if (passProven) _pins.passWasRight(hello.id);
  const std::string& id = hello.id;

  if (hello.peek) {
    HubJson answer = HubJson::object();
    answer["ok"] = true;
    answer["held"] = _hub.toRead(id);
    answer["peek"] = true;
    answer["here"] = _hub.isHere(id);
    tell(*c->socket, answer);
    c->socket->close(hub_close::kNormal, hub_text::kLooked);
    return;
  }

  // Over the slots: the place holding the most makes way, unless another
  // member from this place came first.
  if (seats() > kMaxConnections && !makeWayFor(c->place)) {
    c->socket->close(hub_close::kFull, hub_text::kFull);
    return;
  }

  std::weak_ptr<HubSocket> weakSocket = c->socket;
  Alive::Watch alive = _alive.watch();
  auto end = std::make_shared<HubEnd>(
      id, c->socket,
      [alive, weakSocket](const HubJson& object) {
        auto socket = weakSocket.lock();
        if (socket && !alive.gone()) tell(*socket, object);
      },
      hello.device, c->place, hello.stamp);
  bool first = _hub.seat(end);
  c->end = end;
  c->seated = true;
  ++_seatedAt[c->place];

  // The device's earlier socket still had letters in flight: its stream
  // settles first, so this one goes on from where its acknowledgements
  // stopped. Letters given meanwhile wait in the log.
  auto replacing = std::move(end->replacing);
  end->replacing.clear();
  if (replacing.empty() || !c->socket->member()) {
    welcome(end, hello, first);
    return;
  }
  auto left = std::make_shared<std::size_t>(replacing.size());
  auto waited = std::make_shared<ClientHello>(std::move(hello));
  for (const auto& old : replacing) {
    if (auto* s = old->member()) {
      s->whenSettled([this, alive, end, left, waited, first] {
        if (!alive.gone() && --*left == 0 && end->socket->isOpen()) welcome(end, *waited, first);
      });
    } else if (--*left == 0 && end->socket->isOpen()) {
      welcome(end, *waited, first);
    }
  }
}

void HubAdmission::welcome(const std::shared_ptr<HubEnd>& end, const ClientHello& hello, bool first) {
  // Held mail: what this device sent to its own account stays for the others.
  const std::size_t waiting = _held.waitingFor(end->account, end->device);
  _hub.goesHome(end);

  HubJson welcome = HubJson::object();
  welcome["ok"] = true;
  welcome["held"] = waiting;
  welcome["now"] = _loop.nowMs();
  welcome["since"] = _hub.since();
  if (!_hub.helpers().empty()) welcome["helpers"] = _hub.helpers();
  tell(*end->socket, welcome);

  _held.open(*end);

  _hub.arrived(*end, hello, first);
}

void HubAdmission::closeWaiting(std::uint16_t code) {
  std::vector<std::shared_ptr<Connection>> waiting;
  for (const auto& [key, c] : _conns) {
    if (!c->end && !c->federation) waiting.push_back(c);
  }
  for (const auto& c : waiting) {
    c->helloTimer.cancel();
    c->socket->close(code);
  }
}

void HubAdmission::heard(Connection& c) {
  if (!c.waiting) return;
  _waiting.erase(*c.waiting);
  c.waiting.reset();
  auto at = _waitingAt.find(c.place);
  if (at != _waitingAt.end() && --at->second <= 0) _waitingAt.erase(at);
}

void HubAdmission::letGo(Connection& c) {
  heard(c);
  unseat(c);
  // Uncounted now, so the newcomer has its slot at once; its leave comes
  // once the close is done.
  if (c.counted) {
    c.counted = false;
    --_connections;
  }
  c.helloTimer.cancel();
  // Held here: nothing of the connection is touched once its close began.
  const std::shared_ptr<HubSocket> socket = c.socket;
  socket->close(hub_close::kFull, hub_text::kFull);
}

void HubAdmission::makeRoom(const std::string& place, bool over) {
  auto here = _waitingAt.find(place);
  if (here != _waitingAt.end() && here->second >= kWaitingPerPlace) {
    auto oldest = std::find_if(_waiting.begin(), _waiting.end(), [&](const Connection* c) { return c->place == place; });
    if (oldest != _waiting.end()) letGo(**oldest);
  }
  // Past the slots a hello-less socket makes room only where that frees one.
  const bool forSlot = !over && _connections >= kMaxConnections && !full();
  if (!_waiting.empty() && (waiting() >= kMaxWaiting || forSlot)) letGo(*_waiting.front());
}

std::int64_t HubAdmission::seatedAt(const std::string& place) const {
  auto it = _seatedAt.find(place);
  return it == _seatedAt.end() ? 0 : it->second;
}

std::int64_t HubAdmission::mostSeated() const {
  std::int64_t most = 0;
  for (const auto& [at, n] : _seatedAt) most = std::max(most, n);
  return most;
}

bool HubAdmission::fairerWith(const std::string& place) const { return seatedAt(place) + 1 < mostSeated(); }

bool HubAdmission::makeWayFor(const std::string& place) {
  if (!fairerWith(place)) return false;
  const std::int64_t most = mostSeated();
  Connection* idlest = nullptr;
  for (const auto& [key, c] : _conns) {
    if (!c->seated || !c->socket->isOpen() || seatedAt(c->place) != most) continue;
    if (!idlest || c->heardAt < idlest->heardAt) idlest = c.get();
  }
  if (!idlest) return false;
  letGo(*idlest);
  return true;
}

void HubAdmission::unseat(Connection& c) {
  if (!c.seated) return;
  c.seated = false;
  auto at = _seatedAt.find(c.place);
  if (at != _seatedAt.end() && --at->second <= 0) _seatedAt.erase(at);
}

void HubAdmission::leave(const std::shared_ptr<Connection>& c) {
  heard(*c);
  unseat(*c);
  if (c->heldRefusal) _pins.cancelRefusal(*c->heldRefusal);
  _conns.erase(c.get());
  c->helloTimer.cancel();
  _helloNonces.erase(c->nonceHex);
  if (c->counted) {
    c->counted = false;
    --_connections;
  }
  if (c->federation) {
    auto handle = std::move(c->federation);
    c->federation.reset();
    handle->gone();
  }
  if (!c->end) return;
  std::shared_ptr<HubEnd> end = std::move(c->end);
  c->end.reset();
  _hub.unseat(end);
}

}  // namespace talvo_relay
