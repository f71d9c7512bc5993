#pragma once
// Those who listen to an object's changes: each added listener gets an id
// and a handle, and is told, in the order added, every change until it is
// removed. A listener may remove itself or others, or add new ones, while it
// is being told: one removed is not told again, one added waits for the
// next change. One thread only, as the object it belongs to. The relay
// and the UI kit both keep their listeners so.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace common {

template <typename... Args>
class Listeners {
  using Table = std::map<std::uint64_t, std::function<void(Args...)>>;

 public:
  using Listener = std::function<void(Args...)>;

  // Removes its listener when it goes, unless released first; harmless
  // after the listeners themselves are gone.
  class Handle {
   public:
    Handle() = default;
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : _table(std::move(other._table)), _id(std::exchange(other._id, 0)) {}
    Handle& operator=(Handle&& other) noexcept {
      if (this != &other) {
        reset();
        _table = std::move(other._table);
        _id = std::exchange(other._id, 0);
      }
      return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    std::uint64_t id() const { return _id; }
    // The listener stays; the id is what removes it from now on.
    std::uint64_t release() {
      _table.reset();
      return std::exchange(_id, 0);
    }
    void reset() {
      if (auto table = _table.lock()) table->erase(_id);
      _table.reset();
      _id = 0;
    }

   private:
    friend class Listeners;
    Handle(std::weak_ptr<Table> table, std::uint64_t id) : _table(std::move(table)), _id(id) {}
    std::weak_ptr<Table> _table;
    std::uint64_t _id = 0;
  };

  Listeners() = default;
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  [[nodiscard]] Handle add(Listener listener) {
    const std::uint64_t id = _next++;
    _table->emplace(id, std::move(listener));
    return Handle(_table, id);
  }
  void remove(std::uint64_t id) { _table->erase(id); }
  bool empty() const { return _table->empty(); }

  void tell(Args... args) const {
    std::vector<std::uint64_t> ids;
    ids.reserve(_table->size());
    for (const auto& entry : *_table) ids.push_back(entry.first);
    // The table may change under each call: look every id up again, and
    // call a copy, since the listener may remove itself.
    const std::shared_ptr<Table> table = _table;
    for (std::uint64_t id : ids) {
      auto it = table->find(id);
      if (it == table->end()) continue;
      Listener listener = it->second;
      listener(args...);
    }
  }

 private:
  std::shared_ptr<Table> _table = std::make_shared<Table>();
  std::uint64_t _next = 1;
};

}  // namespace common
