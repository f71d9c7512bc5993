// Uploads: making one, taking its pieces, finishing and removing it.

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>
#include <system_error>

#include "talvo_relay/base/json_depth.h"
#include "talvo_relay/base/log.h"
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/identity.h"
#include "talvo_relay/crypto/sha256.h"
#include "talvo_relay/files/files_roster.h"
#include "talvo_relay/files/files_routes.h"
#include "talvo_relay/store/json_numbers.h"
#include "talvo_relay/store/whole_file.h"
#include "talvo_relay/traffic/traffic.h"
#include "talvo_relay/wire/secure_random.h"
#include "talvo_relay/base/text.h"

namespace talvo_relay {

namespace fs = std::filesystem;
using namespace files_detail;
using namespace files_text;
using Json = nlohmann::ordered_json;
using ExPtr = std::shared_ptr<HttpExchange>;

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

void Files::waitThen(const std::function<Timer(Task)>& start, Task then) {
  const std::uint64_t key = ++_lastWait;
  // The loop keeps the task alive while it runs, so it may drop its timer.
  _waits[key] = start([this, key, then = std::move(then)] {
    _waits.erase(key);
    then();
  });
}

std::int64_t Files::promisedTo(const std::string& address) const {
  std::int64_t sum = 0;
  for (const auto& [id, s] : _spaces) {
    for (const Blob& b : s->blobs) {
      if (!b.done && b.address == address) sum += b.size - b.have;
    }
  }
  return sum;
}

void Files::routeBlobs(const ExPtr& ex, const SpacePtr& s, const std::vector<std::string>& segs) {
  const std::string method = ex->method();
  if (segs.size() == 2) {
    if (method == "POST") return makeBlob(ex, s);
    return ex->refuse(404, kNo);
  }
  if (segs.size() == 3 ||
      (segs.size() == 4 && ((segs[3] == "state" && method == "GET") || (segs[3] == "done" && method == "POST")))) {
    Blob* b = s->blob(segs[2]);
    if (!b) return ex->refuse(404, kNoFile);
    if (segs.size() == 4) {
      if (segs[3] == "done") return finishBlob(ex, s, b->id);
      return ex->answer(200, Json{{"have", b->have}, {"size", b->size}, {"done", b->done}});
    }
    if (method == "GET" || method == "HEAD") return readBlob(ex, s, *b);
    if (method == "PUT") return writeBlob(ex, s, b->id);
    if (method == "DELETE") return removeBlob(ex, s, b->id);
  }
  ex->refuse(404, kNo);
}

void Files::makeBlob(const ExPtr& ex, const SpacePtr& s) {
  readSigned(ex, kMakeBody, guarded(ex, [this, ex, s](std::optional<std::string> body) {
                  if (!body) return ex->refuse(413, kTooBig);
                  auto w = who(*ex, hexOf(sha256(viewOf(*body))));
                  if (!w) return refuseUnsigned(*ex, w);
                  if (!allowed(w->by)) return ex->refuse(429, kSlowDown);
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
                  if (*size > _config.maxFile)
                    return ex->refuse(413, "A file may be at most " + std::to_string(_config.maxFile) + " bytes.");
                  if (passes(s->used, *size, quotaOf(*s))) return ex->refuse(507, kSpaceFull);
                  if (passes(_totalBytes, *size, _config.serverBytes)) return ex->refuse(507, kServerFull);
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
                  if (static_cast<std::int64_t>(s->blobs.size()) >= _config.filesPerSpace)
                    return ex->refuse(507, kTooManyFiles);
                  const std::string address = addressOf(*ex);
                  if (passes(promisedTo(address), *size, _config.inFlightPerAddress))
                    return ex->refuse(429, kTooMuchOnItsWay);

                  Blob b;
                  b.id = newBlobId();
                  // The empty file first: a failure here leaves nothing reserved.
                  if (int err = _io.makeFolders(dirOf(*s) / "blobs"))
                    throw std::system_error(err, std::generic_category(), "make folder");
                  writeWholeFile(dirOf(*s) / "blobs" / (b.id + ".part"), std::string_view(), {.io = &_io});
                  b.by = w->by;
                  b.size = *size;
                  b.at = now();
                  if (auto pre = doc.find("pre"); pre != doc.end() && pre->is_boolean() && pre->get<bool>())
                    b.pre = true;
                  b.address = address;
                  const std::string id = b.id;
                  s->blobs.push_back(std::move(b));
                  s->used += *size;
                  _totalBytes += *size;
                  if (!saveNow(*s)) {
                    dropBlob(*s, id);
                    return ex->refuse(507, kNotKept);
                  }
                  ex->answer(201, Json{{"id", id}, {"have", 0}});
                }));
}

// One piece on its way into an upload's ".part" file. Whatever ends it
// other than acceptance (a refusal, a broken or silent connection, a file
// error, the store stopping) cuts the file back to where the piece began,
// so between pieces the file holds exactly the bytes accepted.
struct Files::PieceJob {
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

void Files::writeBlob(const ExPtr& ex, const SpacePtr& s, const std::string& blobId) {
  Blob* b = s->blob(blobId);
  auto offsetText = queryParam(ex->target(), "offset");
  // No offset, or a malformed one, is never where the upload has got to.
  const std::int64_t offset = offsetText ? integerOf(*offsetText).value_or(-1) : -1;
  if (b->done) return ex->answer(409, Json{{"err", kAlreadyFinished}, {"have", b->have}, {"done", true}});
  if (offset != b->have || b->busy) return ex->answer(409, Json{{"err", kSendFromHave}, {"have", b->have}});
  const auto length = ex->contentLength();
  if (length && *length > static_cast<std::uint64_t>(_config.maxPiece))
    return ex->refuse(413, "A piece is at most " + std::to_string(_config.maxPiece) + " bytes.");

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
    auto w = who(*ex, hash);
    if (!w) return refuseUnsigned(*ex, w, true);
    if (w->by != b->by) return ex->refuseUnread(403, kNotYours);
    job->hashHeader = hash;
  }
  if (!allowed(b->by)) return ex->refuse(429, kSlowDown);

