#pragma once
// The newest signed grant set of each anchored room, kept on disk for as
// long as the room's history lives. A room lives only while it has members,
// but its history outlives them: without this, the first joiner of an
// emptied room would start the grants afresh, and an admin that a newer set
// dropped could come back with its old grant to the history.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "talvo_relay/base/loop.h"
#include "talvo_relay/hub/ordered_map.h"
#include "talvo_relay/hub/room_grants.h"
#include "talvo_relay/store/kept_log.h"

namespace talvo_relay {

class RoomGrantBook {
 public:
  static constexpr const char* kFile = "hub-grants.json";
  // Rooms kept, and writers over all of them; over either, the room whose
  // set came longest ago goes first.
  static constexpr std::size_t kMaxRooms = 20'000;
  static constexpr std::size_t kMaxWriters = 100'000;

  // Without a folder it keeps the sets in memory only.
  // The log is read and written through `io`, on `worker`; both must outlive
  // the book.
  RoomGrantBook(Loop& loop, FileIo& io, Worker& worker, std::optional<std::filesystem::path> relayDir);
  ~RoomGrantBook();
  RoomGrantBook(const RoomGrantBook&) = delete;
  RoomGrantBook& operator=(const RoomGrantBook&) = delete;

  void load();
  // Writes what is still queued: the hub stops.
  void stop();

  // Starts a new room of `key` from the kept set, when there is one.
  void startFrom(const std::string& key, RoomGrants::Anchor& anchor) const;
  // The room took a newer signed set.
  void keep(const std::string& key, const RoomGrants::Anchor& anchor);
  // Forgets the rooms for which `lives` is false.
  void sweep(const std::function<bool(const std::string& key)>& lives);

  std::size_t size() const { return _sets.size(); }
  std::size_t writers() const { return _writers; }

 private:
  struct Set {
    std::string owner;
    std::int64_t version = 0;
    std::unordered_set<std::string> writers;
  };
  static KeptJson jsonOf(const Set& set);
  KeptLog::Entries all() const;
  void put(const std::string& key, Set set);
  void forget(const std::string& key);
  // Drops the oldest sets while over a bound.
  void trim();
  void save();

  Loop& _loop;
  std::unique_ptr<KeptLog> _log;
  OrderedMap<std::string, Set> _sets;
  std::size_t _writers = 0;
};

}  // namespace talvo_relay
