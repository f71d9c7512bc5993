#pragma once
// The federation's settings: the mode, the lists of relays and hubs, the
// via hub, the limits and the public share. The relay host makes them once;
// the federation and its links read them and never change them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace talvo_relay {

enum class FedMode { off, list, open };

// "FedMode." followed by the name.
std::string textOf(FedMode mode);

// The public share's settings; the relay host passes whether the limits
// share publicly and the public quota.
struct PublicConfig {
  bool share = false;
  std::int64_t quota = 0;
};

struct FedConfig {
  FedMode mode = FedMode::list;
  std::set<std::string> allow;
  std::set<std::string> deny;
  std::set<std::string> standing;
  std::string ownUrl;
  std::string via;  // canonical via hub URL, or ""
  std::int64_t packetsPerMinute = 1200;
  std::int64_t bytesPerDay = 536'870'912;
  std::int64_t asksPerHour = 600;
  std::vector<std::string> kept;
  std::string grantsPath;  // "" for none
  PublicConfig publicConfig;
  // The canonical hub URL of the relay that is home to this relay's rooms:
  // an open link dialled to it is the home link. "" (the relay host's
  // setting) for none: rooms are never away.
  std::string roomsHome;

  // The settings the relay host runs with: links to the via hub only, no
  // own address, the grants file in the relay folder (none without one).
  static FedConfig ofRelayHost(std::string via, const std::optional<std::filesystem::path>& relayDir,
                               PublicConfig publicConfig);

  // Linked through a via hub: members' packets go out over it.
  bool hosted() const { return mode != FedMode::off && !via.empty(); }
};

}  // namespace talvo_relay
