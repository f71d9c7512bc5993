#include "talvo_relay/files/signed_request.h"

#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/identity.h"
#include "talvo_relay/crypto/labels.h"
#include "talvo_relay/crypto/p256.h"
#include "talvo_relay/crypto/sha256.h"

namespace talvo_relay {

std::string signedWords(std::string_view method, std::string_view uri, std::int64_t timeMs,
                        std::string_view bodyHashHex) {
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
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool ReplayTable::roomFor(std::int64_t nowMs) {
  if (_byKey.size() < _most) return true;
  dropBefore(nowMs - kSignedWindowMs);
  return _byKey.size() < _most;
}

void ReplayTable::record(const std::string& key, std::int64_t timeMs) {
  if (!_byKey.emplace(key, timeMs).second) return;
  _byTime.emplace(timeMs, key);
}

void ReplayTable::dropBefore(std::int64_t ms) {
  auto end = _byTime.lower_bound(ms);
  for (auto it = _byTime.begin(); it != end; ++it) _byKey.erase(it->second);
  _byTime.erase(_byTime.begin(), end);
}

std::optional<Who> verifySigned(const SignedHeaders& h, std::string_view method, std::string_view uri,
                                std::string_view bodyHashHex, std::int64_t nowMs, ReplayTable& seen) {
  auto key = bytesOfBase64(h.key);
  auto sig = bytesOfBase64(h.sig);
  auto t = integerOf(h.time);
  if (!key || !sig || !t) return std::nullopt;
  // Compared without a subtraction that could overflow.
  if (*t < nowMs - kSignedWindowMs || *t > nowMs + kSignedWindowMs) return std::nullopt;
  const std::string words = signedWords(method, uri, *t, bodyHashHex);
  Sha256 replay;
  replay.add(*key);
  replay.add(viewOf(words));
  const std::string replayKey = hexOf(replay.close());
  if (seen.contains(replayKey) || !seen.roomFor(nowMs)) return std::nullopt;
  if (!P256::verify(*key, viewOf(words), *sig)) return std::nullopt;
  seen.record(replayKey, *t);
  return Who{identityIdOf(*key), hexOf(*key)};
}

bool RateCounter::allowed(const std::string& id, std::int64_t nowMs) {
  const std::int64_t minute = nowMs / 60'000;
  if (minute != _minute) {
    _counts.clear();
    _order.clear();
    _minute = minute;
  }
  auto it = _counts.find(id);
  if (it == _counts.end()) {
    if (_counts.size() >= _most) {
      _counts.erase(_order.front());
      _order.pop_front();
    }
    it = _counts.emplace(id, 0).first;
    _order.push_back(id);
  }
  return ++it->second <= _perMinute;
}

void RateCounter::refund(const std::string& id) {
  auto it = _counts.find(id);
  if (it != _counts.end() && it->second > 0) --it->second;
}

}  // namespace files_detail
}  // namespace talvo_relay
