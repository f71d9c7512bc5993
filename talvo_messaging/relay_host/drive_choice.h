#pragma once
// The storage places offered for the relay: the relay folder's own volume
// first, then every other volume worth offering.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvo_relay {
struct DriveSpace;
}  // namespace talvo_relay

namespace talvo_messaging {

struct DriveChoice {
  std::string drive;   // mount point of the volume
  std::string folder;  // where the relay would store
  std::int64_t total = 0;
  std::int64_t free = 0;
  std::int64_t used = 0;  // filled in from the statistics by the dashboard
  bool current = false;   // the relay folder's own volume

  friend bool operator==(const DriveChoice&, const DriveChoice&) = default;
};

// The folder name made on another volume.
inline constexpr const char* kDriveFolderName = "Orvane Relay";

// `own` is the volume of `path` (nothing when unknown); `all` the volumes in
// the system's order.
std::vector<DriveChoice> driveChoices(const std::filesystem::path& path,
                                      const std::optional<talvo_relay::DriveSpace>& own,
                                      const std::vector<talvo_relay::DriveSpace>& all);

}  // namespace talvo_messaging
