#pragma once
// The size and free space of a volume, read with statvfs(3); the mount point
// comes from /proc/self/mountinfo. Nothing here ever fails: a volume that
// cannot be read gives nothing (or is left out of a list).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo_relay {

class Loop;

struct DriveSpace {
  std::string mount;
  std::int64_t total = 0;  // bytes
  std::int64_t free = 0;   // bytes available to unprivileged users

  // "MOUNT: FREE of TOTAL free".
  std::string text() const;

  friend bool operator==(const DriveSpace&, const DriveSpace&) = default;

  // The volume holding `path`, or of its nearest existing parent; finishes
  // on a later turn of the loop.
  static void of(Loop& loop, const std::filesystem::path& path,
                 std::function<void(std::optional<DriveSpace>)> done);
  // The volumes worth offering as storage, in mount order; finishes on a
  // later turn of the loop.
  static void all(Loop& loop, std::function<void(std::vector<DriveSpace>)> done);

  // The same, at once.
  static std::optional<DriveSpace> look(const std::filesystem::path& path);
  static std::vector<DriveSpace> lookAll();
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
