/*
 * Derives room ids from a base and an owner key, builds the exact bytes an owner signs, and folds
 * received grants into an Anchor. take adds unversioned grants one by one, while a newer versioned
 * set replaces the writers as a whole once its own signature verifies. Both ways go through
 * SignatureChecks, which remembers failed verdicts as well as good ones. Once an anchor's version
 * is positive, only a higher one changes it.
 */
#include "talvo_relay/hub/room_grants.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/labels.h"
#include "talvo_relay/crypto/p256.h"
#include "talvo_relay/crypto/sha256.h"
#include "talvo_relay/store/json_numbers.h"

namespace talvo_relay {

namespace {

// Hashes the label, base and owner joined without separators and keeps the first 16 of the 32
// digest bytes, which gives 32 hex digits. The label alone keeps the two kinds of room apart for
// the same base and owner.
std::string nameOf(std::string_view label, ByteView base, ByteView owner) {
  Bytes text = bytesOf(label);
  text.insert(text.end(), base.begin(), base.end());
  text.insert(text.end(), owner.begin(), owner.end());
  const Digest256 digest = sha256(text);
  return hexOf(ByteView(digest.data(), 16));
}

bool isHexString(const HubJson& v, std::size_t n) {
  return v.is_string() && isLowerHex(v.get_ref<const std::string&>(), n);
}

}  // namespace

bool SignatureChecks::verify(ByteView key, ByteView message, ByteView signature) {
  const Digest256 digest = sha256(message);
  // A length byte stands before the key and before the signature, so bytes cannot pass from one
  // field to the other unnoticed. A 33-byte key and a 64-byte signature give 32 + 1 + 33 + 1 + 64
  // = 131 bytes.
  std::string k(reinterpret_cast<const char*>(digest.data()), digest.size());
  k.append(1, static_cast<char>(key.size()));
  k.append(reinterpret_cast<const char*>(key.data()), key.size());
  k.append(1, static_cast<char>(signature.size()));
  k.append(reinterpret_cast<const char*>(signature.data()), signature.size());
  // Taking the verdict out and putting it back makes it the newest entry, so trim drops the least
  // recently used.
  if (auto known = _verdicts.take(k)) {
    _verdicts.put(k, *known);
    return *known;
  }
  ++_verifies;
  const bool ok = P256::verify(key, message, signature);
  _verdicts.put(k, ok);
  _verdicts.trim(_bound);
  return ok;
}

std::string RoomGrants::anchoredName(ByteView base, ByteView owner) {
  return nameOf(labels::kAnchoredRoom, base, owner);
}

std::string RoomGrants::adminsOnlyName(ByteView base, ByteView owner) {
  return nameOf(labels::kAdminsOnlyRoom, base, owner);
}

Bytes RoomGrants::grantMessage(const std::string& ownerHex, const std::string& id) {
  return bytesOf(std::string(labels::kRoomGrant) + ownerHex + "|" + id);
}

Bytes RoomGrants::grantsMessage(const std::string& ownerHex, std::int64_t version,
                                const std::map<std::string, std::string>& grants) {
  // The map gives the ids in ascending order. Ids and signatures are hex and
  // go in as they are; anything else is escaped as JSON would.
  auto quoted = [](const std::string& text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f && c != '"' && c != '\\';
    });
    return plain ? '"' + text + '"' : HubJson(text).dump(-1, ' ', false, HubJson::error_handler_t::replace);
  };
  std::string json = "{";
  for (const auto& [id, signature] : grants) {
    // The text starts as a lone brace of size 1, so the first entry gets no comma.
    if (json.size() > 1) json += ',';
    json += quoted(id) + ":" + quoted(signature);
  }
  json += "}";
  return bytesOf(std::string(labels::kRoomGrants) + ownerHex + "|" + std::to_string(version) + "|" + json);
}

void RoomGrants::take(Anchor& anchor, const HubJson& source, SignatureChecks& checks) {
  if (anchor.owner.empty()) return;
  const auto ownerKey = bytesOfHex(anchor.owner);
  if (!ownerKey) return;

  // A missing or unreadable version counts as 0, which means unversioned.
  std::int64_t version = 0;
  if (auto gv = source.find("gv"); gv != source.end()) version = int64Of(*gv).value_or(0);
  // A signed set governs the room, or this one is not newer: nothing to check.
  if (version < 1 ? anchor.grantsVersion > 0 : anchor.grantsVersion >= version) return;

  static const HubJson kEmpty = HubJson::object();
  const HubJson* g = &kEmpty;
  if (auto it = source.find("g"); it != source.end() && it->is_object()) g = &*it;

  std::vector<std::pair<std::string, std::string>> grants;
  std::size_t n = 0;
  for (const auto& [id, signature] : g->items()) {
    // Malformed entries count towards the limit too, so junk cannot lengthen the walk.
    if (n++ >= kMaxGrants) break;
    if (isLowerHex(id, 32) && isHexString(signature, 128)) grants.emplace_back(id, signature.get<std::string>());
  }
  auto verifies = [&](const std::string& id, const std::string& signature) {
    return checks.verify(*ownerKey, grantMessage(anchor.owner, id), *bytesOfHex(signature));
  };

  if (version < 1) {
    // Anyone in the room may send these: the first grant that fails ends
    // the message, so junk costs one check a message, not one a grant.
    anchor.grantsVersion = 0;
    for (const auto& [id, signature] : grants) {
      if (!verifies(id, signature)) break;
      anchor.writers.insert(id);
    }
    return;
  }
  auto gs = source.find("gs");
  // The raw size is tested because the loop above stops at 200: a set of 201 is refused whole, not
  // cut short.
  if (gs == source.end() || !isHexString(*gs, 128) || g->size() > kMaxGrants) return;
  // Sorting by id makes the signed text independent of the order in which the JSON lists the
  // grants.
  const std::map<std::string, std::string> ordered(grants.begin(), grants.end());
  if (!checks.verify(*ownerKey, grantsMessage(anchor.owner, version, ordered), *bytesOfHex(gs->get<std::string>()))) {
    return;
  }
  // On this path the anchor is first changed here, so a refused set leaves the earlier writers and
  // version as they were.
  anchor.grantsVersion = version;
  anchor.writers.clear();
  anchor.writers.insert(anchor.ownerId);
  for (const auto& [id, signature] : grants) {
    // Unlike the unversioned path, a failed grant does not end the loop; it only leaves its own id
    // out.
    if (verifies(id, signature)) anchor.writers.insert(id);
  }
}

}  // namespace talvo_relay
