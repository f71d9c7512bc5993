#pragma once
// The relay's file store: file spaces kept under one folder and served over
// HTTP under the path segment "files". Its parts: uploads, reads of them,
// the operation log and rosters, which reach back through SpaceSide and
// SignedSide (store_side.h). One per running relay; everything runs on the
// relay loop.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "talvo_relay/base/file_io.h"
#include "talvo_relay/base/loop.h"
#include "talvo_relay/base/worker.h"
#include "talvo_relay/files/blob_reads.h"
#include "talvo_relay/files/file_space.h"
#include "talvo_relay/files/files_config.h"
#include "talvo_relay/files/meter_waits.h"
#include "talvo_relay/files/op_log.h"
#include "talvo_relay/files/request_steps.h"
#include "talvo_relay/files/rosters.h"
#include "talvo_relay/files/signed_request.h"
#include "talvo_relay/files/store_side.h"
#include "talvo_relay/files/uploads.h"

namespace talvo_relay {

class HttpExchange;
class Traffic;

class Files : private SpaceSide, private SignedSide {
 public:
  static constexpr std::int64_t kSweepMs = 600'000;
  // The replay table across a clean stop, beside the spaces' folders, and
  // what that file holds while the store runs.
  static constexpr const char* kReplayFile = "replay.json";
  static constexpr const char* kReplayRunning = "{\"running\":true}";
  static constexpr std::int64_t kSaveSoonMs = 2'000;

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
  std::int64_t totalBytes() const override { return _totalBytes; }
  const FilesConfig& config() const override { return _config; }

  // Test programs may run the store on a clock of their own.
  void setClock(std::function<std::int64_t()> nowMs) { _clock = std::move(nowMs); }

  // --- within the store (and its tests) ---
  using Space = files_detail::Space;
  using SpacePtr = std::shared_ptr<Space>;
  using Who = files_detail::Who;

  std::int64_t now() const override;
  std::string day() const;  // today's UTC date, YYYY-MM-DD
  SpacePtr spaceOf(const std::string& id) const;
  std::filesystem::path dirOf(const Space& s) const override { return _folder / s.id; }
  std::filesystem::path blobFile(const Space& s, const files_detail::Blob& b) const override;
  std::filesystem::path chunkFile(const Space& s, const std::string& hash) const override;
  void touch(const SpacePtr& s);
  void saveSoon(const SpacePtr& s) override;
  // Writes the space's record now: false (and one "files: " line) when it
  // could not be written. A removed space counts as written.
  bool saveNow(Space& s) override;
  void remove(const SpacePtr& s, const char* reason);
  // Out of the list, its bytes uncounted and its files removed.
  void dropBlob(Space& s, const std::string& blobId) override;
  std::int64_t quotaOf(const Space& s) const override;

  // The parts.
  Uploads& uploads() { return _uploads; }
  OpLog& log() { return _log; }
  Rosters& rosters() { return _rosters; }

 private:
  void load();
  void loadSeen();
  bool markRunning();
  void saveSeen();
  void loadSpace(const std::string& id);
  void unplace(Space& s, const files_detail::Blob& b, bool here);
  // Moves a folder left under a new space's id out of the way.
  void setAsideLeftover(const std::string& id);
  const std::map<std::string, SpacePtr>& spaces() const override { return _spaces; }
  void countBytes(std::int64_t n) override { _totalBytes += n; }

  // HTTP (files_http.cpp).
  void route(const std::shared_ptr<HttpExchange>& ex);
  void openOrCreate(const std::shared_ptr<HttpExchange>& ex, const std::string& id, const std::string& tokenHash);
  void removeSpace(const std::shared_ptr<HttpExchange>& ex, const SpacePtr& s);
  void routeBlobs(const std::shared_ptr<HttpExchange>& ex, const SpacePtr& s, const std::vector<std::string>& segs);
  files_detail::Signer who(HttpExchange& ex, std::string_view bodyHashHex) override;
  void readSigned(const std::shared_ptr<HttpExchange>& ex, std::uint64_t limit,
                  std::function<void(std::optional<std::string>)> done) override;
  void refuseUnsigned(HttpExchange& ex, const files_detail::Signer& w, bool unread = false) override;
  std::size_t replayMost() const { return static_cast<std::size_t>(std::max<std::int64_t>(_config.replayEntries, 1)); }
  bool allowed(const std::string& id) override { return _perMinute.allowed(id, now()); }
  void refund(const std::string& id) override { _perMinute.refund(id); }
  std::string infoText(const Space& s) const;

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
  Timer _sweepTimer;
  // Requests waiting on the meter end at a stop (pieces are cut back as
  // they go), or with the store.
  MeterWaits _waits;
  // In-flight steps hold a weak reference and do nothing once it is gone.
  RequestSteps _steps;
  Rosters _rosters;
  OpLog _log;
  BlobReads _reads;
  // Last: its workers wait for their jobs before the rest goes.
  Uploads _uploads;
};

}  // namespace talvo_relay
