#pragma once
// What the user allows the relay on this computer, as the application keeps
// it in "limits.json" in the relay folder. The relay side reads the same JSON
// shape (talvo_relay::HostLimits); `forRelay` hands it over field by field.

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
  // The relay's bounds, so that every record read here converts.
  static constexpr std::int64_t kMinDisk = talvo_relay::HostLimits::kMinDisk;
  static constexpr int kMinResetDay = talvo_relay::HostLimits::kMinResetDay;
  static constexpr int kMaxResetDay = talvo_relay::HostLimits::kMaxResetDay;
  // What a new record starts with in the set-up wizard.
  static constexpr std::int64_t kWizardDisk = 20'000'000'000;
  // The hub's shares of disk: room history, then held mail.
  static constexpr std::int64_t kKeptCap = 100'000'000'000;
  static constexpr std::int64_t kHeldCap = 50'000'000'000;
  // What is said of a record the relay cannot take.
  static constexpr const char* kOutOfBounds = "The limits are out of bounds.";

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
  // disk split over the keys by weight, by the relay's own rule
  // (talvo_relay::splitByWeight); the shares add up to disk exactly.
  talvo_relay::ShareAmounts shareBytes(const std::vector<std::string>& keys) const;

  // The relay-side record; nothing when a field is out of the relay's bounds
  // (a record read by fromJson always converts). Shares of negative weight
  // are not handed over.
  std::optional<talvo_relay::HostLimits> forRelay() const;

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
