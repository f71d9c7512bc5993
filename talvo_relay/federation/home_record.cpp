#include "talvo_relay/federation/home_record.h"

#include <algorithm>
#include <stdexcept>

#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/identity.h"
#include "talvo_relay/crypto/labels.h"
#include "talvo_relay/crypto/p256.h"

namespace talvo_relay {

namespace {

using namespace fed_bounds;
constexpr std::int64_t kMaxCount = 4'294'967'295;

bool printable(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

}  // namespace

Bytes HomeRecord::signedBytes(std::string_view a, const std::vector<std::string>& h, std::uint32_t n,
                              std::uint64_t t) {
  auto id = bytesOfHex(a);
  if (!isLowerHex(a, 32) || !id) throw std::invalid_argument("an id that is not 32 lowercase hex digits");
  if (h.size() > 255) throw std::invalid_argument("more than 255 addresses");
  Bytes out(labels::kHomeRecord.begin(), labels::kHomeRecord.end());
  out.insert(out.end(), id->begin(), id->end());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(t >> shift));
  out.push_back(static_cast<std::uint8_t>(h.size()));
  for (const std::string& address : h) {
    if (address.size() > 255) throw std::invalid_argument("an address longer than 255 bytes");
    out.push_back(static_cast<std::uint8_t>(address.size()));
    out.insert(out.end(), address.begin(), address.end());
  }
  return out;
}

HomeRecord::Read HomeRecord::read(const FedJson& value, std::int64_t nowMs, bool verify) {
  auto fail = [](std::string_view word) { return Read{std::string(word), std::nullopt}; };
  // The shape: version 1, the four fields, key and signature of their sizes.
  if (!value.is_object()) return fail(kShape);
  auto v = value.find("v");
  if (v == value.end() || !v->is_number() || *v != 1) return fail(kShape);
  const std::string* a = stringAt(value, "a");
  const std::string* k = stringAt(value, "k");
  const std::string* s = stringAt(value, "s");
  auto hIt = value.find("h");
  if (!a || !k || !s || hIt == value.end() || !hIt->is_array()) return fail(kShape);
  if (k->size() > kMaxKeyText || s->size() > kMaxSignatureText) return fail(kShape);
  auto key = bytesOfBase64(*k);
  auto signature = bytesOfBase64(*s);
  if (!key || !signature || !isLowerHex(*a, 32)) return fail(kShape);
  if (key->size() != 33 || signature->size() != 64) return fail(kShape);
  // The id names the key.
  if (identityIdOf(*key) != *a) return fail(kName);
  // One to three printable addresses.
  const FedJson& hJson = *hIt;
  if (hJson.empty() || hJson.size() > kMaxAddresses) return fail(kAddresses);
  std::vector<std::string> h;
  for (const auto& entry : hJson) {
    if (!entry.is_string()) return fail(kAddresses);
    const auto& text = entry.get_ref<const std::string&>();
    if (text.empty() || text.size() > kMaxAddressLength || !printable(text)) return fail(kAddresses);
    h.push_back(text);
  }
  // Counter and time: integers in range, never fractions or texts.
  auto nIt = value.find("n");
  auto n = nIt == value.end() ? std::nullopt : int64Of(*nIt);
  if (!n || *n < 1 || *n > kMaxCount) return fail(kCount);
  auto tIt = value.find("t");
  auto t = tIt == value.end() ? std::nullopt : int64Of(*tIt);
  if (!t || *t < 0 || *t > kMaxTime) return fail(kTime);
  // Not dated ahead (checked records only); never past 30 days.
  if (verify && *t > nowMs + kAheadMs) return fail(kFuture);
  if (nowMs >= *t + kLifeMs) return fail(kOld);
  // The signature, last: it is the costly check.
  if (verify) {
    Bytes signedText = signedBytes(*a, h, static_cast<std::uint32_t>(*n), static_cast<std::uint64_t>(*t));
    if (!P256::verify(*key, signedText, *signature)) return fail(kSignature);
  }
  return {std::nullopt, HomeRecord(*a, std::move(*key), std::move(h), *n, *t, std::move(*signature))};
}

FedJson HomeRecord::toJson() const {
  FedJson out = FedJson::object();
  out["v"] = 1;
  out["a"] = _a;
  out["k"] = base64Of(_k);
  out["h"] = _h;
  out["n"] = _n;
  out["t"] = _t;
  out["s"] = base64Of(_s);
  return out;
}

int HomeRecord::order(const HomeRecord& x, const HomeRecord& y) {
  if (x._n != y._n) return x._n > y._n ? 1 : -1;
  if (x._t != y._t) return x._t > y._t ? 1 : -1;
  const std::size_t common = std::min(x._s.size(), y._s.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (x._s[i] != y._s[i]) return x._s[i] > y._s[i] ? 1 : -1;
  }
  if (x._s.size() != y._s.size()) return x._s.size() > y._s.size() ? 1 : -1;
  return 0;
}

const std::vector<HomeAddress>& HomeRecord::addresses() const {
  if (!_addresses) {
    std::vector<HomeAddress> parsed;
    for (const std::string& text : _h) {
      if (auto address = HomeAddress::parse(text)) parsed.push_back(std::move(*address));
    }
    _addresses = std::move(parsed);
  }
  return *_addresses;
}

}  // namespace talvo_relay
