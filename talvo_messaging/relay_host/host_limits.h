#pragma once
// What the user allows the relay on this computer, as the application keeps
// it in "limits.json" in the relay folder. The relay side reads the same JSON
// shape (talvo_relay::HostLimits); `forRelay` converts through that form.

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talvo_relay/base/file_io.h"
#include "talvo_relay/traffic/host_limits.h"

namespace talvo_messaging {

struct HostLimits {
  static constexpr std::int64_t kMinDisk = 1'000'000'000;
  // What a new record starts with in the set-up wizard.
  static constexpr std::int64_t kWizardDisk = 20'000'000'000;
  // The hub's shares of disk: room history, then held mail.
  static constexpr std::int64_t kKeptCap = 100'000'000'000;
  static constexpr std::int64_t kHeldCap = 50'000'000'000;

  std::int64_t disk = kWizardDisk;
  std::int64_t up = 0;
  std::int64_t down = 0;
  std::int64_t month = 0;
  int resetDay = 1;
  bool wifiOnly = false;
  std::string drive;
  bool directWhenDown = false;
  bool publicShare = false;  // "public"
  std::map<std::string, std::int64_t> shares;

  // Nothing unless a JSON object with "v" 1 and every bound kept.
  static std::optional<HostLimits> fromJson(const nlohmann::ordered_json& j);
  // Nothing for empty or unparsable text.
  static std::optional<HostLimits> decode(std::string_view text);
  // Why a text that `decode` refuses is not limits, in a few words ("disk
  // is below 1 GB"); nothing when it decodes.
  static std::optional<std::string> whyNot(std::string_view text);

  // "v" 1 first, then the fields in order; shares by ascending key.
  nlohmann::ordered_json toJson() const;
  std::string encode() const;

  struct Changes {
    std::optional<std::int64_t> disk, up, down, month;
    std::optional<int> resetDay;
    std::optional<bool> wifiOnly;
    std::optional<std::string> drive;
    std::optional<bool> directWhenDown;
    std::optional<std::map<std::string, std::int64_t>> shares;
  };
  // A copy with the given fields replaced; `publicShare` is always copied.
  HostLimits copyWith(const Changes& c) const;

  // Held mail and kept history caps taken from disk.
  std::int64_t keptCap() const;
  std::int64_t heldCap() const;
  // Bytes left for the file store once the hub's caps are taken off.
  std::int64_t filesBytes() const;
  std::int64_t weightOf(const std::string& key) const;
  // disk split over the keys by weight, in the keys' order (a key given
  // twice counts once); the shares add up to disk exactly.
  std::vector<std::pair<std::string, std::int64_t>> shareBytes(const std::vector<std::string>& keys) const;

  // The relay-side record; throws std::runtime_error when the fields are out
  // of bounds (a record read by fromJson always converts).
  talvo_relay::HostLimits forRelay() const;

  friend bool operator==(const HostLimits& a, const HostLimits& b) { return a.encode() == b.encode(); }
};

std::filesystem::path relayLimitsFile(const std::filesystem::path& relayFolder);
std::filesystem::path relayUsageFile(const std::filesystem::path& relayFolder);
// Nothing when the file is absent, unreadable or not a valid record.
std::optional<HostLimits> readRelayLimits(const std::filesystem::path& relayFolder, talvo_relay::FileIo& io);
// Creates the folder, writes the file whole and renames it into place;
// throws the file error.
void writeRelayLimits(const std::filesystem::path& relayFolder, const HostLimits& limits, talvo_relay::FileIo& io);

// Bytes of the public share, from the raw JSON of "limits.json".
std::int64_t publicDiskOf(const nlohmann::ordered_json& raw);

}  // namespace talvo_messaging

template <>
struct std::hash<talvo_messaging::HostLimits> {
  std::size_t operator()(const talvo_messaging::HostLimits& l) const { return std::hash<std::string>()(l.encode()); }
};
