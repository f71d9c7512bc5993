#include "talvo_relay/hub/turn.h"

#include <algorithm>

#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hmac.h"

namespace talvo_relay {

std::optional<HubJson> TurnConfig::serverFor(const std::string& account, std::int64_t nowMs) const {
  if (!usable() || nowMs < 0) return std::nullopt;
  // Whole seconds, rounded down; a lifetime past any real clock is capped
  // rather than overflowing.
  constexpr std::int64_t kMostS = std::int64_t{1} << 40;
  const std::int64_t expires = nowMs / 1000 + std::min(ttlS, kMostS);
  const std::string username = std::to_string(expires) + ":" + account.substr(0, 16);
  const Digest160 mac = hmacSha1(viewOf(secret), viewOf(username));
  HubJson out = HubJson::object();
  out["urls"] = urls;
  out["username"] = username;
  out["credential"] = base64Of(ByteView(mac.data(), mac.size()));
  return out;
}

}  // namespace talvo_relay
