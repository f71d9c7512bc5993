#pragma once
// A map in least-recently-used order with a fixed bound: a hit moves the
// entry to the newest place, and a put drops the oldest while over the bound.

#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvane_relay {

template <class Key, class Value>
class LruCache {
 public:
  explicit LruCache(std::size_t most) : _most(most) {}

  // The value, moved to the newest place; null on a miss.
  Value* get(const Key& key) {
    auto it = _index.find(key);
    if (it == _index.end()) return nullptr;
    _order.splice(_order.end(), _order, it->second);
    return &it->second->second;
  }
  // Stores the value as the newest entry (replacing one under the key).
  Value& put(const Key& key, Value value) {
    auto it = _index.find(key);
    if (it != _index.end()) {
      it->second->second = std::move(value);
      _order.splice(_order.end(), _order, it->second);
      return it->second->second;
    }
    _order.emplace_back(key, std::move(value));
    _index.emplace(key, std::prev(_order.end()));
    while (_order.size() > _most) {
      _index.erase(_order.front().first);
      _order.pop_front();
    }
    return _order.back().second;
  }
  bool contains(const Key& key) const { return _index.count(key) > 0; }
  std::size_t size() const { return _order.size(); }
  std::size_t most() const { return _most; }
  void clear() {
    _index.clear();
    _order.clear();
  }
  std::vector<Key> keysOldestFirst() const {
    std::vector<Key> out;
    out.reserve(_order.size());
    for (const auto& e : _order) out.push_back(e.first);
    return out;
  }

 private:
  std::size_t _most;
  std::list<std::pair<Key, Value>> _order;  // oldest first
  std::unordered_map<Key, typename std::list<std::pair<Key, Value>>::iterator> _index;
};

}  // namespace orvane_relay
