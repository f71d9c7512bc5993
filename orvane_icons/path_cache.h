#pragma once
// An insertion-ordered table from path text to parsed path. Past its bound it
// lets go of its oldest entries in one batch, so a run that keeps drawing new
// texts cannot grow it without end.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvane_icons {

template <class V>
class PathCache {
 public:
  static constexpr std::size_t kLimit = 4096;  // more than kLimit - 1 entries triggers a batch drop
  static constexpr std::size_t kDrop = 1024;

  // The cached value for `text`, or `make(text)` stored under it.
  template <class F>
  V get(std::string_view text, F make) {
    if (auto it = _map.find(text); it != _map.end()) return it->second;
    if (_map.size() > kLimit - 1) {
      for (std::size_t i = 0; i < kDrop && !_order.empty(); ++i) {
        _map.erase(_order.front());
        _order.pop_front();
      }
    }
    V value = make(text);  // a throw leaves the table as it was
    _order.emplace_back(text);
    _map.emplace(_order.back(), value);
    return value;
  }

  bool contains(std::string_view text) const { return _map.find(text) != _map.end(); }
  std::size_t size() const { return _map.size(); }
  void clear() {
    _map.clear();
    _order.clear();
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, V, Hash, std::equal_to<>> _map;
  std::deque<std::string> _order;
};

}  // namespace orvane_icons
