#pragma once
// The relay's file store: file spaces kept under one folder and served over
// HTTP under the path segment "files". One per running relay; everything runs
// on the relay loop.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "talvo_relay/base/file_io.h"
#include "talvo_relay/base/worker.h"
#include "talvo_relay/base/alive.h"
#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/files/file_space.h"
#include "talvo_relay/files/files_config.h"
#include "talvo_relay/files/signed_request.h"
#include "talvo_relay/base/loop.h"

namespace talvo_relay {

class FilesRoster;
class HttpExchange;
class Traffic;

class Files {
 public:
  static constexpr std::int64_t kSweepMs = 600'000;
  // The replay table across a clean stop, beside the spaces' folders, and
  // what that file holds while the store runs.
  static constexpr const char* kReplayFile = "replay.json";
  static constexpr const char* kReplayRunning = "{\"running\":true}";
  static constexpr std::int64_t kSaveSoonMs = 2'000;
  // Log reads that may run at once in the whole store.
  static constexpr int kMostReaders = 4;

  // `traffic` may be null: nothing is then metered. `io` and `worker` must
  // outlive the store.
  Files(Loop& loop, FilesConfig config, std::filesystem::path folder, Traffic* traffic, FileIo& io, Worker& worker);
  ~Files();
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  // Loads the spaces, sweeps, then sweeps every 600 s.
  void start();
  // Cancels the sweep and saves every space now. Requests still in flight
  // write nothing more.
  void stop();
  // Serves one request whose first path segment is "files".
  void handle(std::shared_ptr<HttpExchange> ex);
  void sweep();

  std::map<std::string, std::int64_t> usedBySpace() const;
  std::int64_t totalBytes() const { return _totalBytes; }
  const FilesConfig& config() const { return _config; }

  // The client address of a request: the peer's address, or for a request
  // from a proxy on this computer the first "x-forwarded-for" entry.
  static std::string addressOf(const HttpExchange& ex);

  // Test programs may run the store on a clock of their own.
  void setClock(std::function<std::int64_t()> nowMs) { _clock = std::move(nowMs); }

  // --- within the store (and its tests) ---
  using Space = files_detail::Space;
  using SpacePtr = std::shared_ptr<Space>;
  using Who = files_detail::Who;

  std::int64_t now() const;
  std::string day() const;  // today's UTC date, YYYY-MM-DD
  SpacePtr spaceOf(const std::string& id) const;
  std::filesystem::path dirOf(const Space& s) const { return _folder / s.id; }
  std::filesystem::path blobFile(const Space& s, const files_detail::Blob& b) const;
  std::filesystem::path chunkFile(const Space& s, const std::string& hash) const;
  void touch(const SpacePtr& s);
  void saveSoon(const SpacePtr& s);
  // Writes the space's record now: false (and one "files: " line) when it
  // could not be written. A removed space counts as written.
  bool saveNow(Space& s);
  void remove(const SpacePtr& s, const char* reason);
  // Out of the list, its bytes uncounted and its files removed.
  void dropBlob(Space& s, const std::string& blobId);
  std::int64_t quotaOf(const Space& s) const;
  // Bytes still to come of the unfinished uploads begun from an address.
  std::int64_t promisedTo(const std::string& address) const;
  // A placed chunk's bytes when this relay holds them whole.
  std::optional<std::string> fetchChunk(const Space& s, const files_detail::Chunk& c) const;

  // Rosters: the roster a removal sends, checked against the space (nothing
  // and the refusal's text when it fails); a version claim made on open; the
  // signature with s in its lower form, for the roster cache's key.
  struct RosterAnswer {
    std::shared_ptr<const FilesRoster> roster;
    std::string refusal;
  };
  RosterAnswer rosterOf(const SpacePtr& s, const nlohmann::ordered_json& sent);
  void learn(const SpacePtr& s, const Who& signer, const nlohmann::ordered_json& claim);
  static std::string lowS(ByteView signature);

  // Operation log: one append (CAS against `after` when given) and one page.
  struct LogAnswer {
    int status = 200;
    std::string body;  // JSON text
    bool refund = false;
  };
  LogAnswer appendLine(const SpacePtr& s, const Who& who, std::string_view op, const std::optional<std::string>& after);
  struct LogPage {
    std::vector<std::string> lines;
    bool more = false;
  };
  LogPage readPage(Space& s, std::int64_t after);
  static std::vector<std::int64_t> marksOf(const std::filesystem::path& log, FileIo& io);
  static std::string pageText(const LogPage& page, std::int64_t seq);

 private:
  void load();
  void loadSeen();
  bool markRunning();
  void saveSeen();
  void loadSpace(const std::string& id);
  void unplace(Space& s, const files_detail::Blob& b, bool here);
  // Moves a folder left under a new space's id out of the way.
  void setAsideLeftover(const std::string& id);

