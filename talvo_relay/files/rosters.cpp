// A space's roster version: claims made on open, and rosters sent with a
// removal, checked against what the space has seen.

#include "talvo_relay/files/rosters.h"

#include <nlohmann/json.hpp>

#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/p256.h"
#include "talvo_relay/crypto/sha256.h"
#include "talvo_relay/files/files_roster.h"
#include "talvo_relay/store/json_numbers.h"

namespace talvo_relay {

using namespace files_detail;
using Json = nlohmann::ordered_json;

namespace files_text {
inline constexpr const char* kNoRoster = "No roster.";
inline constexpr const char* kNoOwnerYet = "This space's owner hasn't opened it yet, so no roster can be checked.";
inline constexpr const char* kNotARoster = "Not a roster.";
inline constexpr const char* kRosterUnsigned = "That roster isn't signed by this space's owner or an admin.";
inline constexpr const char* kRosterOlder = "That roster is older than one this space has seen.";
inline constexpr const char* kRosterOther = "This space has seen another roster at that version.";
inline constexpr const char* kRosterSkips = "That roster skips ahead of what this space has seen.";
}  // namespace files_text

using namespace files_text;

namespace {

// Highest version a claim may name.
constexpr std::int64_t kMostVersion = std::int64_t{1} << 50;

// The pointer reaches into `o` itself, so it holds only while that JSON value lives unchanged. A
// missing key and a value that isn't a string both give null.
const std::string* textIn(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Whether an admin (not the owner) may move the space to version v: one
// step on from what it has seen, by one of its admins (or by any granted
// admin while it has seen no roster).
bool adminMayMove(const Space& s, const std::string& signer, std::int64_t v) {
  // With 4 seen, only 5 passes: an admin can neither repeat a version nor jump to 6.
  if (v != s.rv + 1) return false;
  // An unset `admins` differs from an empty set: the empty set refuses everyone, while the unset
  // one lets a signer through as long as the version seen is 0.
  return s.admins ? s.admins->count(signer) != 0 : s.rv == 0;
}

}  // namespace

// For ECDSA, (r, s) and (r, n - s) both verify over the same words, so the smaller s is picked to
// give both forms one cache key. A signature that isn't 64 bytes is only turned into hex.
std::string Rosters::lowS(ByteView signature) {
  if (signature.size() != 64) return hexOf(signature);
  ByteView s = signature.subspan(32);
  // An s above n is no signature; left as it is, it matches no stored key.
  if (std::is_lteq(P256::compareWithN(s)) && std::is_gt(P256::compareNumbers(s, P256::nMinus(s))))
    return hexOf(signature.first(32)) + hexOf(P256::nMinus(s));
  return hexOf(signature);
}

// Refuses in order of cost: shape, owner, encoding, then the signature, and the version last. The
// space changes only after all of them pass.
Rosters::Answer Rosters::rosterOf(const SpacePtr& sp, const Json& sent) {
  Space& s = *sp;
  const std::string* r = sent.is_object() ? textIn(sent, "r") : nullptr;
  const std::string* sig = sent.is_object() ? textIn(sent, "s") : nullptr;
  if (!r || !sig) return {nullptr, kNoRoster};
  if (s.owner.empty()) return {nullptr, kNoOwnerYet};
  auto doc = bytesOfBase64(*r);
  if (!doc || !isLowerHex(*sig, 128)) return {nullptr, kNotARoster};
  const Bytes signature = *bytesOfHex(*sig);
  const std::string hash = hexOf(sha256(*doc));
  // The key covers both the document and its signature, so a hit means this very pair was verified
  // before and the check can be skipped. The version tests below still run on a hit.
  const std::string key = hash + ":" + lowS(signature);

  std::shared_ptr<const FilesRoster> roster;
  if (s.roster && key == s.rosterKey) {
    roster = s.roster;
  } else {
    auto checked = FilesRoster::check(s.owner, signature, *doc);
    if (!checked) return {nullptr, kRosterUnsigned};
    roster = std::make_shared<const FilesRoster>(std::move(*checked));
  }
  // With version 5 seen, 4 is older, 5 with another hash is a rival, 6 may come from a known
  // admin, and 7 only from the owner.
  if (roster->version < s.rv) return {nullptr, kRosterOlder};
  if (roster->version == s.rv && s.rh && *s.rh != hash) return {nullptr, kRosterOther};
  if (roster->version > s.rv && roster->by != roster->owner && !adminMayMove(s, roster->by, roster->version))
    return {nullptr, kRosterSkips};
  s.roster = roster;
  s.rosterKey = key;
  // A space that knows a version but no hash yet takes the hash from the first roster that passes.
  // A roster already known refreshes the cache without a save.
  if (roster->version > s.rv || !s.rh) {
    s.rv = roster->version;
    s.rh = hash;
    s.admins = roster->admins();
    _store.saveSoon(sp);
  }
  return {roster, ""};
}

// A claim that fails any test is dropped without an answer, and everything is parsed before the
// first field of the space is written, so a bad claim leaves no half change.
void Rosters::learn(const SpacePtr& sp, const Who& signer, const Json& claim) {
  Space& s = *sp;
  if (!claim.is_object() || s.owner.empty()) return;
  auto vIt = claim.find("v");
  if (vIt == claim.end()) return;
  auto v = int64Of(*vIt);
  const std::string* h = textIn(claim, "h");
  auto ad = claim.find("ad");
  if (!v || *v < 0 || *v > kMostVersion || !h || !isLowerHex(*h, 64)) return;
  if (ad == claim.end() || !ad->is_array() || ad->size() > FilesRoster::kMostAdmins) return;
  std::set<std::string> admins;
  for (const Json& a : *ad) {
    if (!a.is_string() || !isLowerHex(a.get_ref<const std::string&>(), 32)) return;
    admins.insert(a.get<std::string>());
  }
  // Nothing new: returning here spares a signature check and keeps the cached roster.
  if (*v == s.rv && s.rh && *h == *s.rh) return;
  // Anyone but the owner must show the owner's signature over the grant naming them. The step rule
  // is tested first, being far cheaper than the verification.
  if (signer.key != s.owner) {
    const std::string* g = textIn(claim, "g");
    if (!g || !isLowerHex(*g, 128) || !adminMayMove(s, signer.by, *v)) return;
    auto ownerKey = bytesOfHex(s.owner);
    if (!ownerKey || !P256::verify(*ownerKey, viewOf(FilesRoster::grantWords(s.owner, signer.by)), *bytesOfHex(*g)))
      return;
  }
  s.rv = *v;
  s.rh = *h;
  s.admins = std::move(admins);
  // The cached roster belongs to the state just replaced, so the next one sent has to be verified
  // again.
  s.roster.reset();
  s.rosterKey.clear();
  _store.saveSoon(sp);
}

}  // namespace talvo_relay
