// What the screens change on the relay host: limits, the pass phrase, the
// chosen circles with their rooms, and the grants file.

#include "talvo_messaging/relay_host/relay_host_ops.h"

#include <algorithm>

#include "talvo_messaging/net/talvo_relay_address.h"
#include "talvo_messaging/relay_host/relay_host.h"
#include "talvo_relay/federation/home_record.h"
#include "talvo_relay/base/log.h"
#include "talvo_relay/store/whole_file.h"
#include "talvo_relay/traffic/host_usage.h"
#include "talvo_relay/traffic/traffic.h"
#include "talvo_relay/base/text.h"

namespace talvo_messaging {

using talvo_relay::firstLineOf;

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kLimitsProblem = "Its limits couldn't be kept: ";
constexpr std::size_t kCircleRoomLength = 64;

}  // namespace

RelayHostOps::RelayHostOps(talvo_relay::Loop& loop, const HostSettings& settings, const RelayFolderFn& relayFolder,
                           talvo_relay::FileIo& io, const talvo_relay::Alive& alive, RelayHostLife& life,
                           RelayHostStats& stats, RelayHostDoor& door, HostBack& host)
    : _loop(loop), _settings(settings), _relayFolder(relayFolder), _io(io), _alive(alive), _life(life), _stats(stats),
      _door(door), _host(host), _driveMeasurer(loop) {}

// ---- Limits

const std::optional<HostLimits>& RelayHostOps::loadLimits() {
  if (_limitsLoaded) return _limits;
  _limitsLoaded = true;
  auto dir = _relayFolder ? _relayFolder() : std::nullopt;
  // The circles noted there can be read at once from now on.
  if (dir && !_circleDir) _circleDir = dir;
  std::optional<std::string> text;
  if (dir) {
    text = talvo_relay::readWholeFile(relayLimitsFile(*dir), _io);
  } else {
    text = _settings.read(host_keys::kLimits);
  }
  _limits = text ? HostLimits::decode(*text) : std::nullopt;
  // Limits that were kept but cannot be used are never taken silently for
  // none: the activity says what was wrong and what runs instead.
  if (text && !text->empty() && !_limits) {
    const std::string why = HostLimits::whyNot(*text).value_or("it could not be read");
    talvo_relay::logLine("relay: limits.json was not used: " + why);
    _stats.log(RelayEvent::limitsChanged,
                     "limits.json was not used (" + why + "): it runs with no limits until you set them");
  }
  if (_limits && !_life.running() && !_life.starting()) _stats.rest();
  _host.notify();
  return _limits;
}

void RelayHostOps::drives(std::function<void(std::vector<DriveChoice>)> done) {
  std::optional<fs::path> dir;
  try {
    dir = _relayFolder ? _relayFolder() : std::nullopt;
  } catch (...) {
    reportCaught("the relay folder could not be found");
  }
  std::error_code ec;
  const fs::path path = dir ? *dir : fs::temp_directory_path(ec);
  _driveMeasurer.of(path, [this, alive = _alive.watch(), path, done = std::move(done)](auto own) mutable {
    if (alive.gone()) return;
    _driveMeasurer.all([path, own, done = std::move(done)](auto all) { done(driveChoices(path, own, all)); });
  });
}