  // HTTP (files_http.cpp, op_log.cpp).
  void route(const std::shared_ptr<HttpExchange>& ex);
  void openOrCreate(const std::shared_ptr<HttpExchange>& ex, const std::string& id, const std::string& tokenHash);
  void removeSpace(const std::shared_ptr<HttpExchange>& ex, const SpacePtr& s);
  void postLog(const std::shared_ptr<HttpExchange>& ex, const SpacePtr& s);
  void getLog(const std::shared_ptr<HttpExchange>& ex, const SpacePtr& s);
  void routeBlobs(const std::shared_ptr<HttpExchange>& ex, const SpacePtr& s, const std::vector<std::string>& segs);
  files_detail::Signer who(HttpExchange& ex, std::string_view bodyHashHex);
  // Reads a small body that a signature covers (readSmall); a request whose
  // signature headers cannot hold, whatever its body, is refused 401 before
  // its body is read.
  void readSigned(const std::shared_ptr<HttpExchange>& ex, std::uint64_t limit,
                  std::function<void(std::optional<std::string>)> done);
  // The answer to a signed request that was not taken: "Bad signature." only
  // when the signature is at fault, else the rate's or the busy answer.
  void refuseUnsigned(HttpExchange& ex, const files_detail::Signer& w, bool unread = false);
  std::size_t replayMost() const { return static_cast<std::size_t>(std::max<std::int64_t>(_config.replayEntries, 1)); }
  bool allowed(const std::string& id) { return _perMinute.allowed(id, now()); }
  void refund(const std::string& id) { _perMinute.refund(id); }
  std::string infoText(const Space& s) const;

  // Uploads (uploads.cpp) and reads of them (blob_read.cpp).
  struct PieceJob;
  struct ReadJob;
  void makeBlob(const std::shared_ptr<HttpExchange>& ex, const SpacePtr& s);
  void writeBlob(const std::shared_ptr<HttpExchange>& ex, const SpacePtr& s, const std::string& blobId);
  void pieceOn(const std::shared_ptr<HttpExchange>& ex, const std::shared_ptr<PieceJob>& job);
  void takePiece(const std::shared_ptr<HttpExchange>& ex, const std::shared_ptr<PieceJob>& job, std::string_view bytes);
  // Reads on, unless too much of the piece still waits for its hash.
  void readOnOrWait(const std::shared_ptr<HttpExchange>& ex, const std::shared_ptr<PieceJob>& job);
  void pieceEnded(const std::shared_ptr<HttpExchange>& ex, const std::shared_ptr<PieceJob>& job);
  // The piece's digest known (nothing: too long), it is kept or cut back.
  void pieceJudged(const std::shared_ptr<HttpExchange>& ex, const std::shared_ptr<PieceJob>& job,
                   const std::optional<std::string>& digest);
  void finishBlob(const std::shared_ptr<HttpExchange>& ex, const SpacePtr& s, const std::string& blobId);
  void removeBlob(const std::shared_ptr<HttpExchange>& ex, const SpacePtr& s, const std::string& blobId);
  void readBlob(const std::shared_ptr<HttpExchange>& ex, const SpacePtr& s, const files_detail::Blob& b);
  void sendOn(const std::shared_ptr<HttpExchange>& ex, const std::shared_ptr<ReadJob>& job);
  // Runs `then` once the timer made by `start` fires. The store holds the
  // timer, so a wait that never ends is dropped with the store.
  void waitThen(const std::function<Timer(Task)>& start, Task then);
  // fdatasync of `fd` (then closed) on the background worker, so the
  // loop never waits for the disk; `done` gets 0 or the error number back on
  // the loop, unless the store is gone by then.
  void syncThen(int fd, std::function<void(int)> done);
  void readPlaced(const std::shared_ptr<HttpExchange>& ex, const SpacePtr& s, const files_detail::Blob& b,
                  std::int64_t start, std::int64_t end);
  // Runs `f` unless the store has stopped or gone; a throw answers 500.
  template <typename F>
  auto guarded(const std::shared_ptr<HttpExchange>& ex, F f);

  Loop& _loop;
  FileIo& _io;
  FilesConfig _config;
  std::filesystem::path _folder;
  Traffic* _traffic;
  std::function<std::int64_t()> _clock;
  std::map<std::string, SpacePtr> _spaces;
  std::int64_t _totalBytes = 0;
  files_detail::RateCounter _perMinute;
  std::string _madeDay;
  std::map<std::string, std::int64_t> _madeToday;
  std::deque<std::string> _madeOrder;  // addresses of _madeToday, oldest first
  files_detail::ReplayTable _seen;
  std::int64_t _notBefore = 0;  // signed times before this are refused
  bool _markedRunning = false;  // "replay.json" says the store runs
  bool _markFailLogged = false;
  int _readers = 0;
  std::map<std::string, std::int64_t> _circleBytes;
  Timer _sweepTimer;
  std::map<std::uint64_t, Timer> _waits;
  std::uint64_t _lastWait = 0;
  bool _stopped = false;
  // In-flight work holds a weak reference and does nothing once it is gone.
  Alive _alive;
  // It waits for the store's background work before the rest goes.
  WorkerJobs _work;
  // Syncs and writeback of uploads, on a thread of their own: flushing a
  // large file to disk must not hold up the hashing of other uploads.
  Worker _syncer;
  // Last: it waits for its jobs before the rest goes.
  WorkerJobs _syncs;
};

}  // namespace talvo_relay
