#pragma once
// Uploads: making one, taking its pieces (hashed on the background worker,
// synced on a thread of their own), finishing and removing it. One per
// store; it reaches the spaces' records through SpaceSide, the request
// checks through SignedSide and a removal's roster through Rosters.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "talvo_relay/base/file_io.h"
#include "talvo_relay/base/loop.h"
#include "talvo_relay/base/worker.h"
#include "talvo_relay/files/store_side.h"

namespace talvo_relay {

class HttpExchange;
class MeterWaits;
class RequestSteps;
class Rosters;
class Traffic;

class Uploads {
 public:
  using SpacePtr = SpaceSide::SpacePtr;

  // `traffic` may be null: nothing is then metered. `worker` hashes the
  // pieces and must outlive this.
  Uploads(Loop& loop, FileIo& io, Worker& worker, Traffic* traffic, SpaceSide& store, SignedSide& signing,
          const RequestSteps& steps, MeterWaits& waits, Rosters& rosters);
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;

  // POST ".../blobs", and PUT, POST ".../done" and DELETE of one upload.
  void makeBlob(const std::shared_ptr<HttpExchange>& ex, const SpacePtr& s);
  void writeBlob(const std::shared_ptr<HttpExchange>& ex, const SpacePtr& s, const std::string& blobId);
  void finishBlob(const std::shared_ptr<HttpExchange>& ex, const SpacePtr& s, const std::string& blobId);
  void removeBlob(const std::shared_ptr<HttpExchange>& ex, const SpacePtr& s, const std::string& blobId);

  // Bytes still to come of the unfinished uploads begun from an address.
  std::int64_t promisedTo(const std::string& address) const;

 private:
  struct PieceJob;
  void pieceOn(const std::shared_ptr<HttpExchange>& ex, const std::shared_ptr<PieceJob>& job);
  void takePiece(const std::shared_ptr<HttpExchange>& ex, const std::shared_ptr<PieceJob>& job, std::string_view bytes);
  // Reads on, unless too much of the piece still waits for its hash.
  void readOnOrWait(const std::shared_ptr<HttpExchange>& ex, const std::shared_ptr<PieceJob>& job);
  void pieceEnded(const std::shared_ptr<HttpExchange>& ex, const std::shared_ptr<PieceJob>& job);
  // The piece's digest known (nothing: too long), it is kept or cut back.
  void pieceJudged(const std::shared_ptr<HttpExchange>& ex, const std::shared_ptr<PieceJob>& job,
                   const std::optional<std::string>& digest);
  // fdatasync of `fd` (then closed) on the sync thread, so the loop never
  // waits for the disk; `done` gets 0 or the error number back on the loop,
  // unless the uploads are gone by then.
  void syncThen(int fd, std::function<void(int)> done);

  Loop& _loop;
  FileIo& _io;
  Traffic* _traffic;
  SpaceSide& _store;
  SignedSide& _signing;
  const RequestSteps& _steps;
  MeterWaits& _waits;
  Rosters& _rosters;
  // It waits for the hashing before the rest goes.
  WorkerJobs _work;
  // Syncs and writeback of uploads, on a thread of their own: flushing a
  // large file to disk must not hold up the hashing of other uploads.
  Worker _syncer;
  // Last: it waits for its jobs before the rest goes.
  WorkerJobs _syncs;
};

}  // namespace talvo_relay
