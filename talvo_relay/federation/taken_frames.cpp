#include "talvo_relay/federation/taken_frames.h"

#include <algorithm>
#include <cstring>

#include "talvo_relay/crypto/sha256.h"

namespace talvo_relay {

TakenFrames::TakenFrames(std::size_t perRelay, std::size_t relays) : _perRelay(perRelay), _tables(relays) {}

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

bool TakenFrames::seen(const std::string& relay, const Id& id, Again again) {
  Table* table = _tables.find(relay);
  if (!table) return false;
  auto it = table->entries.find(id);
  if (it == table->entries.end()) return false;
  Taking& first = *it->second;
  if (first.finished) {
    again(first.kept);
  } else {
    first.waiting.push_back(std::move(again));
  }
  return true;
}

TakenFrames::TakingPtr TakenFrames::taking(const std::string& relay, const Id& id) {
  Table& table = _tables.use(relay);
  auto taking = std::make_shared<Taking>();
  auto [it, added] = table.entries.insert_or_assign(id, taking);
  if (added) table.order.push_back(id);
  while (table.entries.size() > _perRelay && !table.order.empty()) {
    table.entries.erase(table.order.front());
    table.order.pop_front();
  }
  return taking;
}

void TakenFrames::finish(const std::string& relay, const Id& id, const TakingPtr& taking, bool kept) {
  if (!taking || taking->finished) return;
  taking->finished = true;
  taking->kept = kept;
  if (!kept) {
    // Not handed over: the next copy is judged afresh.
    if (Table* table = _tables.find(relay)) {
      auto it = table->entries.find(id);
      if (it != table->entries.end() && it->second == taking) {
        table->entries.erase(it);
        auto at = std::find(table->order.rbegin(), table->order.rend(), id);
        if (at != table->order.rend()) table->order.erase(std::next(at).base());
      }
    }
  }
  std::vector<Again> waiting = std::move(taking->waiting);
  taking->waiting.clear();
  for (auto& again : waiting) again(kept);
}

std::size_t TakenFrames::size() const {
  std::size_t n = 0;
  for (const auto& [relay, table] : _tables.items()) n += table.entries.size();
  return n;
}

}  // namespace talvo_relay
