#pragma once
// The relay's P-256 identity: a private scalar, its compressed public key and
// the relay id. Kept in "relay-key.json" in the relay folder, readable by its
// owner alone, so the relay keeps its name across runs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "talvo_relay/crypto/bytes.h"

namespace talvo_relay {

class FileIo;
class Loop;

class RelayKey {
 public:
  static constexpr std::string_view kFileName = "relay-key.json";

  // Loads the key from `dir`/relay-key.json or makes a new one (and writes it
  // when there is a folder). Never fails: problems go to standard error and
  // the relay runs on with a key in memory.
  static RelayKey load(Loop& loop, FileIo& io, const std::optional<std::filesystem::path>& dir);

  // Writes text through a temporary file that is owner-only from creation;
  // warns when the mode of the result is not exactly 0600. Throws what the
  // write throws.
  static void writePrivately(FileIo& io, const std::filesystem::path& file, std::string_view text);
  // 32 random bytes read as a number 0 < k < n.
  static Bytes freshScalar();

  // r || s of message, with a fresh secret number for every signature.
  Bytes sign(ByteView message) const;

  const Bytes& key() const { return _key; }
  const std::string& id() const { return _id; }

  // The key file's JSON text for this key ("v", "id", "key", "scalar").
  std::string fileText() const;

 private:
  explicit RelayKey(Bytes scalar);

  Bytes _scalar;
  Bytes _key;
  std::string _id;
};

}  // namespace talvo_relay