void RelayHostOps::setLimits(const HostLimits& next, Done done) {
  auto answer = [&done](std::optional<std::string> problem) {
    if (done) done(std::move(problem));
  };
  std::optional<HostLimits> earlier;
  try {
    earlier = loadLimits();
  } catch (...) {
    // Unreadable limits count as none: the new ones replace them.
    talvo_relay::logLine("relay: the limits could not be read: " + firstLineOf(std::current_exception()));
  }
  if (earlier && *earlier == next) return answer(std::nullopt);

  try {
    auto dir = _relayFolder ? _relayFolder() : std::nullopt;
    if (dir) {
      writeRelayLimits(*dir, next, _io);
    } else {
      _settings.write(host_keys::kLimits, next.encode());
    }
  } catch (...) {
    return answer(kLimitsProblem + firstLineOf(std::current_exception()));
  }

  _limits = next;
  _limitsLoaded = true;
  if (earlier) _stats.log(RelayEvent::limitsChanged);
  if (!_life.running()) _stats.rest();

  talvo_relay::Traffic* meter = _life.traffic();
  const bool sameDisk = earlier && earlier->disk == next.disk && earlier->drive == next.drive;
  if (!_life.running() || (meter && sameDisk)) {
    if (meter) {
      if (auto relayLimits = next.forRelay()) {
        meter->setLimits(std::move(*relayLimits));
      } else {
        talvo_relay::logLine(std::string("relay: the traffic meter kept its limits: ") + HostLimits::kOutOfBounds);
      }
    }
    _stats.look();
    _host.notify();
    return answer(std::nullopt);
  }
  // New disk or drive, or limits for a relay that ran without: build again.
  restart([done = std::move(done)] {
    if (done) done(std::nullopt);
  });
}

void RelayHostOps::restart(std::function<void()> then) {
  _life.stop(
      [this, alive = _alive.watch(), then = std::move(then)](const std::optional<std::string>&) mutable {
        if (alive.gone()) return;
        _life.start([this, alive, then = std::move(then)](const std::optional<std::string>&) {
          if (alive.gone()) return;
          _host.notify();
          then();
        });
      },
      true);
}

// ---- Where it is reached

void RelayHostOps::setReach(int port, const std::string& via, Done done) {
  auto answer = [&done](std::optional<std::string> problem) {
    if (done) done(std::move(problem));
  };
  if (port < 1 || port > 65535) return answer(std::string(RelayHost::kBadPort));
  std::string hub;
  if (!talvo_relay::trimmed(via).empty()) {
    auto c = talvo_relay::canonicalHub(talvo_relay::trimmed(via));
    if (!c || !endsWithHub(*c)) return answer(std::string(RelayHost::kBadVia));
    hub = *c;
  }
  const bool newPort = _host.port() != port;
  const auto was = talvo_relay::canonicalHub(_settings.read(host_keys::kVia));
  const bool newVia = was.value_or("") != hub;
  if (newPort) _settings.write(host_keys::kPort, std::to_string(port));
  if (newVia) _settings.write(host_keys::kVia, hub);
  if (!_life.running() || (!newPort && !newVia)) {
    _host.notify();
    return answer(std::nullopt);
  }
  // The via link is made at the start: a new hub takes a new relay.
  if (newVia) {
    restart([done = std::move(done)] {
      if (done) done(std::nullopt);
    });
    return;
  }
  _door.closeDoor();
  _door.clearProblem();
  if (_host.lan()) _door.openLan();
  _host.notify();
  answer(std::nullopt);
}

// ---- Pass phrase

void RelayHostOps::setPass(const std::string& text, Done done) {
  const std::string pass(talvo_relay::trimmed(text));
  try {
    _settings.secretKeep(host_keys::kPass, pass);
    _door.keepWorked();
    _host.forgetNoPass();
  } catch (...) {
    const bool wasOpen = _door.passIsKnown() && !_door.pass();
    _door.keepFailed(!pass.empty());
    if (!pass.empty()) {
      talvo_relay::logLine("relay: the pass phrase could not be kept: " + firstLineOf(std::current_exception()) +
                           "; nothing was started on it");
      // A relay running open is shut: the phrase wanted is not there to ask.
      if (wasOpen && _life.running()) {
        restart([done = std::move(done)] {
          if (done) done(std::string(RelayHost::kPassUnkept));
        });
        return;
      }
      _host.notify();
      if (done) done(std::string(RelayHost::kPassUnkept));
      return;
    }
    // No phrase, chosen by the user: kept as a plain choice, since there is
    // no keyring to hold the absence of one. A phrase it may still hold is
    // not used while the choice stands.
    // Nothing failed that the user asked for: no phrase was kept to forget.
    talvo_relay::logLine("relay: it runs without a pass phrase, as chosen");
    _settings.write(host_keys::kNoPass, "on");
  }
  _door.passKnown(pass.empty() ? std::nullopt : std::optional(pass));
  if (!_life.running()) {
    _host.notify();
    if (done) done(std::nullopt);
    return;
  }
  // The hub asks for the pass phrase it was made with.
  restart([done = std::move(done)] {
    if (done) done(std::nullopt);
  });
}

