/*
 * Builds, signs and checks circle relay records, and packs a manifest into a roster that can be
 * checked without the manifest itself. Signing and checking both go through the same canonical
 * text, so the two sides agree whatever order the members are in. A record counts only if its key
 * hashes to the claimed id and the signature verifies under that key. The checks on incoming
 * records and rosters turn every failure, exceptions included, into false.
 */
#include "talvo_messaging/circles/relay_canon.h"

#include <cstdint>

#include "talvo_relay/federation/canonical_json.h"
#include "talvo_messaging/net/talvo_relay_address.h"
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"

namespace talvo_messaging {

using talvo_relay::Bytes;

namespace {

bool isHexOf(std::string_view text, std::size_t length) { return talvo_relay::isLowerHex(text, length); }

// The pointer refers into the record, so it is valid only while that member is left unchanged.
// Null covers both a missing member and one that is not a text.
const std::string* textAt(const Record& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// A JSON value as the messaging app turns it into text.
std::string textOfValue(const nlohmann::json& v) {
  // A text is taken without quotes, while other values become their JSON form, so the number 5
  // gives "5". Invalid UTF-8 is replaced rather than thrown on.
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Bytes RelayCanon::canonical(const Record& record) {
  return talvo_relay::bytesOf(talvo_relay::signedRecordText(record));
}

void RelayCanon::sign(const Record& record, const KeysSigner& signer, std::function<void(Record)> done) {
  Record copy = Record::object();
  for (auto it = record.begin(); it != record.end(); ++it) {
    // Old identity fields are left out instead of overwritten, because an ordered object would
    // keep them in their old positions.
    if (it.key() != "by" && it.key() != "key" && it.key() != "sig") copy[it.key()] = it.value();
  }
  copy["by"] = signer.id();
  copy["key"] = NetCrypto::hex(signer.publicKey());
  // Must come after by and key are set, so that the signature covers them, and before copy is
  // moved into the callback.
  const Bytes text = canonical(copy);
  signer.sign(text, [copy = std::move(copy), done = std::move(done)](Bytes signature) mutable {
    copy["sig"] = talvo_relay::base64Of(signature);
    done(std::move(copy));
  });
}

bool RelayCanon::checks(const Record& record) {
  if (!record.is_object()) return false;
  const std::string* by = textAt(record, "by");
  const std::string* key = textAt(record, "key");
  const std::string* sig = textAt(record, "sig");
  if (!by || !key || !sig) return false;
  // 66 characters are a two-digit prefix, 02 or 03, and 64 digits of the x coordinate. Uppercase
  // is refused, so one key has just one accepted spelling.
  if (key->size() != 66 || (*key)[0] != '0' || ((*key)[1] != '2' && (*key)[1] != '3') ||
      !isHexOf(std::string_view(*key).substr(2), 64)) {
    return false;
  }
  try {
    const Bytes keyBytes = NetCrypto::unhex(*key);
    // Ties the claimed id to the key; otherwise a valid signature by one key could be presented
    // under another id.
    if (NetCrypto::idOf(keyBytes) != *by) return false;
    const auto signature = talvo_relay::bytesOfBase64(*sig);
    if (!signature) return false;
    return NetCrypto::verifyOnce(keyBytes, canonical(record), *signature);
  } catch (...) {
    return false;
  }
}

bool RelayCanon::isName(std::string_view text) { return isHexOf(text, 32); }

bool RelayCanon::isNode(std::string_view text) { return isHexOf(text, 64); }

bool RelayCanon::isAddr(std::string_view text, std::string_view relay) {
  // Searches the raw text before parsing, so it also refuses a parameter whose name merely ends in
  // n, such as "xn=1".
  if (text.find("n=") != std::string_view::npos) return false;
  const auto address = TalvoRelayAddress::parse(text);
  return address && address->relay() == relay && !address->node() && address->via();
}

FrozenRecord RelayCanon::bare(const Record& record) { return std::make_shared<const Record>(record); }

std::string RelayCanon::rosterOf(const CircleManifest& manifest) {
  Record grants = Record::object();
  for (const auto& [id, signature] : manifest.g) grants[id] = signature;
  Record doc = Record::object();
  // Record keeps insertion order, so the order of these four assignments is part of the roster's
  // form.
  doc["g"] = talvo_relay::sortedMembers(grants);
  doc["gs"] = manifest.gs.value_or("");
  doc["gv"] = manifest.gv;
  doc["o"] = manifest.o;
  return talvo_relay::base64Of(talvo_relay::viewOf(talvo_relay::dumpJson(doc)));
}

bool RelayCanon::rosterNames(std::string_view roster, const std::string& admin, const std::string& owner) {
  try {
    const auto bytes = talvo_relay::bytesOfBase64(roster);
    if (!bytes) return false;
    // The parser refuses text that is not UTF-8.
    const auto doc = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return false;
    auto o = doc.find("o"), gv = doc.find("gv"), g = doc.find("g");
    if (o == doc.end() || !o->is_string() || gv == doc.end() || !gv->is_number_integer() || g == doc.end() ||
        !g->is_object()) {
      return false;
    }
    const std::string ownerKey = o->get<std::string>();
    const Bytes key = NetCrypto::unhex(ownerKey);
    // The roster carries the owner's public key while the caller passes the owner's id, so the key
    // must hash to that id before anything signed with it counts.
    if (key.size() != 33 || NetCrypto::idOf(key) != owner) return false;
    std::map<std::string, std::string> grants;
    for (auto it = g->begin(); it != g->end(); ++it) grants[it.key()] = textOfValue(it.value());
    std::int64_t version = 0;
    if (gv->is_number_unsigned()) {
      // A value such as 9223372036854775808 would turn negative in the cast and skip the signature
      // check on the grant set below.
      if (gv->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return false;
      version = std::int64_t(gv->get<std::uint64_t>());
    } else {
      version = gv->get<std::int64_t>();
    }
    // A version of zero or less has no set signature to check; the admin's own grant must still
    // verify.
    if (version > 0) {
      auto gs = doc.find("gs");
      if (gs == doc.end() || !gs->is_string()) return false;
      if (!NetCrypto::verifyOnce(key, CircleManifest::grantsMessage(ownerKey, version, grants),
                                 NetCrypto::unhex(gs->get<std::string>()))) {
        return false;
      }
    }
    auto it = grants.find(admin);
    if (it == grants.end()) return false;
    // The set signature alone is not enough: the entry for this admin must itself be a signature
    // by the owner over that admin's id.
    return NetCrypto::verifyOnce(key, CircleManifest::grantMessage(ownerKey, admin), NetCrypto::unhex(it->second));
  } catch (...) {
    return false;
  }
}

}  // namespace talvo_messaging
