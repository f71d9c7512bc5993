/*
 * Runs one relay's side of a federation of hubs from a single self-rearming timer. Construction
 * builds the parts, start() runs the first tick, and each later tick drives the links, reloads
 * circle grants and redials the via hub. Most public calls only check the mode, the stop flag and
 * whether links exist, then hand over to the links' directory, forwarder or circles. Timer, dial
 * and deferred callbacks capture this, so they first ask an alive watch whether the federation is
 * still there.
 */
#include "talvo_relay/federation/federation.h"

#include <cstdio>

#include "talvo_relay/base/log.h"
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/federation/circle_grants.h"
#include "talvo_relay/federation/home_book.h"
#include "talvo_relay/federation/hop_links.h"
#include "talvo_relay/federation/link_frames.h"
#include "talvo_relay/federation/manage_door.h"
#include "talvo_relay/federation/moves.h"
#include "talvo_relay/federation/public_book.h"
#include "talvo_relay/federation/relay_links.h"

namespace talvo_relay {

Federation::Federation(Loop& loop, FileIo& io, FedConfig config, std::optional<std::filesystem::path> dir,
                       HomeBook& homes, FederationParts parts)
    : _loop(loop),
      _io(io),
      _config(std::move(config)),
      _dir(std::move(dir)),
      _homes(homes),
      _guard(loop),
      _publicStore(parts.publicStore),
      _circleAnswerer(std::move(parts.circleAnswerer)),
      _shapeCheck(std::move(parts.shapeCheck)) {
  // A dial handed in replaces the guard's own, which is how a caller can send every URL to
  // loopback.
  if (parts.dial) {
    _dial = std::move(parts.dial);
  } else {
    _dial = [this](const std::string& url, DialDone done) { _guard.dial(url, std::move(done)); };
  }
  // These parts are built in every mode, and before the links, which are given them by
  // dereferencing the pointers.
  _hops = std::make_unique<HopLinks>(_loop);
  _circles = std::make_unique<CircleGrantsState>();
  std::optional<std::filesystem::path> managers;
  if (_dir) managers = *_dir / std::string(ManageDoor::kFileName);
  _manage = std::make_unique<ManageDoor>(_loop, std::move(managers), _io);
  _publicBook = std::make_unique<PublicBook>(_loop, _config.publicConfig);
  // When the mode is off, no relay key is loaded, the home book is not read and _links stays null.
  // Every method below that uses _links therefore has to check it first.
  if (_config.mode == FedMode::off) return;
  _relayKey = RelayKey::load(_loop, _io, _dir);
  _id = _relayKey->id();
  _key = _relayKey->key();
  _links = std::make_unique<RelayLinks>(RelayLinks::Given{.fed = *this,
                                                          .loop = _loop,
                                                          .config = _config,
                                                          .key = *_relayKey,
                                                          .homes = _homes,
                                                          .guard = _guard,
                                                          .hops = *_hops,
                                                          .grants = *_circles,
                                                          .answerer = _circleAnswerer,
                                                          .manage = *_manage,
                                                          .publicStore = _publicStore,
                                                          .publicBook = *_publicBook,
                                                          .shapeCheck = _shapeCheck,
                                                          .reading = _reading});
  _homes.load();
  // Packets promised before a restart go on.
  if (_dir) _links->forwarder().keepPromises(_io, *_dir);
  // Loads the grants before the first tick but leaves lookedAtUs empty, so that tick looks at the
  // file again.
  if (!_config.grantsPath.empty()) {
    _circles->file.emplace(_config.grantsPath, _io);
    _circles->file->reload();
  }
}

// Ends the watches before any member is destroyed, so a callback set off while the members go
// finds the federation gone and leaves them alone.
Federation::~Federation() { _alive.end(); }

void Federation::start() {
  if (_config.mode == FedMode::off) return;
  _stopped = false;
  // An empty via is no error: the relay logs what it will lack and still ticks.
  if (_config.via.empty()) {
    logf(
        "relay: no via hub set (relay_host_via in choices.json): this relay can ask other relays who someone is, "
        "but can't pass its people's packets to them, and takes no other relay's hello");
  }
  tick();
  armTick();
}

// Sets the next tick, either kTickMs away or later when the links can rest. A running hop rules
// out resting. The rest ends at the earliest of the links' own time, kRestMostMs from now and the
// next look at the grants.
void Federation::armTick() {
  std::int64_t ms = kTickMs;
  const std::int64_t now = _loop.nowMs();
  std::optional<std::int64_t> until = _links && _hops->running() == 0 ? _links->restUntil(now, keepsAlive()) : std::nullopt;
  if (until) {
    std::int64_t at = std::min(*until, now + kRestMostMs);
    // Grant looks are timed in microseconds and the tick in milliseconds, hence the division.
    if (_circles && _circles->file && _circles->lookedAtUs) {
      at = std::min(at, (*_circles->lookedAtUs + grant_limits::kLookUs) / 1000);
    }
    // Never sooner than a normal tick, even if the time has passed. With a one-second tick, now
    // 50,000 and a rest until 50,400, the gap of 400 becomes 1,000, which doesn't count as
    // resting.
    ms = std::max(kTickMs, at - now);
  }
  _resting = ms > kTickMs;
  _ticker = _loop.after(ms, [this, alive = _alive.watch()] {
    if (alive.gone() || _stopped) return;
    tick();
    armTick();
  });
}

// Keep-alive pings only with own circle grants or managers; the WebSocket
// layer's own pings still end a link whose peer stops answering.
bool Federation::keepsAlive() {
  return !_stopped && (!ownGrantRooms().empty() || !manage().managers().empty());
}

// Clearing _resting makes repeated calls harmless: the first brings the tick forward, and later
// ones return at once instead of pushing it back.
void Federation::stir() {
  if (!_resting || _stopped) return;
  _resting = false;
  _ticker = _loop.after(kTickMs, [this, alive = _alive.watch()] {
    if (alive.gone() || _stopped) return;
    tick();
    armTick();
  });
}

void Federation::stop() {
  _stopped = true;
  _resting = false;
  _ticker.cancel();
  _homeSave.cancel();
  // The delayed save was just cancelled, so its changes are written here. In off mode the book was
  // never loaded and is left alone.
  if (_config.mode != FedMode::off) _homes.saveNow();
  if (_links) _links->stop();
}

void Federation::tick() {
  if (!_links) return;
  const std::int64_t now = _loop.nowMs();
  _links->tickLinks(now);
  _links->tickPeers(now);
  // Comes before keepAlive, because keepsAlive() depends on the grant rooms this may have
  // reloaded.
  lookAtGrants(_loop.nowUs());
  _hops->tick();
  _links->keepAlive(now, keepsAlive());
  _links->dialVia();
  _links->publicShare().tick(now);
  _links->purge(now);
}

void Federation::homesChanged() {
  // A pending save is not restarted, so steady changes can't put it off. Changes at 0, 0.5 and 1.9
  // s all go out with the save at 2 s.
  if (!_homes.file() || !_homes.dirty() || _homeSave.active()) return;
  _homeSave = _loop.after(2000, [this, alive = _alive.watch()] {
    if (alive.gone()) return;
    _homes.save();
  });
}

std::int64_t Federation::queuedBytes() const { return _links ? _links->forwarder().books().queuedBytes() : 0; }

void Federation::dial(const std::string& url, DialDone done) {
  Alive::Watch alive = _alive.watch();
  _dial(url,
        [this, alive, done = std::move(done)](std::shared_ptr<WebSocketHubSocket> socket, std::exception_ptr error) {
          // Must come before the _stopped check, which reads a member. The captured watch outlives
          // the federation.
          if (alive.gone()) {
            if (socket) socket->close(link_close::kGoingAway);
            return;
          }
          // A dial that finishes after stop closes what it got and reports nothing.
          if (_stopped) {
            if (socket) socket->close(link_close::kGoingAway);
            return;
          }
          done(std::move(socket), error);
        });
}

std::shared_ptr<Federation::In> Federation::incoming(std::shared_ptr<HubSocket> socket, const FedJson&, ByteView,
                                                     const std::string&) {
  auto in = std::make_shared<In>(std::move(socket));
  Alive::Watch alive = _alive.watch();
  // Deferred so the caller holds the returned In before the refusal goes out. The task shares
  // ownership of it, and the hello's contents play no part in the answer.
  _loop.defer([this, alive, in] {
    if (!alive.gone()) admit(in);
  });
  return in;
}

// This relay admits no other relay's hello: it has no hub address of its own
// to offer.
void Federation::admit(const std::shared_ptr<In>& in) {
  // Chosen when the deferred task runs, so a stop() after incoming() still gives kFedOff.
  const std::string_view word = _config.mode == FedMode::off || _stopped ? kFedOff : kNoAddress;
  const auto& socket = in->socket();
  if (!socket) return;
  // The refusal text has to go before the close; a socket that is no longer open gets only the
  // close.
  if (socket->isOpen()) {
    FedJson refusal = FedJson::object();
    refusal["ok"] = false;
    refusal["err"] = word;
    socket->addText(dumpJson(refusal));
  }
  socket->close(kRefusedHello, word);
}

void HelloDoor::In::heard(const WsMessage&) {
  // Never admitted, so there is no link to pass the frame to.
}

void HelloDoor::In::gone() { _gone = true; }

bool Federation::takes(const FedJson& request) const { return Directory::takes(request); }

// Without links or a sender the request is dropped with no answer.
void Federation::said(const std::string& account, const FedJson& request, Sender sender, const std::string& place) {
  if (_links && sender) _links->directory().said(account, request, sender, place);
}

bool Federation::pass(const std::string& to, const std::string& from, SharedBytes payload, PassDone done,
                      const std::string& place) {
  // Returning false here leaves done uncalled, so the caller still has to deal with the packet.
  if (_config.mode == FedMode::off || _stopped || !_links) return false;
  return _links->forwarder().pass(to, from, std::move(payload), std::move(done), place);
}

void Federation::tellMove(const MoveEntry& entry) {
  if (_links) _links->tellMove(entry.toJson(false));
}

std::optional<FedJson> Federation::card() const {
  if (_config.mode == FedMode::off) return std::nullopt;
  FedJson card = FedJson::object();
  card["id"] = _id;
  card["key"] = base64Of(_key);
  if (!_config.via.empty()) card["via"] = _config.via;
  // A hosted relay reports fed as true only while its via link is both linked and staying; one
  // that is linked but not staying gives false. A relay that isn't hosted always gives true.
  if (hosted()) {
    auto via = viaLink();
    card["fed"] = via && via->linked && via->stays;
  } else {
    card["fed"] = true;
  }
  return card;
}

std::optional<Federation::ViaLink> Federation::viaLink() const {
  if (_config.mode == FedMode::off || _config.via.empty() || !_links) return std::nullopt;
  return _links->viaLink();
}

bool Federation::established(const std::string& account) const {
  auto since = _homes.ownSince(account);
  if (!since) return false;
  // Exactly 48 h is enough: a record held since 1,000 ms counts from 172,801,000 ms on. An account
  // without an own record never counts.
  return _loop.nowMs() - *since >= kEstablishedMs;
}

bool Federation::guestLinkOpen(std::int64_t link) const { return _links && _links->openLink(link); }

std::shared_ptr<HubSocket> Federation::linkSocket(std::int64_t link) const {
  auto open = _links ? _links->openLink(link) : nullptr;
  return open ? open->socket : nullptr;
}

std::vector<FedJson> Federation::ownGrants() const { return _circles ? _circles->own() : std::vector<FedJson>{}; }

void Federation::lookAtGrants(std::int64_t nowUs) {
  if (!_circles || !_circles->file) return;
  auto& lookedAt = _circles->lookedAtUs;
  if (lookedAt && nowUs - *lookedAt < grant_limits::kLookUs) return;
  // Noted before the reload, so a look that finds nothing new also waits out the full interval.
  // The links are told only when reload() returns true.
  lookedAt = nowUs;
  if (!_circles->file->reload()) return;
  if (_links) _links->circles().grantsChanged();
}

std::set<std::string> Federation::ownGrantRooms() const {
  return _circles ? _circles->ownRooms() : std::set<std::string>{};
}

Bytes Federation::sign(ByteView message) const {
  // Throws in off mode, where card() simply returns nothing, so callers must know the mode before
  // signing.
  if (!_relayKey) throw std::logic_error("no relay key while the federation is off");
  return _relayKey->sign(message);
}

}  // namespace talvo_relay
