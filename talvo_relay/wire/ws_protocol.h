#pragma once
// RFC 6455 framing without I/O: the frame encoder and the reader that turns
// received bytes into messages, pings, pongs, a close or a failure. No
// extension and no subprotocol is ever agreed, so every RSV bit is an error.
// The WebSocket object (web_socket.h) drives these over a byte socket.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "talvo_relay/crypto/bytes.h"

namespace talvo_relay {

enum class WsRole { server, client };

enum class WsOpcode : std::uint8_t {
  continuation = 0,
  text = 1,
  binary = 2,
  close = 8,
  ping = 9,
  pong = 10,
};

// Close codes this layer uses itself.
namespace ws_close {
inline constexpr std::uint16_t kNormal = 1000;
inline constexpr std::uint16_t kGoingAway = 1001;
inline constexpr std::uint16_t kProtocolError = 1002;
inline constexpr std::uint16_t kInvalidData = 1007;
inline constexpr std::uint16_t kTooBig = 1009;
// The reason sent with kTooBig, whichever layer found the message too big.
inline constexpr std::string_view kTooBigReason = "too big";
// Longest close reason: a control payload holds 125 bytes, 2 are the code.
inline constexpr std::size_t kMaxReason = 123;
}  // namespace ws_close

// Whether bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isValidUtf8(ByteView bytes);
// The length of the longest prefix of `bytes` made of whole, well-formed
// UTF-8 sequences, where what follows is a sequence cut off at the end and
// well-formed so far; nothing when a byte there can be no part of UTF-8.
std::optional<std::size_t> utf8WholePrefix(ByteView bytes);

// Whether a close frame may carry this code: 1000 to 1003, 1007 to 1014 and
// the ranges 3000 to 4999 left to libraries and applications.
bool isValidCloseCode(int code);

// One frame. A client masks every frame it sends with a fresh key; a server
// sends `mask` as nothing.
Bytes encodeFrame(WsOpcode opcode, ByteView payload, bool final = true,
                  const std::optional<std::array<std::uint8_t, 4>>& mask = std::nullopt);

// The header of an unmasked frame whose payload is `length` bytes.
Bytes frameHeader(WsOpcode opcode, std::uint64_t length, bool final = true);

// The longest header of an unmasked frame.
inline constexpr std::size_t kMaxPlainHeader = 10;
// The same header written to `out` (room for kMaxPlainHeader bytes); its length.
std::size_t putFrameHeader(std::uint8_t* out, WsOpcode opcode, std::uint64_t length, bool final = true);

// The payload of a close frame: the code, then the reason in UTF-8.
Bytes closePayload(std::uint16_t code, std::string_view reason);

struct WsEvent {
  enum class Kind { text, binary, ping, pong, close, fail };
  Kind kind;
  // The message or control payload.
  Bytes data;
  // close: the peer's code (nothing when the frame had none); fail: the
  // code to close with.
  std::optional<std::uint16_t> code;
  // close: the peer's reason; fail: what was wrong.
  std::string reason;
};

class WsReader {
 public:
  // No message the relay takes is near this; it bounds a reader used
  // without a frame guard in front.
  static constexpr std::size_t kDefaultMaxMessage = 16 * 1024 * 1024;
  // The most a frame's header makes the reader set aside before its payload
  // arrives.
  static constexpr std::uint64_t kReserveAhead = 1024 * 1024;

  explicit WsReader(WsRole role, std::size_t maxMessage = kDefaultMaxMessage)
      : _role(role), _maxMessage(maxMessage) {}

  // Parses the next received bytes, appending every completed event. A
  // close or fail event is the last: later bytes are ignored.
  void feed(ByteView bytes, std::vector<WsEvent>& out);

  bool finished() const { return _finished; }

  // Where up to `most` more bytes of a data frame's payload may be read
  // straight into the message (masked, as they come): storage that lasts
  // until the next feed, or nothing between frames, inside a control frame
  // or in a frame shorter than kIntoFrom. A feed of bytes already there
  // copies nothing.
  std::span<std::uint8_t> into(std::size_t most);
  // Short frames come many to a read: they are copied out of the socket's
  // buffer, which costs less than lending storage for each.
  static constexpr std::uint64_t kIntoFrom = 16 * 1024;

  // Where a data message's storage may come from: a vector with room for
  // at least the bytes asked for, or an empty one (the reader allocates).
  void setBufferSource(std::function<Bytes(std::size_t)> source) { _source = std::move(source); }

 private:
  bool fail(std::vector<WsEvent>& out, std::uint16_t code, std::string why);
  bool headerDone(std::vector<WsEvent>& out);
  bool frameDone(std::vector<WsEvent>& out);
  bool putPayload(const std::uint8_t* p, std::size_t n, std::vector<WsEvent>& out);

  WsRole _role;
  std::size_t _maxMessage;
  bool _finished = false;
  std::function<Bytes(std::size_t)> _source;

  // The frame in progress.
  std::array<std::uint8_t, 14> _head{};
  std::size_t _headFill = 0;
  std::size_t _headNeed = 2;
  bool _inPayload = false;
  bool _final = false;
  WsOpcode _opcode = WsOpcode::continuation;
  bool _masked = false;
  std::array<std::uint8_t, 4> _key{};
  std::uint64_t _left = 0;
  std::uint64_t _length = 0;
  std::uint64_t _offset = 0;
  Bytes _control;

  // The data message in progress.
  bool _inMessage = false;
  WsOpcode _messageKind = WsOpcode::text;
  // The message's bytes so far are its first _filled; storage lent by
  // `into` may run past them.
  Bytes _message;
  std::size_t _filled = 0;
  // Of a text message: how many of its first bytes are whole, well-formed
  // UTF-8 sequences (the rest, at most 3, wait for their next fragment).
  std::size_t _utf8Done = 0;
};

}  // namespace talvo_relay
