#include "talvo_relay/store/held_store.h"

#include <algorithm>
#include <utility>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "talvo_relay/base/log.h"

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/store/json_numbers.h"
#include "talvo_relay/store/utf8.h"
#include "talvo_relay/store/whole_file.h"

namespace talvo_relay {

namespace fs = std::filesystem;

namespace {

void lowerHex(std::string& hex) {
  for (char& c : hex) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
}

// Flushes an existing file to disk: 0 or errno. A file that is gone has
// nothing left to flush.
int syncExisting(FileIo& io, const fs::path& file) {
  const int fd = io.open(file, O_WRONLY | O_APPEND);
  if (fd < 0) return -fd == ENOENT ? 0 : -fd;
  const int err = io.sync(fd);
  io.close(fd);
  return err;
}

}  // namespace

using namespace held_segment;

HeldStore::HeldStore(Loop& loop, fs::path dir, FileIo& io, Worker& worker)
    : _loop(loop),
      _dir(std::move(dir)),
      _io(io),
      _jobs(worker, [&loop](std::function<void()> task) { loop.post(std::move(task)); }) {}

HeldStore::~HeldStore() {
  _timer.cancel();
  _pinning.timer.cancel();
  _jobs.wait();
  if (_write.openFile >= 0) _io.close(_write.openFile);
}

fs::path HeldStore::segFile(std::uint64_t seg) const { return _dir / segmentName(seg); }

const std::shared_ptr<const Bytes>& emptyHeldBytes() {
  static const std::shared_ptr<const Bytes> empty = std::make_shared<const Bytes>();
  return empty;
}

fs::path HeldStore::cleanFile() const { return _dir / "clean.json"; }


std::vector<StoredHeld> HeldStore::load() {
  std::vector<StoredHeld> out;
  load([&out](const StoredHeld& item) { out.push_back(item); });
  return out;
}

void HeldStore::load(const std::function<void(const StoredHeld&)>& each) {
  _loaded = true;
  if (int err = _io.makeFolders(_dir)) {
    fail("could not make " + _dir.string() + ": " + errorText(err));
    return;
  }
  readCleanMark();
  const std::vector<std::uint64_t> numbers = listSegments();
  LateItems late;
  LastRecipient recipient;
  for (std::uint64_t seg : numbers) replaySegment(seg, late, recipient);
  release(recipient.name);
  mergeLate(late);
  countLive();

  _currentSeg = numbers.empty() ? 1 : numbers.back() + 1;
  startSegment(_currentSeg);

  _pinning.checked = true;
  checkPins();
  showAll(each);
}

void HeldStore::readCleanMark() {
  if (!_io.exists(cleanFile())) return;
  auto text = readWholeFile(cleanFile(), _io);
  if (!text) return;
  auto mark = nlohmann::json::parse(*text, nullptr, false);
  if (mark.is_discarded()) return;
  if (mark.is_object()) {
    auto it = mark.find("since");
    if (it != mark.end()) {
      if (auto v = int64Of(*it)) _since = *v;
    }
  }
  _io.remove(cleanFile());
}

std::vector<std::uint64_t> HeldStore::listSegments() {
  std::vector<std::uint64_t> numbers;
  std::vector<FileIo::Entry> entries;
  if (int err = _io.list(_dir, entries)) {
    logf("relay: %s could not be listed (%s); what it holds is not loaded", _dir.c_str(), errorText(err).c_str());
  }
  for (const auto& entry : entries) {
    if (!entry.file) continue;
    if (auto n = segmentNumber(entry.name)) numbers.push_back(*n);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

HeldStore::Name* HeldStore::recipientOf(ByteView raw, LastRecipient& last) {
  if (!last.name || std::memcmp(raw.data(), last.raw.data(), last.raw.size()) != 0) {
    char hex[32];
    Name* name = nameOf({hex, static_cast<std::size_t>(putLowerHex(hex, raw) - hex)});
    release(last.name);
    last.name = name;
    std::memcpy(last.raw.data(), raw.data(), last.raw.size());
  }
  // One more for the item.
  ++last.name->second;
  return last.name;
}

void HeldStore::replaySegment(std::uint64_t seg, LateItems& late, LastRecipient& recipient) {
  const fs::path file = segFile(seg);
  // A buffer of its own per segment: the payloads stay in it as views.
  SegmentBuffer buffer;
  const std::int64_t read = readSegment(_io, file, buffer, kMostSegmentBytes);
  if (read == -EFBIG && setAsideTooLong(seg)) return;
  _segmentLive[seg];
  if (read < 0) {
    // Counted as empty, but never deleted: the disk may give it back later.
    _segments[seg] = static_cast<std::uint64_t>(std::max<std::int64_t>(_io.sizeOf(file), 0));
    _damaged.insert(seg);
    logf("relay: %s could not be read (%s); its items are not loaded and it will be kept as %s.bad",
         file.c_str(), errorText(static_cast<int>(-read)).c_str(), file.filename().c_str());
    reportSetAside(seg, static_cast<std::uint64_t>(_segments[seg]));
    return;
  }
  const auto length = static_cast<std::size_t>(read);
  _segments[seg] = length;
  _write.onDisk[seg] = length;
  HeldBytes::Views views(buffer.data);
  _pinning.buffers[seg] = {length, views.tally()};
  auto entry = [&](const Frame& frame, std::uint64_t size) {
    Live live;
    live.seq = frame.seq;
    live.time = frame.time;
    live.seg = seg;
    live.size = size;
    if (frame.mail) {
      live.to = recipientOf(frame.to, recipient);
      if (!frame.device.empty()) {
        const std::string_view device(reinterpret_cast<const char*>(frame.device.data()), frame.device.size());
        live.byDevice = isValidUtf8(device) ? nameOf(device) : nameOf(repairUtf8(device));
      }
      if (frame.letter) {
        const std::string_view device(reinterpret_cast<const char*>(frame.forDevice.data()), frame.forDevice.size());
        live.forDevice = isValidUtf8(device) ? nameOf(device) : nameOf(repairUtf8(device));
      }
    } else {
      char room[35];
      live.room = nameOf(roomText(frame, room));
      std::copy(frame.tag.begin(), frame.tag.end(), live.tag.begin());
    }
    if (frame.payload.empty()) {
      live.bytes = emptyHeldBytes();
    } else {
      live.bytes = views.view(frame.payload);
      live.pinned = seg;
    }
    return live;
  };
  const Replayed r = replayFrames(ByteView(buffer.data.get(), length), [&](const Frame& frame, std::uint64_t size) {
    // A number above every one seen so far cannot be live yet.
    if (frame.seq >= _nextSeq) {
      _nextSeq = frame.seq + 1;
      if (frame.item) _live.push_back(entry(frame, size));
      return;
    }
    // A later frame for the same number wins: a copy, or a drop.
    Live* old = find(frame.seq);
    auto lateOne = late.find(frame.seq);
    if (old) {
      bury(*old);
    } else if (lateOne != late.end()) {
      bury(lateOne->second);
    }
    if (frame.item) {
      if (old) {
        *old = entry(frame, size);
      } else {
        late.insert_or_assign(frame.seq, entry(frame, size));
      }
    } else if (old) {
      ++_gaps;
      sweep();
    } else if (lateOne != late.end()) {
      late.erase(lateOne);
    }
  });
  if (r.dropped == 0) return;
  if (r.torn) {
    logf("relay: %s: %llu bytes dropped at its end after %llu good frames (%s; a torn tail, as a crash leaves)",
         file.c_str(), static_cast<unsigned long long>(r.dropped), static_cast<unsigned long long>(r.frames),
         r.reason);
  } else {
    _damaged.insert(seg);
    logf("relay: %s: %llu bytes dropped from offset %llu after %llu good frames (%s, before the end of the "
         "file); it will be kept as %s.bad",
         file.c_str(), static_cast<unsigned long long>(r.dropped), static_cast<unsigned long long>(r.at),
         static_cast<unsigned long long>(r.frames), r.reason, file.filename().c_str());
    reportSetAside(seg, r.dropped);
  }
}

void HeldStore::mergeLate(LateItems& late) {
  if (late.empty()) return;
  ChunkTable<Live> merged;
  auto next = late.begin();
  for (std::size_t i = 0; i < _live.size(); ++i) {
    Live& live = _live[i];
    if (live.dead) continue;
    for (; next != late.end() && next->first < live.seq; ++next) merged.push_back(std::move(next->second));
    merged.push_back(std::move(live));
  }
  for (; next != late.end(); ++next) merged.push_back(std::move(next->second));
  _live.swap(merged);
  _gaps = 0;
}

void HeldStore::countLive() {
  // What each segment holds, counted once, a run of items at a time.
  std::uint64_t countedSeg = 0;
  std::uint64_t* segLive = nullptr;
  for (std::size_t i = 0; i < _live.size(); ++i) {
    const Live& live = _live[i];
    if (live.dead) continue;
    if (!segLive || live.seg != countedSeg) segLive = &_segmentLive[countedSeg = live.seg];
    ++*segLive;
    _liveBytes += live.size;
  }
}

void HeldStore::showAll(const std::function<void(const StoredHeld&)>& each) {
  // Shown through one item whose text is reused; `each` may drop this item
  // or earlier ones, never a later one, so the table keeps its gaps meanwhile.
  StoredHeld shown;
  ++_walking;
  for (std::size_t i = 0; i < _live.size(); ++i) {
    if (_live[i].dead) continue;
    show(_live[i], shown);
    each(shown);
  }
  --_walking;
  sweep();
}

std::int64_t HeldStore::addMail(const std::string& to, std::int64_t time, const std::optional<std::string>& byDevice,
                                HeldBytes bytes, Durable durable) {
  // Mail someone waits for is tried even now: its write says whether the
  // disk has room again.
  if (_write.unwritable && !durable) return 0;
  StoredHeld item;
  item.time = time;
  item.to = to;
  if (byDevice && !byDevice->empty()) item.byDevice = byDevice;
  if (bytes) item.bytes = std::move(bytes);
  return add(std::move(item), std::move(durable));
}

std::int64_t HeldStore::addLetter(const std::string& to, std::int64_t time, const std::optional<std::string>& byDevice,
                                  const std::string& forDevice, HeldBytes bytes, Durable written) {
  if (_write.unwritable) return 0;
  StoredHeld item;
  item.time = time;
  item.to = to;
  if (byDevice && !byDevice->empty()) item.byDevice = byDevice;
  item.forDevice = forDevice;
  if (bytes) item.bytes = std::move(bytes);
  return add(std::move(item), std::move(written), true, true);
}

void HeldStore::whenWritten(Durable written) {
  if (_write.queue.empty() || _closed) return written(!_failed);
  _write.waiters.push_back({0, std::move(written), false, true});
  wantWrite();
}

std::int64_t HeldStore::addKept(const std::string& room, const std::string& tag, std::int64_t time, HeldBytes bytes,
                                Durable durable) {
  StoredHeld item;
  item.time = time;
  item.room = room;
  item.tag = tag;
  if (bytes) item.bytes = std::move(bytes);
  return add(std::move(item), std::move(durable), false);
}

std::int64_t HeldStore::add(StoredHeld item, Durable durable, bool withdraws, bool written) {
  if (!_loaded || _closed || _failed) return 0;
  if (item.bytes.size() > kMaxPayload) return 0;
  item.seq = _nextSeq;
  const std::size_t at = _write.bytes.size();
  if (!encodeInto(item, _write.bytes)) return 0;
  // Kept in the form replay gives back (lowercase hex), so memory and disk agree.
  if (item.to) lowerHex(*item.to);
  if (item.room) lowerHex(*item.room);
  if (item.tag) lowerHex(*item.tag);
  ++_nextSeq;
  const std::int64_t seq = item.seq;
  const std::uint64_t size = _write.bytes.size() - at;
  const std::uint64_t seg = enqueueLast(at, durable && withdraws ? seq : 0);
  if (durable) _write.waiters.push_back({seq, std::move(durable), withdraws, written});
  stand(item, seg, size);
  if (!_write.waiters.empty()) wantWrite();
  return seq;
}

std::uint64_t HeldStore::enqueueLast(std::size_t at, std::int64_t waitedSeq) {
  const std::size_t length = _write.bytes.size() - at;
  auto found = _segments.find(_currentSeg);
  const std::uint64_t counted = found == _segments.end() ? 0 : found->second;
  if (counted > kMagicBytes && counted + length > kSegmentBytes) {
    // The new segment's mark goes in front of the frame.
    Bytes frame(_write.bytes.begin() + static_cast<std::ptrdiff_t>(at), _write.bytes.end());
    _write.bytes.resize(at);
    ++_currentSeg;
    startSegment(_currentSeg);
    at = _write.bytes.size();
    _write.bytes.insert(_write.bytes.end(), frame.begin(), frame.end());
  }
  _segments[_currentSeg] += length;
  _write.queue.push_back({at, length, _currentSeg, waitedSeq});
  if (!_timer.active()) _timer = _loop.after(_write.unwritable ? _write.retryMs : kBatchMs, [this]() { tick(); });
  return _currentSeg;
}

void HeldStore::startSegment(std::uint64_t seg) {
  _write.queue.push_back({_write.bytes.size(), kMagicBytes, seg});
  _write.bytes.insert(_write.bytes.end(), kMagic, kMagic + kMagicBytes);
  _segments[seg] = kMagicBytes;
  _segmentLive[seg];
}

HeldStore::Name* HeldStore::nameOf(std::string_view text) {
  auto found = _names.find(text);
  if (found == _names.end()) found = _names.emplace(std::string(text), 0).first;
  ++found->second;
  return &*found;
}

void HeldStore::release(Name* name) {
  if (name && --name->second == 0) _names.erase(_names.find(name->first));
}

void HeldStore::bury(Live& live) {
  release(live.to);
  release(live.byDevice);
  release(live.forDevice);
  release(live.room);
  live.to = live.byDevice = live.forDevice = live.room = nullptr;
  live.bytes = HeldBytes();
  live.pinned = 0;
  live.dead = true;
}

namespace {

void showText(std::optional<std::string>& out, const std::pair<const std::string, std::uint64_t>* name) {
  if (!name) {
    out.reset();
  } else if (out) {
    out->assign(name->first);
  } else {
    out.emplace(name->first);
  }
}

}  // namespace

void HeldStore::show(const Live& live, StoredHeld& out) const {
  out.seq = live.seq;
  out.time = live.time;
  showText(out.to, live.to);
  showText(out.byDevice, live.byDevice);
  showText(out.forDevice, live.forDevice);
  showText(out.room, live.room);
  if (live.room) {
    if (!out.tag) out.tag.emplace();
    out.tag->resize(2 * live.tag.size());
    putLowerHex(out.tag->data(), live.tag);
  } else {
    out.tag.reset();
  }
  out.bytes = live.bytes;
}

std::size_t HeldStore::positionOf(std::int64_t seq) const {
  std::size_t low = 0, high = _live.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (_live[mid].seq < seq) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

HeldStore::Live* HeldStore::find(std::int64_t seq) {
  const std::size_t at = positionOf(seq);
  if (at == _live.size() || _live[at].seq != seq || _live[at].dead) return nullptr;
  return &_live[at];
}

void HeldStore::sweep() {
  if (_walking > 0 || _gaps < 64 || 2 * _gaps < _live.size()) return;
  _live.eraseIf([](const Live& live) { return live.dead; });
  _gaps = 0;
}

void HeldStore::stand(const StoredHeld& item, std::uint64_t seg, std::uint64_t size) {
  Live live;
  live.seq = item.seq;
  live.time = item.time;
  if (item.to) live.to = nameOf(*item.to);
  if (item.byDevice) live.byDevice = nameOf(*item.byDevice);
  if (item.forDevice) live.forDevice = nameOf(*item.forDevice);
  if (item.room) {
    live.room = nameOf(*item.room);
    // Checked as hex when its frame was encoded.
    if (item.tag) putHex(live.tag.data(), *item.tag);
  }
  live.bytes = item.bytes;
  live.seg = seg;
  live.size = size;
  // New numbers are above every one held.
  if (_live.empty() || _live.back().seq < live.seq) {
    _live.push_back(std::move(live));
  } else {
    _live.insert(positionOf(live.seq), std::move(live));
  }
  ++_segmentLive[seg];
  _liveBytes += size;
}

void HeldStore::forget(std::int64_t seq) {
  Live* live = find(seq);
  if (!live) return;
  auto count = _segmentLive.find(live->seg);
  if (count != _segmentLive.end() && count->second > 0) --count->second;
  _liveBytes -= live->size;
  const std::uint64_t pinned = live->pinned;
  bury(*live);
  ++_gaps;
  if (pinned != 0) maybeUnpin(pinned);
  sweep();
}

void HeldStore::maybeUnpin(std::uint64_t pinned) {
  // While load reads, later segments may still drop items of earlier ones.
  if (!_pinning.checked) return;
  auto pin = _pinning.buffers.find(pinned);
  if (pin == _pinning.buffers.end()) return;
  auto tally = pin->second.tally.lock();
  if (!tally) {
    _pinning.buffers.erase(pin);
    return;
  }
  // Copied out, the payloads in use would take less than the buffer, by a
  // margin that keeps a nearly full buffer from being copied for little.
  if (pin->second.copied) return;
  const std::uint64_t copies = tally->bytes + tally->views * kCopyCost;
  const bool copy = tally->views == 0 || kKeepShare * copies < (kKeepShare - 1) * pin->second.size;
  tally.reset();
  if (copy) unpin(pinned);
}

void HeldStore::checkPins() {
  for (auto it = _pinning.buffers.begin(); it != _pinning.buffers.end();) maybeUnpin((it++)->first);
  if (_pinning.buffers.empty() || _closed || _pinning.timer.active()) return;
  _pinning.timer = _loop.after(kBatchMs, [this] {
    _pinning.timer = Timer();
    checkPins();
  });
}

std::size_t HeldStore::loadedBuffers() const {
  std::size_t n = 0;
  for (const auto& [seg, pin] : _pinning.buffers) n += pin.tally.expired() ? 0 : 1;
  return n;
}

void HeldStore::unpin(std::uint64_t pinned) {
  auto pin = _pinning.buffers.find(pinned);
  if (pin == _pinning.buffers.end() || pin->second.copied) return;
  pin->second.copied = true;
  for (std::size_t i = 0; i < _live.size(); ++i) {
    Live& live = _live[i];
    if (live.dead || live.pinned != pinned) continue;
    live.bytes.unpin();
    live.pinned = 0;
  }
  if (pin->second.tally.expired()) _pinning.buffers.erase(pin);
}

void HeldStore::drop(std::int64_t seq) {
  if (seq <= 0 || !find(seq)) return;
  forget(seq);
  if (_loaded && !_closed && !_failed) {
    const std::size_t at = _write.bytes.size();
    encodeDropInto(seq, _write.bytes);
    enqueueLast(at);
  }
}

void HeldStore::tick() {
  flushNow();
  maybeCompact();
}

void HeldStore::wantWrite() {
  if (_failed || _closed || _write.inFlight > 0 || _write.deferred) return;
  _write.deferred = true;
  _loop.defer([this, alive = _alive.watch()] {
    if (alive.gone()) return;
    _write.deferred = false;
    if (_write.inFlight == 0 && !_write.waiters.empty()) flushNow();
  });
}

void HeldStore::flushed(std::uint64_t batchId, int err, const fs::path& file) {
  --_write.inFlight;
  if (err != 0) fail("could not sync: " + file.string() + ": " + errorText(err));
  told(batchId, err == 0);
  if (_closed || _failed) return;
  // The next group: everything that queued while this one was in flight.
  if (_write.inFlight == 0 && !_write.waiters.empty()) flushNow();
  maybeCompact();
}

int HeldStore::closeOpenFile(bool sync) {
  if (_write.openFile < 0) return 0;
  int err = 0;
  if (sync) {
    err = _io.sync(_write.openFile);
    if (err == 0) _write.unsynced.erase(_write.openSeg);
  } else {
    _write.unsynced.insert(_write.openSeg);
  }
  _io.close(_write.openFile);
  _write.openFile = -1;
  _write.openSeg = 0;
  return err;
}

void HeldStore::releaseSpare() {
  if (!_write.queue.empty()) return;
  _write.bytes = Bytes{};
  _write.queue = {};
}

int HeldStore::syncFile(const fs::path& file) { return syncExisting(_io, file); }

void HeldStore::flushNow() {
  _timer.cancel();
  if (_failed || _write.queue.empty()) return;
  std::vector<Queued> batch = std::move(_write.queue);
  _write.queue.clear();
  Bytes bytes = std::move(_write.bytes);
  _write.bytes.clear();
  const std::uint64_t batchId = _write.nextBatch++;
  std::vector<Waiter> waiters = std::move(_write.waiters);
  _write.waiters.clear();
  if (!waiters.empty()) _write.flushing.emplace(batchId, std::move(waiters));

  std::map<std::uint64_t, std::uint64_t> written;  // bytes per segment in this batch
  bool madeFile = false;
  // The queued frames are written where they lie, a run of them per call.
  std::vector<iovec> pieces;
  pieces.reserve(std::min<std::size_t>(batch.size(), IOV_MAX));
  std::uint64_t pending = 0;
  std::set<std::uint64_t> touched;  // segments written to, in part or whole
  auto writeOut = [&]() -> int {
    if (pieces.empty()) return 0;
    touched.insert(_write.openSeg);
    int err = _io.writeAllV(_write.openFile, pieces);
    if (err == 0) written[_write.openSeg] += pending;
    pieces.clear();
    pending = 0;
    return err;
  };
  auto failed = [&](const std::string& text) { unwrite(std::move(batch), bytes, touched, batchId, text); };
  auto cannotWrite = [&](int err) {
    failed("could not write: " + segFile(_write.openSeg).string() + ": " + errorText(err));
  };
  for (const Queued& entry : batch) {
    if (_write.openFile < 0 || entry.seg != _write.openSeg) {
      if (int err = writeOut()) return cannotWrite(err);
      closeOpenFile(false);
      const fs::path file = segFile(entry.seg);
      madeFile = madeFile || !_write.onDisk.contains(entry.seg);
      const int fd = _io.open(file, O_WRONLY | O_APPEND | O_CREAT, 0600);
      if (fd < 0) return failed("could not write: " + file.string() + ": " + errorText(-fd));
      _write.openFile = fd;
      _write.openSeg = entry.seg;
    }
    if (entry.length == 0) continue;
    // Frames of one segment lie side by side: one piece for a run of them.
    std::uint8_t* from = bytes.data() + entry.at;
    if (!pieces.empty() && static_cast<std::uint8_t*>(pieces.back().iov_base) + pieces.back().iov_len == from) {
      pieces.back().iov_len += entry.length;
    } else {
      pieces.push_back({from, entry.length});
    }
    pending += entry.length;
    if (pending >= kWriteChunk || pieces.size() >= static_cast<std::size_t>(IOV_MAX)) {
      if (int err = writeOut()) return cannotWrite(err);
    }
  }
  if (int err = writeOut()) return cannotWrite(err);

  for (const auto& [seg, n] : written) _write.onDisk[seg] += n;
  // The buffers go back for the next batch, unless a burst made them large.
  if (_write.queue.empty() && bytes.capacity() <= kSegmentBytes) {
    bytes.clear();
    _write.bytes = std::move(bytes);
    batch.clear();
    _write.queue = std::move(batch);
  }
  if (_write.unwritable) {
    _write.unwritable = false;
    _write.retryMs = kRetryFirstMs;
    logf("relay: what is held for people away is written to disk again");
  }
  // Letters are answered for once written: a killed relay keeps what the
  // page cache holds, and most are dropped before they would be flushed.
  if (auto found = _write.flushing.find(batchId); found != _write.flushing.end()) {
    std::vector<Waiter> onWrite;
    for (auto& w : found->second) {
      if (w.written) onWrite.push_back(std::move(w));
    }
    std::erase_if(found->second, [](const Waiter& w) { return w.written; });
    if (found->second.empty()) _write.flushing.erase(found);
    for (auto& w : onWrite) w.durable(true);
  }
  if (!_write.flushing.contains(batchId)) {
    // Nobody waits for the flush: close syncs these segments, and a later
    // batch that syncs one of them syncs it whole.
    for (const auto& [seg, n] : written) _write.unsynced.insert(seg);
    _write.folderUnsynced = _write.folderUnsynced || madeFile;
    // No flush comes back to look for a segment whose items are all
    // dropped: look once this write is over, before writeback would reach it.
    _loop.defer([this, alive = _alive.watch()] {
      if (!alive.gone()) maybeCompact();
    });
    return;
  }
  madeFile = madeFile || std::exchange(_write.folderUnsynced, false);
  // The group's waiters hear once its segments are flushed, on the worker,
  // so the loop never waits for the disk.
  std::vector<fs::path> files;
  for (const auto& [seg, n] : written) files.push_back(segFile(seg));
  auto err = std::make_shared<std::pair<int, fs::path>>(0, fs::path());
  ++_write.inFlight;
  _jobs.run(
      [files = std::move(files), dir = _dir, madeFile, io = &_io, err] {
        for (const auto& file : files) {
          if (int e = syncExisting(*io, file)) {
            *err = {e, file};
            return;
          }
        }
        if (madeFile) {
          if (int e = io->syncFolder(dir)) *err = {e, dir};
        }
      },
      [this, batchId, err] { flushed(batchId, err->first, err->second); });
}

void HeldStore::told(std::uint64_t batchId, bool held) {
  auto found = _write.flushing.find(batchId);
  if (found == _write.flushing.end()) return;
  std::vector<Waiter> waiters = std::move(found->second);
  _write.flushing.erase(found);
  for (Waiter& w : waiters) {
    if (!held && w.withdraws) forget(w.seq);
    if (w.durable) w.durable(held);
  }
}

void HeldStore::unwrite(std::vector<Queued> batch, const Bytes& bytes, const std::set<std::uint64_t>& touched, std::uint64_t batchId,
                         const std::string& text) {
  closeOpenFile(false);
  // Cut what was written back, so no partial frame sits before later ones.
  for (std::uint64_t seg : touched) {
    const std::uint64_t keep = _write.onDisk.contains(seg) ? _write.onDisk[seg] : 0;
    const int fd = _io.open(segFile(seg), O_WRONLY);
    if (fd == -ENOENT) continue;
    const int err = fd < 0 ? -fd : _io.truncate(fd, static_cast<std::int64_t>(keep));
    if (fd >= 0) _io.close(fd);
    if (err != 0) {
      // A partial frame may stay in the middle of the segment: stop writing.
      fail("could not cut back: " + segFile(seg).string() + ": " + errorText(err));
      told(batchId, false);
      return;
    }
  }
  // Waited-for mail is withdrawn (its senders hear it was not held); every
  // other frame stays due, in front of what came since.
  std::vector<Queued> due;
  Bytes dueBytes;
  due.reserve(batch.size() + _write.queue.size());
  auto keep = [&](const Queued& entry, const Bytes& from) {
    due.push_back({dueBytes.size(), entry.length, entry.seg, entry.seq});
    dueBytes.insert(dueBytes.end(), from.begin() + static_cast<std::ptrdiff_t>(entry.at),
                    from.begin() + static_cast<std::ptrdiff_t>(entry.at + entry.length));
  };
  for (const Queued& entry : batch) {
    if (entry.seq != 0) {
      _segments[entry.seg] -= entry.length;
      continue;
    }
    keep(entry, bytes);
  }
  for (const Queued& entry : _write.queue) keep(entry, _write.bytes);
  _write.queue = std::move(due);
  _write.bytes = std::move(dueBytes);
  if (!_write.unwritable) {
    _write.unwritable = true;
    logf("relay: what is held for people away could not be written; new mail is refused until it can be (%s)",
         text.c_str());
  }
  told(batchId, false);
  // Retried while anything is due, sooner at first; mail queued later arms
  // the same timer.
  if (!_write.queue.empty() && !_timer.active()) _timer = _loop.after(_write.retryMs, [this]() { tick(); });
  _write.retryMs = std::min(2 * _write.retryMs, kRetryMs);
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
    for (std::size_t i = 0; i < _live.size(); ++i) {
      if (!_live[i].dead && _live[i].seg == seg) moving.push_back(_live[i].seq);
    }
  }
  StoredHeld item;
  for (std::int64_t seq : moving) {
    // A copy on disk elsewhere gets a payload of its own in memory too.
    Live* live = find(seq);
    if (!live) continue;
    if (live->pinned != 0) unpin(live->pinned);
    show(*live, item);
    const std::size_t at = _write.bytes.size();
    // Only an item read back with a longer (repaired) device name cannot be
    // written again; it goes with its segment.
    if (!encodeInto(item, _write.bytes)) {
      forget(seq);
      continue;
    }
    const std::uint64_t size = _write.bytes.size() - at;
    const std::uint64_t to = enqueueLast(at);
    // The item stays where it is in the table; only its frame moves.
    auto count = _segmentLive.find(live->seg);
    if (count != _segmentLive.end() && count->second > 0) --count->second;
    _liveBytes = _liveBytes - live->size + size;
    live->seg = to;
    live->size = size;
    ++_segmentLive[to];
  }
  flushNow();
  // Copies that did not reach the disk stay due; the old segment must stay.
  if (_failed || _write.unwritable) {
    _compacting = false;
    return;
  }
  retire(seg, !moving.empty());
}

void HeldStore::retire(std::uint64_t seg, bool moved) {
  // Nothing more goes to this segment; never delete a file we still write.
  if (_write.openSeg == seg) closeOpenFile(false);
  if (!moved) {
    // Nothing was copied: nothing later must reach the disk first, so the
    // segment of a reader that keeps up goes without making the disk write.
    _loop.defer([this, alive = _alive.watch(), seg] {
      if (!alive.gone()) retired(seg);
    });
    return;
  }
  std::vector<fs::path> later;
  for (auto it = _segments.upper_bound(seg); it != _segments.end(); ++it) later.push_back(segFile(it->first));
  struct Synced {
    int err = 0;
    fs::path file;
  };
  auto result = std::make_shared<Synced>();
  _jobs.run(
      [later = std::move(later), dir = _dir, io = &_io, result] {
        // The copies must be on disk before the old segment goes.
        for (const auto& file : later) {
          if (int err = syncExisting(*io, file)) {
            *result = {err, file};
            return;
          }
        }
        io->syncFolder(dir);
      },
      [this, seg, result] {
        if (result->err != 0 && !_closed) {
          // The copies may not be on disk: the old segment stays, and the
          // store stops writing, as after a failed write.
          _compacting = false;
          fail("could not sync: " + result->file.string() + ": " + errorText(result->err));
          return;
        }
        retired(seg);
      });
}

// The damaged segment is moved aside once compaction has copied its live
// items; the person running the relay hears of it now.
void HeldStore::reportSetAside(std::uint64_t seg, std::uint64_t bytes) {
  fs::path bad = segFile(seg);
  bad += ".bad";
  _io.reportDamage({.what = "held mail segment " + std::to_string(seg), .file = segFile(seg), .bytes = bytes,
                    .keptAs = bad});
}

bool HeldStore::setAsideTooLong(std::uint64_t seg) {
  const fs::path file = segFile(seg);
  const std::int64_t size = _io.sizeOf(file);
  const auto bad = moveAside(file, _io);
  if (!bad) return false;
  logf("relay: %s is %lld bytes, longer than any segment the store writes; it is not read and is kept as %s",
       file.c_str(), static_cast<long long>(size), bad->filename().c_str());
  _io.reportDamage({.what = "held mail segment " + std::to_string(seg),
                    .file = file,
                    .bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)),
                    .keptAs = bad});
  return true;
}

void HeldStore::retired(std::uint64_t seg) {
  if (_closed || _failed) {
    _compacting = false;
    return;
  }
  const fs::path file = segFile(seg);
  bool gone = false;
  if (_damaged.contains(seg)) {
    // Its live items are copied; the damaged bytes are kept for whoever looks.
    if (auto bad = moveAside(file, _io)) {
      logf("relay: %s was kept as %s", file.c_str(), bad->filename().c_str());
      gone = true;
    } else {
      gone = _io.sizeOf(file) == -ENOENT;
    }
  } else {
    const int err = _io.remove(file);
    gone = err == 0 || err == ENOENT;
  }
  if (gone) {
    _segments.erase(seg);
    _write.onDisk.erase(seg);
    _segmentLive.erase(seg);
    _write.unsynced.erase(seg);
    _damaged.erase(seg);
  }
  _compacting = false;
  if (!_closed && gone) maybeCompact();
}

void HeldStore::fail(const std::string& text) {
  if (_failed) return;
  _failed = true;
  _write.queue.clear();
  _write.bytes.clear();
  _timer.cancel();
  // Mail not yet flushed is not held after all.
  std::vector<Waiter> waiters = std::move(_write.waiters);
  _write.waiters.clear();
  for (Waiter& w : waiters) {
    forget(w.seq);
    if (w.durable) w.durable(false);
  }
  logf("relay: what is held for people away is kept in memory only from now: %s", text.c_str());
}

void HeldStore::close(std::optional<std::int64_t> since) {
  if (_closed || !_loaded) return;
  flushNow();
  _timer.cancel();
  _pinning.timer.cancel();
  _jobs.wait();
  // The clean mark must not stand for frames that did not reach the disk.
  const std::uint64_t open = _write.openSeg;
  if (int err = closeOpenFile(!_failed)) fail("could not sync: " + segFile(open).string() + ": " + errorText(err));
  for (std::uint64_t seg : _write.unsynced) {
    if (_failed) break;
    if (int err = syncFile(segFile(seg))) fail("could not sync: " + segFile(seg).string() + ": " + errorText(err));
  }
  _write.unsynced.clear();
  _io.syncFolder(_dir);
  _closed = true;
  // Batches whose flush already ran hear now: the store is closing.
  while (!_write.flushing.empty()) told(_write.flushing.begin()->first, !_failed);
  if (since && !_failed) {
    nlohmann::json mark = nlohmann::json::object();
    mark["since"] = *since;
    try {
      writeWholeFile(cleanFile(), mark.dump(), {.io = &_io});
    } catch (const std::exception&) {
      // Without the mark the next start treats this stop as a crash.
    }
  }
}

}  // namespace talvo_relay
