// Member connections: the greeting, the hello, admission with the hand-over
// of held mail, what later frames go to, and leaving.

#include <algorithm>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/federation/federation.h"
#include "talvo_relay/hub/hub.h"
#include "talvo_relay/traffic/traffic.h"
#include "talvo_relay/wire/secure_random.h"

namespace talvo_relay {

struct Hub::Connection {
  std::shared_ptr<HubSocket> socket;
  std::string place;
  Bytes nonce;
  std::string nonceHex;
  Timer helloTimer;
  bool counted = false;
  bool helloSeen = false;
  EndPtr end;
  std::shared_ptr<Federation::In> federation;
};

void Hub::attach(std::shared_ptr<HubSocket> socket, const std::string& place) {
  if (_connections >= kMaxConnections) {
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
  ++_connections;
  c->counted = true;
  c->nonce.resize(32);
  secureRandom(c->nonce);
  c->nonceHex = hexOf(c->nonce);
  _helloNonces.insert(c->nonceHex);

  std::weak_ptr<Connection> weak = c;
  c->helloTimer = _loop.after(kHelloMs, [weak] {
    auto conn = weak.lock();
    if (conn && !conn->end) conn->socket->close(hub_close::kNoHello, hub_text::kNoHello);
  });

  std::optional<HubJson> card = _federation.card();
  tell(*c->socket,
       serverHello(c->nonceHex, card ? &*card : nullptr, !_names.empty(), _passPins.hasPass(), _passPins.passSalt()));

  _conns.emplace(c.get(), c);
  std::weak_ptr<bool> alive = _alive;
  c->socket->listen({
      .onMessage =
          [this, alive, weak](WsMessage message) {
            auto conn = weak.lock();
            if (conn && alive.lock()) onFrame(conn, std::move(message));
          },
      .onEnd =
          [this, alive, weak] {
            auto conn = weak.lock();
            if (conn && alive.lock()) leave(conn);
          },
  });
}

void Hub::onFrame(const std::shared_ptr<Connection>& c, WsMessage message) {
  if (c->federation) {
    c->federation->heard(message);
  } else if (c->end) {
    afterHello(c, std::move(message));
  } else if (!c->helloSeen) {
    c->helloSeen = true;
    onHello(c, message);
  }
}

void Hub::onHello(const std::shared_ptr<Connection>& c, const WsMessage& message) {
  HubJson parsed;
  if (message.text) parsed = HubJson::parse(message.data.begin(), message.data.end(), nullptr, false);
  const HubJson* object = parsed.is_object() ? &parsed : nullptr;
  HelloSetting setting{.federationOn = !fedOff(), .moves = &_moves, .pins = &_passPins, .names = &_names};
  HelloVerdict verdict = judgeHello(object, c->nonce, c->place, setting);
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
      _passPins.delayRefusal([this, weak, refusal = verdict.refusal] {
        if (auto conn = weak.lock()) refuse(conn, refusal);
      });
      return;
    }
    case HelloVerdict::Kind::admit:
      admit(c, std::move(*verdict.hello), verdict.passProven);
      return;
  }
}

void Hub::refuse(const std::shared_ptr<Connection>& c, const HelloRefusal& refusal) {
  if (!refusal.message.is_null()) tell(*c->socket, refusal.message);
  c->socket->close(static_cast<std::uint16_t>(refusal.code), refusal.reason);
}

void Hub::admit(const std::shared_ptr<Connection>& c, ClientHello hello, bool passProven) {
  c->helloTimer.cancel();
  _helloNonces.erase(c->nonceHex);
  if (passProven) _passPins.passWasRight(hello.id);
  const std::string& id = hello.id;

  if (hello.peek) {
    HubJson answer = HubJson::object();
    answer["ok"] = true;
    answer["held"] = toRead(id);
    answer["peek"] = true;
    answer["here"] = isHere(id);
    tell(*c->socket, answer);
    c->socket->close(hub_close::kNormal, hub_text::kLooked);
    return;
  }

  std::weak_ptr<HubSocket> weakSocket = c->socket;
  std::weak_ptr<bool> alive = _alive;
  auto end = std::make_shared<HubEnd>(
      id, c->socket,
      [this, alive, weakSocket](const HubJson& object) {
        auto socket = weakSocket.lock();
        if (socket && alive.lock()) tell(*socket, object);
      },
      hello.device, c->place, hello.stamp);
  bool first = !present(id);

  // One end per device name, at most eight per account: the newest wins.
  auto* list = _ends.find(id);
  if (!list) list = &_ends.put(id, {});
  std::vector<EndPtr> replaced;
  for (std::size_t i = 0; i < list->size(); ++i) {
    bool sameDevice = (*list)[i]->device == end->device;
    bool oldest = i == 0 && list->size() >= kMaxEndsPerAccount;
    if (sameDevice || oldest) replaced.push_back((*list)[i]);
  }
  std::erase_if(*list,
                [&](const EndPtr& e) { return std::find(replaced.begin(), replaced.end(), e) != replaced.end(); });
  list->push_back(end);
  for (const auto& old : replaced) old->socket->close(hub_close::kReplaced, hub_text::kReplaced);

  std::int64_t now = _loop.nowMs();
  if (_awaySince.erase(id) && !first) {
    tellWatchers(id, HubJson{{"away", id}, {"is", false}, {"at", now}});
  }
  c->end = end;

  // Held mail: what this device sent to its own account stays for the others.
  std::vector<HubHeld> fresh = _heldMail.takeFor(id, end->device);

  goesHome(*end);

  HubJson welcome = HubJson::object();
  welcome["ok"] = true;
  welcome["held"] = fresh.size();
  welcome["now"] = now;
  welcome["since"] = _since;
  if (!_helpers.empty()) welcome["helpers"] = _helpers;
  tell(*c->socket, welcome);

  _heldMail.giveTo(*end, std::move(fresh));

  if (first && hello.mode && (*hello.mode == "busy" || *hello.mode == "invisible")) _modes.put(id, *hello.mode);

  if (end->goesHome) {
    HubJson note = HubJson::object();
    note["present"] = true;
    if (hello.mode) note["mode"] = *hello.mode;
    note["key"] = hello.keyBase64;
    roomsAway(*end, note.dump(-1, ' ', false, HubJson::error_handler_t::replace));
  }

  if (first && shown(id)) {
    tellWatchers(id, HubJson{{"came", id}});
    if (const auto* mode = _modes.find(id); mode && *mode == "busy")
      tellWatchers(id, HubJson{{"busy", id}, {"is", true}});
  }
}

