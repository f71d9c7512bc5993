// The relay host's statistics and its activity log.

#include "talvo_messaging/relay_host/relay_host_stats.h"

#include <limits>

#include "talvo_messaging/relay_host/relay_host.h"
#include "talvo_relay/federation/federation.h"
#include "talvo_relay/files/files.h"
#include "talvo_relay/hub/hub.h"
#include "talvo_relay/store/whole_file.h"
#include "talvo_relay/traffic/traffic.h"

namespace talvo_messaging {

namespace {

std::vector<UpDown> pairsOf(const std::vector<talvo_relay::TrafficPoint>& points) {
  std::vector<UpDown> out;
  out.reserve(points.size());
  for (const auto& p : points) out.push_back({p.up, p.down});
  return out;
}

// Adds without overflowing, for `b` of zero or more: 10 and 5 give 15, while the largest value and
// 5 stay at the largest value.
std::int64_t plus(std::int64_t a, std::int64_t b) {
  return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

}  // namespace

// With a meter, the bytes kept for each room go to it first, then its usage is read into a fresh
// snapshot. The snapshot is set at the very end, so listeners get it complete.
void RelayHostStats::look() {
  talvo_relay::Hub* h = _life.hub();
  if (!h) return;
  talvo_relay::Traffic* t = _life.traffic();
  if (!t) {
    // No meter means no limits are kept; the number of connections is all there is to show.
    auto bare = std::make_shared<RelayStats>();
    bare->connections = h->connected();
    _stats.set(std::move(bare));
    return;
  }

  // What is kept for each room on disk: the hub's rooms, and the file
  // store's spaces in place of equal keys.
  talvo_relay::Traffic::KeptBytes kept = h->keptByRoom();
  if (talvo_relay::Files* f = _life.files()) {
    // Maps each key to its place in `kept`, so a space is matched without searching the list
    // again.
    std::map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < kept.size(); ++i) at.emplace(kept[i].first, i);
    for (const auto& [space, bytes] : f->usedBySpace()) {
      auto it = at.find(space);
      if (it != at.end()) {
        // Replaced, not added: a room the hub has at 100 bytes and the file store at 300 counts as
        // 300.
        kept[it->second].second = bytes;
      } else {
        // The new key is indexed too, so a space listed twice would update its one entry instead
        // of adding a second.
        at.emplace(space, kept.size());
        kept.emplace_back(space, bytes);
      }
    }
  }
  // Must come before the usage is read, because the disk use by room below is taken back from the
  // meter.
  t->roomsKeep(kept);

  const talvo_relay::HostUsage& usage = t->usage();
  // The memory outlives a stop, so a state that lasts over several looks is logged once, and a
  // month that turned while stopped is logged at the first look after the next start.
  for (RelayEvent e : _statsMemory.look(t->capped(), t->driveLow(), usage.month())) log(e);

