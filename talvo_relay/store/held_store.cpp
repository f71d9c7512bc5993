#include "talvo_relay/store/held_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <zlib.h>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/store/json_numbers.h"
#include "talvo_relay/store/utf8.h"
#include "talvo_relay/store/whole_file.h"

namespace talvo_relay {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kMail = 1;
constexpr std::uint8_t kKept = 2;
constexpr std::uint8_t kDrop = 3;
constexpr std::size_t kHead = 17;       // kind, sequence, time
constexpr std::size_t kDropBody = 9;    // kind, sequence
constexpr std::size_t kMailFixed = 35;  // head, recipient, device length
constexpr std::size_t kKeptFixed = 66;  // head, "ro:" flag, room id, tag
constexpr std::size_t kFrameHeader = 8;
constexpr std::string_view kAnchored = "ro:";

void putU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void putU32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void putU64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (56 - 8 * i)));
}

// Appends the bytes of exactly `length` bytes' worth of hex (either case);
// false, with nothing appended, for anything else.
bool putHex(Bytes& out, std::string_view hex, std::size_t length) {
  if (hex.size() != 2 * length) return false;
  for (char c : hex) {
    if (hexValue(c) < 0) return false;
  }
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(hexValue(hex[i]) << 4 | hexValue(hex[i + 1])));
  }
  return true;
}

