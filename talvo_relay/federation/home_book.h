#pragma once
// The home records this relay knows: own records (accounts homed here, kept in
// "homes.json" with the time since which each has been own) and cached records
// of accounts homed elsewhere (memory only). Each set is bounded, and a full
// set lets go of the record used least recently. No one place (client
// address) may bring in more than its share of own records.

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "talvo_relay/federation/home_record.h"
#include "talvo_relay/store/kept_log.h"

namespace talvo_relay {

class Loop;

class HomeBook {
 public:
  using Record = std::shared_ptr<const HomeRecord>;

  static constexpr std::size_t kOwnCap = 1'000;
  static constexpr std::size_t kCachedCap = 1'000;
  // Own records one place may have brought in (places are not kept on disk:
  // records loaded at start count against none).
  static constexpr std::size_t kOwnPerPlace = kOwnCap / 8;
  static constexpr std::string_view kFileName = "homes.json";

  // Touches nothing on disk; without a file nothing is ever kept there.
  // `loop` gives the time and must outlive the book, as must `io` and `worker`.
  HomeBook(Loop& loop, std::optional<std::filesystem::path> file, FileIo& io, Worker& worker);

  // Reads "homes.json" (or its legacy single-object form); once, at start.
  void load();

  // The valid record of id, own first, then cached; an expired one is let go.
  // Either way the record counts as seen now.
  Record of(const std::string& id);
  // Whether an own record of id, posted from `place`, may be taken in: one
  // already own may; a new one only while the place is below its share.
  bool mayAddOwn(const std::string& id, const std::string& place) const;
  // Takes a record in; true when it is now the newest held for its id. A new
  // own record counts against `place` (none when empty).
  bool keep(const HomeRecord& record, bool asOwn, const std::string& place = "");
  // Whether a valid record of id with exactly this counter and signature is
  // held. Changes no order.
  bool holds(const std::string& id, std::int64_t n, ByteView s) const;
  bool isOwn(const std::string& id) const { return _own.contains(id); }
  std::optional<std::int64_t> ownSince(const std::string& id) const;

  // Writes the changes, if any, on the log's worker.
  KeptOp save();
  // Writes the changes at once, for shutdown.
  void saveNow();

  const std::optional<std::filesystem::path>& file() const { return _file; }
  bool dirty() const { return _dirty; }
  std::size_t ownCount() const { return _own.size(); }
  std::size_t cachedCount() const { return _cached.size(); }
  // Own ids, seen least recently first.
  std::vector<std::string> ownIds() const;

 private:
  // A map in an order the owner moves entries in.
  class Ordered {
   public:
    bool contains(const std::string& id) const { return _index.count(id) != 0; }
    const Record* find(const std::string& id) const;
    bool erase(const std::string& id);
    void pushBack(const std::string& id, Record record);
    void replace(const std::string& id, Record record);
    std::string popFront();
    std::size_t size() const { return _items.size(); }
    const std::list<std::pair<std::string, Record>>& items() const { return _items; }

   private:
    std::list<std::pair<std::string, Record>> _items;
    std::unordered_map<std::string, std::list<std::pair<std::string, Record>>::iterator> _index;
  };

  void keptOwn(const std::string& id);
  void letGoOwn(const std::string& id);
  // The place a new own record came from, and letting go of it.
  void cameFrom(const std::string& id, const std::string& place);
  void forgetPlace(const std::string& id);
  KeptJson entry(const std::string& id) const;
  KeptLog::Entries all() const;

  Loop& _loop;
  std::optional<std::filesystem::path> _file;
  std::unique_ptr<KeptLog> _log;
  Ordered _own;     // order of last use: a record put again or looked up goes to the end
  Ordered _cached;  // order of last use
  std::unordered_map<std::string, std::int64_t> _since;
  std::unordered_map<std::string, std::string> _placeOf;
  std::unordered_map<std::string, std::size_t> _perPlace;
  bool _dirty = false;
};

}  // namespace talvo_relay
