/*
 * Checks a signed roster against a space's owner key and then answers, from the checked result,
 * who may remove an upload. check() goes from label and JSON to the signer's key and signature,
 * then reads roles, assignments, bans and grants, and judges last whether the signer was entitled
 * to sign. roleOf() and mayRemove() work on the object it returns and rely on the granted admins
 * it filled in. Exceptions from hex or JSON reading end in check() as an empty result.
 */
#include "talvo_relay/base/json_depth.h"
#include "talvo_relay/files/files_roster.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "talvo_relay/crypto/identity.h"
#include "talvo_relay/crypto/labels.h"
#include "talvo_relay/crypto/p256.h"
#include "talvo_relay/files/file_space.h"
#include "talvo_relay/store/json_numbers.h"

namespace talvo_relay {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kAdmin = "admin";
constexpr std::string_view kMember = "member";

// Refuses the whole roster when a member has the wrong kind, so that a spoiled ban list is not
// read as no bans.
struct Malformed {};

// A member that, when present, must be of one kind.
const Json* member(const Json& o, const char* key, Json::value_t kind) {
  auto it = o.find(key);
  // An explicit null counts as absent: "b": null means no ban list, while "b": "x" throws.
  if (it == o.end() || it->is_null()) return nullptr;
  if (it->type() != kind) throw Malformed{};
  return &*it;
}

}  // namespace

Bytes FilesRoster::unhex(std::string_view text) {
  if (text.size() % 2 != 0) throw HexError("not hex");
  Bytes out;
  out.reserve(text.size() / 2);
  // Lowercase only, so a byte has one spelling: "7a" gives 7 * 16 + 10 = 122, "7A" throws.
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw HexError("not hex");
  };
  for (std::size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(digit(text[i]) * 16 + digit(text[i + 1])));
  return out;
}

// Both the owner's key and the admin's id are in the text, so a grant does not verify for another
// owner or another id.
std::string FilesRoster::grantWords(std::string_view ownerKeyHex, std::string_view adminId) {
  std::string words(labels::kFileAdmin);
  words.append(ownerKeyHex).push_back('|');
  words.append(adminId);
  return words;
}

