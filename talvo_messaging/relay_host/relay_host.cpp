// The relay host's face: what it answers of its parts, its listeners, and
// the one snapshot the screens show.

#include "talvo_messaging/relay_host/relay_host.h"

#include "talvo_messaging/net/talvo_relay_address.h"
#include "talvo_messaging/relay_host/relay_host_running.h"
#include "talvo_relay/base/log.h"
#include "talvo_relay/base/text.h"
#include "talvo_relay/federation/home_record.h"

// None is built in: without a "relay_host_via" setting it serves the local
// network only.
#ifndef TALVO_DEFAULT_VIA
#define TALVO_DEFAULT_VIA ""
#endif

namespace talvo_messaging {

using json = nlohmann::ordered_json;

const char* nameOf(HostState state) {
  switch (state) {
    case HostState::off:
      return "off";
    case HostState::starting:
      return "starting";
    case HostState::up:
      return "up";
    case HostState::failed:
      return "failed";
  }
  // Reached only by a value outside the enum; leaving out a default case lets the compiler warn
  // when a new state has no name here.
  return "off";
}

// The parts refer to each other in a circle, so some are handed references to siblings that are
// not built yet. Their constructors may store these references but must not call through them.
RelayHost::RelayHost(talvo_relay::Loop& loop, HostSettings settings, RelayFolderFn relayFolder, RelayHandover& handover,
                     talvo_relay::FileIo& io, talvo_relay::Worker& worker)
    : _loop(loop), _settings(std::move(settings)), _relayFolder(std::move(relayFolder)), _handover(handover), _io(io),
      _ops(_loop, _settings, _relayFolder, _io, _alive, _life, _stats, _door, *this),
      _stats(_loop, _settings, _relayFolder, _io, _alive, _life, _ops),
      _door(_loop, _settings, _alive, _life, *this),
      _life(_loop, _settings, _relayFolder, _handover, _io, worker, _alive, _door, _stats, _ops, *this) {
  // Done last, once `_stats` exists, because a damage report is passed straight to it.
  _io.setDamageReporter(this);
}

// Teardown runs in the body, while all the parts still exist. The reporter is cleared after it, so
// damage found while stopping still reaches the activity log, and it must be cleared because `_io`
// outlives this object and would otherwise keep a dangling pointer.
RelayHost::~RelayHost() {
  _alive.end();
  _life.teardown();
  _io.setDamageReporter(nullptr);
}

// Call this only from inside a catch block: the bare `throw` rethrows the exception being handled,
// and with none in flight it ends the program.
void reportCaught(const char* what) {
  try {
    throw;
  } catch (const std::exception& e) {
    talvo_relay::logf("relay: %s: %s", what, e.what());
  } catch (...) {
    talvo_relay::logf("relay: %s failed", what);
  }
}

std::string RelayHost::defaultVia() { return TALVO_DEFAULT_VIA; }

// ---- What the parts do

void RelayHost::start(Done done) { _life.start(std::move(done)); }
void RelayHost::stop(Done done) { _life.stop(std::move(done)); }
void RelayHost::startIfOn(Done done) { _life.startIfOn(std::move(done)); }
void RelayHost::setOn(bool on, Done done) { _life.setOn(on, std::move(done)); }
void RelayHost::runIn(Done done) { _life.runIn(std::move(done)); }
void RelayHost::checkHandover(Done done) { _life.checkHandover(std::move(done)); }
void RelayHost::shutdown(Done done) { _life.shutdown(std::move(done)); }

const std::optional<HostLimits>& RelayHost::loadLimits() { return _ops.loadLimits(); }
void RelayHost::drives(std::function<void(std::vector<DriveChoice>)> done) { _ops.drives(std::move(done)); }
void RelayHost::setLimits(const HostLimits& limits, Done done) {
  _ops.setLimits(limits, std::move(done));
}
void RelayHost::setPass(const std::string& text, Done done) {
  _ops.setPass(text, std::move(done));
}
// Listeners are told right after the request because problem() and snapshot() read the door's
// phrase state, which asking may change.
void RelayHost::askPassAgain() {
  _door.askAgain();
  notify();
}
void RelayHost::setReach(int port, const std::string& via, Done done) { _ops.setReach(port, via, std::move(done)); }
std::set<std::string> RelayHost::circlesChosen() const { return _ops.circlesChosen(); }
void RelayHost::chooseCircle(const std::string& room, bool on, const std::string& name) {
  _ops.chooseCircle(room, on, name);
}
void RelayHost::circleRooms(const std::map<std::string, std::set<std::string>>& rooms) { _ops.circleRooms(rooms); }
std::vector<HostCircle> RelayHost::notedCircles() { return _ops.notedCircles(); }
void RelayHost::setGrants(const std::vector<json>& grants, Done done) { _ops.setGrants(grants, std::move(done)); }

const std::vector<RelayActivity>& RelayHost::activity() const { return _stats.activity(); }
void RelayHost::damaged(const talvo_relay::Damage& damage) { _stats.damaged(damage); }

// ---- Getters

std::optional<std::string> RelayHost::problem() const {
  // The order is the priority: a failed start hides everything else, then a phrase that isn't
  // known while running, then the door's own trouble. A failed state without a text falls through
  // to the later checks.
  if (_life.state() == HostState::failed && _life.startProblem()) return _life.startProblem();
  if (_life.running() && !_door.passIsKnown()) {
    return std::string(_door.passUnkept() ? kPassWantedUnkept : _door.passLocked() ? kPassLocked : kPassUnread);
  }
  return _door.problem();
}

std::int64_t RelayHost::connections() const {
  const RunningRelay* run = _life.running();
  // The hub is checked separately, as a running record may exist without one; both cases count as
  // 0.
  return run && run->hub ? run->hub->connected() : 0;
}

// Only the exact text "on" counts, so an absent or odd value means off. lan() leans the other way:
// anything but "off" leaves it on.
bool RelayHost::on() const { return _settings.read(host_keys::kOn) == "on"; }

// A setting that can't be brought to canonical form, or doesn't end as a hub address, is treated
// like an absent one and gives way to the default.
std::string RelayHost::via() const {
  auto c = talvo_relay::canonicalHub(_settings.read(host_keys::kVia));
  if (c && endsWithHub(*c)) return *c;
  return defaultVia();
}

std::string RelayHost::canonicalVia() const {
  const std::string v = via();
  // A value from the setting is already canonical; this matters for the default, which via()
  // returns as built in. If it can't be made canonical it is returned unchanged.
  return talvo_relay::canonicalHub(v).value_or(v);
}

// The live federation's id wins over the stored one. The stored id is checked for its length of 32
// only, not for its characters.
std::optional<std::string> RelayHost::relayId() const {
  if (const RunningRelay* run = _life.running(); run && run->federation) return run->federation->id();
  std::string id = _settings.read(host_keys::kId);
  if (id.size() == 32) return id;
  return std::nullopt;
}

int RelayHost::port() const {
  const std::string text(talvo_relay::trimmed(_settings.read(host_keys::kPort)));
  // Five characters at most keep `n` at or below 99999, so the sum can't overflow an int. "7788"
  // builds up as 7, 77, 778, 7788, while "70000" passes here and is turned away by the range check
  // at the end.
  if (text.empty() || text.size() > 5) return kDefaultPort;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultPort;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535 ? n : kDefaultPort;
}

bool RelayHost::lan() const { return _settings.read(host_keys::kLan) != "off"; }

talvo_relay::Hub* RelayHost::hub() const { return _life.hub(); }
talvo_relay::Federation* RelayHost::federation() const {
  // The running record keeps ownership, so the pointer must not be held across a stop. It can be
  // null even while running.
  return _life.running() ? _life.running()->federation.get() : nullptr;
}
talvo_relay::Files* RelayHost::files() const { return _life.files(); }
talvo_relay::Traffic* RelayHost::traffic() const { return _life.traffic(); }

ViaLink RelayHost::viaLink() const {
  talvo_relay::Federation* fed = federation();
  if (_life.state() != HostState::up || !fed) return {};
  auto link = fed->viaLink();
  if (!link) return {};
  if (link->linked) return {link->stays ? ViaKind::stays : ViaKind::linkedOnly, std::nullopt, std::nullopt};
  // "off" is this relay declining to dial (the address is not one it may
  // dial), never the hub's answer: to the user the hub can't be reached.
  if (link->lastError == "down" || link->lastError == "off") return {ViaKind::down, std::nullopt, link->nextDial};
  // "busy" is treated as a passing state and reported as still linking; any other error counts as
  // a refusal, with its text kept as the reason.
  if (link->lastError && *link->lastError != "busy") return {ViaKind::refused, link->lastError, link->nextDial};
  return {ViaKind::linking, std::nullopt, link->nextDial};
}

// Not const because notedCircles() isn't. Fields are read one after another on the relay loop, so
// they agree with each other as long as nothing here yields to it.
HostSnapshot RelayHost::snapshot() {
  HostSnapshot s;
  s.state = _life.state();
  s.on = on();
  s.setUp = setUp();
  s.problem = problem();
  s.passUnread = _life.running() && !_door.passIsKnown();
  s.noKeyring = _door.passUnreadable();
  s.passLocked = _door.passLocked();
  // Either source is enough: the door's state in this run, or the mark kept in the settings.
  s.passWanted = _door.passUnkept() || _settings.read(host_keys::kPassWanted) == "on";
  s.doorShut = _door.problem().has_value();
  s.relayId = relayId();
  s.runningSince = _life.runningSince();
  s.connections = connections();
  s.words = hostStateWords(*this);
  s.viaLink = viaLink();
  s.viaUrl = via();
  // Follows the effective address, so a built-in default also counts as set.
  s.viaSet = !s.viaUrl.empty();
  s.lanUrls = _door.lanUrls();
  s.lanOpen = _door.lanDoor() != nullptr;
  s.port = port();
  // Filled in only once the phrase is known; before that the field keeps its default. A known but
  // empty phrase counts as having none.
  if (_door.passIsKnown()) s.hasPass = _door.pass() && !_door.pass()->empty();
  s.stats = _stats.value().value();
  s.limits = limits();
  s.chosen = circlesChosen();
  s.circles = notedCircles();
  s.activity = activity();
  s.away = _life.away();
  s.appRuns = _life.appRuns();
  return s;
}

// ---- Listeners

std::uint64_t RelayHost::listen(Listener listener) { return _listeners.add(std::move(listener)).release(); }

// listen() releases the handle it gets from the list, so nothing removes a listener by itself:
// whoever registered it must pass its id here before what the listener captures goes away.
void RelayHost::unlisten(std::uint64_t id) { _listeners.remove(id); }

void RelayHost::notify() { _listeners.tell(); }

void RelayHost::forgetNoPass() {
  // Checked first so that a call with nothing to clear writes no setting.
  if (_settings.read(host_keys::kNoPass) == "on") _settings.write(host_keys::kNoPass, "");
}

// Folds the watched values into one JSON text and compares it with the last one, so going from 2
// to 3 connections tells the listeners, but a moved next dial time does not. The first call
// notifies in any case, as there is no earlier text.
void RelayHost::notifyIfChanged() {
  json record = json::array();
  record.push_back(connections());
  const ViaLink link = viaLink();
  record.push_back(nameOf(link.kind));
  record.push_back(link.reason.value_or(""));
  record.push_back(directUrl().value_or(""));
  std::string urls;
  for (const auto& u : _door.lanUrls()) urls += (urls.empty() ? "" : " ") + u;
  record.push_back(urls);
  // The reason text may hold invalid UTF-8, on which dump throws by default; the replace handler
  // substitutes those bytes instead.
  std::string text = record.dump(-1, ' ', false, json::error_handler_t::replace);
  if (_lastNotice == text) return;
  // Stored before notifying, so a listener that leads back here compares against the new text and
  // doesn't set off the same notice again.
  _lastNotice = std::move(text);
  notify();
}

}  // namespace talvo_messaging
