/*
 * Builds the settings a relay host starts with and names each mode as text; limits keep their
 * defaults, and allow, deny, standing, kept, ownUrl and roomsHome stay empty, since ofRelayHost
 * sets none of them.
 */
#include "talvo_relay/federation/fed_config.h"

#include <utility>

namespace talvo_relay {

std::string textOf(FedMode mode) {
  switch (mode) {
    case FedMode::off:
      return "FedMode.off";
    case FedMode::list:
      return "FedMode.list";
    case FedMode::open:
      return "FedMode.open";
  }
  return "FedMode.off";
}

FedConfig FedConfig::ofRelayHost(std::string via, const std::optional<std::filesystem::path>& relayDir,
                                 PublicConfig publicConfig) {
  FedConfig config;
  config.mode = FedMode::list;
  config.via = std::move(via);
  if (relayDir) config.grantsPath = relayDir->string() + "/grants.json";
  config.publicConfig = publicConfig;
  return config;
}

}  // namespace talvo_relay
