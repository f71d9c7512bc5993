#pragma once
// Time-limited TURN credentials offered with a room join (the TURN REST
// scheme: the username is the expiry and the account, the credential an
// HMAC-SHA1 of it under the shared secret). The secret is a setting of the
// hub, empty by default, and never written to a log line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "talvo_relay/hub/hello.h"

namespace talvo_relay {

struct TurnConfig {
  static constexpr std::int64_t kDefaultTtlS = 86'400;

  std::string secret;
  std::vector<std::string> urls;
  std::int64_t ttlS = kDefaultTtlS;

  // A secret, at least one URL and a positive lifetime.
  bool usable() const { return !secret.empty() && !urls.empty() && ttlS > 0; }

  // {"urls", "username", "credential"} for the account at the time, or
  // nothing when the configuration is not usable.
  std::optional<HubJson> serverFor(const std::string& account, std::int64_t nowMs) const;
};

}  // namespace talvo_relay
