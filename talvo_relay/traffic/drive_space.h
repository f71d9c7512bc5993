#pragma once
// The size and free space of a volume, read with statvfs(3); the mount point
// comes from /proc/self/mountinfo. Nothing here ever fails: a volume that
// cannot be read gives nothing (or is left out of a list). From the relay
// loop, volumes are read through DriveMeasurer, off the loop and with a time
// limit, as a hung network mount blocks statvfs for as long as it hangs.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "talvo_relay/base/alive.h"
#include "talvo_relay/base/file_io.h"
#include "talvo_relay/base/loop.h"
#include "talvo_relay/base/loop_gate.h"

namespace talvo_relay {

struct DriveSpace {
  std::string mount;
  std::int64_t total = 0;  // bytes
  std::int64_t free = 0;   // bytes available to unprivileged users

  // "MOUNT: FREE of TOTAL free".
  std::string text() const;

  friend bool operator==(const DriveSpace&, const DriveSpace&) = default;

  // The volume holding `path`, or of its nearest existing parent; the mount
  // table is read through `io`. Blocks.
  static std::optional<DriveSpace> measure(const std::filesystem::path& path, FileIo& io);
  // The volumes worth offering as storage, in mount order. Blocks.
  static std::vector<DriveSpace> measureAll(FileIo& io);
};

// Measures drives for an owner on the relay loop. Each measure runs on a
// background thread kept for drive measures alone (a hung mount must not hold
// up the stores' flushes on the shared worker either) and finishes on a later
// turn of the loop. A measure that takes longer than the time limit finishes
// as an unreadable volume does (nothing, or an empty list); its late answer
// is dropped. Going never waits for a measure.
class DriveMeasurer {
 public:
  using MeasureOne = std::function<std::optional<DriveSpace>(const std::filesystem::path&)>;
  using MeasureAll = std::function<std::vector<DriveSpace>()>;
  static constexpr std::int64_t kTimeLimitMs = 5'000;
  // Measures queued behind a hung one, over every owner; past this a measure
  // fails at once.
  static constexpr int kMaxWaiting = 8;

  DriveMeasurer(Loop& loop, std::int64_t timeLimitMs = kTimeLimitMs);
  ~DriveMeasurer();
  DriveMeasurer(const DriveMeasurer&) = delete;
  DriveMeasurer& operator=(const DriveMeasurer&) = delete;

  void of(const std::filesystem::path& path, std::function<void(std::optional<DriveSpace>)> done);
  void all(std::function<void(std::vector<DriveSpace>)> done);

  // Replaces how volumes are read (tests: a volume that hangs).
  void measureWith(MeasureOne one, MeasureAll all);

 private:
  template <typename R>
  void ask(std::function<R()> job, std::function<void(R)> done);

  Loop& _loop;
  std::int64_t _timeLimitMs;
  MeasureOne _one;
  MeasureAll _all;
  std::shared_ptr<LoopGate> _gate;
  struct Pending {
    Timer limit;
    std::function<void()> drop;  // forgets the owner's callback
  };
  std::uint64_t _next = 0;
  std::unordered_map<std::uint64_t, Pending> _pending;
  Alive _alive;
};

namespace drive_detail {

struct Mount {
  std::string point;  // unescaped
  std::string type;   // file system type
};

// Entries of a mountinfo text in its order; lines that do not parse are
// skipped.
std::vector<Mount> parseMountInfo(std::string_view text);

// File systems that hold no user data (kernel views, memory, control
// groups); they are never offered as drives.
bool isPseudo(std::string_view type);

// Among `mounts`, the mount point that holds the absolute, canonical `path`
// (the longest one that is the path or a folder above it; the later entry
// wins a tie, as it covers the earlier).
std::optional<std::string> mountOf(const std::vector<Mount>& mounts, std::string_view path);

// The mount points worth offering as storage: no pseudo file systems, each
// point once (the last mount there decides its type), in order of first
// appearance.
std::vector<std::string> offered(const std::vector<Mount>& mounts);

}  // namespace drive_detail

}  // namespace talvo_relay
