/*
 * Builds the list of storage places from the volumes passed in: the path's own volume first,
 * whatever its size, then the others, each with a relay folder on it.
 */
#include "talvo_messaging/relay_host/drive_choice.h"

#include "talvo_relay/traffic/drive_space.h"

namespace talvo_messaging {

std::vector<DriveChoice> driveChoices(const std::filesystem::path& path,
                                      const std::optional<talvo_relay::DriveSpace>& own,
                                      const std::vector<talvo_relay::DriveSpace>& all) {
  std::vector<DriveChoice> out;
  if (own) out.push_back({own->mount, path.string(), own->total, own->free, 0, true});
  for (const auto& v : all) {
    if (own && v.mount == own->mount) continue;
    if (v.total < 1) continue;
    // The data half of a split system volume is the same disk as "/".
    if (own && v.mount == "/System/Volumes/Data") continue;
    std::string folder = v.mount;
    // "/mnt/x/" already ends in a slash and must not get a second one.
    if (folder.empty() || folder.back() != '/') folder += '/';
    folder += kDriveFolderName;
    out.push_back({v.mount, folder, v.total, v.free, 0, false});
  }
  return out;
}

}  // namespace talvo_messaging
