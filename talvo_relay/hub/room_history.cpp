#include "talvo_relay/hub/room_history.h"

#include <algorithm>

#include "talvo_relay/hub/held_mail.h"
#include "talvo_relay/store/held_store.h"

namespace talvo_relay {

RoomHistory::RoomHistory(Loop& loop, HeldMail& held, std::int64_t cap) : _loop(loop), _held(held), _cap(cap) {}

void RoomHistory::erase(const std::string& key) {
  auto it = _records.find(key);
  if (it == _records.end()) return;
  Record& record = it->second;
  for (auto& h : record.frames) {
    _bytes -= static_cast<std::int64_t>(h.size());
    _held.unstore(h);
  }
  _ranks.erase({Rank{record.frames.size(), record.order}, key});
  _records.erase(it);
}

void RoomHistory::dropOldest(Record& record) {
  HubHeld& h = record.frames.front();
  const auto length = static_cast<std::int64_t>(h.size());
  record.bytes -= length;
  _bytes -= length;
  _held.unstore(h);
  record.frames.pop_front();
}

void RoomHistory::reRank(const std::string& key, const Record& record, std::size_t wasFrames) {
  if (wasFrames == record.frames.size()) return;
  _ranks.erase({Rank{wasFrames, record.order}, key});
  _ranks.insert({Rank{record.frames.size(), record.order}, key});
}

void RoomHistory::keep(const std::string& key, const std::string& hash, SharedBytes frame,
                       std::optional<HubHeld> loaded) {
  auto it = _records.find(key);
  if (it != _records.end() && it->second.hash != hash) {
    // Kept under another token: a new room under this key has replaced it.
    erase(key);
    it = _records.end();
  }
  if (it == _records.end()) {
    it = _records.emplace(key, Record{{}, hash, 0, _nextOrder++}).first;
    _ranks.insert({Rank{0, it->second.order}, key});
  }
  Record& record = it->second;

  HubHeld held;
  if (loaded) {
    held = std::move(*loaded);
  } else {
    held = HubHeld{std::move(frame), _loop.nowMs(), 0, std::nullopt};
    if (HeldStore* store = _held.store(); store && _held.mayStore()) {
      held.seq = store->addKept(key, hash, held.at, held.frame);
    }
  }
  const std::size_t was = record.frames.size();
  const auto length = static_cast<std::int64_t>(held.size());
  record.frames.push_back(std::move(held));
  record.bytes += length;
  _bytes += length;
  while (record.frames.size() > kFramesPerRoom || (record.bytes > kBytesPerRoom && record.frames.size() > 1)) {
    dropOldest(record);
  }
  reRank(key, record, was);

  // Over the cap, the room with the most frames gives up its oldest. A
  // record left empty goes at once, so emptied records never pile up.
  while (_bytes > _cap && !_ranks.empty()) {
    const std::string most = _ranks.begin()->second;
    _ranks.erase(_ranks.begin());
    auto at = _records.find(most);
    Record& r = at->second;
    if (!r.frames.empty()) dropOldest(r);
    if (r.frames.empty()) {
      _records.erase(at);
    } else {
      _ranks.insert({Rank{r.frames.size(), r.order}, most});
    }
  }
}

std::vector<SharedBytes> RoomHistory::keptFor(const std::deque<HubHeld>& frames, std::int64_t now,
                                              std::optional<std::int64_t> after) {
  const std::int64_t cutoff = now - kLifeMs;
  std::vector<SharedBytes> out;
  if (after && *after >= 0) {
    for (const auto& h : frames) {
      if (h.at > cutoff && h.at > *after) out.push_back(h.frame);
    }
    return out;
  }
  for (auto it = frames.rbegin(); it != frames.rend() && out.size() < kNewestOnJoin; ++it) {
    if (it->at <= cutoff) break;
    out.push_back(it->frame);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<SharedBytes> RoomHistory::forJoin(const std::string& key, const std::string& hash,
                                              std::optional<std::int64_t> after) const {
  auto it = _records.find(key);
  if (it == _records.end() || it->second.hash != hash) return {};
  return keptFor(it->second.frames, _loop.nowMs(), after);
}

void RoomHistory::sweep() {
  const std::int64_t cutoff = _loop.nowMs() - kLifeMs;
  std::vector<std::string> emptied;
  for (auto& [key, record] : _records) {
    const std::size_t was = record.frames.size();
    while (!record.frames.empty() && record.frames.front().at <= cutoff) dropOldest(record);
    reRank(key, record, was);
    if (record.frames.empty()) emptied.push_back(key);
  }
  for (const auto& key : emptied) erase(key);
}

std::vector<std::pair<std::string, std::int64_t>> RoomHistory::byRoom() const {
  std::vector<std::pair<std::string, std::int64_t>> out;
  std::unordered_map<std::string, std::size_t> at;
  for (const auto& [key, record] : _records) {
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

std::optional<std::int64_t> RoomHistory::oldest() const {
  std::optional<std::int64_t> oldest;
  for (const auto& [key, record] : _records) {
    if (!record.frames.empty() && (!oldest || record.frames.front().at < *oldest)) oldest = record.frames.front().at;
  }
  return oldest;
}

}  // namespace talvo_relay
