#pragma once
// One file space in memory, and its record "meta.json".

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "talvo_relay/base/loop.h"

namespace talvo_relay {

// A list member as text: a text member as it is, anything else as its JSON
// text (which names no identity).
std::string memberText(const nlohmann::ordered_json& value);

class FilesRoster;
}

namespace talvo_relay::files_detail {

// Chunks of placed uploads.
inline constexpr std::int64_t kChunkBytes = 1'048'576;

struct Chunk {
  std::string hash;                 // 64 lowercase hex
  std::vector<std::string> relays;  // "" is this relay
};

struct Blob {
  std::string id;  // 32 lowercase hex
  std::string by;  // uploader's identity id
  std::int64_t size = 0;
  std::int64_t have = 0;
  bool done = false;
  std::int64_t at = 0;
  bool busy = false;  // not saved
  bool pre = false;
  std::string address;  // not saved
  std::optional<std::vector<Chunk>> placed;
};

// The verified signer of a request.
struct Who {
  std::string by;   // identity id
  std::string key;  // compressed key as lowercase hex
};

struct Space {
  std::string id;         // 32 lowercase hex, the folder's name
  std::string tokenHash;  // SHA-256 hex of the bearer token's text
  std::string owner;      // 66 hex, or empty
  std::string by;
  std::int64_t created = 0;
  std::string day;  // YYYY-MM-DD of the last authorised request
  std::int64_t seq = 0;
  std::int64_t used = 0;  // declared upload sizes plus logBytes
  std::int64_t logBytes = 0;
  std::optional<std::vector<std::int64_t>> marks;  // offset of every 256th line
  std::int64_t rv = 0;
  std::optional<std::string> rh;
  std::optional<std::set<std::string>> admins;
  // The last roster verified for the space and its cache key; not saved.
  std::shared_ptr<const FilesRoster> roster;
  std::string rosterKey;
  bool gone = false;
  std::optional<std::string> circle;
  std::vector<Blob> blobs;  // in insertion order
  Timer saveTimer;

  Blob* blob(std::string_view blobId);
  // Sum of the sizes of placed uploads.
  std::int64_t placedBytes() const;
  // Bytes of placed chunks held on this relay.
  std::int64_t keptChunkBytes() const;
  // What the space adds to the store's total.
  std::int64_t storeBytes() const { return used - placedBytes() + keptChunkBytes(); }
};

// Bytes of chunk i of an upload of `size` bytes.
std::int64_t chunkLength(std::int64_t size, std::size_t i);

class MetaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The JSON text of "meta.json": no spaces, members in their fixed order.
std::string metaTextOf(const Space& space);

// A space from the text of "meta.json" (`used` is the sum of the declared
// sizes). Throws MetaError when the record cannot be read. Uploads whose id,
// or a chunk hash, is not exactly the hex of its kind are left out: those
// names become file names.
Space spaceOfMeta(const std::string& id, std::string_view text);

// Whether the text is well-formed UTF-8.
bool isUtf8(std::string_view text);

// Calls `line` for each line of the text as a standard line splitter gives
// them (a line ends at LF, CR LF or CR; a last line without an end counts).
template <typename F>
void forEachLine(std::string_view text, F&& line) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      line(text.substr(start, i - start));
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) line(text.substr(start));
}

// Whether text is a decimal integer (an optional sign, then digits) within
// 64 bits, and its value.
std::optional<std::int64_t> integerOf(std::string_view text);

}  // namespace talvo_relay::files_detail
