#pragma once
// What a file store request proves: the bearer token that opens a space, and
// the signature that names who is speaking, with the replay table and the
// per-identity rate that guard signed requests.

#include <cstdint>
#include <deque>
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

// Signed requests already taken: replay key to signed time.
class ReplayTable {
 public:
  static constexpr std::size_t kMost = 100'000;

  explicit ReplayTable(std::size_t most = kMost) : _most(most) {}

  bool contains(const std::string& key) const { return _byKey.count(key) != 0; }
  // Whether a new entry fits. When full, entries whose time lies outside the
  // window around now are dropped first: they could not be replayed anyway.
  bool roomFor(std::int64_t nowMs);
  void record(const std::string& key, std::int64_t timeMs);
  // Forgets every entry signed before `ms`.
  void dropBefore(std::int64_t ms);
  std::size_t size() const { return _byKey.size(); }

 private:
  std::size_t _most;
  std::unordered_map<std::string, std::int64_t> _byKey;
  std::multimap<std::int64_t, std::string> _byTime;
};

// The signature headers of a request as received.
struct SignedHeaders {
  std::string key;   // x-talvo-key, base64
  std::string sig;   // x-talvo-sig, base64
  std::string time;  // x-talvo-time, decimal ms
};

// The verified signer, or nothing: malformed headers, a time outside the
// window, a replay, a full table or a signature that does not verify. A good
// request is recorded in the table.
std::optional<Who> verifySigned(const SignedHeaders& headers, std::string_view method, std::string_view uri,
                                std::string_view bodyHashHex, std::int64_t nowMs, ReplayTable& seen);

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

 private:
  std::int64_t _perMinute;
  std::size_t _most;
  std::int64_t _minute = -1;
  std::unordered_map<std::string, std::int64_t> _counts;
  std::deque<std::string> _order;  // identities of _counts, first counted first
};

}  // namespace files_detail
}  // namespace talvo_relay
