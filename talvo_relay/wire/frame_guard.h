#pragma once
// An incremental checker of the received WebSocket frame stream, run on the
// raw bytes before the protocol layer sees them. It refuses oversized,
// malformed or abusive input, and holds back pings and pongs that arrive
// between the pieces of a fragmented message until that message has ended,
// so the protocol layer never has to interleave them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "talvo_relay/crypto/bytes.h"

namespace talvo_relay {

// Refusal texts of the guard.
namespace guard_refusal {
inline constexpr std::string_view kBits = "a frame with bits no extension agreed";
inline constexpr std::string_view kKind = "a frame of no kind a WebSocket has";
inline constexpr std::string_view kControlInPieces = "a control frame in pieces";
inline constexpr std::string_view kPieceOfNoMessage = "a piece of no message";
inline constexpr std::string_view kTooManyPieces = "a message in too many pieces";
inline constexpr std::string_view kBegunInside = "a message begun inside another";
inline constexpr std::string_view kControlTooLong = "a control frame too long";
inline constexpr std::string_view kTooLong = "a message longer than this door takes";
inline constexpr std::string_view kTooManyControls = "too many control frames inside one message";
}  // namespace guard_refusal

class FrameGuard {
 public:
  // Later-message limits of the two roles.
  static constexpr std::int64_t kServerLimit = 1'048'576;
  static constexpr std::int64_t kClientLimit = 131'072;
  // The first data message of a connection is held to this.
  static constexpr std::int64_t kFirstLimit = 16'384;
  static constexpr std::int64_t kPieceLimit = 1024;
  static constexpr std::int64_t kControlLimit = 32;

  explicit FrameGuard(std::int64_t limit) : _limit(limit) {}

  // The bytes to hand on for the next received chunk (possibly empty, with
  // held controls moved behind the message they interrupted), or nothing
  // when the input is refused. After a refusal every call gives nothing.
  std::optional<Bytes> pass(ByteView chunk);
  // The same without a copy where it can: when nothing in the chunk is held
  // back or moved, the chunk itself, else `out` filled with what passes
  // (its storage reused).
  std::optional<ByteView> pass(ByteView chunk, Bytes& out);

  // Set at the first refusal and never cleared.
  const std::optional<std::string>& reason() const { return _reason; }
  // Payload bytes of the data message in progress received so far.
  std::int64_t partialBytes() const { return _partial; }
  // Payload bytes still to come of the data frame in progress, which pass
  // as they are (0 between frames and inside a control frame).
  std::int64_t payloadLeft() const { return _step == 4 && !_control && !_diverting ? _left : 0; }

 private:
  enum class Scan { refused, whole, copied };
  // Checks the chunk; what passes is the whole chunk, or `out`.
  Scan scan(ByteView chunk, Bytes& out);
  std::int64_t currentLimit() const { return _begun <= 1 ? kFirstLimit : _limit; }

  std::int64_t _limit;
  std::optional<std::string> _reason;
  std::int64_t _partial = 0;
  int _step = 0;
  bool _final = false;
  bool _control = false;
  bool _masked = false;
  int _lengthLeft = 0;
  std::int64_t _frameLength = 0;
  std::int64_t _left = 0;
  bool _inMessage = false;
  std::int64_t _begun = 0;
  std::int64_t _messageLength = 0;
  std::int64_t _pieces = 0;
  Bytes _held;
  Bytes _current;
  std::int64_t _controlsInMessage = 0;
  bool _diverting = false;
  bool _ended = false;
};

}  // namespace talvo_relay
