/*
 * Counts the bytes a host sends and receives, paces them with one token bucket per direction, and
 * keeps the month's usage in a file. Transfers enter through inWait, outWait or out, which count
 * first and then reserve, so a transfer that reaches the monthly cap already waits at the lowered
 * rate. A one-second tick moves the counts into the minute, hour and day series, measures the
 * drive, saves and rolls the month. After a quiet minute the ticking gives way to single longer
 * timers until bytes are counted again.
 */
#include "talvo_relay/traffic/traffic.h"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <system_error>

#include <sys/stat.h>

#include "talvo_relay/base/log.h"
#include "talvo_relay/store/whole_file.h"

namespace talvo_relay {

namespace {

__extension__ typedef __int128 Wide;

// Counts come from a file too, so sums saturate instead of overflowing.
std::int64_t addSat(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // Only two numbers of the same sign can overflow, so the sign of b tells which end was passed.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Rounds down for times before the epoch too: -1 ms is in second -1, where plain division would
// give 0.
std::int64_t wholeSeconds(std::int64_t ms) { return ms / 1000 - (ms % 1000 < 0 ? 1 : 0); }

void pushBounded(std::deque<TrafficPoint>& series, TrafficPoint p, std::size_t most) {
  series.push_back(p);
  while (series.size() > most) series.pop_front();
}

void add(TrafficPoint& sum, TrafficPoint p) {
  sum.up = addSat(sum.up, p.up);
  sum.down = addSat(sum.down, p.down);
}

std::int64_t clampWide(Wide v) {
  constexpr Wide kMax = std::numeric_limits<std::int64_t>::max();
  constexpr Wide kMin = std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::clamp(v, kMin, kMax));
}

}  // namespace

std::optional<HostUsage> Traffic::readUsage(const std::optional<std::filesystem::path>& file, FileIo& io) {
  if (!file || !io.exists(*file)) return std::nullopt;
  if (auto text = readWholeFile(*file, io)) {
    if (auto usage = HostUsage::decode(*text)) return usage;
  }
  // Keep what cannot be read: the next save would otherwise replace it.
  if (moveAside(*file, io)) logf("relay: usage.json could not be read; moved aside");
  return std::nullopt;
}

// The month label reads `_limits`, as the parameter has been moved from; `_limits` must therefore
// be declared ahead of `_usage`.
Traffic::Traffic(Loop& loop, std::optional<std::filesystem::path> path, HostLimits limits,
                 std::optional<std::filesystem::path> usageFile, FileIo& io)
    : _loop(loop),
      _io(io),
      _usageFile(std::move(usageFile)),
      _path(std::move(path)),
      _limits(std::move(limits)),
      _up(loop),
      _down(loop),
      _usage(HostUsage::monthOf(loop.nowMs(), _limits.resetDay())),
      _kinds{{TrafficKind::messages, 0}, {TrafficKind::files, 0}, {TrafficKind::hops, 0}, {TrafficKind::history, 0}},
      _drive(loop) {
  _series.second = wholeSeconds(loop.nowMs());
  // A file from an earlier month is taken as it stands; the next tick, count or setLimits rolls
  // it.
  if (auto read = readUsage(_usageFile, _io)) _usage = std::move(*read);
  // Comes after the reading, since the loaded month may already be at its cap.
  rates();
}

void Traffic::start() {
  if (!_tick.active()) beat();
  measureDrive();
}

// With `_resting` cleared, a late count, setLimits or roomsKeep starts no timer again, and
// `_closed` makes a late drive answer drop.
void Traffic::close() {
  _closed = true;
  _resting = false;
  _tick.cancel();
  save();
}

void Traffic::setLimits(HostLimits limits) {
  _limits = std::move(limits);
  rollMonth();
  // rollMonth sets the rates only when the label changes, so new limits within the same month need
  // this call.
  rates();
  if (_resting) rest();  // the reset day may have moved
}

void Traffic::beat() {
  _resting = false;
  _tick = _loop.every(1000, [this] {
    tick();
    if (quietMinute()) rest();
  });
}

// Points not there yet count as quiet, so a host without traffic rests after its first tick.
bool Traffic::quietMinute() const {
  return std::all_of(_series.seconds.begin(), _series.seconds.end(),
                     [](const TrafficPoint& p) { return p == TrafficPoint{}; });
}

void Traffic::rest() {
  _resting = true;
  // While resting the last minute's points are all zeros (the seconds
  // rested join them on waking) and the wake comes by the next minute's
  // point, so the hour's and the day's series stay on time.
  std::int64_t seconds = std::min(_ticks.driveAt, _ticks.count + 60 - _series.minuteCount);
  if (_dirty) seconds = std::min(seconds, _ticks.saveAt);
  std::int64_t ms = std::max<std::int64_t>(seconds - _ticks.count, 1) * 1000;
  try {
    const std::int64_t reset = HostUsage::nextReset(_usage.month(), _limits.resetDay()) - _loop.nowMs();
    // A reset already past gives 1 ms, so the roll follows at once.
    ms = std::clamp<std::int64_t>(reset, 1, ms);
  } catch (const std::exception&) {
    // A month label the meter never makes: the counts roll it soon enough.
  }
  _tick = _loop.after(ms, [this] {
    tick();
    if (quietMinute()) {
      rest();
    } else {
      beat();
    }
  });
}

// Replaces the whole mapping from room hash to circle name. A hash listed under two names goes to
// the later one, and a name listed twice is kept once, at its first place.
void Traffic::circles(const CircleRooms& shares) {
  _circles.shareOf.clear();
  _circles.shareNames.clear();
  for (const auto& [name, hashes] : shares) {
    auto& names = _circles.shareNames;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    for (const auto& hash : hashes) _circles.shareOf[hash] = name;
  }
  // Done last, so a name that is also listed as a hash still stands for itself.
  for (const auto& name : _circles.shareNames) _circles.shareOf[name] = name;
}

std::chrono::microseconds Traffic::inWait(std::int64_t n) {
  if (n < 1) return std::chrono::microseconds(0);
  count(n, false);
  return _down.reserve(n);
}

std::chrono::microseconds Traffic::outWait(std::int64_t n) {
  if (n < 1) return std::chrono::microseconds(0);
  count(n, true);
  return _up.reserve(n);
}

// A wait of 5,001 µs becomes 6 ms. Even n below 1 goes through a timer, of 0 ms, instead of
// calling `done` here.
Timer Traffic::out(std::int64_t n, Task done) {
  const std::int64_t us = outWait(n).count();
  // Timers count whole milliseconds; never wake before the wait is over.
  const std::int64_t ms = us / 1000 + (us % 1000 != 0 ? 1 : 0);
  return _loop.after(ms, std::move(done));
}

void Traffic::kind(TrafficKind kind, std::int64_t n) {
  if (n > 0) _kinds[kind] = addSat(_kinds[kind], n);
}

// Null only for a new key when the records are full; known keys go on counting. The pointer leads
// into a vector that grows, so use it before asking for another record.
RoomUsage* Traffic::recordFor(std::string_view key) {
  if (RoomUsage* r = _usage.find(key)) return r;
  if (_usage.size() >= HostUsage::kMaxRooms) return nullptr;
  return &_usage.room(key);
}

// Adds to the room's record only; the month's totals come from `count`, so they stay complete when
// a room gets no record.
void Traffic::room(const std::string& id, std::int64_t up, std::int64_t down) {
  if (up <= 0 && down <= 0) return;
  RoomHash hash;
  RoomUsage* r = recordFor(keyIn(id, hash));
  if (r == nullptr) return;
  r->up = addSat(r->up, up);
  r->down = addSat(r->down, down);
  _dirty = true;
}

// `kept` replaces all disk figures: a room missing from it drops to 0. Rooms under one key are
// summed, so 3 and 4 bytes in the same circle give 7.
void Traffic::roomsKeep(const KeptBytes& kept) {
  // Told every few seconds; only a change is worth a save.
  const bool wasDirty = _dirty;
  std::vector<std::int64_t> was;
  was.reserve(_usage.size());
  for (auto& entry : _usage.byRoom()) {
    was.push_back(entry.second.disk);
    entry.second.disk = 0;
  }
  RoomHash hash;
  for (const auto& [id, bytes] : kept) {
    RoomUsage* r = recordFor(keyIn(id, hash));
    if (r == nullptr) continue;
    r->disk = addSat(r->disk, bytes);
  }
  // Records are only ever added, in order: a new one or a new figure differs.
  const auto rooms = _usage.byRoom();
  for (std::size_t i = 0; i < rooms.size() && !_dirty; ++i) {
    _dirty = i >= was.size() || rooms[i].second.disk != was[i];
  }
  if (_dirty && !wasDirty && _resting) rest();  // to wake for the save
}

// A key with a share is let through while it stays within its quota, whatever the others keep.
// Past that, and for keys without a share, the total decides: with a quota of 100 and 90 kept, 20
// more pass only if all kept bytes plus 20 fit the disk limit.
bool Traffic::mayKeep(const std::string& id, std::int64_t n) const {
  const std::string key = keyOf(id);
  for (const auto& [name, quota] : shares()) {
    if (name == key) {
      if (static_cast<Wide>(keptBy(key)) + n <= quota) return true;
      break;
    }
  }
  return static_cast<Wide>(keptAll()) + n <= _limits.disk();
}

// A month limit of 0 or less never caps. The sum is wide because both counts may already be
// saturated.
bool Traffic::capped() const {
  return _limits.month() > 0 && static_cast<Wide>(_usage.up) + _usage.down >= _limits.month();
}

// The mean of up to three finished seconds; the one still being counted is left out. 300, 0 and
// 600 bytes give 300.
TrafficPoint Traffic::rate() const {
  const std::size_t n = std::min<std::size_t>(3, _series.seconds.size());
  if (n == 0) return {};
  Wide up = 0, down = 0;
  for (std::size_t i = _series.seconds.size() - n; i < _series.seconds.size(); ++i) {
    up += _series.seconds[i].up;
    down += _series.seconds[i].down;
  }
  return {clampWide(up / static_cast<Wide>(n)), clampWide(down / static_cast<Wide>(n))};
}

std::vector<TrafficPoint> Traffic::series(TrafficSpan span) const {
  const std::deque<TrafficPoint>& s =
      span == TrafficSpan::minute ? _series.seconds : span == TrafficSpan::hour ? _series.minutes : _series.quarters;
  return {s.begin(), s.end()};
}

// Messages are what the other kinds leave of the month: 1,000 bytes in all with 300 in files, hops
// and history give 700. The kinds are not saved, so usage read from the file shows as messages.
std::map<TrafficKind, std::int64_t> Traffic::kinds() const {
  std::map<TrafficKind, std::int64_t> out = _kinds;
  const Wide rest = static_cast<Wide>(_usage.up) + _usage.down - out[TrafficKind::files] - out[TrafficKind::hops] -
                    out[TrafficKind::history];
  out[TrafficKind::messages] = clampWide(std::max<Wide>(0, rest));
  return out;
}

std::int64_t Traffic::keptAll() const {
  Wide sum = 0;
  for (const auto& entry : _usage.byRoom()) sum += entry.second.disk;
  return clampWide(sum);
}

std::int64_t Traffic::keptBy(const std::string& key) const {
  const RoomUsage* r = _usage.find(key);
  return r == nullptr ? 0 : r->disk;
}

std::vector<std::string> Traffic::shareKeys() const {
  std::vector<std::string> keys = _circles.shareNames;
  // The key that keyIn gives to rooms outside the circles; a circle of that name already covers
  // it.
  if (_limits.publicHost() && std::find(keys.begin(), keys.end(), "public") == keys.end()) keys.emplace_back("public");
  return keys;
}

ShareAmounts Traffic::shares() const { return _limits.shareBytes(shareKeys()); }

std::string Traffic::keyOf(const std::string& id) const {
  RoomHash hash;
  return std::string(keyIn(id, hash));
}

// A circle goes before the public key, and that before the room's own hash. The view may point
// into `hash` or into the circle map, so it must not outlive `hash` or a call to `circles`.
std::string_view Traffic::keyIn(std::string_view id, RoomHash& hash) const {
  roomHashInto(id, hash);
  const std::string_view hex(hash.data(), hash.size());
  if (auto it = _circles.shareOf.find(hex); it != _circles.shareOf.end()) return it->second;
  if (_limits.publicHost()) return "public";
  return hex;
}

void Traffic::tick() {
  const std::int64_t s = wholeSeconds(_loop.nowMs());
  // Missed seconds (a stalled loop, a clock jump) become zeros, at most a
  // minute of them; a clock that went back still gives one point.
  const std::int64_t k = std::clamp<std::int64_t>(s - _series.second, 1, 60);
  for (std::int64_t i = 1; i < k; ++i) pushSecond({});
  // Bytes counted since the last tick all go to the newest point, after the zeros.
  pushSecond(_series.thisSecond);
  _series.thisSecond = {};
  _series.second = s;

  // Counts seconds, not calls, so deadlines hold across a rest. The loops below step over missed
  // deadlines, so a long gap brings one measure and one save.
  _ticks.count += k;
  if (_ticks.count >= _ticks.driveAt) {
    measureDrive();
    while (_ticks.driveAt <= _ticks.count) _ticks.driveAt += kDriveEveryTicks;
  }
  if (_ticks.count >= _ticks.saveAt) {
    save();
    while (_ticks.saveAt <= _ticks.count) _ticks.saveAt += kSaveEveryTicks;
  }
  rollMonth();
}

// Each 60 seconds close a minute and each 15 minutes a quarter, as sums of bytes. The boundaries
// follow the points pushed, not the clock's full minutes.
void Traffic::pushSecond(TrafficPoint p) {
  pushBounded(_series.seconds, p, kSecondPoints);
  add(_series.minuteSum, p);
  if (++_series.minuteCount < 60) return;
  pushBounded(_series.minutes, _series.minuteSum, kMinutePoints);
  add(_series.quarterSum, _series.minuteSum);
  _series.minuteSum = {};
  _series.minuteCount = 0;
  if (++_series.quarterCount < 15) return;
  pushBounded(_series.quarters, _series.quarterSum, kQuarterPoints);
  _series.quarterSum = {};
  _series.quarterCount = 0;
}

void Traffic::measureDrive() {
  if (!_path) return;
  Alive::Watch alive = _alive.watch();
  _drive.measurer.of(*_path, [this, alive](std::optional<DriveSpace> d) {
    // `alive` is asked first, as the answer may come after this object is gone. A failed measure
    // leaves the last figures standing.
    if (alive.gone() || !d || _closed) return;
    // At most 5 % free, in whole numbers.
    _drive.low = static_cast<Wide>(d->free) * 20 <= d->total;
    _drive.space = std::move(d);
  });
}

void Traffic::save() {
  if (!_usageFile || !_dirty) return;
  _dirty = false;
  try {
    const std::filesystem::path folder = _usageFile->parent_path();
    if (!folder.empty()) {
      if (int err = _io.makeFolders(folder)) throw std::system_error(err, std::generic_category(), folder.string());
    }
    // Keys may hold circle names; with `replace`, bytes that are not UTF-8 are substituted instead
    // of making dump throw.
    writeWholeFile(*_usageFile, _usage.toJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                   {.io = _io});
    _saveFailing = false;
  } catch (const std::exception& e) {
    // Written again after the next change; one line per run of failures.
    if (!_saveFailing) logf("relay: cannot save usage: %s", e.what());
    _saveFailing = true;
  }
}

void Traffic::count(std::int64_t n, bool up) {
  // The next tick fills the seconds rested as zeros.
  if (_resting) beat();
  // Before the bytes are added, so that the first ones after a reset belong to the new month.
  rollMonth();
  const bool was = capped();
  if (up) {
    _usage.up = addSat(_usage.up, n);
    _series.thisSecond.up = addSat(_series.thisSecond.up, n);
  } else {
    _usage.down = addSat(_usage.down, n);
    _series.thisSecond.down = addSat(_series.thisSecond.down, n);
  }
  _dirty = true;
  // Only the count that crosses the cap changes the rates; a new month or new limits lift them
  // again.
  if (!was && capped()) rates();
}

void Traffic::rates() {
  const bool tight = capped();
  // A cap slows and never speeds up: no limit (0) or a faster one becomes kCappedRate, a slower
  // one stays.
  auto limit = [tight](std::int64_t l) { return tight && (l == 0 || l >= kCappedRate) ? kCappedRate : l; };
  _up.rate(limit(_limits.up()));
  _down.rate(limit(_limits.down()));
}

void Traffic::rollMonth() {
  // Every count tries the roll; the label depends only on the whole second,
  // so the calendar is consulted once a second at most.
  const std::int64_t s = wholeSeconds(_loop.nowMs());
  if (s != _label.second || _limits.resetDay() != _label.resetDay) {
    _label.text = HostUsage::monthOf(s * 1000, _limits.resetDay());
    _label.second = s;
    _label.resetDay = _limits.resetDay();
  }
  if (_label.text == _usage.month()) return;
  // Drops the room records with their disk figures, which come back with the next roomsKeep.
  _usage = HostUsage(_label.text);
  for (auto& [kind, bytes] : _kinds) bytes = 0;
  _dirty = true;
  save();
  // The new month starts from zero, so a cap reached in the old one ends here.
  rates();
}

}  // namespace talvo_relay
