// The operation log of a space: compare-and-swap appends and paged reads.

#include "talvo_relay/files/op_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/sha256.h"
#include "talvo_relay/files/files_routes.h"

namespace talvo_relay {

using namespace files_detail;
using namespace files_routes;

namespace {

// Adds operations as numbered JSON lines to a space's log and hands them back in pages. An append
// is checked against the record in memory, written and flushed at the counted end of the log, and
// only then counted. Reads start at a mark, the byte offset kept for every 256th line, and skip
// forward from there. The posting route checks the signed body before appending; the reading route
// holds one of a few reader slots until its answer is done.
constexpr std::int64_t kLinesPerMark = 256;
constexpr std::size_t kPageLines = 500;
constexpr std::size_t kPageChars = 1'048'576;

std::string errText(const char* text) { return Json{{"err", text}}.dump(); }

// Writes all of `bytes` at `offset` and flushes them to the disk; on any
// failure the file is cut back to `offset` and the error thrown.
void appendAt(FileIo& io, const fs::path& file, std::int64_t offset, std::string_view bytes) {
  const int fd = io.open(file, O_WRONLY | O_CREAT, 0644);
  if (fd < 0) throw std::system_error(-fd, std::generic_category(), "open log");
  int err = io.writeAllAt(fd, bytes, offset);
  if (err == 0) err = io.syncData(fd);
  if (err != 0) {
    // A half-written line would shift every later line's number.
    io.truncate(fd, offset);
    io.close(fd);
    throw std::system_error(err, std::generic_category(), "append to log");
  }
  io.close(fd);
}

}  // namespace

// The record changes only after the write. If that throws, seq and logBytes still name the old
// end, so the next append takes the same number and offset.
OpLog::Answer OpLog::appendLine(const SpacePtr& s, const Who& w, std::string_view op,
                                const std::optional<std::string>& after) {
  if (s->gone) return {404, errText(kNoSpace)};
  if (after) {
    // With seq at 1, an after of 0 answers 409 and tells the caller the current seq. Text that is
    // no integer gets the same answer.
    auto v = integerOf(*after);
    if (!v || *v != s->seq) return {409, Json{{"err", kListMoved}, {"seq", s->seq}}.dump(), true};
  }
  const FilesConfig& config = _store.config();
  if (s->seq >= config.maxLogLines) return {507, errText(kListFull)};
  Json line = Json::object();
  line["s"] = s->seq + 1;
  line["by"] = w.by;
  line["at"] = _store.now();
  if (s->rv > 0) line["rv"] = s->rv;
  line["c"] = 1;
  line["o"] = base64Of(viewOf(op));
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  text.push_back('\n');
  const auto n = static_cast<std::int64_t>(text.size());
  if (passes(s->logBytes, n, config.maxLogBytes)) return {507, errText(kListFull)};
  if (passes(s->used, n, _store.quotaOf(*s))) return {507, errText(kSpaceFull)};
  if (passes(_store.totalBytes(), n, config.serverBytes)) return {507, errText(kServerFull)};

  const fs::path dir = _store.dirOf(*s);
  if (int err = _io.makeFolders(dir)) throw std::system_error(err, std::generic_category(), "make folder");
  appendAt(_io, dir / "log.jsonl", s->logBytes, text);
  if (s->gone) return {404, errText(kNoSpace)};
  if (s->seq % kLinesPerMark == 0 && s->marks && s->seq / kLinesPerMark == static_cast<std::int64_t>(s->marks->size()))
    s->marks->push_back(s->logBytes);
  s->seq += 1;
  s->logBytes += n;
  s->used += n;
  _store.countBytes(n);
  return {200, Json{{"seq", s->seq}}.dump()};
}

namespace {

// A log opened for reading in chunks from an offset, closed when it goes.
class LogReader {
 public:
  LogReader(FileIo& io, const fs::path& log, std::int64_t offset) : _io(io), _fd(io.open(log, O_RDONLY)), _at(offset) {
    if (_fd < 0) throw std::runtime_error("log unreadable");
  }
  ~LogReader() { _io.close(_fd); }
  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;

  // Up to `size` bytes; fewer only at the end of the file, after which
  // `more` is false.
  std::size_t read(char* data, std::size_t size) {
    std::size_t got = 0;
    if (_io.readAllAt(_fd, data, size, _at, got) != 0) throw std::runtime_error("log unreadable");
    _at += static_cast<std::int64_t>(got);
    // A log whose length is an exact multiple of the size needs one further read, which gets 0
    // bytes, before this turns false.
    if (got < size) _more = false;
    return got;
  }
  bool more() const { return _more; }

