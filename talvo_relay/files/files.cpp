#include "talvo_relay/files/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "talvo_relay/base/log.h"
#include "talvo_relay/base/loop_asio.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/store/whole_file.h"
#include "talvo_relay/traffic/traffic.h"

namespace talvo_relay {

namespace fs = std::filesystem;
using namespace files_detail;

namespace {

std::string dateOf(std::int64_t ms) {
  using namespace std::chrono;
  const sys_days d = floor<days>(sys_time<milliseconds>(milliseconds(ms)));
  const year_month_day ymd(d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

}  // namespace

Files::Files(Loop& loop, FilesConfig config, fs::path folder, Traffic* traffic, FileIo& io, Worker& worker)
    : _loop(loop),
      _io(io),
      _config(std::move(config)),
      _folder(std::move(folder)),
      _traffic(traffic),
      _perMinute(_config.opsPerMinute),
      _seen(replayMost(), replayMost() / ReplayTable::kShareDivisor),
      _rosters(*this),
      _log(*this, *this, _steps, io),
      _reads(*this, _steps, _waits, io, traffic),
      _uploads(loop, io, worker, traffic, *this, *this, _steps, _waits, _rosters) {}

Files::~Files() {
  _sweepTimer.cancel();
  for (auto& [id, s] : _spaces) s->saveTimer.cancel();
}

std::int64_t Files::now() const { return _clock ? _clock() : _loop.nowMs(); }

std::string Files::day() const { return dateOf(now()); }

void Files::start() {
  _steps.start();
  loadSeen();
  load();
  if (!_sweepTimer.active()) {
    _sweepTimer = _loop.every(kSweepMs, [this] { sweep(); });
  }
}

void Files::stop() {
  _steps.stop();
  _sweepTimer.cancel();
  // Requests waiting on the meter end now (pieces are cut back as they go).
  _waits.clear();
  for (auto& [id, s] : _spaces) saveNow(*s);
  saveSeen();
}

// The replay table outlives a clean stop in "replay.json". While the store
// runs, the file says so instead; a start that finds it saying so follows a
// crash that lost the table, and refuses anything signed before it: clients
// sign afresh. A store that never ran has no file and nothing to replay.
void Files::loadSeen() {
  _notBefore = std::numeric_limits<std::int64_t>::min();
  _markedRunning = false;
  if (!_io.isFolder(_folder)) return;
  const fs::path file = _folder / kReplayFile;
  if (auto text = readWholeFile(file, _io)) {
    if (auto table = ReplayTable::fromText(*text, replayMost())) {
      _seen = std::move(*table);
    } else {
      _notBefore = now();
    }
  } else if (_io.exists(file)) {
    _notBefore = now();
  }
  if (!markRunning()) _notBefore = now();
}

// Until the file says the store runs, a crash would leave an older table
// (or none) there for the next start to trust, and this run's requests could
// be sent again: nothing signed is taken before then. Tried again at each
// signed request, so a disk with room again lets them in.
bool Files::markRunning() {
  if (_markedRunning) return true;
  try {
    if (int err = _io.makeFolders(_folder)) throw std::system_error(err, std::generic_category(), "make folder");
    writeWholeFile(_folder / kReplayFile, std::string_view(kReplayRunning), {.io = &_io});
    _markedRunning = true;
  } catch (const std::exception& e) {
    if (!_markFailLogged) logf("files: %s could not be written: %s", kReplayFile, e.what());
    _markFailLogged = true;
  }
  return _markedRunning;
}

void Files::saveSeen() {
  _markedRunning = false;
  if (!_io.isFolder(_folder)) return;
  try {
    writeWholeFile(_folder / kReplayFile, _seen.toText(), {.io = &_io});
  } catch (const std::exception& e) {
    logf("files: %s could not be written: %s", kReplayFile, e.what());
  }
}

std::map<std::string, std::int64_t> Files::usedBySpace() const {
  std::map<std::string, std::int64_t> out;
  for (const auto& [id, s] : _spaces) out[id] = s->used;
  return out;
}

Files::SpacePtr Files::spaceOf(const std::string& id) const {
  auto it = _spaces.find(id);
  return it == _spaces.end() ? nullptr : it->second;
}

fs::path Files::blobFile(const Space& s, const Blob& b) const {
  return dirOf(s) / "blobs" / (b.done ? b.id : b.id + ".part");
}

fs::path Files::chunkFile(const Space& s, const std::string& hash) const { return dirOf(s) / "chunks" / hash; }

void Files::load() {
  std::vector<FileIo::Entry> entries;
  if (_io.list(_folder, entries) != 0) return;
  for (const auto& entry : entries) {
    if (!isLowerHex(entry.name, 32) || !entry.folder || !_io.exists(_folder / entry.name / "meta.json")) continue;
    loadSpace(entry.name);
  }
  sweep();
}

void Files::loadSpace(const std::string& id) {
  const fs::path dir = _folder / id;
  try {
    auto text = readWholeFile(dir / "meta.json", _io);
    if (!text) throw MetaError("unreadable");
    if (!isUtf8(*text)) throw MetaError("not UTF-8");
    auto s = std::make_shared<Space>(spaceOfMeta(id, *text));
    for (Blob& b : s->blobs) {
      if (b.done) continue;
      const fs::path part = blobFile(*s, b);
      std::int64_t len = std::max<std::int64_t>(_io.sizeOf(part), 0);
      b.have = std::min({b.have, len, b.size});
      if (len > b.have) {
        // Bytes past what was accepted: a piece cut short by a stop.
        const int fd = _io.open(part, O_WRONLY);
        if (fd >= 0) {
          _io.truncate(fd, b.have);
          _io.close(fd);
        }
      }
    }
    const fs::path log = dir / "log.jsonl";
    if (_io.exists(log)) {
      auto logText = readWholeFile(log, _io);
      if (!logText) throw MetaError("log.jsonl unreadable");
      if (!isUtf8(*logText)) throw MetaError("log.jsonl is not UTF-8");
      s->logBytes = static_cast<std::int64_t>(logText->size());
      if (__builtin_add_overflow(s->used, s->logBytes, &s->used)) throw MetaError("the sizes overflow");
      std::int64_t lines = 0;
      forEachLine(*logText, [&](std::string_view) { ++lines; });
      s->seq = std::max(s->seq, lines);
    }
    // A finished upload whose file is gone was removed after its record was
    // last written. (An unfinished one without its file has nothing yet, and
    // the sweep lets it go.)
    std::erase_if(s->blobs, [&](const Blob& b) {
      if (!b.done || b.placed) return false;
      if (_io.exists(blobFile(*s, b))) return false;
      s->used -= b.size;
      return true;
    });
    std::int64_t total = 0;
    if (__builtin_add_overflow(_totalBytes, s->storeBytes(), &total)) throw MetaError("the store's sizes overflow");
    _totalBytes = total;
    _spaces[id] = std::move(s);
  } catch (const std::exception& e) {
    logf("files: %s/meta.json could not be read: %s", id.c_str(), e.what());
  }
}

bool Files::saveNow(Space& s) {
  s.saveTimer.cancel();
  if (s.gone) return true;
  try {
    if (int err = _io.makeFolders(dirOf(s))) throw std::system_error(err, std::generic_category(), "make folder");
    writeWholeFile(dirOf(s) / "meta.json", metaTextOf(s), {.io = &_io});
    return true;
  } catch (const std::system_error& e) {
    // The code's text only: the error's own text names the whole path.
    logf("files: %s/meta.json could not be written: %s", s.id.substr(0, 6).c_str(), e.code().message().c_str());
  } catch (const std::exception& e) {
    logf("files: %s/meta.json could not be written: %s", s.id.substr(0, 6).c_str(), e.what());
  }
  return false;
}

void Files::setAsideLeftover(const std::string& id) {
  const fs::path dir = _folder / id;
  if (!_io.exists(dir)) return;
  // A folder that did not load as a space: keep what it holds out of the new
  // space's way instead of writing over it.
  for (int n = 0; n < 1000; ++n) {
    fs::path aside = _folder / (id + ".bad" + (n ? std::to_string(n) : ""));
    if (_io.exists(aside)) continue;
    if (int err = _io.rename(dir, aside)) throw std::system_error(err, std::generic_category(), "keep aside");
    logf("files: %s was kept aside as %s", id.substr(0, 6).c_str(), aside.filename().c_str());
    _io.reportDamage({.what = "file space " + id.substr(0, 6), .file = dir, .bytes = 0, .keptAs = aside});
    return;
  }
  throw std::runtime_error("no name to keep a folder aside");
}

void Files::saveSoon(const SpacePtr& s) {
  if (s->gone) return;
  std::weak_ptr<Space> weak = s;
  s->saveTimer = _loop.after(kSaveSoonMs, [this, weak] {
    if (auto sp = weak.lock()) saveNow(*sp);
  });
}

void Files::touch(const SpacePtr& s) {
  const std::string today = day();
  if (s->day == today) return;
  s->day = today;
  saveSoon(s);
}

std::int64_t Files::quotaOf(const Space& s) const {
  if (!_config.pooled.count(s.id)) return _config.quota;
  std::int64_t q = _config.poolQuota;
  for (const std::string& id : _config.pooled) {
    if (id == s.id) continue;
    if (auto other = spaceOf(id)) q -= other->used;
  }
  return q;
}

void Files::unplace(Space& s, const Blob& b, bool here) {
  if (!s.circle || !b.placed) return;
  for (std::size_t i = 0; i < b.placed->size(); ++i) {
    const Chunk& c = (*b.placed)[i];
    for (const std::string& r : c.relays) {
      if (!r.empty()) continue;
      if (here) _totalBytes -= chunkLength(b.size, i);
      _io.remove(chunkFile(s, c.hash));
    }
  }
}

void Files::remove(const SpacePtr& s, const char* /*reason*/) {
  auto it = _spaces.find(s->id);
  if (it != _spaces.end() && it->second == s) _spaces.erase(it);
  s->gone = true;
  s->saveTimer.cancel();
  _totalBytes -= s->storeBytes();
  for (const Blob& b : s->blobs) {
    if (b.placed) unplace(*s, b, false);
  }
  _io.removeTree(dirOf(*s));
}

void Files::dropBlob(Space& s, const std::string& blobId) {
  auto it = std::find_if(s.blobs.begin(), s.blobs.end(), [&](const Blob& b) { return b.id == blobId; });
  if (it == s.blobs.end()) return;
  const Blob b = std::move(*it);
  s.blobs.erase(it);
  s.used -= b.size;
  if (!b.placed) {
    _totalBytes -= b.size;
  } else {
    unplace(s, b, true);
  }
  _io.remove(dirOf(s) / "blobs" / b.id);
  _io.remove(dirOf(s) / "blobs" / (b.id + ".part"));
}

void Files::sweep() {
  const std::int64_t t = now();
  const std::string idleLimit = dateOf(t - _config.idleLifeMs());
  const std::int64_t partLimit = t - _config.partLifeMs();
  const std::int64_t emptyLimit = t - 10 * 60'000;
  std::vector<SpacePtr> all;
  all.reserve(_spaces.size());
  for (auto& [id, s] : _spaces) all.push_back(s);
  for (const SpacePtr& s : all) {
    if (s->day < idleLimit) {
      remove(s, "unused");
      continue;
    }
    std::vector<std::string> drop;
    for (const Blob& b : s->blobs) {
      if (b.done || b.busy) continue;
      if (b.at < partLimit || (b.have == 0 && b.at < emptyLimit)) drop.push_back(b.id);
    }
    for (const std::string& id : drop) dropBlob(*s, id);
    if (!drop.empty()) saveNow(*s);
  }
  _seen.dropBefore(t - 2 * kSweepMs);
}

}  // namespace talvo_relay
