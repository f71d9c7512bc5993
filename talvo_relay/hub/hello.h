#pragma once
// The member hello: the server's greeting, the client's signed hello in its
// two versions, and the verdict on it (refusal texts and close codes, the
// pass phrase, pins and moved accounts). Pure of sockets, so the whole
// decision runs on a manual loop in tests.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/hub/hub_names.h"
#include "talvo_relay/wire/ws_protocol.h"

namespace talvo_relay {

class Moves;
class PassPins;

using HubJson = nlohmann::ordered_json;

namespace hub_close {
// The protocol's own codes are the WebSocket layer's.
using ws_close::kGoingAway;
using ws_close::kNormal;
using ws_close::kTooBig;
inline constexpr int kBadHello = 4400;
inline constexpr int kNoHello = 4401;  // also the pass phrase refusals
inline constexpr int kForbidden = 4403;
inline constexpr int kReplaced = 4409;
inline constexpr int kMoved = 4410;
inline constexpr int kRoomsMoved = 4012;
inline constexpr int kFull = 4503;
}  // namespace hub_close

namespace hub_text {
inline constexpr std::string_view kBadHello = "bad hello";
inline constexpr std::string_view kNoHello = "no hello";
inline constexpr std::string_view kPass = "pass";
inline constexpr std::string_view kMoved = "moved";
inline constexpr std::string_view kRoomsMoved = "rooms moved";
inline constexpr std::string_view kFull = "full";
inline constexpr std::string_view kReplaced = "replaced";
inline constexpr std::string_view kLooked = "looked";
inline constexpr std::string_view kTooBig = "too big";
inline constexpr std::string_view kNewerWay = "This account signs in a newer way now: update Orvane on this device.";
inline constexpr std::string_view kPassNeeded = "This relay asks for a pass phrase.";
inline constexpr std::string_view kPassBusy = "Too many wrong pass phrases lately. Try again in a while.";
inline constexpr std::string_view kPassWrong = "That pass phrase isn't this relay's.";
}  // namespace hub_text

// A refusal: the object sent first (null for none) and the close.
struct HelloRefusal {
  HubJson message;
  int code = 0;
  std::string reason;
};

// A hello that passed every check.
struct ClientHello {
  Bytes key;
  std::string keyBase64;
  std::string id;
  bool v2 = false;
  bool peek = false;
  std::string device;
  bool stamp = false;
  std::optional<std::string> mode;  // as sent, when a string
};

struct HelloVerdict {
  enum class Kind {
    admit,        // `hello` is set
    refuse,       // send `refusal` and close now
    refuseLater,  // a pinned account's repeated version-1 hello: refuse after the delay
    federation,   // a relay's hello: hand the connection to the federation
  };
  Kind kind = Kind::refuse;
  HelloRefusal refusal;
  std::optional<ClientHello> hello;
  bool passProven = false;
};

// What the verdict consults. The pins record what the hello teaches them.
struct HelloSetting {
  bool federationOn = false;
  const Moves* moves = nullptr;
  PassPins* pins = nullptr;
  const NameSet* names = nullptr;
};

// The greeting that carries the nonce; `card` when the federation has one.
HubJson serverHello(std::string_view nonceHex, const HubJson* card, bool v2, bool pass, std::string_view salt);

// The signed texts of the two versions.
Bytes signedV1(ByteView nonce);
Bytes signedV2(std::string_view lowerHost, ByteView nonce);

// The verdict on the first frame: `object` is null unless it was a text frame
// holding a JSON object.
HelloVerdict judgeHello(const HubJson* object, ByteView nonce, const std::string& place, const HelloSetting& setting);

HelloRefusal badHello();
HelloRefusal hostRefusal(const HubJson& host);
HelloRefusal passBusy(std::int64_t waitMs);

// Length of UTF-8 text in UTF-16 code units.
std::size_t utf16Length(std::string_view text);

}  // namespace talvo_relay
