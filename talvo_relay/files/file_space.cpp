/*
 * Turns a space into its JSON record and back, and counts the bytes its placed uploads take.
 * metaTextOf and spaceOfMeta must agree on the short keys, and what the writer leaves out at its
 * default the reader fills in again. Totals are not saved: the reader sums the declared sizes into
 * used, and the log's bytes are added later by Files::loadSpace. The text helpers at the end check
 * input strictly and report bad text through their result instead of throwing.
 */
#include "talvo_relay/files/file_space.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/store/json_numbers.h"

namespace talvo_relay::files_detail {

using json = nlohmann::ordered_json;

// The pointer leads into the vector, so adding or erasing an upload can leave it dangling. Null
// when no upload has the id.
Blob* Space::blob(std::string_view blobId) {
  for (Blob& b : blobs) {
    if (b.id == blobId) return &b;
  }
  return nullptr;
}

// An upload of 2500000 bytes has chunks of 1048576, 1048576 and 402848. The index must lie within
// the upload: past its end the result is zero or negative.
std::int64_t chunkLength(std::int64_t size, std::size_t i) {
  const std::int64_t rest = size - static_cast<std::int64_t>(i) * kChunkBytes;
  return std::min(rest, kChunkBytes);
}

std::int64_t Space::placedBytes() const {
  std::int64_t sum = 0;
  for (const Blob& b : blobs) {
    if (b.placed) sum += b.size;
  }
  return sum;
}

// A chunk counts once for each "" among its relays, the same way Files::unplace takes it off the
// store's total; the two must stay in step. With chunks 0 and 2 of a 2500000 byte upload here, the
// sum is 1451424.
std::int64_t Space::keptChunkBytes() const {
  std::int64_t sum = 0;
  for (const Blob& b : blobs) {
    if (!b.placed) continue;
    for (std::size_t i = 0; i < b.placed->size(); ++i) {
      for (const std::string& r : (*b.placed)[i].relays) {
        if (r.empty()) sum += chunkLength(b.size, i);
      }
    }
  }
  return sum;
}

std::string metaTextOf(const Space& s) {
  json j = json::object();
  j["v"] = 1;
  j["h"] = s.tokenHash;
  j["o"] = s.owner;
  j["by"] = s.by;
  j["c"] = s.created;
  j["d"] = s.day;
  j["seq"] = s.seq;
  if (s.rv > 0) j["rv"] = s.rv;
  if (s.rh) j["rh"] = *s.rh;
  // Written even when the set is empty, so that an empty list and no list at all stay different
  // after a reload.
  if (s.admins) j["ad"] = std::vector<std::string>(s.admins->begin(), s.admins->end());
  if (s.circle) j["cr"] = *s.circle;
  json blobs = json::array();
  for (const Blob& b : s.blobs) {
    json o = json::object();
    o["id"] = b.id;
    o["by"] = b.by;
    o["z"] = b.size;
    o["h"] = b.have;
    if (b.done) o["done"] = 1;
    o["at"] = b.at;
    if (b.pre) o["pre"] = 1;
    if (b.placed) {
      json pl = json::array();
      for (const Chunk& c : *b.placed) pl.push_back(json{{"h", c.hash}, {"r", c.relays}});
      o["pl"] = std::move(pl);
    }
    blobs.push_back(std::move(o));
  }
  j["blobs"] = std::move(blobs);
  // Bytes that are not UTF-8 are replaced; by default dump would throw on them and the record
  // could not be saved.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// Missing or null gives the fallback, but a value of the wrong kind fails the whole record, so
// damage is not taken for a default.
std::int64_t numberOr(const json& o, const char* key, std::int64_t fallback) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return fallback;
  auto n = truncatedInt64Of(*it);
  if (!n) throw MetaError(std::string("\"") + key + "\" is not a number");
  return *n;
}

std::string requiredText(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) throw MetaError(std::string("\"") + key + "\" is not text");
  return it->get<std::string>();
}

