// Reads of finished uploads: whole or one byte range, streamed from the file
// in bounded pieces, each sent once the one before it is out.

#include "talvo_relay/files/blob_reads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/sha256.h"
#include "talvo_relay/files/byte_range.h"
#include "talvo_relay/files/files_routes.h"
#include "talvo_relay/files/meter_waits.h"
#include "talvo_relay/store/whole_file.h"
#include "talvo_relay/traffic/traffic.h"

namespace talvo_relay {

using namespace files_detail;
using namespace files_routes;

namespace {

// Bytes read from the file and sent at a time.
constexpr std::size_t kSendChunk = 256 * 1024;
constexpr const char* kUnreachable = "That file is kept on its circle's relays, and none of them can be reached now.";

// Takes digits only, so a sign, a space or a comma gives nothing. Empty text gives 0, which is why
// byteRange tests for empty ends first.
std::optional<std::int64_t> digitsOf(std::string_view s) {
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v)) return std::nullopt;
  }
  return v;
}

// Whether the read is of one range. A file here carries no validator (no
// ETag, no Last-Modified), so an If-Range never matches the file as it is:
// the range is then ignored and the whole file sent (RFC 9110 13.1.5).
bool asksRange(const HttpExchange& ex) { return ex.hasHeader("range") && !ex.hasHeader("if-range"); }

}  // namespace

namespace files_detail {

// Cuts at the first dash, so a list such as "bytes=0-1,5-9" leaves "1,5-9" as the end and is
// refused. In a file of 1000 bytes "bytes=900-2000" gives 900 to 999 and "bytes=-200" gives 800 to
// 999.
std::optional<ByteRange> byteRange(std::string_view h, std::int64_t length) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!h.empty() && isSpace(h.front())) h.remove_prefix(1);
  while (!h.empty() && isSpace(h.back())) h.remove_suffix(1);
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  const std::size_t dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first = h.substr(0, dash), second = h.substr(dash + 1);
  if (first.empty() && second.empty()) return std::nullopt;
  std::optional<std::int64_t> s, e;
  if (!first.empty() && !(s = digitsOf(first))) return std::nullopt;
  if (!second.empty() && !(e = digitsOf(second))) return std::nullopt;
  ByteRange r;
  // Without a first number *e is set, since two empty ends were refused above. A suffix longer
  // than the file starts at 0.
  if (!s) {
    r.start = std::max<std::int64_t>(length - *e, 0);
    r.end = length - 1;
  } else {
    r.start = *s;
    r.end = e ? std::min(length - 1, *e) : length - 1;
  }
  // Also refuses "bytes=-0", whose start equals the length, and any range of an empty file.
  if (r.start >= length || r.end < r.start) return std::nullopt;
  return r;
}

}  // namespace files_detail

// Shared by the callbacks of one read. The file closes when the last of them lets go, so
// finishing, aborting and the 416 answer need no close of their own. For a placed upload fd stays
// -1.
struct BlobReads::ReadJob {
  FileIo* io = nullptr;
  int fd = -1;
  std::string spaceId;
  std::int64_t at = 0;   // next byte to send
  std::int64_t end = 0;  // last byte to send
  std::vector<char> buffer;
  ~ReadJob() {
    if (fd >= 0) io->close(fd);
  }
};

// Settles length, range and headers, then streams the upload's own file through sendOn or hands a
// placed one to readPlaced. A HEAD of a placed upload is answered here from the recorded size,
// without looking for its chunks.
void BlobReads::readBlob(const ExPtr& ex, const SpacePtr& s, const Blob& b) {
  if (!b.done) return ex->refuse(409, files_text::kNotAllHere);
  const fs::path file = _store.dirOf(*s) / "blobs" / b.id;
  int fd = -1;
  std::int64_t length = b.size;
  if (!b.placed) {
    fd = _io.open(file, O_RDONLY);
    FileIo::Stat st;
    // A failed open comes back as a negative error code, turned positive here. The job does not
    // own the descriptor yet, so a failed fstat has to close it by hand.
    if (const int err = fd < 0 ? -fd : _io.fstat(fd, st)) {
      if (fd >= 0) _io.close(fd);
      throw std::system_error(err, std::generic_category(), "open upload");
    }
    length = st.size;
  }
  auto job = std::make_shared<ReadJob>();
  job->io = &_io;
  job->fd = fd;
  job->spaceId = s->id;
  int status = 200;
  HttpExchange::Headers headers{
      {"Content-Type", "application/octet-stream"}, {"Accept-Ranges", "bytes"}, {"Cache-Control", "no-store"}};
  job->at = 0;
  // An empty file gives -1 here: the body length comes to 0 and sendOn ends the answer at once.
  job->end = length - 1;
  if (asksRange(*ex)) {
    auto r = byteRange(ex->header("range"), length);
    if (!r) {
      ex->beginBody(416, {{"Content-Range", "bytes */" + std::to_string(length)}}, 0, [](bool) {});
      return ex->endBody();
    }
    status = 206;
    job->at = r->start;
    job->end = r->end;
    headers.emplace_back("Content-Range", "bytes " + std::to_string(r->start) + "-" + std::to_string(r->end) + "/" +
                                              std::to_string(length));
  }
  if (b.placed && ex->method() != "HEAD") return readPlaced(ex, s, b, job->at, job->end);
  const bool head = ex->method() == "HEAD";
  ex->beginBody(status, headers, static_cast<std::uint64_t>(job->end - job->at + 1),
                _steps.guarded(ex, [this, ex, job, head](bool ok) {
                  if (!ok) return ex->abort();
                  if (head) return ex->endBody();
                  job->buffer.resize(kSendChunk);
                  sendOn(ex, job);
                }));
}

