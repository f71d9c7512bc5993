#pragma once
// Circle relay records ("relay-offer", "relay-grant", "relay-withdraw"):
// their canonical signed form, the signature check and the forms of their
// fields.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "talvo_messaging/circles/circle_manifest.h"
#include "talvo_messaging/net_crypto/net_crypto.h"

namespace talvo_messaging {

using Record = nlohmann::ordered_json;
using FrozenRecord = std::shared_ptr<const Record>;

struct RelayCanon {
  // The top-level members but "sig", sorted by key, as compact UTF-8 JSON.
  static talvo_relay::Bytes canonical(const Record& record);
  // A copy with "by", "key" and then "sig" (base64 of the signer's
  // signature over the copy's canonical form) put last.
  static void sign(const Record& record, const KeysSigner& signer, std::function<void(Record)> done);
  // "by", "key" and "sig" are texts, "key" a lowercase compressed key whose
  // id is "by", and "sig" verifies over the canonical form. Never throws.
  static bool checks(const Record& record);
  static bool isName(std::string_view text);
  static bool isNode(std::string_view text);
  // A relay address of this relay with a via hub and no node.
  static bool isAddr(std::string_view text, std::string_view relay);
  static FrozenRecord bare(const Record& record);
  // Base64 of the compact JSON {"g","gs","gv","o"} of a manifest.
  static std::string rosterOf(const CircleManifest& manifest);
  // Whether a roster document proves, under the owner's key, that the owner
  // made `admin` an admin. Never throws.
  static bool rosterNames(std::string_view roster, const std::string& admin, const std::string& owner);
};

}  // namespace talvo_messaging