std::string textOr(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The float test keeps 1.0 from counting as set, though it truncates to 1.
bool flag(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return false;
  auto n = truncatedInt64Of(*it);
  return n && *n == 1 && !it->is_number_float();
}

}  // namespace

// A malformed record throws and the space is not loaded, while an upload with an unfit name is
// dropped alone and the rest kept.
Space spaceOfMeta(const std::string& id, std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw MetaError("not a JSON object");
  Space s;
  s.id = id;
  s.tokenHash = requiredText(j, "h");
  s.owner = textOr(j, "o");
  s.by = textOr(j, "by");
  s.created = numberOr(j, "c", 0);
  s.day = requiredText(j, "d");
  s.seq = numberOr(j, "seq", 0);
  s.rv = numberOr(j, "rv", 0);
  if (auto it = j.find("rh"); it != j.end() && it->is_string()) s.rh = it->get<std::string>();
  if (auto it = j.find("ad"); it != j.end() && it->is_array()) {
    s.admins.emplace();
    for (const json& a : *it) s.admins->insert(memberText(a));
  }
  if (auto it = j.find("cr"); it != j.end() && it->is_string()) s.circle = it->get<std::string>();
  auto blobs = j.find("blobs");
  if (blobs != j.end() && !blobs->is_null()) {
    if (!blobs->is_array()) throw MetaError("\"blobs\" is not a list");
    for (const json& o : *blobs) {
      if (!o.is_object()) throw MetaError("an upload is not an object");
      Blob b;
      b.id = requiredText(o, "id");
      b.by = requiredText(o, "by");
      auto z = o.find("z");
      if (z == o.end() || !truncatedInt64Of(*z)) throw MetaError("an upload has no size");
      b.size = *truncatedInt64Of(*z);
      b.have = numberOr(o, "h", 0);
      b.done = flag(o, "done");
      b.at = numberOr(o, "at", 0);
      b.pre = flag(o, "pre");
      // The verdict is only noted here and acted on after the chunks are read, so a chunk of the
      // wrong shape still fails the record.
      bool safe = isLowerHex(b.id, 32);
      if (auto pl = o.find("pl"); pl != o.end() && pl->is_array()) {
        b.placed.emplace();
        for (const json& c : *pl) {
          if (!c.is_object()) throw MetaError("a chunk is not an object");
          Chunk chunk;
          chunk.hash = requiredText(c, "h");
          if (!isLowerHex(chunk.hash, 64)) safe = false;
          if (auto r = c.find("r"); r != c.end() && r->is_array()) {
            for (const json& relay : *r) chunk.relays.push_back(memberText(relay));
          }
          b.placed->push_back(std::move(chunk));
        }
      }
      // Skipped before the sum, so a dropped upload adds nothing to used and its negative size
      // does not fail the record.
      if (!safe) continue;
      if (b.size < 0 || b.have < 0) throw MetaError("an upload has a negative size");
      if (__builtin_add_overflow(s.used, b.size, &s.used)) throw MetaError("the uploads' sizes overflow");
      s.blobs.push_back(std::move(b));
    }
  }
  return s;
}

bool isUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // Starts at c2 because c0 and c1 could only begin overlong forms of ASCII. A stray
    // continuation byte matches no branch and is refused.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    // Refuses overlong forms, surrogates and values past 10ffff, which the lead byte alone does
    // not rule out: e0 80 af decodes to 2f, and ed a0 80 to d800.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

std::optional<std::int64_t> integerOf(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  auto digits = text.substr(i);
  // The sign is taken off first, as from_chars accepts no plus. Reading into an unsigned type also
  // refuses a second sign, as in "+-5", and the end test refuses trailing text.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative) {
    // The lowest value, -9223372036854775808, has a magnitude one above INT64_MAX, so it cannot be
    // made by negating a signed number and is returned by itself.
    if (value > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return value == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(value);
  }
  if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace talvo_relay::files_detail

namespace talvo_relay {

// The number 5 and the text "5" come out the same, so a caller cannot tell them apart afterwards.
std::string memberText(const nlohmann::ordered_json& v) {
  using json = nlohmann::ordered_json;
  return v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace talvo_relay