void Hub::afterHello(const std::shared_ptr<Connection>& c, WsMessage message) {
  const EndPtr& end = c->end;
  if (!message.text) {
    packet(end, std::move(message.data));
    return;
  }
  HubJson object = HubJson::parse(message.data.begin(), message.data.end(), nullptr, false);
  if (!object.is_object()) return;
  if (auto ping = object.find("ping"); ping != object.end()) {
    tell(*c->socket, HubJson{{"pong", *ping}});
    return;
  }
  if (object.contains("push")) {
    tell(*c->socket, HubJson{{"push", false}});
    return;
  }
  auto dir = object.find("dir");
  bool dirText = dir != object.end() && dir->is_string();
  if (!fedOff() && dirText && _federation.takes(object)) {
    _federation.said(end->account, object, end->send, end->place);
    return;
  }
  std::string text(message.data.begin(), message.data.end());
  auto watch = object.find("watch");
  auto mode = object.find("mode");
  auto away = object.find("away");
  if (dirText || (watch != object.end() && watch->is_array()) || (mode != object.end() && mode->is_string()) ||
      (away != object.end() && away->is_boolean())) {
    if (!roomsAway(*end, text)) sharedSaid(end, object);
    return;
  }
  for (const char* key : {"join", "anchor", "leave", "look", "unlook"}) {
    if (object.contains(key)) {
      if (!roomsAway(*end, text)) roomSaid(end, object);
      return;
    }
  }
}

void Hub::leave(const std::shared_ptr<Connection>& c) {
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
  EndPtr end = std::move(c->end);
  c->end.reset();
  outOfRooms(*end);
  if (end->number) {
    // Ends whose rooms live elsewhere are numbered; none yet.
  }
  for (const auto& account : end->watching) {
    if (auto* set = _watchers.find(account)) {
      std::erase(*set, end);
      if (set->empty()) _watchers.erase(account);
    }
  }
  end->watching.clear();
  if (auto* list = _ends.find(end->account)) {
    auto it = std::find(list->begin(), list->end(), end);
    if (it != list->end()) {
      list->erase(it);
      if (list->empty()) _ends.erase(end->account);
      stillHereOrGone(end->account);
    }
  }
}

// ---- Presence, as far as arrivals and departures need it

bool Hub::shown(const std::string& account) const {
  if (!present(account)) return false;
  const auto* mode = _modes.find(account);
  return !mode || *mode != "invisible";
}

void Hub::tellWatchers(const std::string& account, const HubJson& object) {
  auto* set = _watchers.find(account);
  if (!set) return;
  std::vector<EndPtr> snapshot = *set;
  for (const auto& watcher : snapshot) watcher->send(object);
}

void Hub::stillHereOrGone(const std::string& account) {
  std::int64_t now = _loop.nowMs();
  if (present(account)) {
    bool all = true;
    if (const auto* list = _ends.find(account)) {
      for (const auto& e : *list) all = all && e->away;
    }
    if (all != _awaySince.contains(account)) {
      if (all) {
        _awaySince.put(account, now);
      } else {
        _awaySince.erase(account);
      }
      if (shown(account)) tellWatchers(account, HubJson{{"away", account}, {"is", all}, {"at", now}});
    }
    return;
  }
  auto mode = _modes.take(account);
  auto awayAt = _awaySince.take(account);
  std::int64_t at = awayAt.value_or(now);
  if (mode && *mode == "invisible") return;
  _lastSeen.put(account, at);
  _lastSeen.trim(kLastSeen);
  tellWatchers(account, HubJson{{"went", account}, {"at", at}});
}

}  // namespace talvo_relay
