/*
 * Checks signed management requests against a file of manager keys and answers each with a refusal
 * word. answer runs check and wraps its word; a request that passes every test gets kNotSetUp.
 * check goes from the request's shape and time to its signature, then to the manager list, and
 * last to the nonce. The remembered nonces are the only state that changes between calls.
 * answerMessage gives the text the relay signs over an answer.
 */
#include "talvo_relay/federation/manage_door.h"

#include <algorithm>

#include "talvo_relay/base/loop.h"
#include "talvo_relay/base/text.h"
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/p256.h"
#include "talvo_relay/federation/canonical_json.h"
#include "talvo_relay/store/whole_file.h"

namespace talvo_relay {

namespace {

constexpr std::string_view kOps[] = {"get-limits", "set-limits", "stats", "pause", "resume"};

// "0" then "2" or "3", then 64 lowercase hex digits.
bool managerKeyShape(const std::string& key) {
  // The form of a compressed P-256 point. Capitals are refused because the key is later looked up
  // as it stands among lowercased manager keys.
  return key.size() == 66 && key[0] == '0' && (key[1] == '2' || key[1] == '3') &&
         isLowerHex(std::string_view(key).substr(2), 64);
}

// Whether |now - at| is more than the allowed skew; `at` may be any integer
// JSON holds.
bool tooFar(const FedJson& at, std::int64_t now, std::int64_t skew) {
  if (at.is_number_unsigned()) {
    const auto v = at.get<std::uint64_t>();
    // Such a value does not fit the signed type; smaller ones go through the signed branch below.
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return true;
    return tooFar(FedJson(static_cast<std::int64_t>(v)), now, skew);
  }
  const auto v = at.get<std::int64_t>();
  // now is a wall-clock time, far from the ends of the range.
  return v > now + skew || v < now - skew;
}

}  // namespace

ManageDoor::ManageDoor(Loop& loop, std::optional<std::filesystem::path> file, FileIo& io)
    : _loop(loop), _file(std::move(file)), _io(io) {}

// Reads the file anew on each call, so an edit counts from the next request on. With no file, a
// failed read or no list in it, the set is empty and nobody is a manager.
std::set<std::string> ManageDoor::managers() const {
  std::set<std::string> out;
  if (!_file) return out;
  std::optional<std::string> text;
  try {
    text = readWholeFile(*_file, _io);
  } catch (const std::exception&) {
    return out;
  }
  if (!text) return out;
  FedJson parsed = parseJson(*text);
  const FedJson* list = &parsed;
  if (parsed.is_object()) {
    auto it = parsed.find("managers");
    if (it == parsed.end()) return out;
    list = &*it;
  }
  if (!list->is_array()) return out;
  for (const auto& item : *list) {
    if (item.is_string()) {
      out.insert(asciiLower(item.get<std::string>()));
    } else if (const std::string* key = stringAt(item, "key")) {
      out.insert(asciiLower(*key));
    }
  }
  return out;
}

std::string_view ManageDoor::check(const FedJson& request, const std::string& relayId) {
  if (!request.is_object()) return kBad;
  const std::string* op = stringAt(request, "op");
  if (!op || std::find(std::begin(kOps), std::end(kOps), *op) == std::end(kOps)) return kBad;
  if (auto body = request.find("body"); body != request.end() && !body->is_object()) return kBad;
  auto relay = request.find("relay");
  // The signature covers this field, so a request signed for one relay cannot be used at another.
  if (relay == request.end() || !relay->is_string() || relay->get_ref<const std::string&>() != relayId) {
    return kNotThisRelay;
  }
  auto at = request.find("at");
  const std::string* n = stringAt(request, "n");
  if (at == request.end() || !(at->is_number_integer() || at->is_number_unsigned()) || !n) return kBad;
  const std::string* key = stringAt(request, "key");
  if (!isLowerHex(*n, 32) || !key) return kBad;
  const std::string* sigText = stringAt(request, "sig");
  if (!managerKeyShape(*key) || !sigText) return kBad;
  const std::int64_t now = _loop.nowMs();
  if (tooFar(*at, now, kSkewMs)) return kOld;
  auto sig = bytesOfBase64(*sigText);
  if (!sig) return kBad;
  // The signature covers every field but itself, so it is taken out before the text is rebuilt.
  // The signer must have used the same canonical form.
  FedJson unsigned_ = request;
  unsigned_.erase("sig");
  const std::string text = canonicalJson(unsigned_);
  auto keyBytes = bytesOfHex(*key);
  if (!keyBytes || !P256::verify(*keyBytes, viewOf(text), *sig)) return kBadSignature;
  // The key came with the request, so a good signature proves only that the sender holds it; this
  // lookup makes the sender a manager.
  if (!managers().count(*key)) return kNotAManager;
  // The queue is in order of arrival, so clearing stops at the first nonce that is still young
  // enough.
  while (!_seenOrder.empty() && now - _seenOrder.front().second > kNonceMs) {
    auto it = _seen.find(_seenOrder.front().first);
    if (it != _seen.end() && it->second == _seenOrder.front().second) _seen.erase(it);
    _seenOrder.pop_front();
  }
  // A full memory refuses new requests rather than forget a nonce that could then be used again.
  // Requests refused earlier never get here, so their nonces stay unused.
  if (_seen.count(*n) || _seen.size() >= kMostNonces) return kSeen;
  _seen[*n] = now;
  _seenOrder.emplace_back(*n, now);
  return kNotSetUp;
}

FedJson ManageDoor::answer(const FedJson& request, const std::string& relayId) {
  std::string_view word;
  try {
    word = check(request, relayId);
  } catch (const std::exception&) {
    // A request that makes a check throw still gets an answer, which the caller can sign like the
    // others.
    word = kBad;
  }
  FedJson out = FedJson::object();
  out["ok"] = false;
  out["err"] = word;
  return out;
}

// Ties the answer to the request's nonce and to this relay, so that a signed answer cannot pass as
// the reply to a request with another nonce.
Bytes ManageDoor::answerMessage(const FedJson& answer, const std::string& nonce, const std::string& relayId) {
  FedJson message = FedJson::object();
  message["a"] = answer;
  message["n"] = nonce;
  message["relay"] = relayId;
  const std::string text = canonicalJson(message);
  return Bytes(text.begin(), text.end());
}

}  // namespace talvo_relay
