/*
 * Keeps content-addressed chunks and timed frame copies under one byte quota, and turns each
 * request into its reply. The constructor recounts the chunk files, then answer() checks the
 * request's kind, id and room and hands it to a handler that fills in the prepared reply. _sizes
 * is the index of chunks, on disk or in memory, while _copies and _held describe the same frames
 * twice, by arrival and by name. _used spans chunks and copies alike; _memory counts only what is
 * held in RAM, plus a fixed overhead per item, so each change must keep these tallies in step with
 * the tables.
 */
#include "talvo_relay/federation/public_store.h"

#include <cerrno>
#include <stdexcept>

#include "talvo_relay/base/log.h"
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/sha256.h"
#include "talvo_relay/store/json_numbers.h"
#include "talvo_relay/store/whole_file.h"

namespace talvo_relay {

namespace {

constexpr std::int64_t kPublicDayMs = 86'400'000;
constexpr std::string_view kPartSuffix = ".part";

bool publicName(std::string_view text) { return isLowerHex(text, 64); }

// The strict > means a file named just ".part" does not match, as there would be no name before
// the suffix.
bool endsWithPart(std::string_view name) {
  return name.size() > kPartSuffix.size() && name.substr(name.size() - kPartSuffix.size()) == kPartSuffix;
}

std::runtime_error publicFailure(const std::string& what, const std::filesystem::path& path, int err) {
  return std::runtime_error("the public share " + what + " " + path.string() + ": " + errorText(err));
}

}  // namespace

// Rebuilds _sizes and _used from disk; copies start empty. The total is not checked against the
// quota, so a store reopened with a smaller quota may begin over it, and left() then reports 0.
PublicStore::PublicStore(Loop& clock, std::int64_t quota, std::optional<std::filesystem::path> folder, FileIo& io,
                         std::int64_t memoryCap)
    : _clock(clock), _quota(quota), _folder(std::move(folder)), _io(io), _memoryCap(memoryCap) {
  if (!_folder) return;
  if (int err = _io.makeFolders(*_folder)) throw publicFailure("cannot make", *_folder, err);
  std::vector<FileIo::Entry> rooms;
  if (int err = _io.list(*_folder, rooms)) throw publicFailure("cannot list", *_folder, err);
  // Only public/<room>/<hash> counts; anything else is left alone.
  for (const auto& room : rooms) {
    if (!room.folder || !publicName(room.name)) continue;
    const std::filesystem::path roomFolder = *_folder / room.name;
    std::vector<FileIo::Entry> files;
    if (int err = _io.list(roomFolder, files)) throw publicFailure("cannot list", roomFolder, err);
    for (const auto& file : files) {
      if (!file.file) continue;
      const std::filesystem::path path = roomFolder / file.name;
      // This test must come before the publicName one, which would skip such a file as not being
      // 64 hex digits and leave it on disk.
      if (endsWithPart(file.name)) {
        // A chunk whose write never finished.
        _io.remove(path);
        continue;
      }
      if (!publicName(file.name)) continue;
      const std::int64_t size = _io.sizeOf(path);
      // sizeOf reports failure as a negated error number, hence the sign change.
      if (size < 0) throw publicFailure("cannot measure", path, static_cast<int>(-size));
      _sizes[room.name + "/" + file.name] = size;
      _used += size;
    }
  }
}

bool PublicStore::isRequest(std::string_view t) {
  return t == "chunk-put" || t == "chunk-get" || t == "chunk-del" || t == "chunk-room" || t == "history-put" ||
         t == "held-put" || t == "copies-get";
}

std::optional<FedJson> PublicStore::answer(const FedJson& request) {
  const std::string* t = stringAt(request, "t");
  if (!t || !isRequest(*t)) return std::nullopt;
  // The id is echoed in the reply, so without a usable one there is no reply at all, while later
  // faults are answered "gone".
  auto id = request.find("id");
  if (id == request.end() || !id->is_number_integer()) return std::nullopt;
  FedJson out = FedJson::object();
  out["t"] = "chunk-ans";
  out["id"] = *id;
  auto gone = [&out] {
    out["a"] = "gone";
    return out;
  };
  const bool isChunk = t->rfind("chunk-", 0) == 0;
  const std::string* room = stringAt(request, "room");
  // Chunk kinds that touch a file need a real room, since the room becomes a folder name. The copy
  // kinds and "chunk-room" never use it in a path, so "*" will do.
  const bool starAllowed = !isChunk || *t == "chunk-room";
  if (!room || !(publicName(*room) || (starAllowed && *room == "*"))) return gone();

  if (*t == "chunk-put") return chunkPut(std::move(out), *room, request);
  if (*t == "chunk-get") return chunkGet(std::move(out), *room, request);
  if (*t == "chunk-del") {
    const std::string* hash = stringAt(request, "hash");
    if (hash && publicName(*hash)) remove(*room + "/" + *hash, *room, *hash);
    out["a"] = "ok";
    out["left"] = left();
    return out;
  }
  if (*t == "chunk-room") {
    // Looks at the quota alone, not at the memory cap, so without a folder an "ok" here does not
    // promise that a chunk-put will fit.
    const std::int64_t d = _quota - _used;
    out["a"] = d < 1 ? "full" : "ok";
    out["left"] = d > 0 ? d : 0;
    return out;
  }
  if (*t == "history-put") {
    const std::string* name = stringAt(request, "name");
    if (!name) return gone();
    return copyPut(std::move(out), *name, request);
  }
  if (*t == "held-put") {
    const std::string* to = stringAt(request, "to");
    if (!to) return gone();
    return copyPut(std::move(out), *to, request);
  }
  // Only "copies-get" is left here. A kind added to isRequest() without its own branch above would
  // end up in copiesGet.
  return copiesGet(std::move(out), request);
}

std::optional<FedJson> PublicStore::chunkPut(FedJson out, const std::string& room, const FedJson& request) {
  const std::string* hash = stringAt(request, "hash");
  const std::string* text = stringAt(request, "bytes");
  std::optional<Bytes> bytes = text ? bytesOfBase64(*text) : std::nullopt;
  // An empty chunk would cost nothing against the quota, so any number of
  // rooms could each gain a file and a table entry for free.
  if (!hash || !publicName(*hash) || !bytes || bytes->empty() || bytes->size() > public_limits::kChunk ||
      hexOf(sha256Bytes(*bytes)) != *hash) {
    out["a"] = "gone";
    return out;
  }
  const std::string name = room + "/" + *hash;
  // A chunk already counted is answered "ok" without a write or a second charge, even when the
  // store is full.
  if (!_sizes.count(name)) {
    const auto length = static_cast<std::int64_t>(bytes->size());
    const bool memoryFull = !_folder && _memory + length + public_limits::kCopyOverhead > _memoryCap;
    // Unlike copyPut, this drops no copies to make room. With a quota of 1000 and 990 used, 10
    // bytes fit and 11 get "full".
    if (_quota < _used + length || memoryFull) {
      out["a"] = "full";
      out["left"] = memoryFull ? 0 : left();
      return out;
    }
    if (!write(name, room, *hash, *bytes)) return std::nullopt;
  }
  out["a"] = "ok";
  out["left"] = left();
  return out;
}

FedJson PublicStore::chunkGet(FedJson out, const std::string& room, const FedJson& request) {
  const std::string* hash = stringAt(request, "hash");
  std::optional<Bytes> bytes;
  if (hash && publicName(*hash)) bytes = read(room + "/" + *hash, room, *hash);
  if (!bytes) {
    out["a"] = "gone";
    return out;
  }
  out["a"] = "ok";
  out["bytes"] = base64Of(*bytes);
  return out;
}

// Serves both history-put and held-put, which differ only in the field that gives the name.
FedJson PublicStore::copyPut(FedJson out, const std::string& name, const FedJson& request) {
  auto atIt = request.find("at");
  std::optional<std::int64_t> at = atIt != request.end() ? int64Of(*atIt) : std::nullopt;
  const std::string* text = stringAt(request, "frame");
  std::optional<Bytes> frame = text ? bytesOfBase64(*text) : std::nullopt;
  if (!publicName(name) || !at || !frame || frame->size() > public_limits::kFrame) {
    out["a"] = "gone";
    return out;
  }
  // Expired copies go first, so that they count against neither limit below.
  sweep();
  const auto length = static_cast<std::int64_t>(frame->size());
  // The memory cap is not made room for: a hub told "full" keeps the frame
  // elsewhere, rather than this relay dropping copies it already took.
  if (_memory + length + public_limits::kCopyOverhead > _memoryCap) {
    out["a"] = "full";
    return out;
  }
  while (_quota < _used + length && !_copies.empty()) dropOldestCopy();
  // Still too big with every copy gone, because chunks hold the rest: with a quota of 1000 and 90
  // in chunks, a frame of 950 fails. The copies dropped on the way are not restored.
  if (_quota < _used + length) {
    out["a"] = "full";
    return out;
  }
  // Both queues are appended together, so the first _copies entry for a name always matches the
  // front of that name's _held queue. dropOldestCopy relies on this.
  _held[name].push_back(Held{*at, std::move(*frame)});
  _copies.push_back(Copy{*at, name, length});
  _used += length;
  _memory += length + public_limits::kCopyOverhead;
  out["a"] = "ok";
  out["left"] = left();
  return out;
}

FedJson PublicStore::copiesGet(FedJson out, const FedJson& request) {
  const std::string* name = stringAt(request, "name");
  auto sinceIt = request.find("since");
  std::optional<std::int64_t> since = sinceIt != request.end() ? int64Of(*sinceIt) : std::nullopt;
  if (!name || !since) {
    out["a"] = "gone";
    return out;
  }
  FedJson list = FedJson::array();
  if (auto it = _held.find(*name); it != _held.end()) {
    std::size_t sum = 0;
    for (const Held& copy : it->second) {
      if (copy.at < *since) continue;
      // Stops at the first frame that does not fit instead of trying smaller ones after it, so no
      // gap opens in the middle of the list. The sum counts raw bytes: six frames of 131,072 reach
      // the limit exactly, and their base64 text is a third longer.
      if (sum + copy.frame.size() > public_limits::kCopiesAnswer) break;
      sum += copy.frame.size();
      list.push_back(base64Of(copy.frame));
    }
  }
  out["a"] = "ok";
  out["copies"] = std::move(list);
  return out;
}

bool PublicStore::write(const std::string& name, const std::string& room, const std::string& hash, const Bytes& bytes) {
  const auto length = static_cast<std::int64_t>(bytes.size());
  if (_folder) {
    const std::filesystem::path roomFolder = *_folder / room;
    const std::filesystem::path file = roomFolder / hash;
    std::filesystem::path part = file;
    part += kPartSuffix;
    try {
      // Thrown inside the try so that a folder failure takes the same log-once path as a failed
      // file write.
      if (int err = _io.makeFolders(roomFolder)) throw publicFailure("cannot make", roomFolder, err);
      writeWholeFile(file, bytes, {.io = &_io, .temp = part});
    } catch (const std::exception& e) {
      if (!_writeFailing) logf("relay: the public share cannot keep a chunk: %s", e.what());
      _writeFailing = true;
      return false;
    }
    // A success re-arms the log line, giving one line per run of failures.
    _writeFailing = false;
  } else {
    _memoryChunks[name] = bytes;
    _memory += length + public_limits::kCopyOverhead;
  }
  // Counted only once the bytes are stored, so a failed write leaves the tallies untouched.
  _sizes[name] = length;
  _used += length;
  return true;
}

std::optional<Bytes> PublicStore::read(const std::string& name, const std::string& room, const std::string& hash) {
  auto it = _sizes.find(name);
  if (it == _sizes.end()) return std::nullopt;
  if (!_folder) {
    auto chunk = _memoryChunks.find(name);
    if (chunk == _memoryChunks.end()) return std::nullopt;
    return chunk->second;
  }
  const std::filesystem::path file = *_folder / room / hash;
  // A file that is not the one counted (changed under the store) is not
  // served under its hash.
  const std::int64_t size = _io.sizeOf(file);
  // A failed sizeOf is negative and never equals the counted size. The kChunk test keeps an
  // oversized file, which the constructor would have counted, from being read into memory.
  if (size != it->second || size > static_cast<std::int64_t>(public_limits::kChunk)) return std::nullopt;
  std::optional<std::string> text = _io.readFile(file);
  if (!text || static_cast<std::int64_t>(text->size()) != size) return std::nullopt;
  Bytes bytes(text->begin(), text->end());
  if (hexOf(sha256Bytes(bytes)) != hash) {
    // Changed on disk since it was kept: never served under its name. Kept
    // aside for a look, and forgotten, so the hub may put it again.
    if (auto aside = moveAside(file, _io)) {
      logf("relay: the public share set aside a damaged chunk as %s", aside->string().c_str());
    } else {
      logf("relay: the public share set aside a damaged chunk %s/%s, but could not move its file", room.c_str(),
           hash.c_str());
    }
    // Subtract before the erase, which invalidates the iterator.
    _used -= it->second;
    _sizes.erase(it);
    return std::nullopt;
  }
  return bytes;
}

void PublicStore::remove(const std::string& name, const std::string& room, const std::string& hash) {
  auto it = _sizes.find(name);
  if (it == _sizes.end()) return;
  _used -= it->second;
  _sizes.erase(it);
  if (auto chunk = _memoryChunks.find(name); chunk != _memoryChunks.end()) {
    _memory -= static_cast<std::int64_t>(chunk->second.size()) + public_limits::kCopyOverhead;
    _memoryChunks.erase(chunk);
  }
  if (_folder) _io.remove(*_folder / room / hash);
}

void PublicStore::sweep() {
  // The comparison in the loop is strict, so a copy exactly 30 days (2,592,000,000 ms) old stays.
  const std::int64_t cutoff = _clock.nowMs() - public_limits::kCopyDays * kPublicDayMs;
  while (!_copies.empty() && _copies.front().at < cutoff) dropOldestCopy();
}

// Needs a non-empty _copies; both callers test that first. Empty name queues are erased so that
// _held does not gather dead names.
void PublicStore::dropOldestCopy() {
  Copy copy = std::move(_copies.front());
  _copies.pop_front();
  if (auto it = _held.find(copy.name); it != _held.end()) {
    it->second.pop_front();
    if (it->second.empty()) _held.erase(it);
  }
  _used -= copy.size;
  _memory -= copy.size + public_limits::kCopyOverhead;
}

}  // namespace talvo_relay
