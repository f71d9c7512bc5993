#pragma once
// Rooms' kept history: per room key, the kept frames (type 2 and 4 frames as
// members received them, each the one shared buffer) under the token hash of
// the room they were kept for. Bounded per room (5000 frames, 32 MiB unless a
// single frame) and in all (the kept cap); over the cap, the room with the
// most frames gives up its oldest, found through an index, never by a scan.
// On disk in the held store while the hub stores.

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "talvo_relay/hub/held.h"
#include "talvo_relay/base/loop.h"

namespace talvo_relay {

class HeldMail;

class RoomHistory {
 public:
  static constexpr std::size_t kFramesPerRoom = 5000;
  static constexpr std::int64_t kBytesPerRoom = 33'554'432;
  static constexpr std::size_t kNewestOnJoin = 300;
  static constexpr std::int64_t kLifeMs = 2'592'000'000;

  // `held` lends the held store and forgets frames on disk.
  RoomHistory(Loop& loop, HeldMail& held, std::int64_t cap);

  // Keeps one frame for the room key under `hash`; history kept under
  // another hash is dropped first. `loaded` is a frame read back from disk.
  void keep(const std::string& key, const std::string& hash, SharedBytes frame,
            std::optional<HubHeld> loaded = std::nullopt);
  // What a join with `hash` receives: with `after` (0 or more) every frame of
  // the last 30 days newer than it, else the newest 300; oldest first.
  std::vector<SharedBytes> forJoin(const std::string& key, const std::string& hash,
                                   std::optional<std::int64_t> after) const;
  // Drops frames older than 30 days.
  void sweep();

  std::int64_t bytes() const { return _bytes; }
  bool holds(const std::string& key) const { return _records.count(key) != 0; }
  // History bytes per room id (plain and read-only variants add up).
  std::vector<std::pair<std::string, std::int64_t>> byRoom() const;
  std::optional<std::int64_t> oldest() const;

  static std::vector<SharedBytes> keptFor(const std::deque<HubHeld>& frames, std::int64_t now,
                                          std::optional<std::int64_t> after);

 private:
  struct Record {
    std::deque<HubHeld> frames;
    std::string hash;
    std::int64_t bytes = 0;
    // Position in history order, fixed when the record is made.
    std::uint64_t order = 0;
  };
  // Most frames first, then the oldest record.
  struct Rank {
    std::size_t frames;
    std::uint64_t order;
    bool operator<(const Rank& o) const { return frames != o.frames ? frames > o.frames : order < o.order; }
  };

  void dropOldest(Record& record);
  void reRank(const std::string& key, const Record& record, std::size_t wasFrames);
  void erase(const std::string& key);

  Loop& _loop;
  HeldMail& _held;
  const std::int64_t _cap;
  std::unordered_map<std::string, Record> _records;
  // Rank of every record -> its key: the hub-wide cap takes from the first.
  std::set<std::pair<Rank, std::string>> _ranks;
  std::uint64_t _nextOrder = 0;
  std::int64_t _bytes = 0;
};

}  // namespace talvo_relay
