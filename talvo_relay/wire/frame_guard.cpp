#include "talvo_relay/wire/frame_guard.h"

#include <algorithm>

namespace talvo_relay {

std::optional<Bytes> FrameGuard::pass(ByteView chunk) {
  Bytes out;
  switch (scan(chunk, out)) {
    case Scan::refused:
      return std::nullopt;
    case Scan::whole:
      return Bytes(chunk.begin(), chunk.end());
    default:
      return out;
  }
}

std::optional<ByteView> FrameGuard::pass(ByteView chunk, Bytes& out) {
  out.clear();
  switch (scan(chunk, out)) {
    case Scan::refused:
      return std::nullopt;
    case Scan::whole:
      return chunk;
    default:
      return ByteView(out);
  }
}

FrameGuard::Scan FrameGuard::scan(ByteView chunk, Bytes& out) {
  if (_reason) return Scan::refused;
  std::size_t runStart = 0;  // first byte of the chunk not yet copied
  // Until something is held back or moved, what passes is the chunk itself
  // up to runStart: nothing is copied.
  bool whole = !_diverting;
  auto copyOut = [&] {
    if (!whole) return;
    out.assign(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(runStart));
    whole = false;
  };
  // Copies the run before `end` out, or into the diverted frame.
  auto flushTo = [&](std::size_t end) {
    if (whole) {
      runStart = end;
      return;
    }
    Bytes& to = _diverting ? _current : out;
    to.insert(to.end(), chunk.begin() + static_cast<std::ptrdiff_t>(runStart),
              chunk.begin() + static_cast<std::ptrdiff_t>(end));
    runStart = end;
  };
  auto refuse = [&](std::string_view why) {
    _reason = std::string(why);
    return Scan::refused;
  };

  const std::size_t n = chunk.size();
  std::size_t i = 0;
  while (i < n) {
    // Frame done handling is shared by the steps that can end a frame.
    bool frameDone = false;
    bool startPayload = false;
    bool lengthDone = false;
    const std::uint8_t b = chunk[i];
    switch (_step) {
      case 0: {
        if (b & 0x70) return refuse(guard_refusal::kBits);
        _final = (b & 0x80) != 0;
        _control = (b & 0x08) != 0;
        const int opcode = b & 0x0F;
        if (_control) {
          if (opcode > 10) return refuse(guard_refusal::kKind);
          if (!_final) return refuse(guard_refusal::kControlInPieces);
        } else if (opcode == 0) {
          if (!_inMessage) return refuse(guard_refusal::kPieceOfNoMessage);
          if (++_pieces > kPieceLimit) return refuse(guard_refusal::kTooManyPieces);
        } else if (opcode >= 3) {
          return refuse(guard_refusal::kKind);
        } else {
          if (_inMessage) return refuse(guard_refusal::kBegunInside);
          _inMessage = true;
          ++_begun;
          _messageLength = 0;
          _pieces = 1;
        }
        if (_inMessage && (opcode == 9 || opcode == 10)) {
          flushTo(i);
          copyOut();
          _diverting = true;
        }
        ++i;
        _step = 1;
        break;
      }
      case 1: {
        _masked = (b & 0x80) != 0;
        const int len7 = b & 0x7F;
        ++i;
        if (len7 <= 125) {
          _frameLength = len7;
          if (_diverting) {
            if (len7 == 0) {
              // An empty ping or pong costs nothing to keep in place.
              flushTo(i);
              out.insert(out.end(), _current.begin(), _current.end());
              _current.clear();
              _diverting = false;
            } else if (++_controlsInMessage > kControlLimit) {
              return refuse(guard_refusal::kTooManyControls);
            }
          }
          lengthDone = true;
        } else if (_control) {
          return refuse(guard_refusal::kControlTooLong);
        } else {
          _lengthLeft = len7 == 126 ? 2 : 8;
          _frameLength = 0;
          _step = 2;
        }
        break;
      }
      case 2: {
        _frameLength = _frameLength * 256 + b;
        ++i;
        if (_messageLength + _frameLength > currentLimit()) return refuse(guard_refusal::kTooLong);
        if (--_lengthLeft == 0) lengthDone = true;
        break;
      }
      case 3: {
        const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(_left), n - i);
        i += k;
        _left -= static_cast<std::int64_t>(k);
        if (_left == 0) startPayload = true;
        break;
      }
      default: {  // 4: payload
        const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(_left), n - i);
        i += k;
        _left -= static_cast<std::int64_t>(k);
        if (!_control) _partial += static_cast<std::int64_t>(k);
        if (_left == 0) frameDone = true;
        break;
      }
    }

    if (lengthDone) {
      if (!_control) {
        _messageLength += _frameLength;
        if (_messageLength > currentLimit()) return refuse(guard_refusal::kTooLong);
      } else if (_frameLength > 125) {
        return refuse(guard_refusal::kControlTooLong);
      }
      if (_masked) {
        _step = 3;
        _left = 4;
      } else {
        startPayload = true;
      }
    }
    if (startPayload) {
      _left = _frameLength;
      _step = 4;
      if (_left == 0) frameDone = true;
    }
    if (frameDone) {
      if (!_control && _final) {
        _inMessage = false;
        _partial = 0;
        _ended = true;
      }
      if (_control && _diverting) {
        flushTo(i);
        _held.insert(_held.end(), _current.begin(), _current.end());
        _current.clear();
        _diverting = false;
      }
      _step = 0;
    }
    if (_ended) {
      flushTo(i);
      if (!_held.empty()) copyOut();
      out.insert(out.end(), _held.begin(), _held.end());
      _held.clear();
      _controlsInMessage = 0;
      _ended = false;
    }
  }
  flushTo(n);
  return whole ? Scan::whole : Scan::copied;
}

}  // namespace talvo_relay
