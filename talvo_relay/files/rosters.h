#pragma once
// A space's roster version: claims made on open, and rosters sent with a
// removal, checked against what the space has seen. One per store; it
// reaches the spaces' records through SpaceSide.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/files/store_side.h"

namespace talvo_relay {

class FilesRoster;

class Rosters {
 public:
  using SpacePtr = SpaceSide::SpacePtr;
  using Who = files_detail::Who;

  explicit Rosters(SpaceSide& store) : _store(store) {}
  Rosters(const Rosters&) = delete;
  Rosters& operator=(const Rosters&) = delete;

  // The roster a removal sends, checked against the space (nothing and the
  // refusal's text when it fails); a version claim made on open; the
  // signature with s in its lower form, for the roster cache's key.
  struct Answer {
    std::shared_ptr<const FilesRoster> roster;
    std::string refusal;
  };
  Answer rosterOf(const SpacePtr& s, const nlohmann::ordered_json& sent);
  void learn(const SpacePtr& s, const Who& signer, const nlohmann::ordered_json& claim);
  static std::string lowS(ByteView signature);

 private:
  SpaceSide& _store;
};

}  // namespace talvo_relay
