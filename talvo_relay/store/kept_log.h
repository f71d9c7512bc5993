#pragma once
// A string-keyed map of JSON values kept in one file as JSON lines: every
// change is one appended line, the map is rebuilt at start by replaying them,
// and the file is compacted on a background worker once it holds many more
// lines than live entries. The owner keeps the live map; the log only writes.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "talvo_relay/base/file_io.h"
#include "talvo_relay/base/loop.h"
#include "talvo_relay/base/worker.h"

namespace talvo_relay {

using KeptJson = nlohmann::ordered_json;

// A map in the order in which each key was last set.
class KeptMap {
 public:
  using Entry = std::pair<std::string, KeptJson>;
  using List = std::list<Entry>;

  KeptMap() = default;
  KeptMap(const KeptMap& other) { *this = other; }
  KeptMap& operator=(const KeptMap& other);
  KeptMap(KeptMap&&) noexcept = default;
  KeptMap& operator=(KeptMap&&) noexcept = default;

  // Sets the key, moving it to the end of the order.
  void set(const std::string& key, KeptJson value);
  bool remove(const std::string& key);
  const KeptJson* find(const std::string& key) const;
  std::size_t size() const { return _items.size(); }
  bool empty() const { return _items.empty(); }
  List::const_iterator begin() const { return _items.begin(); }
  List::const_iterator end() const { return _items.end(); }
  std::vector<Entry> entries() const { return {_items.begin(), _items.end()}; }

  friend bool operator==(const KeptMap& a, const KeptMap& b) { return a._items == b._items; }

 private:
  List _items;
  std::unordered_map<std::string, List::iterator> _index;
};

// The completion of a flush. Copies share one state.
class KeptOp {
 public:
  // An operation that has already finished.
  KeptOp();
  bool done() const { return _state->done; }
  // Once done: whether a write (or compaction) it stands for failed, and the
  // first line of the first error. Failed lines stay queued for the next flush.
  bool failed() const { return !_state->error.empty(); }
  const std::string& error() const { return _state->error; }
  // Runs task when the operation finishes (at once when it has).
  void then(Task task) const;

 private:
  friend class KeptLog;
  struct State {
    bool done = false;
    std::string error;
    std::vector<Task> waiters;
  };
  static KeptOp pending();
  void finish(std::string_view error = {}) const;
  std::shared_ptr<State> _state;
};

class KeptLog {
 public:
  using Entries = std::vector<KeptMap::Entry>;
  // The owner's whole map, in the order to be written.
  using All = std::function<Entries()>;
  // Turns the legacy single-object file into entries.
  using Whole = std::function<Entries(const KeptJson& legacy)>;

  // Lines beyond the live entries that the file may hold before compaction.
  static constexpr std::int64_t kSlack = 10'000;
  // A file longer than this is not read at load: it is moved aside as one
  // that cannot be read.
  static constexpr std::uint64_t kMostBytes = 268'435'456;

  // Touches nothing on disk. `loop`, `io` and `worker` must outlive the log.
  KeptLog(Loop& loop, std::filesystem::path file, FileIo& io, Worker& worker);
  ~KeptLog();
  KeptLog(const KeptLog&) = delete;
  KeptLog& operator=(const KeptLog&) = delete;

  // Reads the file; called once, before any change. A file that cannot be
  // read or is not UTF-8 is moved aside ("NAME.bad") and the next flush with
  // `all` writes the owner's map in its place. Lines that do not read are
  // dropped with one "relay: " line for the file; when they lie before its
  // end, a copy of the file is kept aside first, since compaction will
  // leave them out.
  KeptMap load(const Whole& whole = nullptr);

  // What replay dropped: lines that are not JSON, and JSON lines that are
  // neither a set nor a delete. A last line without its line feed that does
  // not read is a torn tail, as a crash during an append leaves; anything
  // else is damage before the end.
  struct Replayed {
    std::uint64_t lines = 0;     // lines applied
    std::uint64_t notJson = 0;   // before the end
    std::uint64_t badShape = 0;  // before the end
    std::uint64_t droppedBytes = 0;  // of those lines, line ends left out
    std::uint64_t tornBytes = 0;     // of the torn tail; 0 when there is none
    bool damaged() const { return notJson + badShape > 0; }
  };
  // Applies the lines of `text` to `map`.
  static Replayed replay(std::string_view text, KeptMap& map);

  void set(const std::string& key, const KeptJson& value);
  void remove(const std::string& key);
  bool dirty() const { return !_pending.empty() || _wholeDue; }

  // Writes what is queued on the background worker. Finishes when that write
  // (and a compaction it started) has finished.
  KeptOp flush(std::int64_t live, const All& all = nullptr);
  // The same, synchronously, for shutdown: waits for background work first,
  // so lines reach the file in the order in which they were queued. False
  // when something could not be written (it stays queued).
  bool flushNow(const All& all, std::int64_t live);

  const std::filesystem::path& file() const { return _file; }
  std::int64_t lineCount() const { return _lineCount; }
  bool compacting() const { return _compacting.has_value(); }

 private:
  struct Job;

  static std::string encodeSet(const std::string& key, const KeptJson& value);
  void enqueue(std::shared_ptr<Job> job);
  void startNext();
  void finished(const std::shared_ptr<Job>& job, bool sync);
  void recover(const std::shared_ptr<Job>& job);
  void complain(std::string_view what, std::string_view error) const;

  Loop& _loop;
  const std::filesystem::path _file;
  FileIo& _io;
  std::vector<std::string> _pending;
  std::int64_t _lineCount = 0;
  std::int64_t _liveCount = 0;
  bool _wholeDue = false;
  // The file may end in a torn line (a crash, a failed append): the next
  // append starts with a line feed so that it cannot glue onto it.
  bool _needsBreak = false;
  // The file still holds what load could not take as lines (the legacy
  // form, or a file that could not be moved aside): only a rewrite may touch it.
  bool _oldInPlace = false;
  std::optional<KeptOp> _compacting;
  KeptOp _tail;
  std::deque<std::shared_ptr<Job>> _jobs;  // queued, not started
  std::shared_ptr<Job> _running;
  // Last: it waits for the log's background work before the rest goes.
  WorkerJobs _work;
};

}  // namespace talvo_relay
