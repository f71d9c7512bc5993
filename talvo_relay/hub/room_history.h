#pragma once
// Rooms' kept history: per room key, the kept frames (type 2 and 4 frames as
// members received them, each the one shared buffer) under the token hash of
// the room they were kept for. Bounded per room (5000 frames, 32 MiB unless a
// single frame) and in all (the kept cap). Over the cap, the posting account
// with the most bytes kept gives up its oldest frame, wherever it lies: a
// flood across many rooms costs the flooder's own history, not the rooms of
// those who post little. Found through indexes, never by a scan.
// On disk in the held store while the hub stores; a frame on its way there
// is handed to no joiner until it is on disk.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "talvo_relay/base/alive.h"
#include "talvo_relay/base/loop.h"
#include "talvo_relay/hub/held.h"

namespace talvo_relay {

class HeldMail;

class RoomHistory {
 public:
  static constexpr std::size_t kFramesPerRoom = 5000;
  static constexpr std::int64_t kBytesPerRoom = 33'554'432;
  static constexpr std::size_t kNewestOnJoin = 300;
  // Bytes of kept frames that may wait for the disk before going out; past
  // it new ones are stored without waiting, so a flood cannot grow memory.
  static constexpr std::int64_t kWaitingBytes = 4'194'304;

  // `held` lends the held store and forgets frames on disk; frames last
  // `lifeMs`.
  RoomHistory(Loop& loop, HeldMail& held, std::int64_t cap, std::int64_t lifeMs = HubHeld::kLifeMs);

  // Keeps one frame for the room key under `hash`; history kept under
  // another hash is dropped first. `loaded` is a frame read back from disk.
  // True when the frame is on its way to disk: `onDisk` runs once it is
  // there (or the disk refused it). False when it is as safe as it will be
  // (kept in memory only): `onDisk` does not run.
  bool keep(const std::string& key, const std::string& hash, SharedBytes frame,
            std::optional<HubHeld> loaded = std::nullopt, std::function<void()> onDisk = {});
  // What a join with `hash` receives: with `after` (0 or more) every frame of
  // its life newer than it, else the newest 300; oldest first.
  // Frames still on their way to disk are left out, unless `evenWaiting`.
  // With `upTo`, only frames kept before `mark()` was `upTo`.
  std::vector<SharedBytes> forJoin(const std::string& key, const std::string& hash, std::optional<std::int64_t> after,
                                   std::optional<std::uint64_t> upTo = std::nullopt, bool evenWaiting = false) const;
  // Where the next kept frame will stand.
  std::uint64_t mark() const { return _nextFrame; }
  // Drops frames older than its life.
  void sweep();
  std::int64_t lifeMs() const { return _life; }

  std::int64_t bytes() const { return _bytes; }
  bool holds(const std::string& key) const { return _records.count(key) != 0; }
  // History bytes per room id (plain and read-only variants add up).
  std::vector<std::pair<std::string, std::int64_t>> byRoom() const;
  std::optional<std::int64_t> oldest() const;

  // Of `frames`, those younger than `lifeMs` that a join with `after` gets.
  static std::vector<SharedBytes> keptFor(const std::deque<HubHeld>& frames, std::int64_t now,
                                          std::optional<std::int64_t> after, std::int64_t lifeMs);

 private:
  // Beside each kept frame: its number, ascending within a record, and
  // whether it is still on its way to disk.
  struct Mark {
    std::uint64_t n = 0;
    bool waiting = false;
  };
  struct Record {
    std::deque<HubHeld> frames;
    std::deque<Mark> marks;
    std::string hash;
    std::int64_t bytes = 0;
    // Fixed when the record is made: what a poster's frames name it by.
    std::uint64_t order = 0;
    std::size_t waiting = 0;
  };
  // One posting account's frames, oldest first, as (frame number, record
  // order); entries of frames that went another way are skipped when met.
  struct Poster {
    std::int64_t bytes = 0;
    std::size_t live = 0;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> frames;
  };

  static std::string posterOf(const HubHeld& held);
  void removeAt(const std::string& key, Record& record, std::size_t at);
  void dropOldest(const std::string& key, Record& record) { removeAt(key, record, 0); }
  void erase(const std::string& key);
  // Over the cap: the heaviest poster's oldest frame goes.
  void evictOne();
  std::optional<std::size_t> indexOf(const Record& record, std::uint64_t n) const;
  void onDiskNow(const std::string& key, std::uint64_t n);
  void weigh(const std::string& poster, Poster& p, std::int64_t delta);

  Loop& _loop;
  HeldMail& _held;
  const std::int64_t _cap;
  const std::int64_t _life;
  std::unordered_map<std::string, Record> _records;
  std::unordered_map<std::uint64_t, std::string> _keyOf;
  std::unordered_map<std::string, Poster> _posters;
  // (bytes, poster), most bytes first.
  std::set<std::pair<std::int64_t, std::string>, std::greater<>> _heaviest;
  std::uint64_t _nextOrder = 0;
  std::uint64_t _nextFrame = 1;
  std::int64_t _bytes = 0;
  std::int64_t _waitingBytes = 0;
  Alive _alive;
};

}  // namespace talvo_relay
