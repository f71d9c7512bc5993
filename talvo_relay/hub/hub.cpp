#include "talvo_relay/hub/hub.h"

#include <algorithm>
#include <iostream>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/federation/federation.h"
#include "talvo_relay/federation/home_book.h"
#include "talvo_relay/store/held_store.h"
#include "talvo_relay/traffic/traffic.h"
#include "talvo_relay/wire/wire_budget.h"

namespace talvo_relay {

Hub::Hub(Loop& loop, std::optional<std::filesystem::path> relayDir, Federation& federation, std::int64_t heldCap,
         std::optional<std::filesystem::path> heldDir, const std::vector<std::string>& helpers, bool store,
         const std::vector<std::string>& names, std::optional<std::string> pass, std::string relayId,
         std::int64_t keptCap, WireBudget& budget)
    : _loop(loop),
      _moves(loop, relayDir),
      _relayId(std::move(relayId)),
      _passPins(loop, relayDir, std::move(pass), _relayId),
      _since(loop.nowMs()),
      _store(store),
      _heldDir(std::move(heldDir)),
      _helpers(linkHelpers(helpers)),
      _federation(federation),
      _names(hubNames(names)),
      _relayDir(std::move(relayDir)),
      _budget(budget),
      _heldCap(heldCap),
      _keptCap(keptCap) {
  bindFederation();
}

Hub::~Hub() { *_alive = false; }

void Hub::bindFederation() {
  _moves.listeners.push_back([this](MoveEntry& entry, MoveChange change) { moveChanged(entry, change); });
  _federation.bind([this](const std::string& to, const std::string& from,
                          SharedBytes payload) { return deliver(to, from, *payload); },
                   [this](const std::string& id) { return isHere(id); },
                   [this](const std::string& id) { return knows(id); }, &_moves,
                   [this](const std::string& nonce) { return _helloNonces.count(nonce) != 0; });
  // Guest ends and room homes need incoming relay links, which this relay
  // never takes: the federation's guest callbacks keep their defaults.
}

bool Hub::fedOff() const { return _federation.config().mode == FedMode::off; }

// What a change of the move book means here: a taken move retires the old
// id; every change goes to the other relays and to disk.
void Hub::moveChanged(MoveEntry& entry, MoveChange change) {
  if (change == MoveChange::taken) retire(entry.move.o());
  _federation.tellMove(entry);
  _moves.save();
}

void Hub::retire(const std::string& id) {
  if (auto* list = _ends.find(id)) {
    std::vector<EndPtr> snapshot = *list;
    for (const auto& end : snapshot) end->socket->close(hub_close::kMoved, hub_text::kMoved);
  }
  if (auto held = _held.take(id)) {
    for (auto& h : *held) {
      _heldBytes -= static_cast<std::int64_t>(h.size()) + kHeldOverhead;
      unstore(h);
    }
  }
}

// The budget paces the hub's sockets with the traffic meter, the only meter
// the relay gives it.
Traffic* Hub::traffic() const { return dynamic_cast<Traffic*>(_budget.meter()); }

bool Hub::isHex(const HubJson& value, std::size_t n) {
  return value.is_string() && isLowerHex(value.get_ref<const std::string&>(), n);
}

// ---- Lifecycle

void Hub::start() {
  _moves.load();
  _passPins.loadV2();
  _passPins.loadPass();
  loadHeld();
  _moves.settle();
  _federation.start();
  std::weak_ptr<bool> alive = _alive;
  if (!_roomHomeTimer.active()) {
    _roomHomeTimer = _loop.every(kRoomHomeMs, [this] {
      std::int64_t n = checkRoomHome();
      if (n > 0) {
        std::cout << "rooms: " << n << " connection(s) were not where their rooms are, closed to come back to them"
                  << std::endl;
      }
    });
  }
  if (!_sweepTimer.active()) {
    _sweepTimer = _loop.every(kSweepMs, [this] {
      sweep();
      _moves.settle();
      _moves.save();
    });
  }
}

void Hub::stop() {
  std::int64_t queued = _federation.queuedBytes();
  _sweepTimer.cancel();
  _roomHomeTimer.cancel();
  _passPins.stop();
  _moves.save();
  _federation.stop();
  std::vector<EndPtr> live;
  for (const auto& [account, ends] : _ends) live.insert(live.end(), ends.begin(), ends.end());
  for (const auto& end : live) end->socket->close(hub_close::kGoingAway);
  if (_heldStore) _heldStore->close(queued == 0 ? std::optional<std::int64_t>(_since) : std::nullopt);
}

HeldStore* Hub::heldStore() {
  if (!_heldStoreMade) {
    _heldStoreMade = true;
    if (_store) {
      if (_heldDir) {
        _heldStore = std::make_unique<HeldStore>(_loop, *_heldDir);
      } else if (_relayDir) {
        _heldStore = std::make_unique<HeldStore>(_loop, *_relayDir / kHeldFolder);
      }
    }
  }
  return _heldStore.get();
}

// Rooms live here until room homes arrive; nothing is ever away from them.
std::int64_t Hub::checkRoomHome() { return 0; }

// ---- What later work fills in. Until then room frames and room messages
// are not answered, and no end's rooms live elsewhere.

void Hub::roomPacket(const EndPtr&, Bytes) {}
void Hub::sharedSaid(const EndPtr&, const HubJson&) {}
void Hub::roomSaid(const EndPtr&, const HubJson&) {}
bool Hub::roomsAway(HubEnd&, const std::string&) { return false; }
bool Hub::roomsAway(HubEnd&, ByteView) { return false; }
void Hub::goesHome(HubEnd&) {}
void Hub::outOfRooms(HubEnd&) {}

// ---- Figures

std::int64_t Hub::connected() const {
  std::int64_t n = 0;
  for (const auto& [account, ends] : _ends) n += static_cast<std::int64_t>(ends.size());
  return n;
}

std::vector<std::pair<std::string, std::int64_t>> Hub::keptByRoom() const {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& [room, history] : _history) {
    std::int64_t bytes = 0;
    for (const auto& h : history.frames) bytes += static_cast<std::int64_t>(h.size());
    out.emplace_back(room, bytes);
  }
  return out;
}

std::optional<std::int64_t> Hub::oldestKept() const {
  std::optional<std::int64_t> oldest;
  auto see = [&](const std::vector<HubHeld>& list) {
    if (!list.empty() && (!oldest || list.front().at < *oldest)) oldest = list.front().at;
  };
  for (const auto& [room, history] : _history) see(history.frames);
  for (const auto& [account, list] : _held) see(list);
  return oldest;
}

// ---- Small shared operations

void Hub::tell(HubSocket& socket, const HubJson& object) {
  if (!socket.isOpen()) return;
  std::string text;
  try {
    text = object.dump(-1, ' ', false, HubJson::error_handler_t::replace);
  } catch (...) {
    return;
  }
  socket.addText(text);
}

bool Hub::isHere(const std::string& id) const { return _ends.contains(id); }

bool Hub::knows(const std::string& id) const {
  return isHere(id) || _lastSeen.contains(id) || _federation.homes().isOwn(id);
}

}  // namespace talvo_relay
