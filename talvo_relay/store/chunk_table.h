#pragma once
// A table of entries kept in fixed chunks: it grows without moving what it
// holds (no copy of a large table, nor a fresh block of it to fault in, as
// it doubles), and gives chunks back as it shrinks from the end.

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace talvo_relay {

namespace chunk_detail {
inline constexpr std::size_t kBytes = 1u << 20;
inline constexpr std::align_val_t kAlign{64};
// Chunks given back wait here for the next table on this thread, up to a
// few: a table that empties and fills again (a store closed and opened, a
// live count that swings) reuses memory already faulted in rather than
// mapping and faulting in fresh.
inline constexpr std::size_t kSpares = 16;
struct Spares {
  std::vector<void*> chunks;
  ~Spares() {
    for (void* c : chunks) ::operator delete(c, kAlign);
  }
};
inline Spares& spares() {
  thread_local Spares s;
  return s;
}
inline void* take() {
  auto& s = spares().chunks;
  if (s.empty()) return ::operator new(kBytes, kAlign);
  void* c = s.back();
  s.pop_back();
  return c;
}
inline void give(void* c) {
  auto& s = spares().chunks;
  if (s.size() < kSpares) {
    s.push_back(c);
  } else {
    ::operator delete(c, kAlign);
  }
}
}  // namespace chunk_detail

template <class T>
class ChunkTable {
 public:
  static constexpr std::size_t kChunkBytes = chunk_detail::kBytes;
  static_assert(alignof(T) <= 64);
  static constexpr std::size_t kPerChunk = kChunkBytes / sizeof(T);

  ChunkTable() = default;
  ChunkTable(const ChunkTable&) = delete;
  ChunkTable& operator=(const ChunkTable&) = delete;
  ~ChunkTable() {
    clear();
    while (!_chunks.empty()) freeLast();
  }

  std::size_t size() const { return _size; }
  bool empty() const { return _size == 0; }
  T& operator[](std::size_t i) { return _chunks[i / kPerChunk][i % kPerChunk]; }
  const T& operator[](std::size_t i) const { return _chunks[i / kPerChunk][i % kPerChunk]; }
  T& back() { return (*this)[_size - 1]; }

  void push_back(T&& item) {
    if (_size == _chunks.size() * kPerChunk) addChunk();
    new (&(*this)[_size]) T(std::move(item));
    ++_size;
  }
  // At position `at`, moving the later entries up by one.
  void insert(std::size_t at, T&& item) {
    push_back(std::move(item));
    for (std::size_t i = _size - 1; i > at; --i) std::swap((*this)[i], (*this)[i - 1]);
  }
  void pop_back() {
    (*this)[--_size].~T();
    // One spare chunk stays, so a table that shrinks and grows by a few
    // entries at a chunk's edge does not map and unmap each time.
    while (_chunks.size() * kPerChunk >= _size + 2 * kPerChunk) freeLast();
  }
  // Drops the entries `dead` picks; the rest keep their order.
  template <class Pred>
  void eraseIf(Pred dead) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < _size; ++i) {
      if (dead((*this)[i])) continue;
      if (kept != i) (*this)[kept] = std::move((*this)[i]);
      ++kept;
    }
    while (_size > kept) pop_back();
  }
  void clear() {
    while (_size > 0) pop_back();
  }
  void swap(ChunkTable& other) noexcept {
    _chunks.swap(other._chunks);
    std::swap(_size, other._size);
  }

 private:
  void addChunk() {
    _chunks.push_back(static_cast<T*>(chunk_detail::take()));
  }
  void freeLast() {
    chunk_detail::give(_chunks.back());
    _chunks.pop_back();
  }

  std::vector<T*> _chunks;
  std::size_t _size = 0;
};

}  // namespace talvo_relay