  auto s = std::make_shared<RelayStats>();
  const auto rate = t->rate();
  s->up = rate.up;
  s->down = rate.down;
  s->minute = pairsOf(t->series(talvo_relay::TrafficSpan::minute));
  s->hour = pairsOf(t->series(talvo_relay::TrafficSpan::hour));
  s->day = pairsOf(t->series(talvo_relay::TrafficSpan::day));
  s->month = usage.month();
  s->monthUp = usage.up;
  s->monthDown = usage.down;
  const talvo_relay::HostLimits& limits = t->limits();
  s->monthCap = limits.month();
  try {
    s->resets = talvo_relay::HostUsage::nextReset(usage.month(), limits.resetDay());
  } catch (const std::exception&) {
    s->resets.reset();  // a month label the meter would never make
  }
  const auto kinds = t->kinds();
  auto kindOf = [&](talvo_relay::TrafficKind k) {
    auto it = kinds.find(k);
    return it == kinds.end() ? std::int64_t{0} : it->second;
  };
  s->messages = kindOf(talvo_relay::TrafficKind::messages);
  s->files = kindOf(talvo_relay::TrafficKind::files);
  s->hops = kindOf(talvo_relay::TrafficKind::hops);
  s->history = kindOf(talvo_relay::TrafficKind::history);
  s->given = limits.disk();
  s->historyBytes = h->historyBytes();
  s->filesBytes = _life.files() ? _life.files()->totalBytes() : 0;
  s->heldBytes = h->heldBytes();
  s->mayArriveTwice = h->mayArriveTwice();
  s->oldestKept = h->oldestKept();
  for (const auto& [key, room] : usage.byRoom()) {
    // Rooms with nothing on disk or nothing moved are left out of the maps rather than shown as
    // zero.
    if (room.disk > 0) s->diskByRoom[key] = room.disk;
    const std::int64_t moved = plus(room.up, room.down);
    if (moved > 0) s->trafficByRoom[key] = moved;
  }
  if (const auto& drive = t->drive()) {
    s->driveFree = drive->free;
    s->driveTotal = drive->total;
  }
  s->diskLow = t->driveLow();
  s->capped = t->capped();
  s->connections = h->connected();
  _stats.set(std::move(s));
}

void RelayHostStats::clear() {
  // The destructor tears down too; no listener is told then.
  if (_alive.ended()) return;
  _stats.set(resting());
}

// Fills in the cap and the disk given from the limits, then looks for this month's use in two
// places: the last snapshot, then the usage file. A count is taken only when its month label
// equals the present one. With neither, the month stays empty.
std::shared_ptr<RelayStats> RelayHostStats::resting() const {
  auto s = std::make_shared<RelayStats>();
  const std::optional<HostLimits>& limits = _ops.limits();
  if (!limits) return s;
  s->monthCap = limits->month;
  s->given = limits->disk;
  const std::int64_t now = _loop.nowMs();
  std::string month;
  try {
    month = talvo_relay::HostUsage::monthOf(now, limits->resetDay);
    s->resets = talvo_relay::HostUsage::nextReset(month, limits->resetDay);
  } catch (const std::exception&) {
    // The cap and the disk given are already set and still shown, without a month.
    return s;
  }
  // The snapshot that goes holds the latest count; else what the meter saved.
  const auto& last = _stats.value();
  if (last && last->month == month) {
    s->month = month;
    s->monthUp = last->monthUp;
    s->monthDown = last->monthDown;
    return s;
  }
  std::optional<std::filesystem::path> dir;
  try {
    // A folder lookup that throws is treated like an unknown folder: the snapshot goes without the
    // saved count.
    dir = _relayFolder ? _relayFolder() : std::nullopt;
  } catch (...) {
  }
  const auto text = dir ? talvo_relay::readWholeFile(relayUsageFile(*dir), _io) : std::nullopt;
  const auto usage = text ? talvo_relay::HostUsage::decode(*text) : std::nullopt;
  // A count of an earlier month starts again at zero.
  if (usage && usage->month() == month) {
    s->month = month;
    s->monthUp = usage->up;
    s->monthDown = usage->down;
  }
  return s;
}

void RelayHostStats::rest() { _stats.set(resting()); }

// Builds a new list with this entry first and copies older ones until kMost is reached, so a full
// log loses its oldest. The old entries are freed on the assignment; references to them must not
// be kept across a call. The whole list is written to the settings each time.
void RelayHostStats::log(RelayEvent event, std::optional<std::string> comment) {
  std::vector<RelayActivity> next;
  next.reserve(RelayActivity::kMost);
  next.push_back({_loop.nowMs(), event, std::move(comment)});
  for (const auto& entry : activity()) {
    if (next.size() == RelayActivity::kMost) break;
    next.push_back(entry);
  }
  _activity = std::move(next);
  _settings.write(host_keys::kActivity, RelayActivity::writeAll(*_activity));
}

// Gives a comment such as "held mail segment 1 (kept as seg-00000001.log.bad)". Without a
// description the file's name stands in, and without a kept copy the number of unreadable bytes is
// told.
void RelayHostStats::damaged(const talvo_relay::Damage& damage) {
  std::string words = damage.what.empty() ? damage.file.filename().string() : damage.what;
  if (damage.keptAs) {
    words += " (kept as " + damage.keptAs->filename().string() + ")";
  } else {
    words += " (" + std::to_string(damage.bytes) + " bytes could not be read)";
  }
  log(RelayEvent::fileSetAside, std::move(words));
}

const std::vector<RelayActivity>& RelayHostStats::activity() const {
  // Read from the settings on first use and then kept in memory, so a later change made straight
  // to the setting is not seen.
  if (!_activity) _activity = RelayActivity::readAll(_settings.read(host_keys::kActivity));
  return *_activity;
}

}  // namespace talvo_messaging
