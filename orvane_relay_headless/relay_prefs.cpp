/*
 * Keeps plain settings in memory as an ordered list and saves them as whole JSON snapshots on a
 * worker, while secrets pass through to the secret store. open() loads the list and then takes
 * over old secrets before the caller gets the object. `_choices` is read and changed without a
 * lock, so its users must stay on one thread; the workers get their text or key by value.
 */
#include "orvane_relay_headless/relay_prefs.h"

#include <cerrno>
#include <future>
#include <nlohmann/json.hpp>
#include <system_error>

#include "talvo_relay/base/log.h"
#include "talvo_relay/base/text.h"
#include "talvo_relay/store/whole_file.h"

namespace orvane_relay {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

using talvo_relay::firstLine;

}  // namespace

RelayPrefs::RelayPrefs(fs::path folder, SecretStore& secrets, talvo_relay::FileIo& io)
    : _folder(std::move(folder)), _secrets(secrets), _io(io) {}

std::unique_ptr<RelayPrefs> RelayPrefs::open(fs::path folder, SecretStore& secrets, talvo_relay::FileIo& io) {
  // The constructor is private and out of reach for std::make_unique, hence the plain new.
  std::unique_ptr<RelayPrefs> prefs(new RelayPrefs(std::move(folder), secrets, io));
  prefs->_choices = load(prefs->_folder / kChoices, io, &prefs->_setAside);
  prefs->takeOverOldSecrets();
  return prefs;
}

Choices RelayPrefs::load(const fs::path& file, talvo_relay::FileIo& io, std::optional<fs::path>* setAside) {
  Choices out;
  talvo_relay::FileIo::Stat st;
  if (io.stat(file, st) != 0) return out;
  const auto text = talvo_relay::readWholeFile(file, io);
  if (!text) return out;
  // With exceptions off, a parse error gives a discarded value, which is not an object, so broken
  // JSON and a valid array such as [1] take the same path.
  const json j = json::parse(*text, nullptr, false);
  if (!j.is_object()) {
    if (auto aside = talvo_relay::moveAside(file, io)) {
      talvo_relay::logf("relay: %s could not be read; kept as %s", file.filename().c_str(),
                        aside->filename().c_str());
      if (setAside) *setAside = *aside;
    }
    return out;
  }
  for (const auto& [k, v] : j.items()) {
    // Members that are not texts are passed over: {"a":"x","b":2} loads as the single pair a, x.
    if (v.is_string()) out.emplace_back(k, v.get<std::string>());
  }
  return out;
}

void RelayPrefs::takeOverOldSecrets() {
  const fs::path file = _folder / kOldSecrets;
  talvo_relay::FileIo::Stat st;
  if (_io.stat(file, st) != 0) return;
  const auto text = talvo_relay::readWholeFile(file, _io);
  const json j = text ? json::parse(*text, nullptr, false) : json();
  if (!j.is_object()) {
    // Never deleted unread: it may be the only copy of the pass phrase.
    talvo_relay::logLine("relay: secrets.json could not be read; it stays until it can be taken over");
    return;
  }
  try {
    // A throw part of the way leaves the file whole, and the next open starts again from its first
    // member.
    for (const auto& [k, v] : j.items()) {
      if (v.is_string()) _secrets.keep(k, v.get<std::string>());
    }
  } catch (const std::exception& e) {
    talvo_relay::logLine("relay: secrets.json stays: " + firstLine(e.what()));
    return;
  }
  // A file that is already gone is the wanted outcome, so ENOENT is not logged.
  if (const int err = _io.remove(file); err != 0 && err != ENOENT) {
    talvo_relay::logLine("relay: secrets.json could not be deleted: " + talvo_relay::errorText(err));
  }
}

std::string RelayPrefs::read(const std::string& key) const {
  for (const auto& [k, v] : _choices) {
    if (k == key) return v;
  }
  return "";
}

void RelayPrefs::write(const std::string& key, const std::string& value) {
  bool found = false;
  for (auto& [k, v] : _choices) {
    if (k != key) continue;
    // Returning here skips save(), so setting the same value again neither touches the disk nor
    // moves the counter.
    if (v == value) return;
    v = value;
    found = true;
    break;
  }
  if (!found) _choices.emplace_back(key, value);
  save();
}

void RelayPrefs::save() {
  // The file gets the map as it is now, not when the save runs.
  json j = json::object();
  for (const auto& [k, v] : _choices) j[k] = v;
  // Bytes that are not UTF-8 become the replacement character; the default handler would throw out
  // of write() instead.
  std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace);
  ++_counter;
  // The job owns its text, so later writes can change `_choices` while it runs. With one job at a
  // time in queue order, the newest text is written last.
  _saves.post([this, text = std::move(text)] {
    try {
      if (const int err = _io.makeFolders(_folder)) {
        throw std::system_error(err, std::generic_category(), "cannot make the folder");
      }
      talvo_relay::writeWholeFile(_folder / kChoices, text, talvo_relay::WriteOptions{.secret = true, .io = _io});
    } catch (const std::exception& e) {
      // The counter is atomic because it rises on the save worker and is read from other threads.
      ++_failed;
      talvo_relay::logLine(std::string("relay: the settings could not be saved: ") + firstLine(e.what()));
    }
  });
}

std::optional<std::string> RelayPrefs::secretRead(const std::string& key) { return _secrets.read(key); }

void RelayPrefs::secretAsk(const std::string& key, talvo_messaging::HostSettings::SecretAnswer answer) {
  _secretReads.post([this, key, answer = std::move(answer)] {
    std::optional<std::string> value;
    std::exception_ptr error;
    try {
      value = _secrets.read(key);
    } catch (...) {
      error = std::current_exception();
    }
    // Called outside the try, so a throw from `answer` is not mistaken for a store failure and
    // answered a second time.
    answer(std::move(value), error);
  });
}

void RelayPrefs::secretKeep(const std::string& key, const std::string& value) { _secrets.keep(key, value); }

void RelayPrefs::flush(std::function<void()> done) {
  // A job in the same queue serves as a marker; failed saves do not hold it back, since they catch
  // their own exceptions.
  _saves.post([done = std::move(done)] {
    if (done) done();
  });
}

void RelayPrefs::flushWait() {
  std::promise<void> p;
  auto f = p.get_future();
  // The promise can be captured by reference because this function waits until it is set. Called
  // on the save worker itself, it would wait for a job queued behind it and never return.
  flush([&p] { p.set_value(); });
  f.wait();
}

talvo_messaging::HostSettings RelayPrefs::hostSettings(std::function<void(std::function<void()>)> toRelay) {
  talvo_messaging::HostSettings s;
  // These functions hold `this`, so the settings must outlive the HostSettings made here.
  s.read = [this](const std::string& k) { return read(k); };
  s.write = [this](const std::string& k, const std::string& v) { write(k, v); };
  s.secretAsk = [this, toRelay = std::move(toRelay)](const std::string& k,
                                                     talvo_messaging::HostSettings::SecretAnswer answer) {
    // This runs on the secret worker and only hands the answer on; `toRelay` is copied into each
    // request, so several can be pending together.
    secretAsk(k, [toRelay, answer = std::move(answer)](std::optional<std::string> value, std::exception_ptr error) {
      toRelay([answer, value = std::move(value), error] { answer(value, error); });
    });
  };
  s.secretKeep = [this](const std::string& k, const std::string& v) { secretKeep(k, v); };
  s.file = (_folder / kChoices).string();
  return s;
}

}  // namespace orvane_relay
