#include "talvo_relay/federation/move.h"

#include <array>
#include <stdexcept>

#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/identity.h"
#include "talvo_relay/crypto/labels.h"
#include "talvo_relay/crypto/p256.h"

namespace talvo_relay {

namespace {

using namespace fed_bounds;
constexpr std::array<const char*, 9> kKeys = {"v", "o", "ok", "n", "nk", "t", "d", "so", "sn"};

void putId(Bytes& out, std::string_view id) {
  auto bytes = bytesOfHex(id);
  if (!isLowerHex(id, 32) || !bytes) throw std::invalid_argument("an id that is not 32 lowercase hex digits");
  out.insert(out.end(), bytes->begin(), bytes->end());
}

void putKey(Bytes& out, ByteView key) {
  if (key.size() != 33) throw std::invalid_argument("a key that is not 33 bytes");
  out.insert(out.end(), key.begin(), key.end());
}

}  // namespace

Bytes MoveStatement::signedBytes(std::string_view o, ByteView ok, std::string_view n, ByteView nk, std::uint64_t t,
                                 std::string_view d) {
  if (!d.empty() && d.size() != 32) throw std::invalid_argument("a further id that is not 32 characters");
  Bytes out;
  out.reserve(kSignedSizeWithD);
  out.insert(out.end(), labels::kMoveStatement.begin(), labels::kMoveStatement.end());
  putId(out, o);
  putKey(out, ok);
  putId(out, n);
  putKey(out, nk);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(t >> shift));
  out.push_back(static_cast<std::uint8_t>(d.size()));
  out.insert(out.end(), d.begin(), d.end());
  return out;
}

Bytes MoveStatement::countersignedBytes(ByteView signedBytes, ByteView so) {
  Bytes out(signedBytes.begin(), signedBytes.end());
  out.insert(out.end(), so.begin(), so.end());
  return out;
}

MoveStatement::Read MoveStatement::read(const FedJson& value, std::int64_t nowMs, bool verify) {
  auto fail = [](std::string_view word) { return Read{std::string(word), std::nullopt}; };
  // A map of version 1 (1.0 compares equal, as a decoded number would).
  if (!value.is_object()) return fail(kShape);
  auto v = value.find("v");
  if (v == value.end() || !v->is_number() || *v != 1) return fail(kShape);
  // The seven texts.
  const std::string* o = stringAt(value, "o");
  const std::string* ok = stringAt(value, "ok");
  const std::string* n = stringAt(value, "n");
  const std::string* nk = stringAt(value, "nk");
  const std::string* d = stringAt(value, "d");
  const std::string* so = stringAt(value, "so");
  const std::string* sn = stringAt(value, "sn");
  if (!o || !ok || !n || !nk || !d || !so || !sn) return fail(kShape);
  // Lengths before any decoding.
  if (ok->size() > kMaxKeyText || nk->size() > kMaxKeyText) return fail(kShape);
  if (so->size() > kMaxSignatureText || sn->size() > kMaxSignatureText) return fail(kShape);
  // Old and new ids, never the same; "d", when given, is an id too.
  if (!isLowerHex(*o, 32) || !isLowerHex(*n, 32) || *o == *n) return fail(kShape);
  if (!d->empty() && !isLowerHex(*d, 32)) return fail(kShape);
  // The time: an integer, never a fraction or a text.
  auto tIt = value.find("t");
  if (tIt == value.end()) return fail(kShape);
  auto t = int64Of(*tIt);
  if (!t || *t < 0 || *t > kMaxTime) return fail(kShape);
  // Keys and signatures decode to their sizes.
  auto okBytes = bytesOfBase64(*ok);
  auto nkBytes = bytesOfBase64(*nk);
  auto soBytes = bytesOfBase64(*so);
  auto snBytes = bytesOfBase64(*sn);
  if (!okBytes || !nkBytes || !soBytes || !snBytes) return fail(kShape);
  if (okBytes->size() != 33 || nkBytes->size() != 33 || soBytes->size() != 64 || snBytes->size() != 64) {
    return fail(kShape);
  }
  // Each id names its key.
  if (identityIdOf(*okBytes) != *o || identityIdOf(*nkBytes) != *n) return fail(kName);
  if (verify) {
    // Not dated too far ahead; old statements stay valid.
    if (*t > nowMs + kAheadMs) return fail(kFuture);
    // The old key's signature, then the new key's over it.
    Bytes signedText = signedBytes(*o, *okBytes, *n, *nkBytes, static_cast<std::uint64_t>(*t), *d);
    if (!P256::verify(*okBytes, signedText, *soBytes)) return fail(kSignature);
    if (!P256::verify(*nkBytes, countersignedBytes(signedText, *soBytes), *snBytes)) return fail(kSignature);
  }
  // The statement kept: the nine keys as received, "v" written as 1.
  FedJson map = FedJson::object();
  for (const char* key : kKeys) map[key] = value.at(key);
  map["v"] = 1;
  return {std::nullopt, MoveStatement(*o, *n, std::move(map))};
}

std::optional<MoveStatement> MoveStatement::check(const FedJson& value, std::int64_t nowMs) {
  return read(value, nowMs, true).second;
}

bool MoveStatement::sameAs(const FedJson& value) const {
  if (!value.is_object()) return false;
  for (const auto& [key, mine] : _map.items()) {
    auto it = value.find(key);
    if (it == value.end() || *it != mine) return false;
  }
  return true;
}

}  // namespace talvo_relay
