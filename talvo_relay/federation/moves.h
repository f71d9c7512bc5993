#pragma once
// The relay's book of identity moves, kept in "moves.json": for each old id
// that has moved, the accepted statement, at most one contest, and the state
// of the move. The book decides which statement wins, when a move is
// contested or late, when it settles and where a chain of moves ends.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "talvo_relay/base/file_io.h"
#include "common/listeners.h"
#include "talvo_relay/base/loop.h"
#include "talvo_relay/base/worker.h"
#include "talvo_relay/federation/fed_json.h"
#include "talvo_relay/federation/move.h"

namespace talvo_relay {

enum class MoveTake {
  fresh,      // a new entry was filed
  repeat,     // nothing new
  contested,  // filed as the entry's contest
  late,       // a contest 24 h or more after the entry was filed
  taken,      // the entry already has a contest for another new id
  bad,        // the statement failed its check
  full,       // a new entry, refused: the book holds its bound of entries
};

enum class MoveChange { taken, changed, contested, released, settled };

std::string_view nameOf(MoveTake take);
std::string_view nameOf(MoveChange change);

struct MoveEntry {
  explicit MoveEntry(MoveStatement accepted) : move(std::move(accepted)) {}

  MoveStatement move;
  bool listed = false;
  std::int64_t at = 0;
  std::optional<MoveStatement> contest;
  bool contestListed = false;
  std::optional<std::int64_t> contestAt;
  std::optional<std::string> wasnt;
  std::optional<std::int64_t> wasntAt;
  std::vector<std::string> released;  // in the order let go, no repeats
  bool settled = false;
  std::optional<std::string> holder;

  bool isReleased(const std::string& id) const;
  // The accepted statement and then the contest, leaving out released ones.
  std::vector<const MoveStatement*> claims() const;
  std::vector<std::string> claimants() const;
  // Contested or denied, and not yet narrowed to one claimant by releases.
  bool frozen() const;

  // The moves.json form; the same without "holder" goes to other relays.
  FedJson toJson(bool withHolder = true) const;
  // An entry of the relay's own file (statements read without checks), or
  // nothing when value is not one.
  static std::optional<MoveEntry> fromJson(const FedJson& value);
};

class Moves {
 public:
  using Listener = std::function<void(MoveEntry&, MoveChange)>;

  // Past this many entries new moves are refused; a move is never dropped,
  // since its old id must stay retired for good.
  static constexpr std::size_t kMaxEntries = 100'000;
  // A contest must come within this time of the entry; an entry settles after it.
  static constexpr std::int64_t kContestMs = 86'400'000;
  // Entries whose times lie within this time are gossiped.
  static constexpr std::int64_t kSinceMs = 2'678'400'000;
  // Steps `follow` takes at most.
  static constexpr int kFollowSteps = 8;
  static constexpr std::string_view kFileName = "moves.json";
  // Changes within this time go to disk in one write.
  static constexpr std::int64_t kSaveDelayMs = 1'000;

  // An empty book; without a folder it neither loads nor saves. `loop` gives
  // the time and must outlive the book, as must `io` and `worker`.
  Moves(Loop& loop, std::optional<std::filesystem::path> folder, std::size_t maxEntries, FileIo& io, Worker& worker);

  std::pair<MoveEntry*, MoveTake> take(const FedJson& value);
  bool merge(const FedJson& entryValue, bool kept);
  std::vector<MoveEntry*> settle();
  std::string follow(const std::string& id) const;
  std::vector<const MoveEntry*> since() const;
  bool retired(const std::string& id) const { return _index.count(id) != 0; }
  std::optional<FedJson> statementOf(const std::string& id) const;
  MoveEntry* of(const std::string& id);
  const MoveEntry* of(const std::string& id) const;

  void load();
  // Writes the changes now, on this thread (a stop), after a write in
  // flight.
  void save();
  // Writes the changes kSaveDelayMs from now, however many come meanwhile:
  // the whole file on the background worker, the outcome back on the loop.
  void saveSoon();
  // Runs `done` once every change made so far is on disk: now when nothing
  // waits to be written (or there is no folder), else after the write that
  // carries them. A failed write keeps it waiting for the next.
  void whenSaved(Task done);

  std::size_t size() const { return _entries.size(); }
  // Entries that name `id` as a new id, accepted or contesting.
  std::size_t claimsOf(const std::string& id) const;
  // Whether changes are not yet on disk (a write in flight counts).
  bool changed() const { return _changed || _writing; }
  const std::optional<std::filesystem::path>& file() const { return _file; }

  // Called in the order added, synchronously, with every change. Entries
  // change only through the book and these calls.
  common::Listeners<MoveEntry&, MoveChange> listeners;

 private:
  void tell(MoveEntry& entry, MoveChange change);
  MoveEntry* add(MoveEntry entry);
  bool full();
  void claimed(const std::string& id) { ++_claims[id]; }
  // Each entry's part of the file ("old id": entry), made again only after
  // the entry changed.
  std::vector<std::shared_ptr<const std::string>> parts();
  void writeOff();
  static void runWaiters(std::vector<Task>& waiters);
  static void writeParts(const std::filesystem::path& file, const std::vector<std::shared_ptr<const std::string>>& parts,
                         bool aside, FileIo& io);

  Loop& _loop;
  std::optional<std::filesystem::path> _file;
  std::size_t _maxEntries;
  std::deque<MoveEntry> _entries;  // insertion order; addresses stay put
  std::unordered_map<std::string, std::size_t> _index;
  std::unordered_map<std::string, std::size_t> _claims;
  std::vector<std::shared_ptr<const std::string>> _parts;  // by index; null: to be made
  bool _changed = false;
  // The file failed to load: move it aside before the first save replaces it.
  bool _asideDue = false;
  bool _toldFull = false;
  FileIo& _io;
  Timer _saveTimer;
  bool _writing = false;
  std::vector<Task> _savedNext;      // wait for the next write to start
  std::vector<Task> _savedInFlight;  // wait for the write in flight
  // Last: it waits for a write in flight before the rest goes.
  WorkerJobs _jobs;
};

}  // namespace talvo_relay
