/*
 * Keeps chunks as files named by their SHA-256, one folder per room key, and decides from a
 * divided disk budget whether another may come in. A JSON request is turned into one call on the
 * store, and its result into the reply. A put passes the name and digest check, the folder count,
 * the size limit and the quota, in that order, and raises the in-memory counts after the write has
 * succeeded. Shares are worked out afresh from the callbacks, while the byte counts and the set of
 * owed rooms are kept between calls.
 */
#include "talvo_relay/federation/circle_store.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "talvo_relay/base/log.h"
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/sha256.h"
#include "talvo_relay/federation/link_frames.h"
#include "talvo_relay/store/whole_file.h"

namespace talvo_relay {

namespace {

__extension__ typedef __int128 CircleWide;

constexpr std::string_view kCirclePart = ".part";
// The largest chunk a "chunk-get" answer carries in one link frame: its
// base64 within the link's text limit, with room for the answer's other
// members. Larger chunks are neither taken nor read.
constexpr std::int64_t kCircleChunkMost = static_cast<std::int64_t>((link_limits::kLargeText - 1'024) / 4 * 3);

void tooLongForALink(std::int64_t length) {
  logf("relay: a chunk of %lld bytes is more than a link frame carries (at most %lld); refused",
       static_cast<long long>(length), static_cast<long long>(kCircleChunkMost));
}

// Upper-case digits are refused, so a digest has one spelling and one file name.
bool circleHash(std::string_view text) { return isLowerHex(text, 64); }

bool circlePartFile(std::string_view name) {
  return name.size() > kCirclePart.size() && name.substr(name.size() - kCirclePart.size()) == kCirclePart;
}

// "history-put" and "held-put" are in the list so that they are answered "full" rather than left
// without an answer.
bool isCircleRequest(std::string_view t) {
  return t == "chunk-put" || t == "chunk-get" || t == "chunk-del" || t == "chunk-room" || t == "history-put" ||
         t == "held-put";
}

std::int64_t circleAtLeastZero(std::int64_t v) { return v > 0 ? v : 0; }

// Whether a weight is a whole number that 64-bit integers hold exactly.
bool circleWholeWeight(double w) { return w == std::floor(w) && w < 9.2e18; }

}  // namespace

std::string_view nameOf(ChunkStatus status) {
  switch (status) {
    case ChunkStatus::ok:
      return "ok";
    case ChunkStatus::full:
      return "full";
    case ChunkStatus::gone:
      return "gone";
  }
  return "gone";
}

CircleStore::CircleStore(Rooms rooms, std::filesystem::path folder, Budget budget, Shares sharesPublic, Weights weights,
                         FileIo& io)
    : _rooms(std::move(rooms)),
      _folder(std::move(folder)),
      _budget(std::move(budget)),
      _public(std::move(sharesPublic)),
      _weights(std::move(weights)),
      _io(io) {}

// Keeps paths inside the store's folder: a room such as "../x" fails here before file() or
// dropRoom's path is built from it.
bool CircleStore::isKey(std::string_view room) { return room == kPublic || circleHash(room); }

std::filesystem::path CircleStore::file(const std::string& room, const std::string& hash) const {
  return _folder / room / hash;
}

// Walks the room folders and sums the chunk sizes. After one success it returns at once, and put,
// del and dropRoom keep the counts current from then on.
bool CircleStore::load() {
  if (_loaded) return true;
  // Counted apart and taken only whole: a count cut short by a folder that
  // cannot be listed would count low, and quotas with it.
  std::map<std::string, std::int64_t> bytes;
  std::int64_t used = 0;
  // Logs the first failure of a run of them; a count that succeeds clears the flag, so a later
  // failure is logged again.
  auto cannotList = [this](const std::filesystem::path& folder, int err) {
    if (!_countFailed) {
      logf("relay: the circle store cannot list %s: %s; chunks are refused until it can", folder.c_str(),
           errorText(err).c_str());
    }
    _countFailed = true;
    return false;
  };
  std::vector<FileIo::Entry> rooms;
  // ENOENT means that nothing was stored yet and counts as empty; other errors leave the count
  // unknown.
  if (int err = _io.list(_folder, rooms); err != 0 && err != ENOENT) return cannotList(_folder, err);
  for (const auto& room : rooms) {
    if (!room.folder || !isKey(room.name)) continue;
    const std::filesystem::path roomFolder = _folder / room.name;
    std::vector<FileIo::Entry> files;
    if (int err = _io.list(roomFolder, files); err != 0 && err != ENOENT) return cannotList(roomFolder, err);
    for (const auto& f : files) {
      if (!f.file) continue;
      if (circlePartFile(f.name)) {
        // Left behind by a write that did not finish; a name ending in .part is no chunk name, so
        // it would otherwise take up disk uncounted.
        _io.remove(roomFolder / f.name);
        continue;
      }
      if (!circleHash(f.name)) continue;
      // A file that cannot be measured is not counted; it stays on disk.
      const std::int64_t size = _io.sizeOf(roomFolder / f.name);
      if (size < 0) continue;
      // Rooms that are not among keys() now are counted too, since their files still use up the
      // budget.
      bytes[room.name] += size;
      used += size;
    }
  }
  if (_countFailed) logLine("relay: the circle store is counted again");
  _countFailed = false;
  _bytes = std::move(bytes);
  _used = used;
  _loaded = true;
  return true;
}

std::int64_t CircleStore::budgetNow() const { return _budget ? circleAtLeastZero(_budget()) : 0; }

std::vector<std::string> CircleStore::keys() const {
  std::vector<std::string> out;
  if (_rooms) {
    for (const auto& room : _rooms()) {
      if (circleHash(room)) out.push_back(room);
    }
  }
  if (_public && _public()) out.emplace_back(kPublic);
  return out;
}

// A missing, negative, infinite or NaN weight counts as 1, while 0 stays 0 and gives the room no
// share.
double CircleStore::weightOf(const std::string& room, const std::map<std::string, double>& weights) const {
  auto it = weights.find(room);
  return it != weights.end() && it->second >= 0 && std::isfinite(it->second) ? it->second : 1.0;
}

// The share is budget x weight / total weight, rounded down: with 1,000 bytes and weights 1 and 2
// the rooms get 333 and 666. A room that is not a key gets 0.
std::int64_t CircleStore::shareOf(const std::string& room) const {
  const std::vector<std::string> all = keys();
  if (std::find(all.begin(), all.end(), room) == all.end()) return 0;
  const std::map<std::string, double> weights = _weights ? _weights() : std::map<std::string, double>{};
  const std::int64_t budget = budgetNow();
  const double mine = weightOf(room, weights);
  bool whole = true;
  // One fractional or huge weight sends the whole sum to the floating-point way below.
  for (const auto& key : all) whole = whole && circleWholeWeight(weightOf(key, weights));
  if (whole) {
    // budget x weight needs up to 126 bits.
    CircleWide total = 0;
    for (const auto& key : all) total += static_cast<CircleWide>(weightOf(key, weights));
    if (total <= 0) return 0;
    return static_cast<std::int64_t>(static_cast<CircleWide>(budget) * static_cast<CircleWide>(mine) / total);
  }
  long double total = 0;
  for (const auto& key : all) total += weightOf(key, weights);
  if (total <= 0) return 0;
  const long double share = std::floor(static_cast<long double>(budget) * mine / total);
  // Written as a negation so that NaN gives 0 too. The next line compares with the budget before
  // the cast, because casting a value beyond 64 bits is undefined.
  if (!(share > 0)) return 0;
  return share >= static_cast<long double>(budget) ? budget : static_cast<std::int64_t>(share);
}

// Reads 0 while the folder cannot be counted, so put and roomOf check load() themselves before
// they rely on quotas.
std::int64_t CircleStore::chunksOf(const std::string& room) {
  load();
  auto it = _bytes.find(room);
  return it == _bytes.end() ? 0 : it->second;
}

std::int64_t CircleStore::need(const std::string& room) { return circleAtLeastZero(shareOf(room) - chunksOf(room)); }

std::int64_t CircleStore::used() {
  load();
  return _used;
}

std::int64_t CircleStore::free() { return circleAtLeastZero(budgetNow() - used()); }

// Sums what the owed rooms may still claim, leaving out `except` so that a room is not held back
// by its own claim. Rooms that reached their share or lost their key are dropped here first; until
// such a call, isOwed may still name them.
std::int64_t CircleStore::reserved(const std::string* except) {
  load();
  const std::vector<std::string> all = keys();
  for (auto it = _owedRooms.begin(); it != _owedRooms.end();) {
    if (std::find(all.begin(), all.end(), *it) == all.end() || need(*it) == 0) {
      it = _owedRooms.erase(it);
    } else {
      ++it;
    }
  }
  std::int64_t sum = 0;
  for (const auto& room : _owedRooms) {
    if (except && room == *except) continue;
    sum += need(room);
  }
  return sum;
}

// The part of the claims that free space does not cover: a claim of 500 with 100 free leaves 400
// owed.
std::int64_t CircleStore::owed() { return circleAtLeastZero(reserved(nullptr) - free()); }

// Hands the owed bytes out over the rooms above their share, largest excess first, and returns
// this room's part. With 350 owed and excesses of 300 and 100, the parts are 300 and 50.
std::int64_t CircleStore::overOf(const std::string& room) {
  const std::int64_t owes = owed();
  if (owes == 0 || chunksOf(room) <= shareOf(room)) return 0;
  struct Over {
    std::string room;
    std::int64_t excess;
  };
  std::vector<Over> over;
  for (const auto& key : keys()) {
    const std::int64_t excess = chunksOf(key) - shareOf(key);
    if (excess > 0) over.push_back({key, excess});
  }
  // Stable, so rooms with equal excess stay in key order and separate calls for different rooms
  // agree on who is charged.
  std::stable_sort(over.begin(), over.end(), [](const Over& a, const Over& b) { return a.excess > b.excess; });
  std::int64_t remaining = owes;
  for (const auto& o : over) {
    const std::int64_t take = std::min(remaining, o.excess);
    if (o.room == room) return take;
    remaining -= take;
    if (remaining == 0) return 0;
  }
  return 0;
}

// A room below its share is told its full need even when less is free now, so this can be more
// than fits() would take at once.
std::int64_t CircleStore::left(const std::string& room) {
  const std::vector<std::string> all = keys();
  if (std::find(all.begin(), all.end(), room) == all.end() || overOf(room) > 0) return 0;
  return std::max(need(room), circleAtLeastZero(free() - reserved(&room)));
}

// A room that is being charged may not grow. Others may use free space beyond the claims of the
// other owed rooms, even past their own share. A refused room becomes owed if the chunk lies
// within its need: with a need of 500, a chunk of 200 makes the claim and one of 600 does not.
bool CircleStore::fits(const std::string& room, std::int64_t n) {
  const std::vector<std::string> all = keys();
  if (std::find(all.begin(), all.end(), room) == all.end() || overOf(room) >= 1) return false;
  if (free() - reserved(&room) >= n) return true;
  if (need(room) >= n) _owedRooms.insert(room);
  return false;
}

ChunkStatus CircleStore::put(const std::string& room, const std::string& hash, ByteView bytes) {
  if (!isKey(room) || !circleHash(hash) || bytes.empty() || hexOf(sha256Bytes(bytes)) != hash) {
    return ChunkStatus::full;
  }
  // While the count is unknown nothing is taken: it could pass the quotas.
  if (!load()) return ChunkStatus::full;
  const std::filesystem::path target = file(room, hash);
  // Comes before the size and quota checks, so sending a stored chunk again succeeds and is not
  // counted twice.
  if (_io.sizeOf(target) >= 0) return ChunkStatus::ok;
  const auto length = static_cast<std::int64_t>(bytes.size());
  if (length > kCircleChunkMost) {
    // It could never be sent back.
    tooLongForALink(length);
    return ChunkStatus::full;
  }
  if (!fits(room, length)) return ChunkStatus::full;
  std::filesystem::path part = target;
  part += kCirclePart;
  try {
    if (int err = _io.makeFolders(_folder / room)) {
      logf("relay: the circle store cannot make %s: %s", (_folder / room).c_str(), errorText(err).c_str());
      return ChunkStatus::full;
    }
    writeWholeFile(target, bytes, {.io = &_io, .temp = part});
  } catch (const std::exception& e) {
    logf("relay: the circle store cannot keep a chunk: %s", e.what());
    return ChunkStatus::full;
  }
  // Reached after a complete write; a failed one has returned above with the counts unchanged.
  _bytes[room] += length;
  _used += length;
  return ChunkStatus::ok;
}

// Needs neither the count nor a current key, so stored chunks can be read while load() fails.
std::pair<ChunkStatus, std::optional<Bytes>> CircleStore::get(const std::string& room, const std::string& hash) {
  if (!isKey(room) || !circleHash(hash)) return {ChunkStatus::gone, std::nullopt};
  const std::filesystem::path target = file(room, hash);
  const std::int64_t size = _io.sizeOf(target);
  if (size < 0) return {ChunkStatus::gone, std::nullopt};
  // Checked before reading, so an oversized file is not pulled into memory.
  if (size > kCircleChunkMost) {
    tooLongForALink(size);
    return {ChunkStatus::gone, std::nullopt};
  }
  std::optional<std::string> text = _io.readFile(target);
  if (!text) return {ChunkStatus::gone, std::nullopt};
  return {ChunkStatus::ok, Bytes(text->begin(), text->end())};
}

ChunkStatus CircleStore::del(const std::string& room, const std::string& hash) {
  if (!isKey(room) || !circleHash(hash)) return ChunkStatus::gone;
  const bool counted = load();
  const std::filesystem::path target = file(room, hash);
  // Measured before the removal, as the counts are lowered by this size.
  const std::int64_t size = _io.sizeOf(target);
  if (size < 0) return ChunkStatus::gone;
  if (_io.remove(target) != 0) return ChunkStatus::gone;
  // Uncounted yet: the count to come leaves it out.
  if (!counted) return ChunkStatus::ok;
  auto it = _bytes.find(room);
  if (it != _bytes.end()) {
    it->second -= size;
    if (it->second < 1) _bytes.erase(it);
  }
  _used -= size;
  return ChunkStatus::ok;
}

void CircleStore::dropRoom(const std::string& room) {
  if (!isKey(room)) return;
  const bool counted = load();
  // The folder with everything in it (a link in its place is removed, not
  // followed); failures are ignored.
  _io.removeTree(_folder / room);
  if (auto it = _bytes.find(room); counted && it != _bytes.end()) {
    _used -= it->second;
    _bytes.erase(it);
  }
  // Ends the room's claim, so no space is held back for it.
  _owedRooms.erase(room);
}

ChunkRoom CircleStore::roomOf(const std::string& room) {
  const std::vector<std::string> all = keys();
  // The default ChunkRoom is "full" with zeros, the answer for an unknown room or an unknown
  // count.
  if (!isKey(room) || std::find(all.begin(), all.end(), room) == all.end() || !load()) return ChunkRoom{};
  return ChunkRoom{ChunkStatus::ok, left(room), shareOf(room), overOf(room)};
}

std::optional<FedJson> CircleStore::answer(const FedJson& request) {
  const std::string* t = stringAt(request, "t");
  if (!t || !isCircleRequest(*t)) return std::nullopt;
  const std::string* roomText = stringAt(request, "room");
  const std::string* hashText = stringAt(request, "hash");
  // A missing member or one that is no string becomes empty text, which isKey and circleHash turn
  // down.
  const std::string room = roomText ? *roomText : std::string();
  const std::string hash = hashText ? *hashText : std::string();
  FedJson out = FedJson::object();
  out["t"] = "chunk-ans";
  auto id = request.find("id");
  // Echoed as it came, whatever its JSON type, and null when absent.
  out["id"] = id != request.end() ? *id : FedJson(nullptr);
  auto status = [&out](ChunkStatus s) { out["a"] = nameOf(s); };
  if (*t == "chunk-put") {
    const std::string* text = stringAt(request, "bytes");
    std::optional<Bytes> bytes = text ? bytesOfBase64(*text) : std::nullopt;
    status(bytes ? put(room, hash, *bytes) : ChunkStatus::full);
  } else if (*t == "chunk-get") {
    auto [s, bytes] = get(room, hash);
    status(s);
    if (bytes) out["bytes"] = base64Of(*bytes);
  } else if (*t == "chunk-del") {
    status(del(room, hash));
  } else if (*t == "chunk-room") {
    const ChunkRoom r = roomOf(room);
    status(r.status);
    out["left"] = r.left;
    if (r.status == ChunkStatus::ok) out["share"] = r.share;
    if (r.over > 0) out["over"] = r.over;
  } else {
    // "history-put" and "held-put" end here.
    status(ChunkStatus::full);
  }
  return out;
}

}  // namespace talvo_relay
