/*
 * Holds home records in two bounded sets ordered by use, own and cached, and logs changes to the
 * own set when there is a file. keep() takes records in and settles which of two for one id is
 * newer; of() looks one up, moves it to the end and drops it if expired. An own record's since
 * time and place are kept in maps beside it and must go when it goes. Changes mark the book dirty
 * until save() or saveNow() passes them to the log.
 */
#include "talvo_relay/federation/home_book.h"

#include <algorithm>

#include "talvo_relay/base/loop.h"

namespace talvo_relay {

namespace {

// The range of times that dates can represent (about 273,790 years either
// side of 1970); a "since" outside it reads as the current time.
constexpr std::int64_t kDateRangeMs = 8'640'000'000'000'000;

}  // namespace

// ---- Ordered ----

const HomeBook::Record* HomeBook::Ordered::find(const std::string& id) const {
  auto it = _index.find(id);
  return it == _index.end() ? nullptr : &it->second->second;
}

bool HomeBook::Ordered::erase(const std::string& id) {
  auto it = _index.find(id);
  if (it == _index.end()) return false;
  _items.erase(it->second);
  _index.erase(it);
  return true;
}

// Erasing first moves a known id to the end instead of listing it twice. The index can hold list
// iterators because they stay valid while other entries come and go.
void HomeBook::Ordered::pushBack(const std::string& id, Record record) {
  erase(id);
  _items.emplace_back(id, std::move(record));
  _index[id] = std::prev(_items.end());
}

// Unlike pushBack, this leaves a known id where it stands in the order.
void HomeBook::Ordered::replace(const std::string& id, Record record) {
  auto it = _index.find(id);
  if (it == _index.end()) return pushBack(id, std::move(record));
  it->second->second = std::move(record);
}

// The list must not be empty. The id is copied out before its entry is destroyed.
std::string HomeBook::Ordered::popFront() {
  std::string id = _items.front().first;
  _index.erase(id);
  _items.pop_front();
  return id;
}

// ---- HomeBook ----

HomeBook::HomeBook(Loop& loop, std::optional<std::filesystem::path> file, FileIo& io, Worker& worker)
    : _loop(loop), _file(std::move(file)) {
  if (_file) _log = std::make_unique<KeptLog>(loop, *_file, io, worker);
}

void HomeBook::load() {
  if (!_log) return;
  const std::int64_t now = _loop.nowMs();
  // The older single-object form: {"own": [record, ...]}.
  auto legacy = [now](const KeptJson& whole) {
    KeptLog::Entries out;
    auto own = whole.find("own");
    if (own == whole.end() || !own->is_array()) return out;
    for (const auto& item : *own) {
      const std::string* id = stringAt(item, "a");
      if (!id) continue;
      KeptJson value = item;
      auto t = item.contains("t") ? int64Of(item["t"]) : std::nullopt;
      // The record's own time serves as its since time, but never one ahead of the clock.
      value["since"] = t && *t < now ? *t : now;
      out.emplace_back(*id, std::move(value));
    }
    return out;
  };
  KeptMap map = _log->load(legacy);
  // Counted before entries are checked: of 1,500 the first 500 are passed over, and a bad one
  // among the rest is not made up for by an earlier one.
  const std::size_t skip = map.size() > kOwnCap ? map.size() - kOwnCap : 0;
  std::size_t index = 0;
  for (const auto& [id, value] : map) {
    if (index++ < skip || !value.is_object()) continue;
    // Its own file: shape only, no clock ahead and no signature; expired
    // records stay out. Left out quietly, and left in the file.
    auto record = HomeRecord::read(value, now, false).second;
    if (!record || record->a() != id) continue;
    _own.pushBack(id, std::make_shared<const HomeRecord>(std::move(*record)));
    auto since = value.contains("since") ? int64Of(value["since"]) : std::nullopt;
    const bool representable = since && *since >= -kDateRangeMs && *since <= kDateRangeMs;
    _since[id] = representable ? *since : now;
  }
  _dirty = _log->dirty();
}

HomeBook::Record HomeBook::of(const std::string& id) {
  const std::int64_t now = _loop.nowMs();
  if (const Record* own = _own.find(id)) {
    // A copy of the shared pointer, because the calls below erase the slot that own points into.
    Record record = *own;
    if (!record->goodAt(now)) {
      letGoOwn(id);
      return nullptr;
    }
    _own.pushBack(id, record);
    return record;
  }
  if (const Record* cached = _cached.find(id)) {
    Record record = *cached;
    _cached.erase(id);
    if (!record->goodAt(now)) return nullptr;
    _cached.pushBack(id, record);
    return record;
  }
  return nullptr;
}

bool HomeBook::mayAddOwn(const std::string& id, const std::string& place) const {
  if (_own.contains(id) || place.empty()) return true;
  // With a cap of 1,000 the share is 125: a place with 124 counted records may bring one more, one
  // with 125 may not.
  auto it = _perPlace.find(place);
  return it == _perPlace.end() || it->second < kOwnPerPlace;
}

void HomeBook::cameFrom(const std::string& id, const std::string& place) {
  // The first place noted for an id stays, so an id is counted once.
  if (place.empty() || _placeOf.contains(id)) return;
  _placeOf[id] = place;
  ++_perPlace[place];
}

void HomeBook::forgetPlace(const std::string& id) {
  auto it = _placeOf.find(id);
  if (it == _placeOf.end()) return;
  auto n = _perPlace.find(it->second);
  // A count that reaches zero is removed, so the map holds just the places that still have
  // records.
  if (n != _perPlace.end() && --n->second == 0) _perPlace.erase(n);
  _placeOf.erase(it);
}

bool HomeBook::keep(const HomeRecord& record, bool asOwn, const std::string& place) {
  const std::int64_t now = _loop.nowMs();
  if (!record.goodAt(now)) return false;
  const std::string& id = record.a();
  Record old;
  if (const Record* own = _own.find(id)) {
    old = *own;
  } else if (const Record* cached = _cached.find(id)) {
    old = *cached;
  }
  // An expired old record loses to any valid one, even one with a lower counter.
  const bool newer = !old || !old->goodAt(now) || record.newerThan(*old);
  Record kept = newer ? std::make_shared<const HomeRecord>(record) : old;

  if (asOwn) {
    const bool wasOwn = _own.erase(id);
    // An id is in one set at a time, so becoming own takes it out of the cache.
    _cached.erase(id);
    _own.pushBack(id, kept);
    if (!_since.contains(id)) _since[id] = now;
    if (!wasOwn) cameFrom(id, place);
    // The record just put in is at the end, so the ones dropped here are those used longest ago.
    while (_own.size() > kOwnCap) {
      std::string first = _own.popFront();
      _since.erase(first);
      forgetPlace(first);
      if (_log) _log->remove(first);
      _dirty = true;
    }
    // Putting the same own record again changes its order but is not logged.
    if (newer || !wasOwn) keptOwn(id);
  } else if (!_own.contains(id)) {
    _cached.pushBack(id, kept);
    while (_cached.size() > kCachedCap) _cached.popFront();
  } else if (newer) {
    // Replaced where it stands: a record not taken in as own does not count as a use of the own
    // one.
    _own.replace(id, kept);
    keptOwn(id);
  }
  return newer;
}

bool HomeBook::holds(const std::string& id, std::int64_t n, ByteView s) const {
  const Record* record = _own.find(id);
  if (!record) record = _cached.find(id);
  if (!record) return false;
  const HomeRecord& r = **record;
  // The four-iterator form also compares lengths, so a shortened signature does not match.
  return r.n() == n && std::equal(r.s().begin(), r.s().end(), s.begin(), s.end()) && r.goodAt(_loop.nowMs());
}

std::optional<std::int64_t> HomeBook::ownSince(const std::string& id) const {
  if (!_own.contains(id)) return std::nullopt;
  auto it = _since.find(id);
  if (it == _since.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> HomeBook::ownIds() const {
  std::vector<std::string> out;
  for (const auto& item : _own.items()) out.push_back(item.first);
  return out;
}

void HomeBook::keptOwn(const std::string& id) {
  // entry() reads _own and _since, so both must be up to date before this call.
  if (_log) _log->set(id, entry(id));
  _dirty = true;
}

void HomeBook::letGoOwn(const std::string& id) {
  _own.erase(id);
  _since.erase(id);
  forgetPlace(id);
  if (_log) _log->remove(id);
  _dirty = true;
}

KeptJson HomeBook::entry(const std::string& id) const {
  // The id must be in _own; the result is used unchecked.
  const Record* record = _own.find(id);
  KeptJson out = (*record)->toJson();
  auto since = _since.find(id);
  out["since"] = since == _since.end() ? _loop.nowMs() : since->second;
  return out;
}

KeptLog::Entries HomeBook::all() const {
  KeptLog::Entries out;
  out.reserve(_own.size());
  for (const auto& item : _own.items()) out.emplace_back(item.first, entry(item.first));
  return out;
}

KeptOp HomeBook::save() {
  if (!_log || !_dirty) return KeptOp();
  // Cleared before the flush starts, so a change made after this call marks the book dirty again.
  _dirty = false;
  return _log->flush(static_cast<std::int64_t>(_own.size()), [this] { return all(); });
}

void HomeBook::saveNow() {
  if (!_log) return;
  _log->flushNow([this] { return all(); }, static_cast<std::int64_t>(_own.size()));
  _dirty = false;
}

}  // namespace talvo_relay
