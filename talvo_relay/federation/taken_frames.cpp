#include "talvo_relay/federation/taken_frames.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "talvo_relay/crypto/sha256.h"

namespace talvo_relay {

// The tables are trimmed here, against both bounds, so that the count of
// places stays right.
TakenFrames::TakenFrames(Loop& loop) : TakenFrames(loop, Bounds{}) {}

TakenFrames::TakenFrames(Loop& loop, Bounds bounds)
    : _loop(loop), _bounds(bounds), _tables(std::numeric_limits<std::size_t>::max()) {
  _bounds.perSender = std::max<std::size_t>(_bounds.perSender, 1);
}

TakenFrames::Id TakenFrames::idOf(ByteView frame) {
  const Digest256 digest = sha256(frame);
  Id id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

std::size_t TakenFrames::IdHash::operator()(const Id& id) const noexcept {
  std::size_t h = 0;
  std::memcpy(&h, id.data(), sizeof h);
  return h;
}

TakenFrames::Table& TakenFrames::use(const std::string& sender) {
  Table& table = _tables.use(sender);
  table.usedAt = _loop.nowMs();
  return table;
}

bool TakenFrames::seen(const std::string& sender, const Id& id, Again again) {
  if (!_tables.find(sender)) return false;
  Table& table = use(sender);
  if (auto it = table.taking.find(id); it != table.taking.end()) {
    it->second->waiting.push_back(std::move(again));
    return true;
  }
  if (!table.kept.contains(id)) return false;
  // Sent again: it may come again, so it counts from now.
  remember(table, id);
  trim();
  again(true);
  return true;
}

TakenFrames::TakingPtr TakenFrames::taking(const std::string& sender, const Id& id) {
  Table& table = use(sender);
  auto taking = std::make_shared<Taking>();
  // Past the bound a hand-over goes on unremembered rather than pushing
  // another out.
  if (table.taking.size() < _bounds.perSender) table.taking.insert_or_assign(id, taking);
  trim();
  return taking;
}

void TakenFrames::finish(const std::string& sender, const Id& id, const TakingPtr& taking, bool kept) {
  if (!taking || taking->finished) return;
  taking->finished = true;
  taking->kept = kept;
  if (kept) {
    Table& table = use(sender);
    if (auto it = table.taking.find(id); it != table.taking.end() && it->second == taking) table.taking.erase(it);
    remember(table, id);
    trim();
  } else if (Table* table = _tables.find(sender)) {
    // Not handed over: the next copy is judged afresh.
    if (auto it = table->taking.find(id); it != table->taking.end() && it->second == taking) table->taking.erase(it);
  }
  std::vector<Again> waiting = std::move(taking->waiting);
  taking->waiting.clear();
  for (auto& again : waiting) again(kept);
}

void TakenFrames::remember(Table& table, const Id& id) {
  const std::uint64_t place = table.next++;
  if (table.ring.size() < _bounds.perSender) {
    table.ring.push_back(id);
    ++_places;
  } else {
    Id& slot = table.ring[place % _bounds.perSender];
    // The oldest place; its frame goes unless it was seen again since.
    auto old = table.kept.find(slot);
    if (old != table.kept.end() && old->second == place - _bounds.perSender) table.kept.erase(old);
    slot = id;
  }
  table.kept.insert_or_assign(id, place);
}

void TakenFrames::trim() {
  // The newest sender is never dropped for the others' sake.
  while (_tables.size() > 1 && (_tables.size() > _bounds.senders || _places > _bounds.frames)) {
    drop(_tables.items().front().first);
  }
}

void TakenFrames::drop(const std::string& sender) {
  if (const Table* table = _tables.find(sender)) _places -= table->ring.size();
  const std::string key = sender;  // `sender` may live in the entry itself
  _tables.erase(key);
}

void TakenFrames::purge(std::int64_t now) {
  std::vector<std::string> old;
  for (const auto& [sender, table] : _tables.items()) {
    if (table.taking.empty() && now - table.usedAt >= kKeepMs) old.push_back(sender);
  }
  for (const auto& sender : old) drop(sender);
}

std::size_t TakenFrames::size() const {
  std::size_t n = 0;
  for (const auto& [sender, table] : _tables.items()) n += table.kept.size() + table.taking.size();
  return n;
}

}  // namespace talvo_relay
