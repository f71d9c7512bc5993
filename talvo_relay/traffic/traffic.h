#pragma once
// The relay's meter of bytes. It counts what the hub's connections and the
// file store move into this month's usage, hands out waits from two token
// buckets (the user's rate limits, and a tight rate once the month's
// allowance is used up), keeps per-room records and the dashboard's series,
// saves "usage.json", starts a new month on the reset day and watches the
// storage drive's free space.
//
// Everything runs on the relay loop; waits are handed out, never slept: a
// socket arms a timer with what `inWait`/`outWait` give, or takes the Timer
// of `out`.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "talvo_relay/base/alive.h"
#include "talvo_relay/traffic/drive_space.h"
#include "talvo_relay/traffic/host_limits.h"
#include "talvo_relay/traffic/host_usage.h"
#include "talvo_relay/traffic/token_bucket.h"
#include "talvo_relay/base/loop.h"
#include "talvo_relay/wire/wire_meter.h"

namespace talvo_relay {

enum class TrafficKind { messages, files, hops, history };

enum class TrafficSpan {
  minute,  // 60 one-second points
  hour,    // 60 one-minute points
  day,     // 96 quarter-hour points
};

struct TrafficPoint {
  std::int64_t up = 0;
  std::int64_t down = 0;
  friend bool operator==(const TrafficPoint&, const TrafficPoint&) = default;
};

class Traffic final : public WireMeter {
 public:
  // Both directions' rate once the month's allowance is used up.
  static constexpr std::int64_t kCappedRate = 16'384;
  static constexpr std::size_t kSecondPoints = 60;
  static constexpr std::size_t kMinutePoints = 60;
  static constexpr std::size_t kQuarterPoints = 96;
  static constexpr int kDriveEveryTicks = 30;
  static constexpr int kSaveEveryTicks = 10;

  // Share name and the room hashes in it, in the relay host's order.
  using CircleRooms = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // Room id (or file space) and bytes kept for it.
  using KeptBytes = std::vector<std::pair<std::string, std::int64_t>>;

  // Reads `usageFile` when there is one; without usable usage starts a fresh
  // month. `path` is the storage folder whose volume is watched.
  // `io` reads and writes the usage file and must outlive the meter.
  Traffic(Loop& loop, std::optional<std::filesystem::path> path, HostLimits limits,
          std::optional<std::filesystem::path> usageFile, FileIo& io);
  Traffic(const Traffic&) = delete;
  Traffic& operator=(const Traffic&) = delete;

  // Starts the tick (when not running) and measures the drive. The tick
  // beats each second while bytes move; once the minute's points are all
  // zero it rests, waking only for what falls due (a drive measure, a save, a
  // minute's point, the month's reset) or for the next byte counted.
  void start();
  // Stops the tick and saves.
  void close();
  void setLimits(HostLimits limits);
  // The chosen circles' rooms: which share each room hash counts under.
  void circles(const CircleRooms& shares);

  // n bytes received: counted as down, and the wait before reading more.
  std::chrono::microseconds inWait(std::int64_t n) override;
  // n bytes to send: counted as up, and the wait before sending them.
  std::chrono::microseconds outWait(std::int64_t n) override;
  // outWait(n), then `done` after that wait (on a later turn when it is
  // zero). Dropping the Timer cancels `done`.
  [[nodiscard]] Timer out(std::int64_t n, Task done);

  void kind(TrafficKind kind, std::int64_t n);
  void room(const std::string& id, std::int64_t up = 0, std::int64_t down = 0);
  // Replaces every record's disk bytes by these totals.
  void roomsKeep(const KeptBytes& kept);
  // Whether n more bytes may be kept for the room: within its share's quota,
  // or else within the relay's whole disk allowance.
  bool mayKeep(const std::string& id, std::int64_t n) const;

  bool capped() const;
  // Mean of the last three seconds.
  TrafficPoint rate() const;
  std::vector<TrafficPoint> series(TrafficSpan span) const;
  // This month's bytes by kind; messages is what the other kinds leave.
  std::map<TrafficKind, std::int64_t> kinds() const;
  std::int64_t keptAll() const;
  std::int64_t keptBy(const std::string& key) const;
  std::vector<std::string> shareKeys() const;
  // The quota of each share.
  ShareAmounts shares() const;
  // The record key of a room id: its share, "public" on a public host, or
  // its room hash.
  std::string keyOf(const std::string& id) const;

  const HostUsage& usage() const { return _usage; }
  const HostLimits& limits() const { return _limits; }
  const std::optional<DriveSpace>& drive() const { return _drive.space; }
  bool driveLow() const { return _drive.low; }
  // How the drive is read (tests replace the reads).
  DriveMeasurer& driveMeasurer() { return _drive.measurer; }

  // The 1 s tick's work; public so that tests and the host can drive it.
  void tick();
  void measureDrive();
  void save();

 private:
  static std::optional<HostUsage> readUsage(const std::optional<std::filesystem::path>& file, FileIo& io);
  void count(std::int64_t n, bool up);
  void rates();
  void rollMonth();
  void pushSecond(TrafficPoint p);
  void beat();
  void rest();
  bool quietMinute() const;
  // keyOf without allocating: a view of the share name, "public", or the
  // hash written into `hash`.
  std::string_view keyIn(std::string_view id, RoomHash& hash) const;
  RoomUsage* recordFor(std::string_view key);

  // The dashboard's series: the second being counted, the last minute's
  // seconds, the hour's minutes and the day's quarter hours, with the sums
  // that build the coarser points.
  struct Series {
    TrafficPoint thisSecond;
    std::int64_t second = 0;
    std::deque<TrafficPoint> seconds, minutes, quarters;
    TrafficPoint minuteSum;
    int minuteCount = 0;
    TrafficPoint quarterSum;
    int quarterCount = 0;
  };

  // The chosen circles' shares.
  struct Circles {
    // Room hash or share name → share name.
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> shareOf;
    std::vector<std::string> shareNames;
  };

  // The storage drive: its last figures and how they are read.
  struct Drive {
    explicit Drive(Loop& loop) : measurer(loop) {}
    std::optional<DriveSpace> space;
    bool low = false;
    // A measure that fails or runs out of time leaves the last figures standing.
    DriveMeasurer measurer;
  };

  // Seconds ticked, and the counts at which the next drive measure and save
  // fall due.
  struct Ticks {
    std::int64_t count = 0;
    std::int64_t driveAt = kDriveEveryTicks;
    std::int64_t saveAt = kSaveEveryTicks;
  };

  // The month label of the whole second `second` under `resetDay`.
  struct MonthLabel {
    std::string text;
    std::int64_t second = std::numeric_limits<std::int64_t>::min();
    int resetDay = 0;
  };

  Loop& _loop;
  FileIo& _io;
  std::optional<std::filesystem::path> _usageFile;
  std::optional<std::filesystem::path> _path;
  HostLimits _limits;
  TokenBucket _up;
  TokenBucket _down;
  HostUsage _usage;
  Timer _tick;
  bool _resting = false;
  bool _dirty = false;
  bool _closed = false;
  bool _saveFailing = false;
  Series _series;
  Circles _circles;
  std::map<TrafficKind, std::int64_t> _kinds;
  Drive _drive;
  Ticks _ticks;
  MonthLabel _label;
  // Lets a drive measure that finishes after the meter is gone do nothing.
  Alive _alive;
};

}  // namespace talvo_relay
