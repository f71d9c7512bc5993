#pragma once
// A string-keyed map kept in order of last use, with a bound: `use` moves an
// entry to the newest place, and past the bound the oldest entries go.

#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace talvo_relay {

template <typename V>
class RecentMap {
 public:
  explicit RecentMap(std::size_t most) : _most(most) {}

  // The entry, moved to the newest place; made when missing.
  V& use(const std::string& key) {
    auto it = _index.find(key);
    if (it != _index.end()) {
      _items.splice(_items.end(), _items, it->second);
      return it->second->second;
    }
    _items.emplace_back(key, V{});
    _index[key] = std::prev(_items.end());
    trim();
    return _items.back().second;
  }
  // Sets the value and moves it to the newest place.
  void put(const std::string& key, V value) { use(key) = std::move(value); }
  // Without touching the order.
  const V* find(const std::string& key) const {
    auto it = _index.find(key);
    return it == _index.end() ? nullptr : &it->second->second;
  }
  V* find(const std::string& key) {
    auto it = _index.find(key);
    return it == _index.end() ? nullptr : &it->second->second;
  }
  bool erase(const std::string& key) {
    auto it = _index.find(key);
    if (it == _index.end()) return false;
    _items.erase(it->second);
    _index.erase(it);
    return true;
  }
  void eraseIf(const std::function<bool(const std::string&, const V&)>& gone) {
    for (auto it = _items.begin(); it != _items.end();) {
      if (gone(it->first, it->second)) {
        _index.erase(it->first);
        it = _items.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::size_t size() const { return _items.size(); }
  const std::list<std::pair<std::string, V>>& items() const { return _items; }

 private:
  void trim() {
    while (_items.size() > _most) {
      _index.erase(_items.front().first);
      _items.pop_front();
    }
  }

  std::size_t _most;
  std::list<std::pair<std::string, V>> _items;
  std::unordered_map<std::string, typename std::list<std::pair<std::string, V>>::iterator> _index;
};

}  // namespace talvo_relay
