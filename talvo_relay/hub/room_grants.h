#pragma once
// Anchored rooms: ids derived from a base id and the owner's key, and the
// owner's signed grants that decide who writes. Every signature check goes
// through a bounded cache, so a grant set that members send again and again
// (twice in every admins-only join) costs its verifies once.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>

#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/hub/hello.h"
#include "talvo_relay/hub/ordered_map.h"

namespace talvo_relay {

// Verdicts of P-256 checks, least recently used dropped first. The key is
// fixed-length fields: SHA-256 of the message, the key, the signature.
class SignatureChecks {
 public:
  static constexpr std::size_t kBound = 8192;

  explicit SignatureChecks(std::size_t bound = kBound) : _bound(bound) {}

  bool verify(ByteView key, ByteView message, ByteView signature);

  // Verifies actually run, for tests and the bench.
  std::uint64_t verifies() const { return _verifies; }
  std::size_t size() const { return _verdicts.size(); }

 private:
  std::size_t _bound;
  OrderedMap<std::string, bool> _verdicts;
  std::uint64_t _verifies = 0;
};

struct RoomGrants {
  static constexpr std::size_t kMaxGrants = 200;

  // Room ids, 32 lowercase hex, of the read-only and admins-only variants.
  static std::string anchoredName(ByteView base, ByteView owner);
  static std::string adminsOnlyName(ByteView base, ByteView owner);
  // Signed texts: one admin's grant, and a whole versioned grant set.
  static Bytes grantMessage(const std::string& ownerHex, const std::string& id);
  static Bytes grantsMessage(const std::string& ownerHex, std::int64_t version,
                             const std::map<std::string, std::string>& grants);

  // What an anchored room keeps of its owner's grants.
  struct Anchor {
    std::string owner;  // 66 hex
    std::string ownerId;
    std::unordered_set<std::string> writers;
    std::int64_t grantsVersion = -1;
  };
  // Takes the grants a join's "ro" object or an "anchor" message carries.
  static void take(Anchor& anchor, const HubJson& source, SignatureChecks& checks);
};

}  // namespace talvo_relay