// Reads one piece, sends it, and is called again from the write's completion until at passes end:
// 600 KiB goes out as 256, 256 and 88 KiB. The pieces share one buffer, so the next call must wait
// until the write is over.
void BlobReads::sendOn(const ExPtr& ex, const std::shared_ptr<ReadJob>& job) {
  if (job->at > job->end) return ex->endBody();
  const auto want = static_cast<std::size_t>(std::min<std::int64_t>(job->end - job->at + 1, kSendChunk));
  std::size_t got = 0;
  // A file that shrank or failed under us: the answer cannot be finished.
  if (_io.readAllAt(job->fd, job->buffer.data(), want, job->at, got) != 0 || got < want) return ex->abort();
  auto send = _steps.guarded(ex, [this, ex, job, got] {
    if (_traffic) {
      _traffic->kind(TrafficKind::files, static_cast<std::int64_t>(got));
      _traffic->room(job->spaceId, static_cast<std::int64_t>(got), 0);
    }
    ex->writeBody(job->buffer.data(), got, _steps.guarded(ex, [this, ex, job, got](bool ok) {
      if (!ok) return ex->abort();
      job->at += static_cast<std::int64_t>(got);
      sendOn(ex, job);
    }));
  });
  if (_traffic) {
    _waits.waitThen([this, got](Task t) { return _traffic->out(static_cast<std::int64_t>(got), std::move(t)); },
                    std::move(send));
    return;
  }
  send();
}

// Gives bytes only when their SHA-256 matches the name they are kept under, so a damaged chunk
// file looks to the caller like a missing one.
std::optional<std::string> BlobReads::fetchChunk(const Space& s, const Chunk& c) const {
  for (const std::string& relay : c.relays) {
    // Other relays are not asked from here.
    if (!relay.empty()) continue;
    auto bytes = readWholeFile(_store.chunkFile(s, c.hash), _io);
    if (bytes && hexOf(sha256(viewOf(*bytes))) == c.hash) return bytes;
  }
  return std::nullopt;
}

void BlobReads::readPlaced(const ExPtr& ex, const SpacePtr& s, const Blob& b, std::int64_t start, std::int64_t end) {
  const std::vector<Chunk>& chunks = *b.placed;
  const auto k = static_cast<std::size_t>(start / kChunkBytes);
  // Fetched before the header goes out, while a missing chunk can still be answered with 503.
  // Later the only way out is to abort.
  std::optional<std::string> first = k < chunks.size() ? fetchChunk(*s, chunks[k]) : std::nullopt;
  if (!first) return ex->refuse(503, kUnreachable);
  // The answer's header was settled by readBlob; chunk by chunk from here,
  // each fetched only when the one before it is out.
  struct Placed {
    std::vector<Chunk> chunks;
    std::size_t i;
    std::int64_t start, end;
    std::string bytes;
  };
  // Copies the chunk list, because b is only a reference and the upload may be dropped between two
  // writes.
  auto p = std::make_shared<Placed>(Placed{chunks, k, start, end, std::move(*first)});
  const bool ranged = asksRange(*ex);
  HttpExchange::Headers headers{
      {"Content-Type", "application/octet-stream"}, {"Accept-Ranges", "bytes"}, {"Cache-Control", "no-store"}};
  if (ranged)
    headers.emplace_back("Content-Range",
                         "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(b.size));
  auto step = std::make_shared<std::function<void(bool)>>();
  // If the function held itself strongly it would never be freed. The callbacks given to beginBody
  // and writeBody hold it instead, and lock() keeps it alive while it runs.
  std::weak_ptr<std::function<void(bool)>> weakStep = step;
  *step = _steps.guarded(ex, [this, ex, s, p, weakStep](bool ok) {
    auto self = weakStep.lock();
    if (!ok || !self) return ex->abort();
    const auto base = static_cast<std::int64_t>(p->i) * kChunkBytes;
    if (p->i >= p->chunks.size() || base > p->end) return ex->endBody();
    if (p->bytes.empty()) {
      auto bytes = fetchChunk(*s, p->chunks[p->i]);
      if (!bytes) return ex->abort();
      p->bytes = std::move(*bytes);
    }
    // The part of this chunk inside the range, with to excluded. For bytes 2500000 to 3200000,
    // chunk 2 begins at 2097152 and gives 402848 up to 1048576; chunk 3 begins at 3145728 and
    // gives 0 up to 54273. Together that is the 700001 bytes announced.
    const auto from = static_cast<std::size_t>(std::max<std::int64_t>(p->start - base, 0));
    const auto to =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(p->bytes.size()), p->end - base + 1));
    ++p->i;
    if (to <= from) {
      p->bytes.clear();
      return (*self)(true);
    }
    // The write's callback owns the bytes until they are out. The clear makes the next step fetch
    // its own chunk, as a moved-from string need not be empty.
    auto held = std::make_shared<std::string>(std::move(p->bytes));
    p->bytes.clear();
    ex->writeBody(held->data() + from, to - from, [self, held](bool ok) { (*self)(ok); });
  });
  ex->beginBody(ranged ? 206 : 200, headers, static_cast<std::uint64_t>(end - start + 1),
                [step](bool ok) { (*step)(ok); });
}

}  // namespace talvo_relay
