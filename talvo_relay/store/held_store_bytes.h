#pragma once
// A held item's payload: either a whole shared buffer, or a view into a
// segment the held store read from disk whole. A view's copies share one
// slot, so that when the store lets the segment go, one copy out of it
// serves every holder and none keeps the segment's buffer alive.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "talvo_relay/crypto/bytes.h"

namespace talvo_relay {

class HeldBytes {
 public:
  // What of one buffer is still in use: the bytes and number of the views
  // into it that a copy holds and that are not copied out. Its slots keep it
  // (and so the buffer); whoever read the buffer watches it, and lets the
  // buffer go once what is left is worth copying out, however the views
  // went (dropped, or copied out by a holder handing them on).
  struct Tally {
    std::shared_ptr<const void> buffer;
    std::uint64_t bytes = 0;
    std::uint64_t views = 0;
  };

 private:
  struct Slot {
    std::shared_ptr<Tally> buffer;
    ByteView view;
    std::shared_ptr<const Bytes> own;
    // The copies that hold the slot. Slots are made in chunks that stay
    // while any of their slots is held, so a slot whose last holder goes
    // lets its buffer go itself: a dead item's slot beside a live one must
    // not keep a whole segment in memory.
    std::size_t holders = 0;
  };

 public:
  HeldBytes() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): every shared frame is one.
  HeldBytes(std::shared_ptr<const Bytes> whole) : _whole(std::move(whole)) {}
  // `view` lies inside what `buffer` keeps alive.
  HeldBytes(std::shared_ptr<const void> buffer, ByteView view)
      : _slot(std::make_shared<Slot>(
            Slot{std::make_shared<Tally>(Tally{std::move(buffer), view.size(), 1}), view, nullptr, 1})) {}
  HeldBytes(const HeldBytes& other) : _whole(other._whole), _slot(other._slot) {
    if (_slot) ++_slot->holders;
  }
  HeldBytes(HeldBytes&& other) noexcept : _whole(std::move(other._whole)), _slot(std::move(other._slot)) {}
  HeldBytes& operator=(const HeldBytes& other) {
    if (this != &other) *this = HeldBytes(other);
    return *this;
  }
  HeldBytes& operator=(HeldBytes&& other) noexcept {
    if (this != &other) {
      letGo();
      _whole = std::move(other._whole);
      _slot = std::move(other._slot);
    }
    return *this;
  }
  ~HeldBytes() { letGo(); }

  explicit operator bool() const { return _whole || _slot; }
  ByteView view() const {
    if (_slot) return _slot->view;
    return _whole ? ByteView(*_whole) : ByteView();
  }
  std::size_t size() const { return view().size(); }
  // Whether it still lies in a buffer read from disk.
  bool pinned() const { return _slot && !_slot->own; }

  // The bytes as one shared buffer of their own: a view is copied out once,
  // for every holder, and lets its buffer go. Null when empty-handed.
  const std::shared_ptr<const Bytes>& shared() const {
    if (_slot) {
      unpin();
      return _slot->own;
    }
    return _whole;
  }
  void unpin() const {
    if (!_slot || _slot->own) return;
    _slot->own = std::make_shared<const Bytes>(_slot->view.begin(), _slot->view.end());
    leave(*_slot);
    _slot->view = ByteView(*_slot->own);
  }

  // Views into one buffer, their slots made a few at a time: a load of many
  // small items makes one allocation per chunk of them, not one per item.
  // A chunk stays while any of its slots is held, so it is kept small.
  class Views {
   public:
    static constexpr std::size_t kChunk = 16;
    explicit Views(std::shared_ptr<const void> buffer)
        : _tally(std::make_shared<Tally>(Tally{std::move(buffer), 0, 0})) {}
    // What is left in use of the buffer; the buffer goes with the last view.
    std::weak_ptr<const Tally> tally() const { return _tally; }
    // `view` lies inside the buffer.
    HeldBytes view(ByteView view) {
      if (_used == kChunk) {
        _chunk = std::make_shared<Slot[]>(kChunk);
        _used = 0;
      }
      Slot& slot = _chunk[_used++];
      slot.buffer = _tally;
      _tally->bytes += view.size();
      ++_tally->views;
      slot.view = view;
      slot.holders = 1;
      HeldBytes out;
      out._slot = std::shared_ptr<Slot>(_chunk, &slot);
      return out;
    }

   private:
    std::shared_ptr<Tally> _tally;
    std::shared_ptr<Slot[]> _chunk;
    std::size_t _used = kChunk;
  };

  friend bool operator==(const HeldBytes& a, const HeldBytes& b) {
    const ByteView x = a.view(), y = b.view();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
  }

 private:
  // The slot no longer uses its buffer.
  static void leave(Slot& slot) noexcept {
    if (!slot.buffer) return;
    slot.buffer->bytes -= slot.view.size();
    --slot.buffer->views;
    slot.buffer.reset();
  }
  void letGo() noexcept {
    if (_slot && --_slot->holders == 0) {
      leave(*_slot);
      _slot->own.reset();
    }
    _slot.reset();
  }

  std::shared_ptr<const Bytes> _whole;
  // Shared by every copy; changed (and copied) only on the relay loop.
  std::shared_ptr<Slot> _slot;
};

}  // namespace talvo_relay
