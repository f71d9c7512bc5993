#pragma once
// The bytes of relay links: the signed texts of the relay handshake, the
// forwarded-packet frames, their size limits and close words, and the small
// counters and waits the links and the forwarding share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/wire/ws_protocol.h"

namespace talvo_relay {

namespace link_limits {
// Received byte frames longer than this close the link "too big".
inline constexpr std::size_t kBytes = 65'792;
// Text limits in characters (UTF-16 code units, as the other relays count).
inline constexpr std::size_t kText = 65'536;
inline constexpr std::size_t kLargeText = 2'097'152;
// Longer texts are parsed only on links with the large limit.
inline constexpr std::size_t kParsed = 8'192;
// A handshake frame longer than this is not a relay's.
inline constexpr std::size_t kHello = 4'096;
// Deeper JSON is dropped before it is parsed.
inline constexpr int kDepth = 64;
// What the frame guard lets through on a dialled relay link: the large text
// limit at three UTF-8 bytes a character, so that the size rule above, with
// its close frame, decides about every legal frame.
inline constexpr std::int64_t kGuard = 3 * static_cast<std::int64_t>(kLargeText);
// A forwarded packet's payload.
inline constexpr std::size_t kPayload = 65'568;
inline constexpr std::size_t kHead5 = 37;
inline constexpr std::size_t kHead6 = 53;
}  // namespace link_limits

// Close words of relay links.
namespace link_close {
// The protocol's own codes are the WebSocket layer's.
using ws_close::kGoingAway;
using ws_close::kNormal;
using ws_close::kTooBig;
inline constexpr std::string_view kSlow = "slow";
inline constexpr std::string_view kSelf = "self";
inline constexpr std::string_view kNo = "no";
inline constexpr std::string_view kRoom = "room";
inline constexpr std::string_view kStuck = "stuck";
inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kQuiet = "quiet";
inline constexpr std::string_view kSilent = "silent";
inline constexpr std::string_view kTooBigWord = "too big";
}  // namespace link_close

// Failure words of peers and of the handshake.
namespace link_words {
inline constexpr std::string_view kDown = "down";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kOff = "off";
inline constexpr std::string_view kRefused = "refused";
inline constexpr std::string_view kNotARelay = "not a relay";
inline constexpr std::string_view kNotTalking = "not a relay that talks to others";
inline constexpr std::string_view kBadAnswer = "bad answer";
}  // namespace link_words

// Outcome words between relays.
namespace fed_words {
inline constexpr std::string_view kLimit = "limit";
inline constexpr std::string_view kBig = "big";
inline constexpr std::string_view kRetired = "retired";
inline constexpr std::string_view kRefused = "refused";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kHome = "home";
inline constexpr std::string_view kTo = "to";
inline constexpr std::string_view kMoved = "moved";
inline constexpr std::string_view kFar = "far";
inline constexpr std::string_view kFull = "full";
}  // namespace fed_words

// One byte holding min(L, 255) and the first that many bytes of the text.
Bytes sizedOf(std::string_view text);

// The text a dialling relay signs.
Bytes dialBytes(ByteView theirNonce, std::string_view dialler, std::string_view answerer, ByteView ownNonce,
                bool stay, std::string_view url, std::string_view ownUrl);
// The text the answering relay signs.
Bytes answerBytes(ByteView ownNonce, std::string_view dialler, std::string_view answerer, std::string_view url);

// A forwarded packet: kind 5, or kind 6 naming the recipient's relay.
Bytes forwardFrame(std::uint32_t sequence, std::string_view to, std::string_view from,
                   const std::optional<std::string>& toRelay, ByteView payload);

// Length of UTF-8 text in UTF-16 code units (a four-byte sequence counts
// two); bytes that are not UTF-8 count one each.
std::size_t textUnits(ByteView text);

// Whether JSON text nests arrays and objects deeper than `most`; strings are
// skipped. Cheap enough to run before every parse.
bool nestsDeeper(ByteView text, int most);

// Wait before the next dial after `failures` failed ones in a row, in ms:
// 5 s doubling up to 600 s.
std::int64_t backoffMs(std::int64_t failures);
// Pause after the n-th "busy" or "limit" in a row, in ms: 15 s doubling up
// to 3600 s.
std::int64_t pauseAfterMs(std::int64_t n);

// A fixed-window counter: a window starts with the first event after the
// previous one ran out.
struct FixedCount {
  std::optional<std::int64_t> from;
  std::int64_t n = 0;

  bool take(std::int64_t now, std::int64_t window, std::int64_t most, std::int64_t by = 1);
  bool over(std::int64_t now, std::int64_t window) const { return !from || now - *from >= window; }
  void back(std::int64_t by = 1) { n = n - by > 0 ? n - by : 0; }
};

}  // namespace talvo_relay