// ---- Circles

std::set<std::string> RelayHostOps::circlesChosen() const {
  std::set<std::string> out;
  json j = json::parse(_settings.read(host_keys::kCircles), nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& item : j) {
    if (item.is_string() && item.get_ref<const std::string&>().size() == kCircleRoomLength) {
      out.insert(item.get<std::string>());
    }
  }
  return out;
}

void RelayHostOps::chooseCircle(const std::string& room, bool on, const std::string& name) {
  std::set<std::string> chosen = circlesChosen();
  const bool changed = on ? chosen.insert(room).second : chosen.erase(room) > 0;
  if (!changed) return;
  json list = json::array();
  for (const auto& r : chosen) list.push_back(r);  // a set is already ascending
  _settings.write(host_keys::kCircles, list.dump(-1, ' ', false, json::error_handler_t::replace));
  _stats.log(on ? RelayEvent::circleOn : RelayEvent::circleOff, name);
  _host.notify();
}

void RelayHostOps::circleRooms(const std::map<std::string, std::set<std::string>>& rooms) {
  _circleRooms = rooms;
  if (talvo_relay::Traffic* meter = _life.traffic()) meter->circles(circlesForMeter());
}

std::vector<std::pair<std::string, std::vector<std::string>>> RelayHostOps::circlesForMeter() const {
  // The meter finds a room's share by the hash of the room's id.
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  out.reserve(_circleRooms.size());
  for (const auto& [circle, rooms] : _circleRooms) {
    std::vector<std::string> hashes;
    hashes.reserve(rooms.size());
    for (const auto& room : rooms) hashes.push_back(talvo_relay::roomHashOf(room));
    out.emplace_back(circle, std::move(hashes));
  }
  return out;
}

std::vector<HostCircle> RelayHostOps::notedCircles() {
  if (!_circleDir) {
    if (!_askCircleDir.active()) {
      _askCircleDir = _loop.after(0, [this, alive = _alive.watch()] {
        if (alive.gone()) return;
        std::optional<fs::path> dir;
        try {
          dir = _relayFolder ? _relayFolder() : std::nullopt;
        } catch (...) {
          talvo_relay::logLine("relay: the relay folder could not be found: " +
                               firstLineOf(std::current_exception()));
          dir.reset();
        }
        if (!dir || _circleDir) return;
        _circleDir = std::move(dir);
        _host.notify();  // the screens ask again
      });
    }
    return {};
  }
  auto text = talvo_relay::readWholeFile(*_circleDir / "circles.json", _io);
  if (!text) return {};
  return HostCircle::readAll(*text);
}

// ---- Grants

void RelayHostOps::setGrants(const std::vector<json>& grants, Done done) {
  std::optional<std::string> problem;
  try {
    auto dir = _relayFolder ? _relayFolder() : std::nullopt;
    if (dir) {
      json doc = json::object();
      doc["grants"] = grants;
      const std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
      const fs::path file = *dir / "grants.json";
      if (talvo_relay::readWholeFile(file, _io) != text)
        talvo_relay::writeWholeFile(file, text, {.io = &_io});
    }
  } catch (...) {
    problem = "The grants couldn't be written: " + firstLineOf(std::current_exception());
    talvo_relay::logLine("relay: the grants could not be written: " + firstLineOf(std::current_exception()));
  }
  if (done) done(std::move(problem));
}

}  // namespace talvo_messaging
