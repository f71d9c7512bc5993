/*
 * Keeps recent frames by room key, bounded in age, per room and in total bytes. A record holds its
 * frames beside a parallel list of marks, and each poster lists its own frames by frame number and
 * record order, so eviction can go by poster instead of by room. keep adds a frame and then
 * enforces the bounds, while removeAt takes a frame out of the counts again. Frames still waiting
 * for the disk are held back from joiners unless forJoin is told otherwise.
 */
#include "talvo_relay/hub/room_history.h"

#include <algorithm>

#include "talvo_relay/hub/held_mail.h"
#include "talvo_relay/store/held_store.h"

namespace talvo_relay {

namespace {

// type, room, sender, payload
constexpr std::size_t kSenderAt = 17;
// Type and room fill the first 17 bytes, so the sender takes bytes 17 to 32 and a frame needs at
// least 33.
constexpr std::size_t kSenderLength = 16;

}  // namespace

RoomHistory::RoomHistory(Loop& loop, HeldMail& held, std::int64_t cap, std::int64_t lifeMs)
    : _loop(loop), _held(held), _cap(cap), _life(lifeMs) {}

// Frames too short to name a sender all give the empty string and are counted together as one
// poster.
std::string RoomHistory::posterOf(const HubHeld& held) {
  const ByteView frame = held.frame.view();
  if (frame.size() < kSenderAt + kSenderLength) return {};
  const auto from = frame.begin() + kSenderAt;
  return std::string(from, from + kSenderLength);
}

void RoomHistory::weigh(const std::string& poster, Poster& p, std::int64_t delta) {
  // The set is ordered by the byte count, so the old pair must go before the count changes. From
  // 300 with a delta of -100, {300} goes out and {200} comes in. The caller updates `live` first,
  // because a poster with no live frames is not put back.
  _heaviest.erase({p.bytes, poster});
  p.bytes += delta;
  if (p.live > 0) _heaviest.insert({p.bytes, poster});
}

std::optional<std::size_t> RoomHistory::indexOf(const Record& record, std::uint64_t n) const {
  // Binary search works because keep hands out rising numbers and appends, so the marks stay
  // sorted even after removals from the middle.
  auto at = std::lower_bound(record.marks.begin(), record.marks.end(), n,
                             [](const Mark& m, std::uint64_t v) { return m.n < v; });
  if (at == record.marks.end() || at->n != n) return std::nullopt;
  return static_cast<std::size_t>(at - record.marks.begin());
}

// Takes one frame out of the record, the totals, its poster's share and the store. It leaves an
// emptied record in place, so the caller has to erase it.
void RoomHistory::removeAt(const std::string& key, Record& record, std::size_t at) {
  (void)key;
  HubHeld& h = record.frames[at];
  const auto length = static_cast<std::int64_t>(h.size());
  record.bytes -= length;
  _bytes -= length;
  if (record.marks[at].waiting) {
    --record.waiting;
    _waitingBytes -= length;
  }
  const std::string poster = posterOf(h);
  if (auto p = _posters.find(poster); p != _posters.end()) {
    --p->second.live;
    weigh(poster, p->second, -length);
    if (p->second.live == 0) {
      // weigh has already left this poster out of _heaviest, so both containers lose it together.
      _posters.erase(p);
    } else if (p->second.frames.size() > 2 * p->second.live + 64) {
      // Entries of frames that went another way: clear them out now and then.
      std::erase_if(p->second.frames, [&](const auto& entry) {
        auto k = _keyOf.find(entry.second);
        if (k == _keyOf.end()) return true;
        const Record& r = _records.at(k->second);
        auto i = indexOf(r, entry.first);
        // The frame being removed is still in the marks at this point, so its own entry is
        // recognised by its position.
        return !i || (&r == &record && *i == at);
      });
    }
  }
  // Must come before the erase below, which destroys what `h` refers to.
  _held.unstore(h);
  record.frames.erase(record.frames.begin() + static_cast<std::ptrdiff_t>(at));
  record.marks.erase(record.marks.begin() + static_cast<std::ptrdiff_t>(at));
}

void RoomHistory::erase(const std::string& key) {
  auto it = _records.find(key);
  if (it == _records.end()) return;
  Record& record = it->second;
  while (!record.frames.empty()) removeAt(key, record, record.frames.size() - 1);
  // Both maps lose the record only after its frames are gone, since the clean-up in removeAt looks
  // records up through _keyOf.
  _keyOf.erase(record.order);
  _records.erase(it);
}

void RoomHistory::evictOne() {
  while (!_heaviest.empty()) {
    const std::string poster = _heaviest.begin()->second;
    Poster& p = _posters.at(poster);
    while (!p.frames.empty()) {
      const auto [n, order] = p.frames.front();
      p.frames.pop_front();
      auto k = _keyOf.find(order);
      // Entries can outlive their record. Orders are not reused, so a new record under the same
      // key is not mistaken for the old one.
      if (k == _keyOf.end()) continue;
      // A copy, because erase removes the _keyOf entry that holds the original.
      const std::string key = k->second;
      Record& record = _records.at(key);
      auto at = indexOf(record, n);
      if (!at) continue;
      // `p` may go with its last frame.
      removeAt(key, record, *at);
      if (record.frames.empty()) erase(key);
      return;
    }
    // Nothing of it is left to find: it counts no more.
    _heaviest.erase(_heaviest.begin());
    _posters.erase(poster);
  }
}

// Returns whether the frame still waits for the disk. A loaded frame is taken as it is, with no
// new write and no wait.
bool RoomHistory::keep(const std::string& key, const std::string& hash, SharedBytes frame,
                       std::optional<HubHeld> loaded, std::function<void()> onDisk) {
  auto it = _records.find(key);
  if (it != _records.end() && it->second.hash != hash) {
    // Kept under another token: a new room under this key has replaced it.
    erase(key);
    it = _records.end();
  }
  if (it == _records.end()) {
    Record made;
    made.hash = hash;
    made.order = _nextOrder++;
    it = _records.emplace(key, std::move(made)).first;
    _keyOf.emplace(it->second.order, key);
  }
  Record& record = it->second;
  const std::uint64_t n = _nextFrame++;

  HubHeld held;
  bool waits = false;
  if (loaded) {
    held = std::move(*loaded);
  } else {
    held = HubHeld{std::move(frame), _loop.nowMs(), 0};
    if (HeldStore* store = _held.store(); store && _held.mayStore()) {
      const auto length = static_cast<std::int64_t>(held.size());
      // A frame that would push the waiting bytes over the bound is still written, but joiners may
      // have it at once.
      waits = onDisk && _waitingBytes + length <= kWaitingBytes;
      HeldStore::Durable durable;
      if (waits) {
        // The store may call this after the history is gone, so `alive` guards the use of `this`;
        // onDisk runs in either case.
        durable = [this, alive = _alive.watch(), key, n, onDisk = std::move(onDisk)](bool) {
          if (!alive.gone()) onDiskNow(key, n);
          onDisk();
        };
      }
      held.seq = store->addKept(key, hash, held.at, held.frame, std::move(durable));
      waits = waits && held.seq != 0;
    }
  }
  const auto length = static_cast<std::int64_t>(held.size());
  // Read before the frame is moved into the record on the next step.
  const std::string poster = posterOf(held);
  record.frames.push_back(std::move(held));
  record.marks.push_back({n, waits});
  record.bytes += length;
  _bytes += length;
  if (waits) {
    ++record.waiting;
    _waitingBytes += length;
  }
  Poster& p = _posters[poster];
  p.frames.emplace_back(n, record.order);
  // Raised before weigh, or a poster's first frame would not enter _heaviest.
  ++p.live;
  weigh(poster, p, length);

  // The byte bound spares the last frame, so one frame larger than the bound can still be kept.
  while (record.frames.size() > kFramesPerRoom || (record.bytes > kBytesPerRoom && record.frames.size() > 1)) {
    dropOldest(key, record);
  }
  // A record left empty goes at once, so emptied records never pile up.
  while (_bytes > _cap && !_heaviest.empty()) evictOne();
  return waits;
}

void RoomHistory::onDiskNow(const std::string& key, std::uint64_t n) {
  auto it = _records.find(key);
  if (it == _records.end()) return;
  Record& record = it->second;
  // Looked up by number, because the frame may have been dropped or its record replaced meanwhile.
  // removeAt has then already taken its bytes off the waiting count.
  auto at = indexOf(record, n);
  if (!at || !record.marks[*at].waiting) return;
  record.marks[*at].waiting = false;
  --record.waiting;
  _waitingBytes -= static_cast<std::int64_t>(record.frames[*at].size());
}

std::vector<SharedBytes> RoomHistory::keptFor(const std::deque<HubHeld>& frames, std::int64_t now,
                                              std::optional<std::int64_t> after, std::int64_t lifeMs) {
  // With now at 1000 and a life of 300 the cutoff is 700: a frame from 700 is too old and one from
  // 701 is given.
  const std::int64_t cutoff = now - lifeMs;
  std::vector<SharedBytes> out;
  // With a valid `after` all later frames within the life are given, without the limit on join; a
  // negative one counts as none.
  if (after && *after >= 0) {
    for (const auto& h : frames) {
      if (h.at > cutoff && h.at > *after) out.push_back(h.frame.shared());
    }
    return out;
  }
  // Walks back from the newest and stops at the first expired frame, then restores the order from
  // old to new.
  for (auto it = frames.rbegin(); it != frames.rend() && out.size() < kNewestOnJoin; ++it) {
    if (it->at <= cutoff) break;
    out.push_back(it->frame.shared());
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<SharedBytes> RoomHistory::forJoin(const std::string& key, const std::string& hash,
                                              std::optional<std::int64_t> after, std::optional<std::uint64_t> upTo,
                                              bool evenWaiting) const {
  auto it = _records.find(key);
  if (it == _records.end() || it->second.hash != hash) return {};
  const Record& record = it->second;
  // Marks rise, so the last one tells whether any frame lies at or past `upTo`; if not, the record
  // can be used without a copy.
  const bool later = upTo && !record.marks.empty() && record.marks.back().n >= *upTo;
  if ((record.waiting == 0 || evenWaiting) && !later) return keptFor(record.frames, _loop.nowMs(), after, _life);
  // Joiners get what is on disk (and kept before they joined); the rest
  // reaches them as it goes out.
  std::deque<HubHeld> given;
  for (std::size_t i = 0; i < record.frames.size(); ++i) {
    if (upTo && record.marks[i].n >= *upTo) break;
    if (evenWaiting || !record.marks[i].waiting) given.push_back(record.frames[i]);
  }
  return keptFor(given, _loop.nowMs(), after, _life);
}

void RoomHistory::sweep() {
  const std::int64_t cutoff = _loop.nowMs() - _life;
  // Erased after the loop, since erasing a record would upset the walk over _records.
  std::vector<std::string> emptied;
  for (auto& [key, record] : _records) {
    while (!record.frames.empty() && record.frames.front().at <= cutoff) dropOldest(key, record);
    if (record.frames.empty()) emptied.push_back(key);
  }
  for (const auto& key : emptied) erase(key);
}

std::vector<std::pair<std::string, std::int64_t>> RoomHistory::byRoom() const {
  std::vector<std::pair<std::string, std::int64_t>> out;
  std::unordered_map<std::string, std::size_t> at;
  for (const auto& [key, record] : _records) {
    // A key with the prefix and the same id without it share one entry: 300 and 200 bytes are
    // reported as 500.
    std::string id = key.rfind("ro:", 0) == 0 ? key.substr(3) : key;
    auto [slot, fresh] = at.emplace(id, out.size());
    if (fresh) {
      out.emplace_back(std::move(id), record.bytes);
    } else {
      out[slot->second].second += record.bytes;
    }
  }
  return out;
}

// Looks only at the front of each record, where its oldest frame lies, and gives nothing when no
// frames are kept.
std::optional<std::int64_t> RoomHistory::oldest() const {
  std::optional<std::int64_t> oldest;
  for (const auto& [key, record] : _records) {
    if (!record.frames.empty() && (!oldest || record.frames.front().at < *oldest)) oldest = record.frames.front().at;
  }
  return oldest;
}

}  // namespace talvo_relay
