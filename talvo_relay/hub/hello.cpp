/*
 * Builds the server's greeting, the byte strings a client signs, and the verdict on the client's
 * first frame. judgeHello runs its checks in a fixed order (relay hello, shape and id, moved
 * account, pass phrase, then host and signature), and the first failure picks the answer. Small
 * helpers pair each refusal's JSON message with its close code and reason. The pins are the state
 * a verdict can change: a wrong phrase is recorded there, and so is a version-2 hello that passes.
 */
#include "talvo_relay/hub/hello.h"

#include <algorithm>
#include <cctype>

#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/labels.h"
#include "talvo_relay/crypto/p256.h"
#include "talvo_relay/federation/moves.h"
#include "talvo_relay/hub/pass_pins.h"
#include "talvo_relay/base/text.h"

namespace talvo_relay {

namespace {

// A missing key, a value that isn't a string and text that doesn't decode all give nullopt, so the
// caller needs one test for the three.
std::optional<Bytes> base64At(const HubJson& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return bytesOfBase64(it->get_ref<const std::string&>());
}

// Strict about type: 1 or "true" counts as false. Testing is_boolean first also keeps get from
// throwing on other types.
bool isTrue(const HubJson& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool isNumber(const HubJson& object, const char* key, int value) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() && *it == value;
}

HelloRefusal refusal(HubJson message, int code, std::string_view reason) {
  return {std::move(message), code, std::string(reason)};
}

HelloVerdict refuse(HelloRefusal r) {
  HelloVerdict v;
  v.kind = HelloVerdict::Kind::refuse;
  v.refusal = std::move(r);
  return v;
}

// `err` is text to show; `word` ("needed", "wrong" or "busy") tells the client which case it is
// without parsing that text.
HelloRefusal passRefusal(std::string_view err, std::string_view word) {
  HubJson m = HubJson::object();
  m["ok"] = false;
  m["err"] = err;
  m["pass"] = word;
  return refusal(std::move(m), hub_close::kNoHello, hub_text::kPass);
}

HelloRefusal newerWay() {
  HubJson m = HubJson::object();
  m["ok"] = false;
  m["err"] = hub_text::kNewerWay;
  return refusal(std::move(m), hub_close::kBadHello, hub_text::kBadHello);
}

}  // namespace

std::size_t utf16Length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    // Continuation bytes (10xxxxxx) add nothing. A lead byte of 0xF0 or more starts a character
    // outside the 16-bit range, which takes two UTF-16 units: the four bytes F0 9F 98 80 count as
    // 2.
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

HelloRefusal badHello() {
  HubJson m = HubJson::object();
  m["ok"] = false;
  m["err"] = hub_text::kBadHello;
  return refusal(std::move(m), hub_close::kBadHello, hub_text::kBadHello);
}

HelloRefusal hostRefusal(const HubJson& host) {
  std::string shown = "that";
  // A host over 200 units, or one that isn't a string, is replaced by "that", which keeps the
  // echoed text bounded.
  if (host.is_string() && utf16Length(host.get_ref<const std::string&>()) <= 200) {
    shown = host.get<std::string>();
  }
  HubJson m = HubJson::object();
  m["ok"] = false;
  m["err"] = "This relay isn't reached as " + shown + ".";
  return refusal(std::move(m), hub_close::kBadHello, hub_text::kBadHello);
}

HelloRefusal passBusy(std::int64_t waitMs) {
  HelloRefusal r = passRefusal(hub_text::kPassBusy, "busy");
  // Rounds up to whole seconds, so 58,500 ms becomes 59 and 1 ms becomes 1, not 0.
  r.message["wait"] = (waitMs + 999) / 1000;
  return r;
}

HubJson serverHello(std::string_view nonceHex, const HubJson* card, bool v2, bool pass, std::string_view salt) {
  // HubJson keeps insertion order, so the order of these assignments is the order of keys on the
  // wire.
  HubJson m = HubJson::object();
  m["hello"] = nonceHex;
  m["peek"] = true;
  m["react"] = true;
  m["adm"] = true;
  m["quiet"] = true;
  if (card) m["relay"] = *card;
  if (v2) m["v2"] = true;
  m["hosted"] = true;
  if (pass) {
    m["pass"] = true;
    m["salt"] = salt;
  }
  return m;
}

// Sized first and filled with std::copy: g++ 12 warns falsely about inserts
// of a constant label's bytes in release builds.
Bytes signedV1(ByteView nonce) {
  Bytes out(labels::kHello1.size() + nonce.size());
  auto at = std::copy(labels::kHello1.begin(), labels::kHello1.end(), out.begin());
  std::copy(nonce.begin(), nonce.end(), at);
  return out;
}

Bytes signedV2(std::string_view lowerHost, ByteView nonce) {
  // The length goes into a single byte ahead of the host, so the host is cut to 255 bytes. That
  // byte also marks where the host stops and the nonce starts.
  std::string_view host = lowerHost.substr(0, 255);
  Bytes out(labels::kHello2.size() + 1 + host.size() + nonce.size());
  auto at = std::copy(labels::kHello2.begin(), labels::kHello2.end(), out.begin());
  *at++ = static_cast<std::uint8_t>(host.size());
  at = std::copy(host.begin(), host.end(), at);
  std::copy(nonce.begin(), nonce.end(), at);
  return out;
}

HelloVerdict judgeHello(const HubJson* object, ByteView nonce, const std::string& place, const HelloSetting& setting) {
  // Comes before the member checks because a relay's hello need not carry a key, signature or id.
  // With the federation off it falls through and is judged as a member's.
  if (object && setting.federationOn && isNumber(*object, "fed", 1)) {
    HelloVerdict v;
    v.kind = HelloVerdict::Kind::federation;
    return v;
  }
  if (!object) return refuse(badHello());
  const HubJson& o = *object;
  auto key = base64At(o, "key");
  auto sig = base64At(o, "sig");
  auto idAt = o.find("id");
  if (!key || !sig || idAt == o.end() || !idAt->is_string()) return refuse(badHello());
  const std::string& id = idAt->get_ref<const std::string&>();
  // The id must be the name derived from the key sent with it, so nobody can present their own key
  // under another account's id.
  if (!isLowerHex(id, 32) || nameOf(*key) != id) return refuse(badHello());

  if (setting.moves && setting.moves->retired(id)) {
    HubJson m = HubJson::object();
    m["ok"] = false;
    m["err"] = hub_text::kMoved;
    if (auto statement = setting.moves->statementOf(id)) m["move"] = *statement;
    return refuse(refusal(std::move(m), hub_close::kMoved, hub_text::kMoved));
  }

  // Any other value of "v", or none, is treated as version 1.
  bool v2 = isNumber(o, "v", 2);
  auto hostAt = o.find("host");
  std::optional<std::string> lowerHost;
  if (hostAt != o.end() && hostAt->is_string()) lowerHost = asciiLower(hostAt->get_ref<const std::string&>());
  // Nothing is verified until this is called, here or by passWait. A version-2 hello without a
  // string host fails, as there is no host to rebuild the signed text from.
  auto signatureGood = [&] {
    if (v2) return lowerHost && P256::verify(*key, signedV2(*lowerHost, nonce), *sig);
    return P256::verify(*key, signedV1(nonce), *sig);
  };

  // `pins` must be set; `moves` and `names` may be null.
  PassPins& pins = *setting.pins;
  bool passProven = false;
  // A phrase that cannot be read is never taken as none, and a proof cannot
  // be checked against it.
  if (pins.unread()) return refuse(passRefusal(hub_text::kPassNeeded, "needed"));
  if (pins.hasPass()) {
    auto passAt = o.find("pass");
    if (passAt == o.end()) return refuse(passRefusal(hub_text::kPassNeeded, "needed"));
    // The wait is consulted before the proof, so even a right phrase can be answered "busy". A
    // missing "pass" has already returned and is not recorded as a wrong guess, but one that isn't
    // a string is.
    if (auto wait = pins.passWait(place, id, signatureGood)) return refuse(passBusy(*wait));
    if (!passAt->is_string() || !pins.proofMatches(passAt->get_ref<const std::string&>(), nonce, id)) {
      pins.passWasWrong(place);
      return refuse(passRefusal(hub_text::kPassWrong, "wrong"));
    }
    passProven = true;
  }

  // With no names configured, no version-2 hello can pass the host test, so pinned accounts are
  // still let in with version 1.
  bool named = setting.names && !setting.names->empty();
  if (v2) {
    if (!lowerHost || !setting.names || !setting.names->contains(*lowerHost)) {
      return refuse(hostRefusal(hostAt == o.end() ? HubJson() : *hostAt));
    }
    if (!signatureGood()) return refuse(badHello());
    // Pins only after the signature holds; otherwise anyone could pin an account whose public key
    // they know.
    pins.sawV2(id, place);
  } else {
    // A pinned account is told to update only once its signature holds, so
    // the answer reveals nothing about pins to someone without the key.
    if (!signatureGood()) return refuse(badHello());
    if (named && pins.signsV2(id)) {
      HelloVerdict v;
      v.kind = pins.holdRefusal(id) ? HelloVerdict::Kind::refuseLater : HelloVerdict::Kind::refuse;
      v.refusal = newerWay();
      return v;
    }
  }

  ClientHello hello;
  // This empties the key that signatureGood refers to, so the lambda must not be called from here
  // on.
  hello.key = std::move(*key);
  hello.keyBase64 = o.find("key")->get<std::string>();
  hello.id = id;
  hello.v2 = v2;
  hello.peek = isTrue(o, "peek");
  hello.stamp = isTrue(o, "stamp");
  // A name that is too long or not a string leaves `device` empty; it does not refuse the hello.
  if (auto d = o.find("device");
      d != o.end() && d->is_string() && utf16Length(d->get_ref<const std::string&>()) <= 64) {
    hello.device = d->get<std::string>();
  }
  if (auto m = o.find("mode"); m != o.end() && m->is_string()) hello.mode = m->get<std::string>();

  HelloVerdict v;
  v.kind = HelloVerdict::Kind::admit;
  v.hello = std::move(hello);
  v.passProven = passProven;
  return v;
}

}  // namespace talvo_relay
