/*
 * Decides who may sign for a circle: its owner, or an account whose id the owner has signed. The
 * two message builders give the exact bytes that the signatures cover, and canSign leads through
 * granted to grantsTrusted, so an admin needs both a valid grant set and a valid grant of their
 * own. Malformed hex counts as a refusal and does not throw.
 */
#include "talvo_messaging/circles/circle_manifest.h"

#include <nlohmann/json.hpp>

#include "talvo_relay/federation/canonical_json.h"
#include "talvo_messaging/net_crypto/net_crypto.h"
#include "talvo_relay/crypto/labels.h"

namespace talvo_messaging {

using talvo_relay::Bytes;

Bytes CircleManifest::grantMessage(std::string_view ownerKey, std::string_view id) {
  Bytes out = talvo_relay::bytesOf(talvo_relay::labels::kRoomGrant);
  // The key goes in as its hex text, not decoded, so another spelling of the same key, such as
  // upper case, would give other bytes and fail the check.
  out.insert(out.end(), ownerKey.begin(), ownerKey.end());
  out.push_back('|');
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

Bytes CircleManifest::grantsMessage(std::string_view ownerKey, std::int64_t version,
                                    const std::map<std::string, std::string>& grants) {
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  for (const auto& [id, signature] : grants) map[id] = signature;
  const std::string text = std::string(talvo_relay::labels::kRoomGrants) + std::string(ownerKey) + "|" +
                           std::to_string(version) + "|" + talvo_relay::dumpJson(talvo_relay::sortedMembers(map));
  return talvo_relay::bytesOf(text);
}

std::string CircleManifest::ownerId() const {
  if (o.empty()) return {};
  try {
    return NetCrypto::idOf(NetCrypto::unhex(o));
  } catch (const FormatError&) {
    // Not a key: no account can have its id.
    return {};
  }
}

bool CircleManifest::grantsTrusted() const {
  // Version 0 has no set signature to check; granted still verifies the single grant. For other
  // versions the signature covers the number and the whole map, so adding or dropping a grant
  // breaks it.
  if (gv == 0) return true;
  if (!gs || o.empty()) return false;
  try {
    return NetCrypto::verifyOnce(NetCrypto::unhex(o), grantsMessage(o, gv, g), NetCrypto::unhex(*gs));
  } catch (const FormatError&) {
    return false;
  }
}

bool CircleManifest::granted(const std::string& id) const {
  auto it = g.find(id);
  if (it == g.end() || o.empty() || !grantsTrusted()) return false;
  try {
    return NetCrypto::verifyOnce(NetCrypto::unhex(o), grantMessage(o, id), NetCrypto::unhex(it->second));
  } catch (const FormatError&) {
    return false;
  }
}

bool CircleManifest::canSign(const std::string& id) const {
  // ownerId answers empty text when the owner is unknown, so without this line an empty id would
  // match it and pass as the owner.
  if (id.empty()) return false;
  if (id == ownerId()) return true;
  return granted(id);
}

}  // namespace talvo_messaging
