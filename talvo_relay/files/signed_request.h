#pragma once
// What a file store request proves: the bearer token that opens a space, and
// the signature that names who is speaking, with the replay table and the
// per-identity rate that guard signed requests.

#include <cstdint>
#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "talvo_relay/files/file_space.h"

namespace talvo_relay {

// The text a client signs: the file-request label, the method, the request
// target as sent, the time in ms and the body's SHA-256 hex, one per line.
std::string signedWords(std::string_view method, std::string_view uri, std::int64_t timeMs,
                        std::string_view bodyHashHex);

namespace files_detail {

// A signature is good this long either side of now.
inline constexpr std::int64_t kSignedWindowMs = 600'000;

// The 64-hex token of an "authorization" value ("Talvo " and the token), or
// nothing.
std::optional<std::string> tokenOf(std::string_view authorization);
// SHA-256 hex of the token's text: all a space keeps of it.
std::string tokenHashOf(std::string_view token);
// Compares two hashes without an early exit, so the time taken tells nothing
// about how much of a stored hash a guess got right.
bool sameHash(std::string_view a, std::string_view b);

// Signed requests already taken: replay key to signed time, signer and the
// client address it came from.
class ReplayTable {
 public:
  static constexpr std::size_t kMost = 100'000;
  // No one signer, and no one address, may hold more than this part of the
  // table, so neither one key nor many keys from one place can fill it and
  // lock everyone else out.
  static constexpr std::size_t kShareDivisor = 8;

  // Whether a new entry fits, and if not, whose limit it meets.
  enum class Room { yes, share, full };

  explicit ReplayTable(std::size_t most = kMost, std::size_t share = kMost / kShareDivisor)
      : _most(most), _share(std::max<std::size_t>(share, 1)) {}

  bool contains(const std::string& key) const { return _byKey.count(key) != 0; }
  // Whether a new entry of `signer` from `address` fits. When it does not,
  // entries whose time lies outside the window around now are dropped first:
  // they could not be replayed anyway.
  Room roomFor(const std::string& signer, const std::string& address, std::int64_t nowMs);
  bool roomFor(const std::string& signer, std::int64_t nowMs) { return roomFor(signer, "", nowMs) == Room::yes; }
  // An empty address is counted against no address (entries read back from
  // the saved table carry none).
  void record(const std::string& key, std::int64_t timeMs, const std::string& signer, const std::string& address = "");
  // Forgets every entry signed before `ms`.
  void dropBefore(std::int64_t ms);
  std::size_t size() const { return _byKey.size(); }
  std::size_t sizeOf(const std::string& signer) const;
  std::size_t sizeFrom(const std::string& address) const;

  // The table as one line of JSON, and back; a text that does not read
  // gives nothing.
  std::string toText() const;
  static std::optional<ReplayTable> fromText(std::string_view text, std::size_t most = kMost);

 private:
  struct Entry {
    std::int64_t timeMs;
    std::string signer;
    std::string address;
  };
  void forget(const std::string& key);
  Room room(const std::string& signer, const std::string& address) const;

  std::size_t _most;
  std::size_t _share;
  std::unordered_map<std::string, Entry> _byKey;
  std::multimap<std::int64_t, std::string> _byTime;
  std::unordered_map<std::string, std::size_t> _perSigner;
  std::unordered_map<std::string, std::size_t> _perAddress;
};

// The signature headers of a request as received.
struct SignedHeaders {
  std::string key;   // x-talvo-key, base64
  std::string sig;   // x-talvo-sig, base64
  std::string time;  // x-talvo-time, decimal ms
};

class RateCounter;

// What a signed request is checked against besides its signature.
struct SignedCheck {
  std::int64_t nowMs = 0;
  // Times signed before this are refused: after a start that lost the
  // replay table, a request signed before it could be one already taken.
  std::int64_t notBeforeMs = std::numeric_limits<std::int64_t>::min();
  // A signer at this minute's allowance is refused before its request is
  // recorded, so a flood cannot grow the table.
  const RateCounter* rate = nullptr;
  // The client's address, for its share of the replay table.
  std::string address = {};
};

// Why a signed request was not taken: its signature or what it signs does
// not hold, its signer or address is past its rate or share, or the whole
// table is full of entries that cannot go yet.
enum class SignedRefusal { bad, slow, busy };

// The verified signer, or why there is none.
struct Signer {
  std::optional<Who> who;
  SignedRefusal refusal = SignedRefusal::bad;

  explicit operator bool() const { return who.has_value(); }
  const Who* operator->() const { return &*who; }
  const Who& operator*() const { return *who; }
};

// Whether the headers can carry a signature that holds now, whatever the
// body: they decode, and the time is inside the window and not before
// `notBeforeMs`. Lets a route refuse before it reads a body it would hash.
bool mayBeSigned(const SignedHeaders& headers, const SignedCheck& check);
// Checks a signed request: malformed headers, a time outside the window or
// before `notBeforeMs`, a replay, or a signature that does not verify are
// bad; a signer at its rate, or a signer or address at its share of the
// table, is slow; a table full of entries still inside the window is busy.
// A good request is recorded in the table.
Signer checkSigned(const SignedHeaders& headers, std::string_view method, std::string_view uri,
                   std::string_view bodyHashHex, const SignedCheck& check, ReplayTable& seen);
inline std::optional<Who> verifySigned(const SignedHeaders& headers, std::string_view method, std::string_view uri,
                                       std::string_view bodyHashHex, const SignedCheck& check, ReplayTable& seen) {
  return checkSigned(headers, method, uri, bodyHashHex, check, seen).who;
}
inline std::optional<Who> verifySigned(const SignedHeaders& headers, std::string_view method, std::string_view uri,
                                       std::string_view bodyHashHex, std::int64_t nowMs, ReplayTable& seen) {
  return verifySigned(headers, method, uri, bodyHashHex, SignedCheck{.nowMs = nowMs}, seen);
}

// Counted requests per identity in the current clock minute.
class RateCounter {
 public:
  // Identities counted at once; beyond, the first counted is forgotten.
  static constexpr std::size_t kMost = 100'000;

  explicit RateCounter(std::int64_t perMinute, std::size_t most = kMost) : _perMinute(perMinute), _most(most) {}
  // Counts one request; whether it is within the minute's allowance.
  bool allowed(const std::string& id, std::int64_t nowMs);
  // Takes one counted request back.
  void refund(const std::string& id);
  // Whether the identity used this minute's allowance up already.
  bool spent(const std::string& id, std::int64_t nowMs) const;

 private:
  std::int64_t _perMinute;
  std::size_t _most;
  std::int64_t _minute = -1;
  std::unordered_map<std::string, std::int64_t> _counts;
  std::deque<std::string> _order;  // identities of _counts, first counted first
};

}  // namespace files_detail
}  // namespace talvo_relay
