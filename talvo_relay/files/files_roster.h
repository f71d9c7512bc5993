#pragma once
// A space's roster as a member sends it: roles with ranks and permissions,
// who holds which, who is banned, and the admins the owner has granted. The
// relay keeps no rosters; it checks the one sent with a removal against the
// space's owner.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "talvo_relay/crypto/bytes.h"

namespace talvo_relay {

class FilesRoster {
 public:
  struct Role {
    std::int64_t rank = 0;
    std::set<std::string> permissions;
    friend bool operator==(const Role&, const Role&) = default;
  };

  // Admins one roster may name.
  static constexpr std::size_t kMostAdmins = 64;
  // The one permission the relay reads.
  static constexpr std::string_view kManageFiles = "manageFiles";

  // The verified roster of a document (the roster label, then a JSON
  // object) signed by the owner or by an admin the owner has granted; nothing
  // when anything about it fails.
  static std::optional<FilesRoster> check(std::string_view ownerKeyHex, ByteView signature, ByteView document);

  // Whether `remover` may remove an upload of `uploader`.
  bool mayRemove(const std::string& remover, const std::string& uploader) const;
  // The role an identity holds: its name and the role.
  std::pair<std::string, Role> roleOf(const std::string& id) const;
  std::set<std::string> admins() const { return _admins; }

  // Bytes of lowercase hex; throws HexError("not hex") for an odd length or
  // any other character.
  static Bytes unhex(std::string_view text);
  class HexError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // The text an owner signs to make an identity an admin.
  static std::string grantWords(std::string_view ownerKeyHex, std::string_view adminId);

  std::int64_t version = 0;
  std::string owner;  // the owner's identity id
  std::string by;     // the signer's identity id
  std::map<std::string, Role> roles;
  std::map<std::string, std::string> assigned;
  std::set<std::string> banned;
  std::string newcomer;

 private:
  std::set<std::string> _admins;
};

}  // namespace talvo_relay
