#pragma once
// Chunks kept for the circles whose grants this relay holds:
// circles/<room key>/<hash> in the storage folder, one folder per room key
// (a 64-hex room hash, or "public" while the relay shares with everyone).
// A disk budget is divided among the rooms by weight; a room below its
// share that is refused space becomes owed, and the rooms most over their
// share give it back first. Rooms, weights, budget and sharing are asked of
// the callbacks on every use, so a changed grant or limit counts at once.
// Until the folder has been counted whole, no chunk is taken.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talvo_relay/base/file_io.h"
#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/federation/fed_json.h"

namespace talvo_relay {

enum class ChunkStatus { ok, full, gone };

// "ok", "full" or "gone".
std::string_view nameOf(ChunkStatus status);

struct ChunkRoom {
  ChunkStatus status = ChunkStatus::full;
  std::int64_t left = 0;
  std::int64_t share = 0;
  std::int64_t over = 0;
};

class CircleStore {
 public:
  using Rooms = std::function<std::set<std::string>()>;
  using Budget = std::function<std::int64_t()>;
  using Shares = std::function<bool()>;
  // Room key to weight; weights may be fractional.
  using Weights = std::function<std::map<std::string, double>()>;

  static constexpr std::string_view kPublic = "public";

  CircleStore(Rooms rooms, std::filesystem::path folder, Budget budget, Shares sharesPublic, Weights weights,
              FileIo& io);

  // The "chunk-ans" for one of the six circle request kinds; nothing when
  // "t" names none of them.
  std::optional<FedJson> answer(const FedJson& request);

  ChunkStatus put(const std::string& room, const std::string& hash, ByteView bytes);
  std::pair<ChunkStatus, std::optional<Bytes>> get(const std::string& room, const std::string& hash);
  ChunkStatus del(const std::string& room, const std::string& hash);
  ChunkRoom roomOf(const std::string& room);
  // Deletes a room's folder and forgets its bytes (its grant was withdrawn).
  void dropRoom(const std::string& room);

  // The counts behind the shares.
  std::vector<std::string> keys() const;
  std::int64_t shareOf(const std::string& room) const;
  std::int64_t owed();
  std::int64_t free();
  std::int64_t used();
  std::int64_t overOf(const std::string& room);
  std::int64_t left(const std::string& room);
  std::int64_t chunksOf(const std::string& room);
  bool isOwed(const std::string& room) const { return _owedRooms.count(room) != 0; }

 private:
  static bool isKey(std::string_view room);
  double weightOf(const std::string& room, const std::map<std::string, double>& weights) const;
  std::int64_t budgetNow() const;
  std::int64_t need(const std::string& room);
  std::int64_t reserved(const std::string* except);
  bool fits(const std::string& room, std::int64_t n);
  std::filesystem::path file(const std::string& room, const std::string& hash) const;
  // Counts the folder once, at the first use that needs it; false (and
  // tried again at the next use) while a folder cannot be listed.
  bool load();

  Rooms _rooms;
  std::filesystem::path _folder;
  Budget _budget;
  Shares _public;
  Weights _weights;
  FileIo& _io;
  std::map<std::string, std::int64_t> _bytes;
  std::int64_t _used = 0;
  bool _loaded = false;
  bool _countFailed = false;  // said once until a count succeeds
  std::set<std::string> _owedRooms;
};

}  // namespace talvo_relay