  job->space = s;
  job->blobId = b->id;
  job->uploader = b->by;
  job->size = b->size;
  job->offset = offset;
  const fs::path part = blobFile(*s, *b);
  const int fd = _io.open(part, O_WRONLY | O_CREAT, 0644);
  if (fd < 0) throw std::system_error(-fd, std::generic_category(), "open piece");
  b->busy = true;
  job->io = &_io;
  job->fd = fd;
  job->part = part;
  if (int err = _io.truncate(fd, offset)) throw std::system_error(err, std::generic_category(), "cut piece");
  pieceOn(ex, job);
}

void Files::pieceOn(const ExPtr& ex, const std::shared_ptr<PieceJob>& job) {
  ex->readSome(guarded(ex, [this, ex, job](HttpExchange::Piece piece) {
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

void Files::takePiece(const ExPtr& ex, const std::shared_ptr<PieceJob>& job, std::string_view bytes) {
  const auto n = static_cast<std::int64_t>(bytes.size());
  if (job->received + n > _config.maxPiece || passes(job->offset + job->received, n, job->size)) {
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
  if (job->unflushed >= _config.writebackEvery) {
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
              guarded(ex, [this, ex, job, n] {
                job->hashing -= n;
                if (job->waitingForHash && job->hashing <= kHashAhead) {
                  job->waitingForHash = false;
                  pieceOn(ex, job);
                }
              }));
  }
  if (wait.count() > 0) {
    const std::int64_t ms = (wait.count() + 999) / 1000;
    waitThen([this, ms](Task t) { return _loop.after(ms, std::move(t)); },
             guarded(ex, [this, ex, job] { readOnOrWait(ex, job); }));
    return;
  }
  readOnOrWait(ex, job);
}

void Files::readOnOrWait(const ExPtr& ex, const std::shared_ptr<PieceJob>& job) {
  if (job->hashing > kHashAhead) {
    job->waitingForHash = true;
    return;
  }
  pieceOn(ex, job);
}

void Files::pieceEnded(const ExPtr& ex, const std::shared_ptr<PieceJob>& job) {
  if (job->tooLong) return pieceJudged(ex, job, std::nullopt);
  // After every byte queued before it: the worker runs jobs in order.
  auto digest = std::make_shared<std::string>();
  _work.run([hash = job->hash, digest] { *digest = hexOf(hash->close()); },
            guarded(ex, [this, ex, job, digest] { pieceJudged(ex, job, *digest); }));
}

void Files::pieceJudged(const ExPtr& ex, const std::shared_ptr<PieceJob>& job, const std::optional<std::string>& digest) {
  bool accepted = false;
  Signer w;
  if (digest) {
    if (job->hashHeader) {
      accepted = *digest == *job->hashHeader;
    } else {
      w = who(*ex, *digest);
      accepted = w && w->by == job->uploader;
    }
  }
  job->end(accepted);
  if (!accepted) {
    if (job->tooLong) return ex->refuseUnread(413, kMoreThanSaid);
    if (!job->hashHeader) return w ? ex->refuse(401, kBadSignature) : refuseUnsigned(*ex, w);
    return ex->refuse(400, kNotItsHash);
  }
  Blob* b = job->space->blob(job->blobId);
  if (job->space->gone || !b) return ex->refuse(404, kNoFile);
  b->have = job->offset + job->received;
  b->at = now();
  saveSoon(job->space);
  ex->answer(200, Json{{"have", b->have}});
}

void Files::finishBlob(const ExPtr& ex, const SpacePtr& s, const std::string& blobId) {
  readSigned(ex, kDoneBody, guarded(ex, [this, ex, s, blobId](std::optional<std::string>) {
                  auto w = who(*ex, hexOf(sha256(ByteView())));
                  if (!w) return refuseUnsigned(*ex, w);
                  Blob* b = s->blob(blobId);
                  if (s->gone || !b) return ex->refuse(404, kNoFile);
                  if (w->by != b->by) return ex->refuse(403, kNotYours);
                  if (!b->done) {
                    if (b->busy || b->have != b->size) return ex->refuse(409, kNotAllHere);
                    // On the disk before it takes its final name; no piece and
                    // no second finish meanwhile.
                    const fs::path part = blobFile(*s, *b);
                    const int fd = _io.open(part, O_RDONLY);
                    if (fd < 0) throw std::system_error(-fd, std::generic_category(), "open upload");
                    b->busy = true;
                    return syncThen(fd, guarded(ex, [this, ex, s, blobId](int err) {
                                      Blob* b = s->blob(blobId);
                                      if (b) b->busy = false;
                                      if (s->gone || !b) return ex->refuse(404, kNoFile);
                                      if (err != 0)
                                        throw std::system_error(err, std::generic_category(), "sync upload");
                                      if (int e = _io.rename(blobFile(*s, *b), dirOf(*s) / "blobs" / b->id))
                                        throw std::system_error(e, std::generic_category(), "name upload");
                                      b->done = true;
                                      if (!saveNow(*s)) {
                                        // Back to an unfinished upload, as the record on disk still says.
                                        b->done = false;
                                        if (int e = _io.rename(dirOf(*s) / "blobs" / b->id, blobFile(*s, *b)))
                                          logf("files: %s/%s could not be named back: %s", s->id.substr(0, 6).c_str(),
                                               b->id.c_str(), errorText(e).c_str());
                                        return ex->refuse(507, kNotKept);
                                      }
                                      ex->answer(200, Json{{"have", b->have}, {"done", true}});
                                    }));
                  }
                  ex->answer(200, Json{{"have", b->have}, {"done", true}});
                }));
}

void Files::removeBlob(const ExPtr& ex, const SpacePtr& s, const std::string& blobId) {
  readSigned(ex, kRemoveBody, guarded(ex, [this, ex, s, blobId](std::optional<std::string> body) {
                  if (!body) return ex->refuse(413, kTooBig);
                  auto w = who(*ex, hexOf(sha256(viewOf(*body))));
                  if (!w) return refuseUnsigned(*ex, w);
                  Blob* b = s->blob(blobId);
                  if (s->gone || !b) return ex->refuse(404, kNoFile);
                  const bool mine = w->by == b->by || (!s->owner.empty() && w->key == s->owner);
                  if (!mine) {
                    Json doc = parseJsonBounded<Json>(*body);
                    if (doc.is_discarded() || !doc.is_object() || !doc.contains("roster"))
                      return ex->refuse(403, kOnlyModerators);
                    if (!allowed(w->by)) return ex->refuse(429, kSlowDown);
                    RosterAnswer r = rosterOf(s, doc["roster"]);
                    if (!r.roster) return ex->refuse(403, r.refusal);
                    if (!r.roster->mayRemove(w->by, b->by)) return ex->refuse(403, kRolesForbid);
                  }
                  // The file first: on a full disk only its space lets the
                  // record be written. A record that still names it loads
                  // without it, so the removal stands either way.
                  dropBlob(*s, blobId);
                  if (!saveNow(*s)) saveSoon(s);
                  ex->answer(200, Json{{"ok", true}});
                }));
}

}  // namespace talvo_relay
