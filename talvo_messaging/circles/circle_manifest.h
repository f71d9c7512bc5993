#pragma once
// A circle's owner and admins, as the circle's manifest carries them: the
// owner's key and the owner's signed grants that make accounts admins.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "talvo_relay/crypto/bytes.h"

namespace talvo_messaging {

struct CircleManifest {
  std::string o;                          // owner's key, 66 hex; empty when not known
  std::map<std::string, std::string> g;   // account id -> owner's signature (hex)
  std::int64_t gv = 0;                    // 0: not versioned
  std::optional<std::string> gs;          // owner's signature (hex) over the grant set

  // The admin-grant label, the owner key text, "|" and the id, as given.
  static talvo_relay::Bytes grantMessage(std::string_view ownerKey, std::string_view id);
  // The grant-set label, the owner key text, "|", the version, "|" and the
  // compact JSON of the grants in ascending key order.
  static talvo_relay::Bytes grantsMessage(std::string_view ownerKey, std::int64_t version,
                                          const std::map<std::string, std::string>& grants);

  std::string ownerId() const;
  bool grantsTrusted() const;
  bool granted(const std::string& id) const;
  bool canSign(const std::string& id) const;
};

}  // namespace talvo_messaging
