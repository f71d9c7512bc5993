#include "talvo_relay/hub/hub.h"
#include "talvo_relay/hub/hub_frames.h"
#include "talvo_relay/hub/hub_socket.h"
#include "talvo_relay/hub/hub_tell.h"

#include <algorithm>

#include "talvo_relay/base/json_depth.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/federation/federation.h"
#include "talvo_relay/federation/home_book.h"
#include "talvo_relay/store/held_store.h"
#include "talvo_relay/traffic/traffic.h"
#include "talvo_relay/wire/wire_budget.h"

namespace talvo_relay {

Hub::Hub(Loop& loop, Federation& federation, WireBudget& budget, HubOptions options)
    : _loop(loop),
      _moves(loop, options.relayDir, Moves::kMaxEntries, options.io, options.worker),
      _relayId(std::move(options.relayId)),
      _passPins(loop, options.io, options.worker, options.relayDir, std::move(options.pass), _relayId,
                options.passUnread),
      _since(loop.nowMs()),
      _helpers(linkHelpers(options.helpers)),
      _federation(federation),
      _names(hubNames(options.names)),
      _budget(budget),
      _traffic(options.traffic),
      _heldMail(loop, budget, options),
      _history(loop, _heldMail, options.keptCap, options.keptLifeMs),
      _grantBook(loop, options.io, options.worker, options.store ? options.relayDir : std::nullopt),
      _rooms(loop, _history, options.traffic),
      _admission(*this, loop, federation, _passPins, _heldMail),
      _turn(std::move(options.turn)),
      _presence(loop, _ends),
      _direct(federation, _moves, _heldMail, _presence, _ends),
      _away(*this, loop, federation, _moves, _rooms, _presence) {
  _presence.setGuests(&_away.guestEnds());
  _rooms.ice = [this](const std::string& account, std::int64_t now) { return _turn.serverFor(account, now); };
  _rooms.shown = [this](const std::string& account) {
    return !_presence.present(account) || _presence.shown(account);
  };
  _rooms.grantBook = &_grantBook;
  bindFederation();
}

Hub::~Hub() {
  _federation.unbind(*this);
  _alive.end();
}

void Hub::bindFederation() {
  _moves.listeners.add([this](MoveEntry& entry, MoveChange change) { moveChanged(entry, change); }).release();
  _federation.bind(*this);
}

bool Hub::isOwnNonce(const std::string& nonce) const { return _admission.isOwnNonce(nonce); }

bool Hub::fedOff() const { return _federation.config().mode == FedMode::off; }

Traffic* Hub::traffic() const { return _traffic; }

// ---- Lifecycle

void Hub::start() {
  _moves.load();
  _passPins.loadV2();
  _passPins.loadPass();
  _heldMail.load(_since, _history.lifeMs(), [this](const std::string& room, const std::string& tag, HubHeld held) {
    _history.keep(room, tag, nullptr, std::move(held));
  });
  _grantBook.load();
  sweepGrants();
  _moves.settle();
  _federation.start();
  _away.start();
  if (!_sweepTimer.active()) {
    _sweepTimer = _loop.every(kSweepMs, [this] {
      sweep();
      _moves.settle();
      _moves.saveSoon();
    });
  }
}

void Hub::stop() {
  std::int64_t queued = _federation.queuedBytes();
  _sweepTimer.cancel();
  _away.stop();
  _passPins.stop();
  _grantBook.stop();
  _moves.save();
  _federation.stop();
  // Mail in flight is settled before the store closes: what members were
  // given and never acknowledged is held on disk for their next hello.
  for (const auto& end : liveEnds()) {
    if (auto* member = end->socket->member()) {
      member->endNow(hub_close::kGoingAway);
    } else {
      end->socket->close(hub_close::kGoingAway);
    }
  }
  _admission.closeWaiting(hub_close::kGoingAway);
  _heldMail.close(queued == 0 ? std::optional<std::int64_t>(_since) : std::nullopt);
}

void Hub::sweep() {
  _history.sweep();
  sweepGrants();
  _heldMail.sweep();
}

void Hub::sweepGrants() {
  _grantBook.sweep([this](const std::string& key) { return _rooms.lives(key) || _history.holds(key); });
}

// ---- Admitted ends

void Hub::attach(std::shared_ptr<HubSocket> socket, const std::string& place) {
  _admission.attach(std::move(socket), place);
}

HubJson Hub::greeting(const std::string& nonceHex) const {
  std::optional<HubJson> card = _federation.card();
  // While the phrase is unread members are told one is asked for, so that
  // those who know it send their proof.
  return serverHello(nonceHex, card ? &*card : nullptr, !_names.empty(), _passPins.hasPass() || _passPins.unread(),
                     _passPins.passSalt());
}

HelloVerdict Hub::judge(const HubJson* object, ByteView nonce, const std::string& place) {
  HelloSetting setting{.federationOn = !fedOff(), .moves = &_moves, .pins = &_passPins, .names = &_names};
  return judgeHello(object, nonce, place, setting);
}

bool Hub::seat(const EndPtr& end) {
  const std::string& id = end->account;
  // First: the account had neither a live nor a guest end.
  bool first = !_presence.present(id);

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
  for (const auto& old : replaced) {
    // A socket of the same device with mail its peer never acknowledged is
    // not read any more: it is cut, and the newcomer's mail waits for what
    // it hands back.
    auto* member = old->socket->member();
    if (member && old->device == end->device && member->mailInFlight() > 0) {
      end->replacing.push_back(old->socket);
      member->cut(hub_close::kReplaced, hub_text::kReplaced);
      continue;
    }
    old->socket->close(hub_close::kReplaced, hub_text::kReplaced);
  }

  _presence.seated(id, first);
  return first;
}

// Rooms will send an end whose rooms live at another relay there once it is
// welcomed; presence tells the watchers.
void Hub::arrived(HubEnd& end, const ClientHello& hello, bool first) {
  if (end.goesHome) {
    HubJson present = HubJson::object();
    present["present"] = true;
    if (hello.mode) present["mode"] = *hello.mode;
    present["key"] = hello.keyBase64;
    _away.toHome(end, WsMessage{true, bytesOf(present.dump(-1, ' ', false, HubJson::error_handler_t::replace))});
  }
  _presence.arrived(end.account, first, hello.mode);
}

void Hub::unseat(const EndPtr& end) {
  _rooms.outOfRooms(end);
  _away.leftHome(*end);
  _presence.unwatchAll(*end);
  if (auto* list = _ends.find(end->account)) {
    auto it = std::find(list->begin(), list->end(), end);
    if (it != list->end()) {
      list->erase(it);
      if (list->empty()) _ends.erase(end->account);
      _presence.stillHereOrGone(end->account);
    }
  }
}

void Hub::heard(const EndPtr& end, WsMessage message) {
  if (!message.text) {
    packet(end, std::move(message.data));
    return;
  }
  const HubJson object = parseJsonBounded<HubJson>(message.data);
  if (!object.is_object()) return;
  if (auto ping = object.find("ping"); ping != object.end()) {
    tell(*end->socket, HubJson{{"pong", *ping}});
    return;
  }
  if (object.contains("push")) {
    tell(*end->socket, HubJson{{"push", false}});
    return;
  }
  auto dir = object.find("dir");
  const bool dirText = dir != object.end() && dir->is_string();
  if (!fedOff() && dirText && _federation.takes(object)) {
    _federation.said(end->account, object, end->send, end->place);
    return;
  }
  // Presence takes "watch", "mode", "away" and the directory messages the
  // federation left ("move" is the hub's). Presence and room messages go to
  // the end's room home instead while its rooms live at another relay.
  if (HubPresence::sharedWithRooms(object)) {
    if (!_away.toHome(*end, message)) sharedSaid(end, object);
    return;
  }
  if (HubRooms::aboutRooms(object) && !_away.toHome(*end, message)) _rooms.said(end, object);
}

void Hub::packet(const EndPtr& end, Bytes bytes) {
  using namespace hub_frames;
  if (bytes.empty() || bytes.size() > kMaxBinary) {
    end->socket->close(hub_close::kTooBig, hub_text::kTooBig);
    return;
  }
  constexpr std::size_t kMaxNote = kRoomHeader + 512;
  std::uint8_t type = bytes[0];
  if ((type == kDirect || type == kQuietDirect) && bytes.size() >= kDirectHeader + 1) {
    _direct.direct(end, std::move(bytes));
    return;
  }
  // Room frames go to the end's room home instead while its rooms live at
  // another relay (a guest end never goes home).
  if (end->goesHome && (type == kRoomPacket || type == kKeptRoomPacket || type == kRoomNote) &&
      _away.toHome(*end, WsMessage{false, bytes})) {
    return;
  }
  const bool roomPacket = (type == kRoomPacket || type == kKeptRoomPacket) && bytes.size() >= kRoomHeader + 1;
  const bool roomNote = type == kRoomNote && bytes.size() >= kRoomHeader + 1 && bytes.size() <= kMaxNote;
  if (roomPacket || roomNote) _rooms.packet(end, std::move(bytes));
  // Anything else is ignored without an answer.
}

// ---- Figures

std::vector<Hub::EndPtr> Hub::liveEnds() const {
  std::vector<EndPtr> live;
  for (const auto& [account, ends] : _ends) live.insert(live.end(), ends.begin(), ends.end());
  return live;
}

std::int64_t Hub::connected() const {
  std::int64_t n = 0;
  for (const auto& [account, ends] : _ends) n += static_cast<std::int64_t>(ends.size());
  return n;
}

std::vector<std::pair<std::string, std::int64_t>> Hub::keptByRoom() const { return _history.byRoom(); }

std::optional<std::int64_t> Hub::oldestKept() const {
  std::optional<std::int64_t> oldest = _history.oldest();
  if (auto held = _heldMail.oldest(); held && (!oldest || *held < *oldest)) oldest = held;
  return oldest;
}

// ---- Small shared operations

bool Hub::isHere(const std::string& id) const { return _ends.contains(id); }

bool Hub::knows(const std::string& id) const {
  return isHere(id) || _presence.seen(id) || _federation.homes().isOwn(id);
}

}  // namespace talvo_relay
