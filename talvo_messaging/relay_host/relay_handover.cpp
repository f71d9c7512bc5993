/*
 * Decides through files in one folder whether the app or the window runs the relay, and passes
 * settings from one side to the other. The exclusive lock on one file is what counts; the JSON
 * documents beside it only describe its holder, the preferred home and a pending handover. take()
 * and takeWithin() gain the lock, release() gives it up, and free() and runner() find out who has
 * it. Held descriptors sit in a process-wide map, so several RelayHandover objects in one process
 * also exclude each other.
 */
#include "talvo_messaging/relay_host/relay_handover.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <system_error>

#include "talvo_relay/store/whole_file.h"

namespace talvo_messaging {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Lock files this process holds, by absolute path, with the descriptor that
// holds each lock. A process never opens a held lock file a second time:
// the lock belongs to the process. Only the relay loop's thread touches it.
std::map<std::string, int>& heldLocks() {
  static std::map<std::string, int> held;
  return held;
}

// Resolves links and dots so that two spellings of one path share a map key. The weak form also
// works before the lock file exists.
std::string keyOf(const fs::path& file) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(file, ec);
  if (ec) p = fs::absolute(file, ec).lexically_normal();
  return p.string();
}

// Opens the lock file for appending and takes an exclusive, non-blocking
// flock; -1 when another holds it. Throws when the lock cannot be opened as
// a plain file: a pipe there would block the open for good, and a folder or a
// link is nothing a runner could hold.
int lockFile(talvo_relay::FileIo& io, const fs::path& file) {
  const int fd = io.open(file, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW, 0600);
  talvo_relay::FileIo::Stat st;
  // A link already fails in the open through O_NOFOLLOW; this check catches what does open but is
  // no plain file, such as a pipe that has a reader.
  if (fd < 0 || io.fstat(fd, st) != 0 || !st.file) {
    if (fd >= 0) io.close(fd);
    throw std::runtime_error(RelayHandover::kLockUnopenable);
  }
  if (io.tryLock(fd) != 0) {
    io.close(fd);
    return -1;
  }
  return fd;
}

// A handover document: a JSON object whose "v" is 1, else nothing.
std::optional<json> readDoc(talvo_relay::FileIo& io, const fs::path& file) {
  auto text = talvo_relay::readWholeFile(file, io);
  if (!text) return std::nullopt;
  // With exceptions off, malformed text comes back as a discarded value and reads like a missing
  // document.
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto v = j.find("v");
  if (v == j.end() || !v->is_number() || *v != 1) return std::nullopt;
  return j;
}

std::string textAt(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<RelaySide> sideOf(const std::string& name) {
  if (name == "app") return RelaySide::app;
  if (name == "window") return RelaySide::window;
  return std::nullopt;
}

void writeDoc(talvo_relay::FileIo& io, const fs::path& file, const json& doc, bool secret = false) {
  makeFolders(io, file.parent_path());
  // Invalid UTF-8 is replaced, since a strict dump would throw on it.
  talvo_relay::writeWholeFile(file, doc.dump(-1, ' ', false, json::error_handler_t::replace),
                              talvo_relay::WriteOptions{.secret = secret, .io = &io});
}

}  // namespace

const char* nameOf(RelaySide side) { return side == RelaySide::app ? "app" : "window"; }

RelayHandover::RelayHandover(talvo_relay::Loop& loop, RelayFolderFn folder, talvo_relay::FileIo& io)
    : _loop(loop), _io(io), _folderFn(std::move(folder)) {}

RelayHandover::~RelayHandover() {
  // Ended before anything else, so that a retry tick still scheduled by takeWithin() sees the
  // object as gone.
  _alive.end();
  release();
}

std::optional<fs::path> RelayHandover::folder() {
  // Only a folder that was found is remembered; while there is none, each call asks again.
  if (!_folder && _folderFn) _folder = _folderFn();
  return _folder;
}

// Dereferences the folder unchecked: call it only after folder() has returned one.
fs::path RelayHandover::file(const char* name) { return *folder() / name; }

// Anything but a readable document naming "window" means the app, including no folder at all.
RelaySide RelayHandover::home() {
  if (!folder()) return RelaySide::app;
  auto doc = readDoc(_io, file(kHome));
  if (!doc) return RelaySide::app;
  return textAt(*doc, "home") == "window" ? RelaySide::window : RelaySide::app;
}

