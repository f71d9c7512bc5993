// Uploads: making one, taking its pieces, finishing and removing it.

#include "talvo_relay/files/uploads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>
#include <system_error>

#include "talvo_relay/base/json_depth.h"
#include "talvo_relay/base/log.h"
#include "talvo_relay/base/text.h"
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/identity.h"
#include "talvo_relay/crypto/sha256.h"
#include "talvo_relay/files/files_roster.h"
#include "talvo_relay/files/files_routes.h"
#include "talvo_relay/files/meter_waits.h"
#include "talvo_relay/files/rosters.h"
#include "talvo_relay/store/json_numbers.h"
#include "talvo_relay/store/whole_file.h"
#include "talvo_relay/traffic/traffic.h"
#include "talvo_relay/wire/secure_random.h"

namespace talvo_relay {

using namespace files_detail;
using namespace files_routes;

namespace files_text {
inline constexpr const char* kNoSize = "No size.";
inline constexpr const char* kTooSmall = "Too small.";
inline constexpr const char* kMonthPassed = "This relay has passed its month's traffic.";
inline constexpr const char* kDriveFull = "This relay's drive is nearly full.";
inline constexpr const char* kShareFull = "This circle's share of the relay is full.";
inline constexpr const char* kTooManyFiles = "This space holds as many files as it can.";
inline constexpr const char* kTooMuchOnItsWay = "Too many files on their way from here. Finish those first.";
inline constexpr const char* kAlreadyFinished = "Already finished.";
inline constexpr const char* kSendFromHave = "Send from where it has got to.";
inline constexpr const char* kHashFirst = "Say the piece's hash first.";
inline constexpr const char* kNotYours = "Not yours.";
inline constexpr const char* kHashLengthMismatch = "The body's hash and length don't match the request.";
inline constexpr const char* kMoreThanSaid = "More than the file was said to be.";
inline constexpr const char* kNotItsHash = "The body isn't what its hash said.";
inline constexpr const char* kOnlyModerators =
    "Only whoever added it, the space's owner, or a moderator can remove it.";
inline constexpr const char* kRolesForbid = "This space's roles don't let you remove that file.";
}  // namespace files_text

namespace {

constexpr std::uint64_t kMakeBody = 1'024;
constexpr std::uint64_t kDoneBody = 1'024;
constexpr std::uint64_t kRemoveBody = 65'536;
constexpr std::int64_t kSmallest = 16;
__extension__ typedef __int128 Wide;

std::string newBlobId() {
  Bytes b(16);
  secureRandom(b);
  return hexOf(b);
}

}  // namespace

Uploads::Uploads(Loop& loop, FileIo& io, Worker& worker, Traffic* traffic, SpaceSide& store, SignedSide& signing,
                 const RequestSteps& steps, MeterWaits& waits, Rosters& rosters)
    : _loop(loop),
      _io(io),
      _traffic(traffic),
      _store(store),
      _signing(signing),
      _steps(steps),
      _waits(waits),
      _rosters(rosters),
      _work(worker, [&loop](std::function<void()> task) { loop.post(std::move(task)); }),
      _syncs(_syncer, [&loop](std::function<void()> task) { loop.post(std::move(task)); }) {}

void Uploads::syncThen(int fd, std::function<void(int)> done) {
  auto err = std::make_shared<int>(0);
  _syncs.run(
      [fd, io = &_io, err] {
        *err = io->syncData(fd);
        io->close(fd);
      },
      // _syncs drops the result once the uploads are gone.
      [done = std::move(done), err] { done(*err); });
}

std::int64_t Uploads::promisedTo(const std::string& address) const {
  std::int64_t sum = 0;
  for (const auto& [id, s] : _store.spaces()) {
    for (const Blob& b : s->blobs) {
      if (!b.done && b.address == address) sum += b.size - b.have;
    }
  }
  return sum;
}

void Uploads::makeBlob(const ExPtr& ex, const SpacePtr& s) {
  _signing.readSigned(ex, kMakeBody, _steps.guarded(ex, [this, ex, s](std::optional<std::string> body) {
    if (!body) return ex->refuse(413, kTooBig);
    auto w = _signing.who(*ex, hexOf(sha256(viewOf(*body))));
    if (!w) return _signing.refuseUnsigned(*ex, w);
    if (!_signing.allowed(w->by)) return ex->refuse(429, kSlowDown);
    const FilesConfig& config = _store.config();
    // Removed while its body came: nothing may be made in its folder.
    if (s->gone) return ex->refuse(404, kNoSpace);
    Json doc = parseJsonBounded<Json>(*body);
    std::optional<std::int64_t> size;
    if (!doc.is_discarded() && doc.is_object()) {
      // A byte count with a fraction is no size at all.
      if (auto z = doc.find("size"); z != doc.end()) size = wholeInt64Of(*z);
    }
    if (!size) return ex->refuse(400, kNoSize);
    if (*size < kSmallest) return ex->refuse(400, kTooSmall);
    if (*size > config.maxFile)
      return ex->refuse(413, "A file may be at most " + std::to_string(config.maxFile) + " bytes.");
    if (passes(s->used, *size, _store.quotaOf(*s))) return ex->refuse(507, kSpaceFull);
    if (passes(_store.totalBytes(), *size, config.serverBytes)) return ex->refuse(507, kServerFull);
    if (_traffic) {
      if (_traffic->capped()) return ex->refuse(507, kMonthPassed);
      if (_traffic->driveLow()) return ex->refuse(507, kDriveFull);
      if (const auto& d = _traffic->drive()) {
        // free - size <= 5 % of total, without overflow.
        if (static_cast<Wide>(d->free - *size) * 100 <= static_cast<Wide>(d->total) * 5)
          return ex->refuse(507, kDriveFull);
      }
      if (!_traffic->mayKeep(s->id, *size)) return ex->refuse(507, kShareFull);
    }
    if (static_cast<std::int64_t>(s->blobs.size()) >= config.filesPerSpace) return ex->refuse(507, kTooManyFiles);
    const std::string address = clientAddressOf(*ex);
    if (passes(promisedTo(address), *size, config.inFlightPerAddress)) return ex->refuse(429, kTooMuchOnItsWay);

    Blob b;
    b.id = newBlobId();
    // The empty file first: a failure here leaves nothing reserved.
    const fs::path blobs = _store.dirOf(*s) / "blobs";
    if (int err = _io.makeFolders(blobs)) throw std::system_error(err, std::generic_category(), "make folder");
    writeWholeFile(blobs / (b.id + ".part"), std::string_view(), {.io = &_io});
    b.by = w->by;
    b.size = *size;
    b.at = _store.now();
    if (auto pre = doc.find("pre"); pre != doc.end() && pre->is_boolean() && pre->get<bool>()) b.pre = true;
    b.address = address;
    const std::string id = b.id;
    s->blobs.push_back(std::move(b));
    s->used += *size;
    _store.countBytes(*size);
    if (!_store.saveNow(*s)) {
      _store.dropBlob(*s, id);
      return ex->refuse(507, kNotKept);
    }
    ex->answer(201, Json{{"id", id}, {"have", 0}});
  }));
}

// One piece on its way into an upload's ".part" file. Whatever ends it
// other than acceptance (a refusal, a broken or silent connection, a file
// error, the store stopping) cuts the file back to where the piece began,
// so between pieces the file holds exactly the bytes accepted.
struct Uploads::PieceJob {
  SpacePtr space;
  std::string blobId;
  std::string uploader;
  std::int64_t size = 0;
  std::int64_t offset = 0;
  std::int64_t received = 0;
  std::optional<std::string> hashHeader;
  // Hashed on the background worker, in the order the bytes came; the
  // worker's jobs hold only this, so the job itself always ends on the loop.
  std::shared_ptr<Sha256> hash = std::make_shared<Sha256>();
  std::int64_t hashing = 0;  // bytes handed to the worker and not yet hashed
  bool waitingForHash = false;
  FileIo* io = nullptr;
  int fd = -1;
  fs::path part;
  std::int64_t unflushed = 0;  // bytes written since writeback was last asked for
  bool tooLong = false;

