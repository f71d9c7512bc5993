// What the screens change on the relay host: limits, the pass phrase, the
// chosen circles with their rooms, and the grants file.

#include <nlohmann/json.hpp>
#include <algorithm>
#include <iostream>

#include "talvo_messaging/net/text.h"
#include "talvo_messaging/relay_host/relay_host.h"
#include "talvo_relay/base/log.h"
#include "talvo_relay/store/whole_file.h"
#include "talvo_relay/traffic/host_usage.h"
#include "talvo_relay/traffic/traffic.h"
#include "talvo_relay/base/text.h"

namespace talvo_messaging {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kLimitsProblem = "Its limits couldn't be kept: ";
constexpr std::size_t kCircleRoomLength = 64;

}  // namespace

// ---- Limits

void RelayHost::setLimits(const HostLimits& next, std::function<void(std::optional<std::string>)> done) {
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
  if (earlier) log(RelayEvent::limitsChanged);
  if (!_run) _stats.set(restingStats());

  talvo_relay::Traffic* meter = traffic();
  const bool sameDisk = earlier && earlier->disk == next.disk && earlier->drive == next.drive;
  if (!_run || (meter && sameDisk)) {
    if (meter) {
      try {
        meter->setLimits(next.forRelay());
      } catch (const std::exception& e) {
        talvo_relay::logLine(std::string("relay: the traffic meter kept its limits: ") + e.what());
      }
    }
    lookAtStats();
    notify();
    return answer(std::nullopt);
  }
  // New disk or drive, or limits for a relay that ran without: build again.
  stop([this, alive = _alive.watch(), done = std::move(done)]() mutable {
    if (alive.gone()) return;
    start([this, alive, done = std::move(done)]() mutable {
      if (alive.gone()) return;
      notify();
      if (done) done(std::nullopt);
    });
  });
}

// ---- Pass phrase

void RelayHost::setPass(const std::string& text, std::function<void(std::exception_ptr)> done) {
  const std::string pass(talvo_relay::trimmed(text));
  try {
    _settings.secretKeep(host_keys::kPass, pass);
  } catch (...) {
    if (done) done(std::current_exception());
    return;
  }
  passKnown(pass.empty() ? std::nullopt : std::optional(pass));
  if (!_run) {
    notify();
    if (done) done(nullptr);
    return;
  }
  // The hub asks for the pass phrase it was made with.
  stop([this, alive = _alive.watch(), done = std::move(done)]() mutable {
    if (alive.gone()) return;
    start([this, alive, done = std::move(done)]() mutable {
      if (alive.gone()) return;
      notify();
      if (done) done(nullptr);
    });
  });
}

// ---- Circles

std::set<std::string> RelayHost::circlesChosen() const {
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

void RelayHost::chooseCircle(const std::string& room, bool on, const std::string& name) {
  std::set<std::string> chosen = circlesChosen();
  const bool changed = on ? chosen.insert(room).second : chosen.erase(room) > 0;
  if (!changed) return;
  json list = json::array();
  for (const auto& r : chosen) list.push_back(r);  // a set is already ascending
  _settings.write(host_keys::kCircles, list.dump(-1, ' ', false, json::error_handler_t::replace));
  log(on ? RelayEvent::circleOn : RelayEvent::circleOff, name);
  notify();
}

void RelayHost::circleRooms(const std::map<std::string, std::set<std::string>>& rooms) {
  _circleRooms = rooms;
  if (talvo_relay::Traffic* meter = traffic()) meter->circles(circlesForMeter());
}

std::vector<std::pair<std::string, std::vector<std::string>>> RelayHost::circlesForMeter() const {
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

std::vector<HostCircle> RelayHost::notedCircles() {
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
        notify();  // the screens ask again
      });
    }
    return {};
  }
  auto text = talvo_relay::readWholeFile(*_circleDir / "circles.json", _io);
  if (!text) return {};
  return HostCircle::readAll(*text);
}

// ---- Grants

void RelayHost::setGrants(const std::vector<json>& grants, Done done) {
  try {
    auto dir = _relayFolder ? _relayFolder() : std::nullopt;
    if (dir) {
      json doc = json::object();
      doc["grants"] = grants;
      const std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
      const fs::path file = *dir / "grants.json";
      if (talvo_relay::readWholeFile(file, _io) != text) talvo_relay::writeWholeFile(file, text, {.io = &_io});
    }
  } catch (const std::exception& e) {
    talvo_relay::logLine(std::string("relay: the grants could not be written: ") + e.what());
  } catch (...) {
    talvo_relay::logLine("relay: the grants could not be written");
  }
  if (done) done();
}

}  // namespace talvo_messaging