std::optional<FilesRoster> FilesRoster::check(std::string_view ownerKeyHex, ByteView signature, ByteView document) {
  try {
    if (ownerKeyHex.empty()) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(document.data()), document.size());
    if (!files_detail::isUtf8(text) || !text.starts_with(labels::kFileRoster)) return std::nullopt;
    const Json doc = parseJsonBounded<Json>(text.substr(labels::kFileRoster.size()));
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;

    auto o = doc.find("o");
    if (o == doc.end() || !o->is_string() || o->get<std::string>() != ownerKeyHex) return std::nullopt;
    auto v = doc.find("v");
    if (v == doc.end()) return std::nullopt;
    auto version = int64Of(*v);
    if (!version) return std::nullopt;

    FilesRoster r;
    r.version = *version;
    const Bytes ownerKey = unhex(ownerKeyHex);
    r.owner = identityIdOf(ownerKey);

    auto by = doc.find("by");
    auto k = doc.find("k");
    if (by == doc.end() || k == doc.end() || !by->is_string() || !k->is_string()) return std::nullopt;
    const Bytes signerKey = unhex(k->get<std::string>());
    r.by = by->get<std::string>();
    // The id must come from the key that signed, because the entitlement test at the end looks up
    // `by`, not the key.
    if (identityIdOf(signerKey) != r.by) return std::nullopt;
    if (!P256::verify(signerKey, document, signature)) return std::nullopt;

    if (const Json* roles = member(doc, "roles", Json::value_t::array)) {
      for (const Json& e : *roles) {
        if (!e.is_object()) continue;
        auto id = e.find("id");
        auto rank = e.find("r");
        auto perms = e.find("p");
        if (id == e.end() || rank == e.end() || perms == e.end() || !id->is_string() || !perms->is_array()) continue;
        auto n = int64Of(*rank);
        if (!n) continue;
        Role role{*n, {}};
        bool ok = true;
        for (const Json& p : *perms) {
          if (!p.is_string()) {
            ok = false;
            break;
          }
          role.permissions.insert(p.get<std::string>());
        }
        // A badly shaped entry, or one with a permission that isn't text, is left out whole; a
        // later entry with the same id replaces an earlier one.
        if (ok) r.roles[id->get<std::string>()] = std::move(role);
      }
    }
    // These defaults hold no permissions, so under them only the uploader and the owner can remove
    // an upload.
    if (r.roles.empty()) {
      r.roles = {{std::string(kAdmin), {30, {}}}, {"moderator", {20, {}}}, {std::string(kMember), {10, {}}}};
    }
    std::vector<std::string> candidates;
    if (const Json* a = member(doc, "a", Json::value_t::object)) {
      for (auto it = a->begin(); it != a->end(); ++it) {
        std::string role = memberText(it.value());
        if (role == kAdmin) candidates.push_back(it.key());
        r.assigned[it.key()] = std::move(role);
      }
    }
    const Json* grants = member(doc, "g", Json::value_t::object);
    if (const Json* b = member(doc, "b", Json::value_t::array)) {
      for (const Json& e : *b) r.banned.insert(memberText(e));
    }
    std::set<std::string> members;
    if (const Json* m = member(doc, "m", Json::value_t::array)) {
      for (const Json& e : *m) members.insert(memberText(e));
    }
    auto n = doc.find("n");
    r.newcomer = n != doc.end() && n->is_string() ? n->get<std::string>() : std::string(kMember);

    // Tested before the loop, so one document costs at most 64 grant verifications.
    if (candidates.size() > kMostAdmins) return std::nullopt;
    for (const std::string& id : candidates) {
      if (!grants) return std::nullopt;
      auto g = grants->find(id);
      if (g == grants->end() || !g->is_string() || g->get<std::string>().size() != 128) return std::nullopt;
      const Bytes grant = unhex(g->get<std::string>());
      // One bad grant refuses the whole roster, not just that admin.
      if (!P256::verify(ownerKey, viewOf(grantWords(ownerKeyHex, id)), grant)) return std::nullopt;
      r._admins.insert(id);
    }
    if (r.banned.count(r.owner) || members.count(r.owner)) return std::nullopt;
    if (!r.roles.count(std::string(kAdmin)) || !r.roles.count(r.newcomer) || r.newcomer == kAdmin) return std::nullopt;
    // Must follow the grant loop: roleOf() reports "admin" for a signer other than the owner only
    // once the id is in _admins.
    if (r.by != r.owner && r.roleOf(r.by).first != kAdmin) return std::nullopt;
    return r;
  } catch (const HexError&) {
    return std::nullopt;
  } catch (const Malformed&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The owner is "admin" whatever the assignments say. Others get their assigned role, or the
// newcomer role if they have none or lack a grant for "admin". A name with no entry in `roles`
// falls back to "member", and if that is missing too, to rank 10 without permissions.
std::pair<std::string, FilesRoster::Role> FilesRoster::roleOf(const std::string& id) const {
  std::string name;
  if (id == owner) {
    name = kAdmin;
  } else {
    auto a = assigned.find(id);
    name = a != assigned.end() ? a->second : newcomer;
    if (name == kAdmin && !_admins.count(id)) name = newcomer == kAdmin ? std::string(kMember) : newcomer;
  }
  if (auto it = roles.find(name); it != roles.end()) return {name, it->second};
  if (auto it = roles.find(std::string(kMember)); it != roles.end()) return {std::string(kMember), it->second};
  return {std::string(kMember), Role{10, {}}};
}

// The ban comes first, so a banned identity can't remove even its own uploads.
bool FilesRoster::mayRemove(const std::string& remover, const std::string& uploader) const {
  if (banned.count(remover)) return false;
  if (remover == uploader || remover == owner) return true;
  const Role mine = roleOf(remover).second;
  if (!mine.permissions.count(std::string(kManageFiles))) return false;
  if (uploader == owner) return false;
  // Strictly higher: rank 20 may remove from rank 12, but two moderators of rank 20 can't remove
  // each other's uploads.
  return mine.rank > roleOf(uploader).second.rank;
}

}  // namespace talvo_relay