 private:
  FileIo& _io;
  int _fd;
  std::int64_t _at;
  bool _more = true;
};

}  // namespace

std::vector<std::int64_t> OpLog::marksOf(const fs::path& log, FileIo& io) {
  std::vector<std::int64_t> marks{0};
  LogReader in(io, log, 0);
  char buf[65536];
  std::int64_t offset = 0, feeds = 0;
  while (in.more()) {
    const std::size_t got = in.read(buf, sizeof buf);
    for (std::size_t i = 0; i < got; ++i) {
      if (buf[i] == '\n' && ++feeds % kLinesPerMark == 0) marks.push_back(offset + static_cast<std::int64_t>(i) + 1);
    }
    offset += static_cast<std::int64_t>(got);
  }
  return marks;
}

OpLog::Page OpLog::readPage(Space& s, std::int64_t after) {
  const std::int64_t start = std::max<std::int64_t>(after, 0);
  const fs::path log = _store.dirOf(s) / "log.jsonl";
  if (!s.marks) s.marks = marksOf(log, _io);
  const std::int64_t k = std::min<std::int64_t>(start / kLinesPerMark, static_cast<std::int64_t>(s.marks->size()) - 1);
  LogReader in(_io, log, (*s.marks)[static_cast<std::size_t>(k)]);

  Page page;
  std::size_t chars = 0;
  std::int64_t number = k * kLinesPerMark;
  bool stopped = false;
  // Takes one line; false once the page is full.
  auto take = [&](std::string_view line) {
    if (line.empty()) return true;
    ++number;
    if (number <= start) return true;
    // The first line goes through at any size. Otherwise a line longer than the limit would give
    // an empty page each time, and a client could not get past it.
    if (page.lines.size() >= kPageLines || (!page.lines.empty() && chars + line.size() > kPageChars)) {
      page.more = true;
      return false;
    }
    // pageText pastes the lines unparsed into the JSON answer, so bad bytes must stop here.
    if (!isUtf8(line)) throw std::runtime_error("log is not UTF-8");
    chars += line.size();
    page.lines.emplace_back(line);
    return true;
  };
  std::string pending;
  std::size_t scanned = 0;  // bytes of pending already looked at
  char buf[65536];
  while (!stopped && in.more()) {
    const std::size_t got = in.read(buf, sizeof buf);
    if (got == 0) break;
    pending.append(buf, got);
    std::size_t from = 0, i = scanned;
    for (; i < pending.size() && !stopped; ++i) {
      const char c = pending[i];
      if (c != '\n' && c != '\r') continue;
      // A CR at the end of what is read so far may be the first half of CR LF.
      if (c == '\r' && i + 1 == pending.size() && in.more()) break;
      if (!take(std::string_view(pending).substr(from, i - from))) stopped = true;
      if (c == '\r' && i + 1 < pending.size() && pending[i + 1] == '\n') ++i;
      from = i + 1;
    }
    pending.erase(0, from);
    // Positions shift by the erased bytes. If the loop broke off at a CR, i still points at it:
    // after a chunk holding only ab and a CR, scanned is 2, and the next round sees the CR with
    // its follower.
    scanned = std::min(i, pending.size() + from) - from;
  }
  if (!stopped && !pending.empty()) {
    std::string_view rest = pending;
    // A CR is left here only when a full chunk ended with it and the next read got nothing.
    if (rest.back() == '\r') rest.remove_suffix(1);
    take(rest);
  }
  return page;
}

std::string OpLog::pageText(const Page& page, std::int64_t seq) {
  std::string out = "{\"ops\":[";
  for (std::size_t i = 0; i < page.lines.size(); ++i) {
    if (i) out.push_back(',');
    out += page.lines[i];
  }
  out += "],\"seq\":" + std::to_string(seq) + ",\"more\":" + (page.more ? "true" : "false") + "}";
  return out;
}

void OpLog::post(const ExPtr& ex, const SpacePtr& s) {
  const std::int64_t maxOp = _store.config().maxOp;
  _signing.readSigned(ex, static_cast<std::uint64_t>(maxOp),
                      _steps.guarded(ex, [this, ex, s, maxOp](std::optional<std::string> body) {
                        if (!body || body->empty())
                          return ex->refuse(413, "An operation is at most " + std::to_string(maxOp) + " bytes.");
                        // The signer check takes the hash of the body, so it waits for the whole
                        // body; the allowance below is then asked for that signer's id.
                        auto w = _signing.who(*ex, hexOf(sha256(viewOf(*body))));
                        if (!w) return _signing.refuseUnsigned(*ex, w);
                        if (!_signing.allowed(w->by)) return ex->refuse(429, kSlowDown);
                        Answer a = appendLine(s, *w, *body, queryParam(ex->target(), "after"));
                        if (a.refund) _signing.refund(w->by);
                        if (a.status == 200) _store.saveSoon(s);
                        ex->answerRaw(a.status, std::move(a.body));
                      }));
}

void OpLog::get(const ExPtr& ex, const SpacePtr& s) {
  auto afterText = queryParam(ex->target(), "after");
  const std::int64_t after = afterText ? integerOf(*afterText).value_or(0) : 0;
  const std::int64_t start = std::max<std::int64_t>(after, 0);
  // A client that is up to date gets an empty page without using a reader slot. A missing log is
  // caught here too, since LogReader would throw.
  if (start >= s->seq || !_io.exists(_store.dirOf(*s) / "log.jsonl")) {
    return ex->answerRaw(200, pageText({}, s->seq));
  }
  if (_readers >= kMostReaders) return ex->refuse(503, kBusy, {{"Retry-After", "2"}});
  ++_readers;
  Page page;
  try {
    page = readPage(*s, after);
  } catch (...) {
    // Without this, four failed reads would use up the slots, and later reads that need one would
    // be answered 503.
    --_readers;
    throw;
  }
  // The slot is given back by the callback, not on return. The watch keeps a callback that
  // outlives this object from touching _readers.
  ex->answerRaw(200, pageText(page, s->seq), {}, [this, alive = _alive.watch()] {
    if (!alive.gone()) --_readers;
  });
}

}  // namespace talvo_relay