std::int64_t RelayHandover::homeAt() {
  if (!folder()) return 0;
  auto doc = readDoc(_io, file(kHome));
  if (!doc) return 0;
  auto at = doc->find("at");
  if (at == doc->end() || !at->is_number()) return 0;
  const double v = at->get<double>();
  // Truncated; a value beyond 64 bits does not convert.
  if (at->is_number_float()) {
    // The bound lies just under 2^63 (about 9.223e18), so the cast stays in range: 1700.9 gives
    // 1700, 1e19 gives 0.
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return 0;
    return static_cast<std::int64_t>(std::trunc(v));
  }
  // A larger unsigned value would turn negative in the signed result.
  if (at->is_number_unsigned() && at->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  return at->get<std::int64_t>();
}

void RelayHandover::setHome(RelaySide side) {
  auto dir = folder();
  if (!dir) return;
  json doc;
  doc["v"] = 1;
  doc["home"] = nameOf(side);
  doc["at"] = _loop.nowMs();
  writeDoc(_io, *dir / kHome, doc);
}

bool RelayHandover::take() {
  if (_held) return true;
  auto dir = folder();
  if (!dir) {
    // Without a folder there is nothing to contend for, so the relay counts as held with no lock
    // behind it.
    _held = true;
    return true;
  }
  makeFolders(_io, *dir);
  const fs::path lock = *dir / kLock;
  const std::string key = keyOf(lock);
  if (heldLocks().contains(key)) return false;
  const int fd = lockFile(_io, lock);
  if (fd < 0) return false;
  heldLocks()[key] = fd;
  _held = true;
  json doc;
  doc["v"] = 1;
  doc["by"] = "window";
  doc["pid"] = static_cast<std::int64_t>(::getpid());
  doc["at"] = _loop.nowMs();
  // Written only once the lock is held, so a failed try leaves the real holder's note alone.
  writeDoc(_io, *dir / kRunner, doc);
  return true;
}

// When the first try settles it, `done` runs before this returns and the timer is empty.
talvo_relay::Timer RelayHandover::takeWithin(TakeDone done) {
  auto finish = std::make_shared<TakeDone>(std::move(done));
  auto once = [finish](bool taken, std::exception_ptr error) {
    if (!*finish) return;
    // Emptied before the call, so a later tick, or one run from inside the callback, finds nothing
    // left to report.
    TakeDone f = std::move(*finish);
    *finish = nullptr;
    f(taken, error);
  };
  const std::int64_t deadline = _loop.steadyUs() + kTakeWithinMs * 1000;
  // One try: true when the wait is over.
  auto attempt = [this, once, deadline]() {
    try {
      if (take()) {
        once(true, nullptr);
        return true;
      }
    } catch (...) {
      once(false, std::current_exception());
      return true;
    }
    // Checked after the try, so even a tick past the deadline gets one last chance at the lock.
    if (_loop.steadyUs() >= deadline) {
      once(false, nullptr);
      return true;
    }
    return false;
  };
  if (attempt()) return {};
  return _loop.every(kRetryMs, [alive = _alive.watch(), attempt, finish]() {
    if (alive.gone() || !*finish) return;
    attempt();
  });
}

void RelayHandover::release() {
  if (!_held) return;
  _held = false;
  if (!_folder) return;
  // Removed while the lock is still held; afterwards it could be the next holder's note.
  _io.remove(*_folder / kRunner);
  auto& locks = heldLocks();
  auto it = locks.find(keyOf(*_folder / kLock));
  if (it == locks.end()) return;
  const int fd = it->second;
  locks.erase(it);
  _io.unlock(fd);
  _io.close(fd);
}

// Probes by taking the lock and dropping it at once, so the answer may be outdated by the time it
// is used; only take() secures the relay.
bool RelayHandover::free() {
  if (_held) return false;
  auto dir = folder();
  if (!dir) return true;
  const fs::path lock = *dir / kLock;
  if (heldLocks().contains(keyOf(lock))) return false;
  // A negative size is taken as no lock file, hence no holder; stopping here also keeps the probe
  // from creating one.
  if (_io.sizeOf(lock) < 0) return true;
  int fd = -1;
  try {
    fd = lockFile(_io, lock);
  } catch (const std::runtime_error&) {
    return false;  // a start says why
  }
  if (fd < 0) return false;
  _io.unlock(fd);
  _io.close(fd);
  return true;
}

std::optional<RelaySide> RelayHandover::runner() {
  if (_held) return RelaySide::window;
  // The lock is asked before the note, so a note left behind by a runner that died is ignored.
  if (free()) return std::nullopt;
  auto doc = readDoc(_io, file(kRunner));
  if (doc && textAt(*doc, "by") == "window") return RelaySide::window;
  return RelaySide::app;
}

void RelayHandover::give(const HandedSettings& settings, const std::optional<std::string>& pass) {
  auto dir = folder();
  if (!dir) return;
  json doc;
  doc["v"] = 1;
  doc["from"] = "window";
  doc["to"] = "app";
  doc["at"] = _loop.nowMs();
  json s = json::object();
  for (const auto& [key, value] : settings) s[key] = value;
  doc["settings"] = std::move(s);
  if (pass && !pass->empty()) doc["pass"] = *pass;
  // Replaces a handover not yet collected.
  writeDoc(_io, *dir / kHandover, doc, true);
}

std::optional<Handed> RelayHandover::receive() {
  auto dir = folder();
  if (!dir) return std::nullopt;
  const fs::path path = *dir / kHandover;
  auto doc = readDoc(_io, path);
  // A document for the other side stays where it is: one written by give() says "to": "app", so it
  // is not consumed here.
  if (!doc || textAt(*doc, "to") != "window") return std::nullopt;
  auto from = sideOf(textAt(*doc, "from"));
  // Removed before its contents are used, so a handover is received at most once, even when its
  // sender is unknown and it is dropped.
  _io.remove(path);
  if (!from) return std::nullopt;
  Handed h;
  if (auto s = doc->find("settings"); s != doc->end() && s->is_object()) {
    for (const auto& [key, value] : s->items()) {
      // Settings that are not strings are skipped; the rest still arrive.
      if (value.is_string()) h.settings.emplace_back(key, value.get<std::string>());
    }
  }
  if (auto p = doc->find("pass"); p != doc->end() && p->is_string()) h.pass = p->get<std::string>();
  return h;
}

}  // namespace talvo_messaging