void lowerHex(std::string& hex) {
  for (char& c : hex) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::uint64_t getU(ByteView b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// 0 or the errno of the failed write.
int writeAll(int fd, const std::uint8_t* p, std::size_t left) {
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Flushes an existing file to disk; errors are the caller's to ignore.
void syncFile(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

struct Decoded {
  std::int64_t seq = 0;
  std::optional<StoredHeld> item;
};

std::optional<Decoded> decode(ByteView body) {
  if (body.size() < kDropBody) return std::nullopt;
  const std::uint64_t seq = getU(body, 1, 8);
  if (seq == 0 || (seq >> 63) != 0) return std::nullopt;
  Decoded out;
  out.seq = static_cast<std::int64_t>(seq);
  const std::uint8_t kind = body[0];
  if (kind == kDrop) {
    if (body.size() != kDropBody) return std::nullopt;
    return out;
  }
  if (kind != kMail && kind != kKept) return std::nullopt;
  if (body.size() <= 16) return std::nullopt;
  const std::uint64_t time = getU(body, 9, 8);
  StoredHeld item;
  item.seq = out.seq;
  std::size_t payloadAt;
  if (kind == kMail) {
    if (body.size() < kMailFixed) return std::nullopt;
    const std::size_t l = static_cast<std::size_t>(getU(body, 33, 2));
    if (body.size() < kMailFixed + l) return std::nullopt;
    item.to = hexOf(body.subspan(17, 16));
    if (l > 0) item.byDevice = repairUtf8(textOf(body.subspan(kMailFixed, l)));
    payloadAt = kMailFixed + l;
  } else {
    if (body.size() < kKeptFixed) return std::nullopt;
    item.room = std::string(body[17] == 1 ? kAnchored : "") + hexOf(body.subspan(18, 16));
    item.tag = hexOf(body.subspan(34, 32));
    payloadAt = kKeptFixed;
  }
  // The store never writes a time it cannot represent; such a frame is read
  // as holding nothing, and the segment's later frames still count.
  if (time > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return out;
  item.time = static_cast<std::int64_t>(time);
  item.bytes = std::make_shared<const Bytes>(body.begin() + static_cast<std::ptrdiff_t>(payloadAt), body.end());
  out.item = std::move(item);
  return out;
}

// Fills in the frame header (length, then CRC-32 of the body) in front of a
// body written after kFrameHeader placeholder bytes.
Bytes sealFrame(Bytes frame) {
  const ByteView body = ByteView(frame).subspan(kFrameHeader);
  putU32(frame.data(), static_cast<std::uint32_t>(body.size()));
  putU32(frame.data() + 4, HeldStore::crc32(body));
  return frame;
}

// "seg-" + 8 digits + ".log": the number, or nothing.
std::optional<std::uint64_t> segmentNumber(const std::string& name) {
  if (name.size() != 16 || name.compare(0, 4, "seg-") != 0 || name.compare(12, 4, ".log") != 0) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  for (std::size_t i = 4; i < 12; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  return n;
}

}  // namespace

HeldStore::HeldStore(Loop& loop, fs::path dir) : _loop(loop), _dir(std::move(dir)) {}

HeldStore::~HeldStore() {
  _alive.reset();
  _timer.cancel();
  if (_worker) _worker->join();
  if (_openFile >= 0) ::close(_openFile);
}

std::uint32_t HeldStore::crc32(ByteView bytes) {
  return static_cast<std::uint32_t>(::crc32_z(0L, bytes.data(), bytes.size()));
}

fs::path HeldStore::segFile(std::uint64_t seg) const {
  char name[32];
  std::snprintf(name, sizeof name, "seg-%08llu.log", static_cast<unsigned long long>(seg));
  return _dir / name;
}

fs::path HeldStore::cleanFile() const { return _dir / "clean.json"; }

std::optional<Bytes> HeldStore::encode(const StoredHeld& item) {
  if (item.seq <= 0 || item.time < 0) return std::nullopt;
  const ByteView payload = item.bytes ? ByteView(*item.bytes) : ByteView();
  Bytes frame(kFrameHeader);
  if (item.to) {
    const std::string_view device = item.byDevice ? std::string_view(*item.byDevice) : std::string_view();
    // Replay refuses bodies past kMaxBody, so such a frame would end its
    // segment at the next load, taking every later item with it.
    if (device.size() > kMaxBody || kMailFixed + device.size() + payload.size() > kMaxBody) return std::nullopt;
    frame.reserve(kFrameHeader + kMailFixed + device.size() + payload.size());
    frame.push_back(kMail);
    putU64(frame, static_cast<std::uint64_t>(item.seq));
    putU64(frame, static_cast<std::uint64_t>(item.time));
    if (!putHex(frame, *item.to, 16)) return std::nullopt;
    putU16(frame, static_cast<std::uint16_t>(device.size()));
    frame.insert(frame.end(), device.begin(), device.end());
  } else {
    if (!item.room || !item.tag || kKeptFixed + payload.size() > kMaxBody) return std::nullopt;
    std::string_view room = *item.room;
    const bool anchored = room.starts_with(kAnchored);
    if (anchored) room.remove_prefix(kAnchored.size());
    frame.reserve(kFrameHeader + kKeptFixed + payload.size());
    frame.push_back(kKept);
    putU64(frame, static_cast<std::uint64_t>(item.seq));
    putU64(frame, static_cast<std::uint64_t>(item.time));
    frame.push_back(anchored ? 1 : 0);
    if (!putHex(frame, room, 16) || !putHex(frame, *item.tag, 32)) return std::nullopt;
  }
  frame.insert(frame.end(), payload.begin(), payload.end());
  return sealFrame(std::move(frame));
}

Bytes HeldStore::encodeDrop(std::int64_t seq) {
  Bytes frame(kFrameHeader);
  frame.push_back(kDrop);
  putU64(frame, static_cast<std::uint64_t>(seq));
  return sealFrame(std::move(frame));
}

void HeldStore::replay(ByteView segment, const FrameSink& sink) {
  if (segment.size() < 8 || std::memcmp(segment.data(), kMagic, 8) != 0) return;
  std::size_t at = 8;
  while (segment.size() - at >= kFrameHeader) {
    const std::uint64_t n = getU(segment, at, 4);
    const auto crc = static_cast<std::uint32_t>(getU(segment, at + 4, 4));
    if (n < kDropBody || n > kMaxBody) return;
    if (segment.size() - at - kFrameHeader < n) return;
    ByteView body = segment.subspan(at + kFrameHeader, static_cast<std::size_t>(n));
    if (crc32(body) != crc) return;
    auto decoded = decode(body);
    if (!decoded) return;
    sink(decoded->seq, decoded->item ? &*decoded->item : nullptr, kFrameHeader + n);
    at += kFrameHeader + static_cast<std::size_t>(n);
  }
}

std::vector<StoredHeld> HeldStore::load() {
  _loaded = true;
  std::error_code ec;
  fs::create_directories(_dir, ec);
  if (ec) {
    fail("could not make " + _dir.string() + ": " + ec.message());
    return {};
  }

  if (fs::exists(cleanFile(), ec)) {
    if (auto text = readWholeFile(cleanFile())) {
      auto mark = nlohmann::json::parse(*text, nullptr, false);
      if (!mark.is_discarded()) {
        if (mark.is_object()) {
          auto it = mark.find("since");
          if (it != mark.end()) {
            if (auto v = int64Of(*it)) _since = *v;
          }
        }
        ::unlink(cleanFile().c_str());
      }
    }
  }

  std::vector<std::uint64_t> numbers;
  for (fs::directory_iterator it(_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (!it->is_regular_file(typeEc)) continue;
    if (auto n = segmentNumber(it->path().filename().string())) numbers.push_back(*n);
  }
  std::sort(numbers.begin(), numbers.end());

  std::uint64_t total = 0;
  for (std::uint64_t seg : numbers) {
    std::error_code sizeEc;
    auto size = fs::file_size(segFile(seg), sizeEc);
    if (!sizeEc) total += size;
  }
  _live.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total / 512, 1u << 22)));

  for (std::uint64_t seg : numbers) {
    std::string bytes = readWholeFile(segFile(seg)).value_or(std::string());
    _segments[seg] = bytes.size();
    _segmentLive[seg];
    replay(viewOf(bytes), [&](std::int64_t seq, StoredHeld* item, std::uint64_t length) {
      if (seq >= _nextSeq) _nextSeq = seq + 1;
      forget(seq);
      if (item) stand(std::move(*item), seg, length);
    });
  }

  _currentSeg = numbers.empty() ? 1 : numbers.back() + 1;
  startSegment(_currentSeg);

  std::vector<std::pair<std::int64_t, const StoredHeld*>> order;
  order.reserve(_live.size());
  for (const auto& [seq, live] : _live) order.emplace_back(seq, &live.item);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<StoredHeld> out;
  out.reserve(order.size());
  for (const auto& [seq, item] : order) out.push_back(*item);
  return out;
}

std::int64_t HeldStore::addMail(const std::string& to, std::int64_t time, const std::optional<std::string>& byDevice,
                                std::shared_ptr<const Bytes> bytes) {
  StoredHeld item;
  item.time = time;
  item.to = to;
  if (byDevice && !byDevice->empty()) item.byDevice = byDevice;
  if (bytes) item.bytes = std::move(bytes);
  return add(std::move(item));
}

std::int64_t HeldStore::addKept(const std::string& room, const std::string& tag, std::int64_t time,
                                std::shared_ptr<const Bytes> bytes) {
  StoredHeld item;
  item.time = time;
  item.room = room;
  item.tag = tag;
  if (bytes) item.bytes = std::move(bytes);
  return add(std::move(item));
}

std::int64_t HeldStore::add(StoredHeld item) {
  if (!_loaded || _closed || _failed) return 0;
  if (item.bytes->size() > kMaxPayload) return 0;
  item.seq = _nextSeq;
  auto frame = encode(item);
  if (!frame) return 0;
  // Kept in the form replay gives back (lowercase hex), so memory and disk agree.
  if (item.to) lowerHex(*item.to);
  if (item.room) lowerHex(*item.room);
  if (item.tag) lowerHex(*item.tag);
  ++_nextSeq;
  const std::int64_t seq = item.seq;
  const std::uint64_t size = frame->size();
  const std::uint64_t seg = enqueue(std::move(*frame));
  stand(std::move(item), seg, size);
  return seq;
}

std::uint64_t HeldStore::enqueue(Bytes frame) {
  auto found = _segments.find(_currentSeg);
  const std::uint64_t counted = found == _segments.end() ? 0 : found->second;
  if (counted > 8 && counted + frame.size() > kSegmentBytes) {
    ++_currentSeg;
    startSegment(_currentSeg);
  }
  _segments[_currentSeg] += frame.size();
  _queue.push_back({std::move(frame), _currentSeg});
  if (!_timer.active()) _timer = _loop.after(kBatchMs, [this]() { tick(); });
  return _currentSeg;
}

void HeldStore::startSegment(std::uint64_t seg) {
  _queue.push_back({Bytes(kMagic, kMagic + 8), seg});
  _segments[seg] = 8;
  _segmentLive[seg];
}

void HeldStore::stand(StoredHeld item, std::uint64_t seg, std::uint64_t size) {
  const std::int64_t seq = item.seq;
  _live.insert_or_assign(seq, Live{std::move(item), seg, size});
  ++_segmentLive[seg];
  _liveBytes += size;
}

void HeldStore::forget(std::int64_t seq) {
  auto found = _live.find(seq);
  if (found == _live.end()) return;
  auto count = _segmentLive.find(found->second.seg);
  if (count != _segmentLive.end() && count->second > 0) --count->second;
  _liveBytes -= found->second.size;
  _live.erase(found);
}

void HeldStore::drop(std::int64_t seq) {
  if (seq <= 0 || !_live.contains(seq)) return;
  forget(seq);
  if (_loaded && !_closed && !_failed) enqueue(encodeDrop(seq));
}

void HeldStore::tick() {
  flushNow();
  maybeCompact();
}

void HeldStore::closeOpenFile(bool sync) {
  if (_openFile < 0) return;
  if (sync) {
    ::fsync(_openFile);
    _unsynced.erase(_openSeg);
  } else {
    _unsynced.insert(_openSeg);
  }
  ::close(_openFile);
  _openFile = -1;
  _openSeg = 0;
}

void HeldStore::flushNow() {
  _timer.cancel();
  if (_failed || _queue.empty()) return;
  Bytes buffer;
  buffer.reserve(std::min<std::uint64_t>(kWriteChunk * 2, 64 * 1024 * 1024));
  auto writeOut = [&]() -> int {
    if (buffer.empty()) return 0;
    int err = writeAll(_openFile, buffer.data(), buffer.size());
    buffer.clear();
    return err;
  };
  for (const Queued& entry : _queue) {
    if (_openFile < 0 || entry.seg != _openSeg) {
      if (int err = writeOut()) {
        fail("could not write: " + segFile(_openSeg).string() + ": " + errnoText(err));
        return;
      }
      closeOpenFile(false);
      const fs::path file = segFile(entry.seg);
      _openFile = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (_openFile < 0) {
        fail("could not write: " + file.string() + ": " + errnoText(errno));
        return;
      }
      _openSeg = entry.seg;
    }
    buffer.insert(buffer.end(), entry.bytes.begin(), entry.bytes.end());
    if (buffer.size() >= kWriteChunk) {
      if (int err = writeOut()) {
        fail("could not write: " + segFile(_openSeg).string() + ": " + errnoText(err));
        return;
      }
    }
  }
  if (int err = writeOut()) {
    fail("could not write: " + segFile(_openSeg).string() + ": " + errnoText(err));
    return;
  }
  _queue.clear();
}

std::uint64_t HeldStore::diskBytes() const {
  std::uint64_t sum = 0;
  for (const auto& [seg, length] : _segments) sum += length;
  return sum;
}

void HeldStore::maybeCompact() {
  if (_compacting || !_loaded || _closed || _failed) return;
  auto oldest = _segments.begin();
  if (oldest == _segments.end() || oldest->first >= _currentSeg) return;
  const std::uint64_t seg = oldest->first;
  const std::uint64_t liveHere = _segmentLive[seg];
  if (liveHere > 0 && diskBytes() <= 2 * _liveBytes + kCompactSlack) return;

  _compacting = true;
  std::vector<std::int64_t> moving;
  moving.reserve(liveHere);
  if (liveHere > 0) {
    for (const auto& [seq, live] : _live) {
      if (live.seg == seg) moving.push_back(seq);
    }
  }
  std::sort(moving.begin(), moving.end());
  for (std::int64_t seq : moving) {
    StoredHeld item = _live.at(seq).item;
    auto frame = encode(item);
    forget(seq);
    // Only an item read back with a longer (repaired) device name cannot be
    // written again; it goes with its segment.
    if (!frame) continue;
    const std::uint64_t size = frame->size();
    const std::uint64_t to = enqueue(std::move(*frame));
    stand(std::move(item), to, size);
  }
  flushNow();
  if (_failed) {
    _compacting = false;
    return;
  }
  retire(seg);
}

void HeldStore::retire(std::uint64_t seg) {
  // Nothing more goes to this segment; never delete a file we still write.
  if (_openSeg == seg) closeOpenFile(false);
  std::vector<fs::path> later;
  for (auto it = _segments.upper_bound(seg); it != _segments.end(); ++it) later.push_back(segFile(it->first));
  if (!_worker) _worker = std::make_unique<boost::asio::thread_pool>(1);
  std::weak_ptr<bool> alive = _alive;
  Loop* loop = &_loop;
  boost::asio::post(*_worker, [later = std::move(later), dir = _dir, alive, loop, self = this, seg]() {
    // The copies must be on disk before the old segment goes.
    for (const auto& file : later) syncFile(file);
    syncFolder(dir);
    loop->post([alive, self, seg]() {
      if (alive.expired()) return;
      self->retired(seg);
    });
  });
}

void HeldStore::retired(std::uint64_t seg) {
  if (_closed || _failed) {
    _compacting = false;
    return;
  }
  if (::unlink(segFile(seg).c_str()) == 0 || errno == ENOENT) {
    _segments.erase(seg);
    _segmentLive.erase(seg);
    _unsynced.erase(seg);
  }
  _compacting = false;
  if (!_closed) maybeCompact();
}

void HeldStore::fail(const std::string& text) {
  if (_failed) return;
  _failed = true;
  _queue.clear();
  _timer.cancel();
  std::fprintf(stderr, "relay: what is held for people away is kept in memory only from now: %s\n", text.c_str());
}

void HeldStore::close(std::optional<std::int64_t> since) {
  if (_closed || !_loaded) return;
  flushNow();
  _closed = true;
  _timer.cancel();
  closeOpenFile(true);
  for (std::uint64_t seg : _unsynced) syncFile(segFile(seg));
  _unsynced.clear();
  syncFolder(_dir);
  if (since && !_failed) {
    nlohmann::json mark = nlohmann::json::object();
    mark["since"] = *since;
    try {
      writeWholeFile(cleanFile(), mark.dump());
    } catch (const std::exception&) {
      // Without the mark the next start treats this stop as a crash.
    }
  }
}

}  // namespace talvo_relay