  ~PieceJob() { end(false); }

  // Closes the file, cutting it back unless the piece was accepted, and lets
  // the next piece in.
  void end(bool accepted) {
    if (fd >= 0) {
      if (!accepted) io->truncate(fd, offset);
      io->close(fd);
      fd = -1;
      if (Blob* b = space->blob(blobId)) b->busy = false;
    }
  }
};

void Uploads::writeBlob(const ExPtr& ex, const SpacePtr& s, const std::string& blobId) {
  Blob* b = s->blob(blobId);
  auto offsetText = queryParam(ex->target(), "offset");
  // No offset, or a malformed one, is never where the upload has got to.
  const std::int64_t offset = offsetText ? integerOf(*offsetText).value_or(-1) : -1;
  if (b->done) return ex->answer(409, Json{{"err", kAlreadyFinished}, {"have", b->have}, {"done", true}});
  if (offset != b->have || b->busy) return ex->answer(409, Json{{"err", kSendFromHave}, {"have", b->have}});
  const auto length = ex->contentLength();
  const std::int64_t maxPiece = _store.config().maxPiece;
  if (length && *length > static_cast<std::uint64_t>(maxPiece))
    return ex->refuse(413, "A piece is at most " + std::to_string(maxPiece) + " bytes.");

  auto job = std::make_shared<PieceJob>();
  if (!ex->hasHeader("x-talvo-body-sha256")) {
    if (b->pre) return ex->refuseUnread(403, kHashFirst);
    auto key = bytesOfBase64(ex->header("x-talvo-key"));
    if (!key || identityIdOf(*key) != b->by) return ex->refuse(403, kNotYours);
  } else {
    std::string hash = asciiLower(trimmed(ex->header("x-talvo-body-sha256"), kHeaderSpace));
    std::optional<std::int64_t> declared;
    if (ex->hasHeader("x-talvo-body-length")) {
      declared = integerOf(std::string(trimmed(ex->header("x-talvo-body-length"), kHeaderSpace)));
    } else if (length && *length <= static_cast<std::uint64_t>(INT64_MAX)) {
      declared = static_cast<std::int64_t>(*length);
    }
    if (!isLowerHex(hash, 64) || !declared || *declared < 0 || !length ||
        static_cast<std::uint64_t>(*declared) != *length)
      return ex->refuseUnread(400, kHashLengthMismatch);
    if (passes(offset, *declared, b->size)) return ex->refuseUnread(413, kMoreThanSaid);
    auto w = _signing.who(*ex, hash);
    if (!w) return _signing.refuseUnsigned(*ex, w, true);
    if (w->by != b->by) return ex->refuseUnread(403, kNotYours);
    job->hashHeader = hash;
  }
  if (!_signing.allowed(b->by)) return ex->refuse(429, kSlowDown);

  job->space = s;
  job->blobId = b->id;
  job->uploader = b->by;
  job->size = b->size;
  job->offset = offset;
  const fs::path part = _store.blobFile(*s, *b);
  const int fd = _io.open(part, O_WRONLY | O_CREAT, 0644);
  if (fd < 0) throw std::system_error(-fd, std::generic_category(), "open piece");
  b->busy = true;
  job->io = &_io;
  job->fd = fd;
  job->part = part;
  if (int err = _io.truncate(fd, offset)) throw std::system_error(err, std::generic_category(), "cut piece");
  pieceOn(ex, job);
}

void Uploads::pieceOn(const ExPtr& ex, const std::shared_ptr<PieceJob>& job) {
  ex->readSome(_steps.guarded(ex, [this, ex, job](HttpExchange::Piece piece) {
    switch (piece.kind) {
      case HttpExchange::Piece::end:
        return pieceEnded(ex, job);
      case HttpExchange::Piece::tooBig:
      case HttpExchange::Piece::failed:
        job->end(false);
        return ex->fail();
      case HttpExchange::Piece::data:
        break;
    }
    try {
      takePiece(ex, job, piece.bytes);
    } catch (...) {
      job->end(false);
      throw;
    }
  }));
}

namespace {

// Bytes a piece may have waiting for the worker's hash before the next read
// waits too.
constexpr std::int64_t kHashAhead = 4 << 20;

}  // namespace

void Uploads::takePiece(const ExPtr& ex, const std::shared_ptr<PieceJob>& job, std::string_view bytes) {
  const auto n = static_cast<std::int64_t>(bytes.size());
  const FilesConfig& config = _store.config();
  if (job->received + n > config.maxPiece || passes(job->offset + job->received, n, job->size)) {
    job->tooLong = true;
    return pieceEnded(ex, job);
  }
  std::chrono::microseconds wait{0};
  if (_traffic && n > 0) {
    wait = _traffic->inWait(n);
    _traffic->kind(TrafficKind::files, n);
    _traffic->room(job->space->id, 0, n);
  }
  if (int err = _io.writeAllAt(job->fd, bytes, job->offset + job->received))
    throw std::system_error(err, std::generic_category(), "write piece");
  job->received += n;
  job->unflushed += n;
  if (job->unflushed >= config.writebackEvery) {
    // The disk starts on what came so far, so that the sync when the upload
    // finishes finds little left to write and uploads finishing together do
    // not all wait for the disk at their end. By name, on a descriptor of its
    // own: the piece may be over by then.
    job->unflushed = 0;
    _syncs.run([io = &_io, part = job->part] {
      const int fd = io->open(part, O_WRONLY);
      if (fd < 0) return;
      io->startWriteback(fd);
      io->close(fd);
    });
  }
  if (n > 0) {
    // A copy: the exchange reads the next bytes into the same buffer.
    job->hashing += n;
    _work.run([hash = job->hash, chunk = std::make_shared<const std::string>(bytes)] { hash->add(viewOf(*chunk)); },
              _steps.guarded(ex, [this, ex, job, n] {
                job->hashing -= n;
                if (job->waitingForHash && job->hashing <= kHashAhead) {
                  job->waitingForHash = false;
                  pieceOn(ex, job);
                }
              }));
  }
  if (wait.count() > 0) {
    const std::int64_t ms = (wait.count() + 999) / 1000;
    _waits.waitThen([this, ms](Task t) { return _loop.after(ms, std::move(t)); },
                    _steps.guarded(ex, [this, ex, job] { readOnOrWait(ex, job); }));
    return;
  }
  readOnOrWait(ex, job);
}

void Uploads::readOnOrWait(const ExPtr& ex, const std::shared_ptr<PieceJob>& job) {
  if (job->hashing > kHashAhead) {
    job->waitingForHash = true;
    return;
  }
  pieceOn(ex, job);
}

void Uploads::pieceEnded(const ExPtr& ex, const std::shared_ptr<PieceJob>& job) {
  if (job->tooLong) return pieceJudged(ex, job, std::nullopt);
  // After every byte queued before it: the worker runs jobs in order.
  auto digest = std::make_shared<std::string>();
  _work.run([hash = job->hash, digest] { *digest = hexOf(hash->close()); },
            _steps.guarded(ex, [this, ex, job, digest] { pieceJudged(ex, job, *digest); }));
}

void Uploads::pieceJudged(const ExPtr& ex, const std::shared_ptr<PieceJob>& job,
                          const std::optional<std::string>& digest) {
  bool accepted = false;
  Signer w;
  if (digest) {
    if (job->hashHeader) {
      accepted = *digest == *job->hashHeader;
    } else {
      w = _signing.who(*ex, *digest);
      accepted = w && w->by == job->uploader;
    }
  }
  job->end(accepted);
  if (!accepted) {
    if (job->tooLong) return ex->refuseUnread(413, kMoreThanSaid);
    if (!job->hashHeader) return w ? ex->refuse(401, kBadSignature) : _signing.refuseUnsigned(*ex, w);
    return ex->refuse(400, kNotItsHash);
  }
  Blob* b = job->space->blob(job->blobId);
  if (job->space->gone || !b) return ex->refuse(404, kNoFile);
  b->have = job->offset + job->received;
  b->at = _store.now();
  _store.saveSoon(job->space);
  ex->answer(200, Json{{"have", b->have}});
}

void Uploads::finishBlob(const ExPtr& ex, const SpacePtr& s, const std::string& blobId) {
  _signing.readSigned(ex, kDoneBody, _steps.guarded(ex, [this, ex, s, blobId](std::optional<std::string>) {
    auto w = _signing.who(*ex, hexOf(sha256(ByteView())));
    if (!w) return _signing.refuseUnsigned(*ex, w);
    Blob* b = s->blob(blobId);
    if (s->gone || !b) return ex->refuse(404, kNoFile);
    if (w->by != b->by) return ex->refuse(403, kNotYours);
    if (!b->done) {
      if (b->busy || b->have != b->size) return ex->refuse(409, kNotAllHere);
      // On the disk before it takes its final name; no piece and
      // no second finish meanwhile.
      const fs::path part = _store.blobFile(*s, *b);
      const int fd = _io.open(part, O_RDONLY);
      if (fd < 0) throw std::system_error(-fd, std::generic_category(), "open upload");
      b->busy = true;
      return syncThen(fd, _steps.guarded(ex, [this, ex, s, blobId](int err) {
        Blob* b = s->blob(blobId);
        if (b) b->busy = false;
        if (s->gone || !b) return ex->refuse(404, kNoFile);
        if (err != 0) throw std::system_error(err, std::generic_category(), "sync upload");
        const fs::path done = _store.dirOf(*s) / "blobs" / b->id;
        if (int e = _io.rename(_store.blobFile(*s, *b), done))
          throw std::system_error(e, std::generic_category(), "name upload");
        b->done = true;
        if (!_store.saveNow(*s)) {
          // Back to an unfinished upload, as the record on disk still says.
          b->done = false;
          if (int e = _io.rename(done, _store.blobFile(*s, *b)))
            logf("files: %s/%s could not be named back: %s", s->id.substr(0, 6).c_str(), b->id.c_str(),
                 errorText(e).c_str());
          return ex->refuse(507, kNotKept);
        }
        ex->answer(200, Json{{"have", b->have}, {"done", true}});
      }));
    }
    ex->answer(200, Json{{"have", b->have}, {"done", true}});
  }));
}

void Uploads::removeBlob(const ExPtr& ex, const SpacePtr& s, const std::string& blobId) {
  _signing.readSigned(ex, kRemoveBody, _steps.guarded(ex, [this, ex, s, blobId](std::optional<std::string> body) {
    if (!body) return ex->refuse(413, kTooBig);
    auto w = _signing.who(*ex, hexOf(sha256(viewOf(*body))));
    if (!w) return _signing.refuseUnsigned(*ex, w);
    Blob* b = s->blob(blobId);
    if (s->gone || !b) return ex->refuse(404, kNoFile);
    const bool mine = w->by == b->by || (!s->owner.empty() && w->key == s->owner);
    if (!mine) {
      Json doc = parseJsonBounded<Json>(*body);
      if (doc.is_discarded() || !doc.is_object() || !doc.contains("roster")) return ex->refuse(403, kOnlyModerators);
      if (!_signing.allowed(w->by)) return ex->refuse(429, kSlowDown);
      Rosters::Answer r = _rosters.rosterOf(s, doc["roster"]);
      if (!r.roster) return ex->refuse(403, r.refusal);
      if (!r.roster->mayRemove(w->by, b->by)) return ex->refuse(403, kRolesForbid);
    }
    // The file first: on a full disk only its space lets the
    // record be written. A record that still names it loads
    // without it, so the removal stands either way.
    _store.dropBlob(*s, blobId);
    if (!_store.saveNow(*s)) _store.saveSoon(s);
    ex->answer(200, Json{{"ok", true}});
  }));
}

}  // namespace talvo_relay
