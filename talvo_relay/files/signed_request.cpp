/*
 * Reads the bearer token of a request and checks its signature against the clock, a table of
 * requests already taken and a rate per identity. checkSigned goes from cheap to costly: headers
 * and time, then the replay lookup, then the signature, and only a verified signer is held to its
 * rate and its share before the request is recorded. It only reads the rate; counting a request is
 * a separate call to RateCounter::allowed. Both tables live in memory, are bounded, and take no
 * lock of their own.
 */
#include "talvo_relay/files/signed_request.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "talvo_relay/base/json_depth.h"
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/identity.h"
#include "talvo_relay/crypto/labels.h"
#include "talvo_relay/crypto/p256.h"
#include "talvo_relay/crypto/sha256.h"
#include "talvo_relay/store/json_numbers.h"

namespace talvo_relay {

std::string signedWords(std::string_view method, std::string_view uri, std::int64_t timeMs,
                        std::string_view bodyHashHex) {
  // The label brings its own line break, and no break follows the hash; a client must build the
  // same bytes or its signature fails.
  std::string out(labels::kFileRequest);
  out.append(method).push_back('\n');
  out.append(uri).push_back('\n');
  out.append(std::to_string(timeMs)).push_back('\n');
  out.append(bodyHashHex);
  return out;
}

namespace files_detail {

std::optional<std::string> tokenOf(std::string_view authorization) {
  constexpr std::string_view kScheme = "Talvo ";
  // On a shorter text this substr just yields less and compares unequal; the one below would throw
  // if the text were shorter than the scheme.
  if (authorization.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view rest = authorization.substr(kScheme.size());
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && isSpace(rest.back())) rest.remove_suffix(1);
  if (!isLowerHex(rest, 64)) return std::nullopt;
  return std::string(rest);
}

std::string tokenHashOf(std::string_view token) { return hexOf(sha256(viewOf(token))); }

bool sameHash(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Gathers every differing bit, so it ends at 0 only when all the bytes agree.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

ReplayTable::Room ReplayTable::room(const std::string& signer, const std::string& address) const {
  // The share is tested before the size, so a signer at its limit hears `share` even when the
  // table is full as well.
  if (sizeOf(signer) >= _share || (!address.empty() && sizeFrom(address) >= _share)) return Room::share;
  return _byKey.size() < _most ? Room::yes : Room::full;
}

ReplayTable::Room ReplayTable::roomFor(const std::string& signer, const std::string& address, std::int64_t nowMs) {
  if (room(signer, address) == Room::yes) return Room::yes;
  // Old entries go only once a limit is met, which spares the usual request the walk. An entry
  // exactly at the window's edge stays, since mayBeSigned still takes that time.
  dropBefore(nowMs - kSignedWindowMs);
  return room(signer, address);
}

std::size_t ReplayTable::sizeFrom(const std::string& address) const {
  auto it = _perAddress.find(address);
  return it == _perAddress.end() ? 0 : it->second;
}

std::size_t ReplayTable::sizeOf(const std::string& signer) const {
  auto it = _perSigner.find(signer);
  return it == _perSigner.end() ? 0 : it->second;
}

void ReplayTable::record(const std::string& key, std::int64_t timeMs, const std::string& signer,
                         const std::string& address) {
  // A key already held changes nothing; counting it again would leave the signer's count too high
  // after the entry goes.
  if (!_byKey.emplace(key, Entry{timeMs, signer, address}).second) return;
  _byTime.emplace(timeMs, key);
  ++_perSigner[signer];
  if (!address.empty()) ++_perAddress[address];
}

// Leaves the key's row in `_byTime` to the caller. dropBefore erases those rows right after; a row
// left behind would make toText throw at `at`.
void ReplayTable::forget(const std::string& key) {
  auto it = _byKey.find(key);
  if (it == _byKey.end()) return;
  auto drop = [](std::unordered_map<std::string, std::size_t>& counts, const std::string& name) {
    auto n = counts.find(name);
    // A count that reaches 0 is erased, so the maps hold only names with live entries. An empty
    // address was never counted and isn't found here.
    if (n != counts.end() && --n->second == 0) counts.erase(n);
  };
  drop(_perSigner, it->second.signer);
  drop(_perAddress, it->second.address);
  _byKey.erase(it);
}

void ReplayTable::dropBefore(std::int64_t ms) {
  // An entry signed exactly at `ms` is kept.
  auto end = _byTime.lower_bound(ms);
  for (auto it = _byTime.begin(); it != end; ++it) forget(it->second);
  _byTime.erase(_byTime.begin(), end);
}

std::string ReplayTable::toText() const {
  nlohmann::json list = nlohmann::json::array();
  // Rows come out oldest first. The address isn't written, so after a reload the entries count
  // only against their signers.
  for (const auto& [t, key] : _byTime) {
    const Entry& e = _byKey.at(key);
    list.push_back(nlohmann::json::array({key, t, e.signer}));
  }
  return list.dump();
}

std::optional<ReplayTable> ReplayTable::fromText(std::string_view text, std::size_t most) {
  nlohmann::json list = parseJsonBounded<nlohmann::json>(text);
  if (!list.is_array()) return std::nullopt;
  // The share follows the size: 100'000 gives 12'500, and the constructor lifts a share of 0 to 1.
  ReplayTable table(most, most / kShareDivisor);
  for (const auto& e : list) {
    // One malformed row refuses the whole text rather than yielding a table with gaps.
    if (!e.is_array() || e.size() != 3 || !e[0].is_string() || !e[2].is_string()) return std::nullopt;
    auto t = int64Of(e[1]);
    if (!t || !isLowerHex(e[0].get_ref<const std::string&>(), 64)) return std::nullopt;
    if (table.size() >= most) break;
    table.record(e[0].get<std::string>(), *t, e[2].get<std::string>());
  }
  return table;
}

bool mayBeSigned(const SignedHeaders& h, const SignedCheck& check) {
  auto t = integerOf(h.time);
  if (!bytesOfBase64(h.key) || !bytesOfBase64(h.sig) || !t) return false;
  // Compared without a subtraction that could overflow.
  if (*t < check.nowMs - kSignedWindowMs || *t > check.nowMs + kSignedWindowMs) return false;
  // Both window edges are inclusive, and so is this bound.
  return *t >= check.notBeforeMs;
}

Signer checkSigned(const SignedHeaders& h, std::string_view method, std::string_view uri, std::string_view bodyHashHex,
                   const SignedCheck& check, ReplayTable& seen) {
  const std::int64_t nowMs = check.nowMs;
  if (!mayBeSigned(h, check)) return {};
  auto key = bytesOfBase64(h.key);
  auto sig = bytesOfBase64(h.sig);
  auto t = integerOf(h.time);
  const std::string words = signedWords(method, uri, *t, bodyHashHex);
  // The replay key covers the public key and the signed words but not the signature, so the same
  // request signed again, or sent with the other s, still counts as a replay.
  Sha256 replay;
  replay.add(*key);
  replay.add(viewOf(words));
  const std::string replayKey = hexOf(replay.close());
  if (seen.contains(replayKey)) return {};
  // Verified before anything is charged to the signer, so no one can spend
  // another key's allowance or share with made-up signatures.
  if (!P256::verify(*key, viewOf(words), *sig)) return {};
  Who who{identityIdOf(*key), hexOf(*key)};
  // The rate first: a request refused for it is never recorded.
  if (check.rate && check.rate->spent(who.by, nowMs)) return {std::nullopt, SignedRefusal::slow};
  switch (seen.roomFor(who.by, check.address, nowMs)) {
    case ReplayTable::Room::yes:
      break;
    case ReplayTable::Room::share:
      return {std::nullopt, SignedRefusal::slow};
    case ReplayTable::Room::full:
      return {std::nullopt, SignedRefusal::busy};
  }
  seen.record(replayKey, *t, who.by, check.address);
  return {std::move(who), SignedRefusal::bad};
}

bool RateCounter::allowed(const std::string& id, std::int64_t nowMs) {
  // Minutes are those of the clock, not a sliding span: the first request of a new one clears
  // every identity's count.
  const std::int64_t minute = nowMs / 60'000;
  if (minute != _minute) {
    _counts.clear();
    _order.clear();
    _minute = minute;
  }
  auto it = _counts.find(id);
  if (it == _counts.end()) {
    // `_order` holds the same identities as `_counts`, so its front exists whenever `_most` is at
    // least 1. A forgotten identity starts again from 0.
    if (_counts.size() >= _most) {
      _counts.erase(_order.front());
      _order.pop_front();
    }
    it = _counts.emplace(id, 0).first;
    _order.push_back(id);
  }
  // Refused requests are counted too: after 601 at a limit of 600, one refund still leaves the
  // allowance used up.
  return ++it->second <= _perMinute;
}

bool RateCounter::spent(const std::string& id, std::int64_t nowMs) const {
  // Counts of another minute may still be in the map, since only `allowed` clears them, so they
  // are ignored here.
  if (nowMs / 60'000 != _minute) return false;
  auto it = _counts.find(id);
  return it != _counts.end() && it->second >= _perMinute;
}

void RateCounter::refund(const std::string& id) {
  auto it = _counts.find(id);
  // Stops at 0, so extra refunds can't build up credit.
  if (it != _counts.end() && it->second > 0) --it->second;
}

}  // namespace files_detail
}  // namespace talvo_relay
