#pragma once
// A hash map that remembers insertion order, for the hub's bounded tables:
// re-inserting moves a key to the end, and trimming drops from the front, so
// the front is always the oldest (or least recently used) entry.

#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace talvo_relay {

template <typename K, typename V>
class OrderedMap {
 public:
  using Entry = std::pair<K, V>;
  using List = std::list<Entry>;

  V* find(const K& key) {
    auto it = _index.find(key);
    return it == _index.end() ? nullptr : &it->second->second;
  }
  const V* find(const K& key) const {
    auto it = _index.find(key);
    return it == _index.end() ? nullptr : &it->second->second;
  }
  bool contains(const K& key) const { return _index.count(key) != 0; }

  // Removes the key and gives its value.
  std::optional<V> take(const K& key) {
    auto it = _index.find(key);
    if (it == _index.end()) return std::nullopt;
    std::optional<V> value(std::move(it->second->second));
    _items.erase(it->second);
    _index.erase(it);
    return value;
  }
  bool erase(const K& key) { return take(key).has_value(); }

  // Sets the key at the end of the order.
  V& put(const K& key, V value) {
    erase(key);
    _items.emplace_back(key, std::move(value));
    auto last = std::prev(_items.end());
    _index.emplace(key, last);
    return last->second;
  }

  // Drops the oldest entries until at most `bound` remain; gives their keys.
  template <typename F>
  void trim(std::size_t bound, F&& dropped) {
    while (_items.size() > bound) {
      K key = std::move(_items.front().first);
      _index.erase(key);
      _items.pop_front();
      dropped(key);
    }
  }
  void trim(std::size_t bound) {
    trim(bound, [](const K&) {});
  }

  std::size_t size() const { return _items.size(); }
  bool empty() const { return _items.empty(); }
  void clear() {
    _items.clear();
    _index.clear();
  }
  typename List::const_iterator begin() const { return _items.begin(); }
  typename List::const_iterator end() const { return _items.end(); }
  typename List::iterator begin() { return _items.begin(); }
  typename List::iterator end() { return _items.end(); }

 private:
  List _items;
  std::unordered_map<K, typename List::iterator> _index;
};

}  // namespace talvo_relay
