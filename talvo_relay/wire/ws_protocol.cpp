/*
 * Builds WebSocket frames from payloads and turns received bytes, cut into pieces of any size,
 * back into events. The reader gathers a header byte by byte until headerDone can judge it;
 * control payloads then collect in _control, while data payloads pass through putPayload into
 * _message, and frameDone acts once _left is 0. As the two buffers are separate, a ping between
 * two fragments leaves the unfinished message alone. A helper that returns false has set
 * _finished, and feed takes nothing more after that. A caller of into must hand the bytes it read
 * there to the next feed.
 */
#include "talvo_relay/wire/ws_protocol.h"

#include <algorithm>
#include <cstring>

namespace talvo_relay {

namespace {

constexpr const char* kNotUtf8 = "a text message that is not UTF-8";

// XORs bytes with the mask key, the key's byte `phase` first; eight bytes at
// a time where it can.
void unmask(std::uint8_t* p, std::size_t n, const std::array<std::uint8_t, 4>& key, std::size_t phase) {
  std::size_t i = 0;
  // Goes byte by byte until phase + i is a multiple of 4, because the word below starts with
  // key[0]. With phase 3, one byte takes key[3] and the words follow.
  for (; i < n && ((phase + i) & 3) != 0; ++i) p[i] ^= key[(phase + i) & 3];
  if (n - i >= 8) {
    std::uint8_t eight[8];
    for (int k = 0; k < 8; ++k) eight[k] = key[static_cast<std::size_t>(k & 3)];
    // The word is loaded from key bytes in memory order, just as the data is, so the XOR gives the
    // same result on either endianness; memcpy also allows p to be unaligned.
    std::uint64_t word;
    std::memcpy(&word, eight, 8);
    for (; n - i >= 8; i += 8) {
      std::uint64_t v;
      std::memcpy(&v, p + i, 8);
      v ^= word;
      std::memcpy(p + i, &v, 8);
    }
  }
  for (; i < n; ++i) p[i] ^= key[(phase + i) & 3];
}

}  // namespace

std::optional<std::size_t> utf8WholePrefix(ByteView b) {
  std::size_t i = 0;
  const std::size_t n = b.size();
  while (i < n) {
    // Runs of ASCII, eight bytes at a time.
    while (n - i >= 8) {
      std::uint64_t v;
      std::memcpy(&v, b.data() + i, 8);
      // A set top bit means one of the eight bytes is not ASCII. The code below then steps over
      // single bytes until it reaches that one.
      if (v & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i == n) break;
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      // Lands here for a stray continuation byte (0x80 to 0xBF), for 0xC0 and 0xC1, which could
      // only start overlong forms, and for 0xF5 and up.
      return std::nullopt;
    }
    const std::size_t have = std::min(len, n - i);
    // The second byte is checked even when the sequence is cut off, so ED A0 is refused at once,
    // while E2 82 is still a possible start.
    if (have >= 2 && (b[i + 1] < lo || b[i + 1] > hi)) return std::nullopt;
    for (std::size_t k = 2; k < have; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return std::nullopt;
    }
    if (have < len) return i;  // cut off, well-formed so far
    i += len;
  }
  return n;
}

bool isValidUtf8(ByteView b) {
  // A sequence cut off at the end makes the prefix shorter than the input and so counts as invalid
  // here. Empty input is valid.
  const std::optional<std::size_t> whole = utf8WholePrefix(b);
  return whole && *whole == b.size();
}

bool isValidCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

namespace {

void putHeader(Bytes& f, WsOpcode opcode, std::uint64_t n, bool final, bool masked) {
  f.push_back(static_cast<std::uint8_t>((final ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode)));
  const std::uint8_t m = masked ? 0x80 : 0x00;
  // The shortest length form is chosen, high byte first: 125 fits in the second byte itself, 300
  // becomes 126, 01, 2C, and 65536 becomes 127 and eight bytes.
  if (n <= 125) {
    f.push_back(static_cast<std::uint8_t>(m | n));
  } else if (n <= 0xFFFF) {
    f.push_back(m | 126);
    f.push_back(static_cast<std::uint8_t>(n >> 8));
    f.push_back(static_cast<std::uint8_t>(n));
  } else {
    f.push_back(m | 127);
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<std::uint8_t>(n >> s));
  }
}

}  // namespace

Bytes frameHeader(WsOpcode opcode, std::uint64_t length, bool final) {
  Bytes f;
  f.reserve(10);
  putHeader(f, opcode, length, final, false);
  return f;
}

// Writes the same layout as putHeader with the mask bit clear, so a change to one belongs in both.
// The result is 2, 4 or 10.
std::size_t putFrameHeader(std::uint8_t* out, WsOpcode opcode, std::uint64_t length, bool final) {
  std::size_t n = 0;
  out[n++] = static_cast<std::uint8_t>((final ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode));
  if (length <= 125) {
    out[n++] = static_cast<std::uint8_t>(length);
  } else if (length <= 0xFFFF) {
    out[n++] = 126;
    out[n++] = static_cast<std::uint8_t>(length >> 8);
    out[n++] = static_cast<std::uint8_t>(length);
  } else {
    out[n++] = 127;
    for (int s = 56; s >= 0; s -= 8) out[n++] = static_cast<std::uint8_t>(length >> s);
  }
  return n;
}

Bytes encodeFrame(WsOpcode opcode, ByteView payload, bool final,
                  const std::optional<std::array<std::uint8_t, 4>>& mask) {
  Bytes f;
  // 14 is the longest header: 2 bytes, 8 of extended length and 4 of mask key. The frame is thus
  // built in one allocation.
  f.reserve(14 + payload.size());
  putHeader(f, opcode, payload.size(), final, mask.has_value());
  if (mask) {
    f.insert(f.end(), mask->begin(), mask->end());
    const std::size_t at = f.size();
    f.insert(f.end(), payload.begin(), payload.end());
    // Masks the copy, leaving the caller's payload as it was. The phase is 0 because the key
    // starts afresh with each frame.
    unmask(f.data() + at, payload.size(), *mask, 0);
  } else {
    f.insert(f.end(), payload.begin(), payload.end());
  }
  return f;
}

// The code goes high byte first, so 1000 is 03 E8. Neither the code nor the reason's length is
// checked here; keeping to kMaxReason is up to the caller.
Bytes closePayload(std::uint16_t code, std::string_view reason) {
  Bytes p(2 + reason.size());
  p[0] = static_cast<std::uint8_t>(code >> 8);
  p[1] = static_cast<std::uint8_t>(code);
  std::copy(reason.begin(), reason.end(), p.begin() + 2);
  return p;
}

// Returns false every time, so that a caller can report an error and stop in one return statement.
bool WsReader::fail(std::vector<WsEvent>& out, std::uint16_t code, std::string why) {
  _finished = true;
  out.push_back(WsEvent{WsEvent::Kind::fail, {}, code, std::move(why)});
  return false;
}

void WsReader::feed(ByteView bytes, std::vector<WsEvent>& out) {
  std::size_t i = 0;
  while (i < bytes.size() && !_finished) {
    if (!_inPayload) {
      _head[_headFill++] = bytes[i++];
      if (_headFill == 2) {
        // The second byte tells how many more header bytes follow.
        const std::uint8_t len7 = _head[1] & 0x7F;
        // A masked frame with len7 126 needs 2 + 2 + 4 = 8 bytes; the largest sum, 14, is the size
        // of _head. A short unmasked frame stays at 2 and is complete on this very byte.
        _headNeed = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((_head[1] & 0x80) ? 4 : 0);
      }
      if (_headFill == _headNeed && !headerDone(out)) return;
      continue;
    }
    // Takes no more than the current frame still lacks, since one read may hold several frames.
    // The minimum is taken in 64 bits, before narrowing.
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(_left, bytes.size() - i));
    if (static_cast<std::uint8_t>(_opcode) & 0x08) {
      const std::size_t at = _control.size();
      _control.insert(_control.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i),
                      bytes.begin() + static_cast<std::ptrdiff_t>(i + k));
      // _offset carries the key position across feeds: after 5 payload bytes, the next one takes
      // key[1]. It must therefore advance only after unmasking.
      if (_masked) unmask(_control.data() + at, k, _key, static_cast<std::size_t>(_offset & 3));
    } else {
      if (!putPayload(bytes.data() + i, k, out)) return;
    }
    _offset += k;
    _left -= k;
    i += k;
    if (_left == 0 && !frameDone(out)) return;
  }
}

std::span<std::uint8_t> WsReader::into(std::size_t most) {
  // Tests the frame's full length, not what is left of it, so the short tail of a long frame is
  // still lent out.
  if (_finished || !_inPayload || (static_cast<std::uint8_t>(_opcode) & 0x08) || _length < kIntoFrom) return {};
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(_left, most));
  // Within the frame, which was checked against the size cap.
  if (_message.size() < _filled + k) _message.resize(_filled + k);
  return {_message.data() + _filled, k};
}

// Appends payload bytes to the message and unmasks them there; bytes read
// straight into place are not copied.
bool WsReader::putPayload(const std::uint8_t* p, std::size_t n, std::vector<WsEvent>& out) {
  std::uint8_t* at = _message.data() + _filled;
  // The part that fits in storage already lent. With _filled 100, a size of 150 and n 80, 50 bytes
  // are moved into place and 30 appended.
  const std::size_t inPlace = std::min(n, _message.size() - _filled);
  if (p != at && inPlace > 0) std::memmove(at, p, inPlace);
  if (n > inPlace) _message.insert(_message.end(), p + inPlace, p + n);
  if (_masked) unmask(_message.data() + _filled, n, _key, static_cast<std::size_t>(_offset & 3));
  _filled += n;
  if (_messageKind != WsOpcode::text) return true;
  // Text is checked as it comes, from where the last whole sequence ended,
  // so a bad byte ends the message before the rest of it is taken.
  const std::optional<std::size_t> whole =
      utf8WholePrefix(ByteView(_message.data() + _utf8Done, _filled - _utf8Done));
  if (!whole) return fail(out, ws_close::kInvalidData, kNotUtf8);
  // If C3 A9 arrives split, the first call leaves this count where it was and the second checks
  // both bytes together.
  _utf8Done += *whole;
  return true;
}

bool WsReader::headerDone(std::vector<WsEvent>& out) {
  const std::uint8_t b0 = _head[0], b1 = _head[1];
  // Reset before any check, so the next header starts clean; the bytes in _head stay readable for
  // the rest of this call.
  _headFill = 0;
  _headNeed = 2;
  if (b0 & 0x70) return fail(out, ws_close::kProtocolError, "reserved bits set");
  _final = (b0 & 0x80) != 0;
  const std::uint8_t op = b0 & 0x0F;
  _masked = (b1 & 0x80) != 0;
  if (_masked != (_role == WsRole::server)) {
    return fail(out, ws_close::kProtocolError, _masked ? "a masked frame from a server" : "an unmasked frame from a client");
  }
  const bool control = (op & 0x08) != 0;
  if (op != 0 && op != 1 && op != 2 && op != 8 && op != 9 && op != 10) {
    return fail(out, ws_close::kProtocolError, "an unknown opcode");
  }
  std::uint64_t len = b1 & 0x7F;
  std::size_t at = 2;
  if (len == 126) {
    len = (std::uint64_t{_head[2]} << 8) | _head[3];
    // From here on, `at` is where the mask key starts, just past the extended length.
    at = 4;
  } else if (len == 127) {
    len = 0;
    for (std::size_t k = 0; k < 8; ++k) len = (len << 8) | _head[2 + k];
    at = 10;
    if (len >> 63) return fail(out, ws_close::kProtocolError, "a length with its top bit set");
  }
  if (control) {
    if (!_final) return fail(out, ws_close::kProtocolError, "a fragmented control frame");
    if (len > 125) return fail(out, ws_close::kProtocolError, "a control frame too long");
    _control.clear();
  } else if (op == 0) {
    if (!_inMessage) return fail(out, ws_close::kProtocolError, "a continuation of no message");
  } else {
    if (_inMessage) return fail(out, ws_close::kProtocolError, "a message begun inside another");
    _inMessage = true;
    _messageKind = static_cast<WsOpcode>(op);
    _message.clear();
    _filled = 0;
    _utf8Done = 0;
  }
  // The cap covers all fragments together. Subtracting cannot wrap, as every accepted frame kept
  // _filled within _maxMessage, whereas _filled + len might overflow. With a cap of 100 and 60
  // filled, 40 passes and 41 fails.
  if (!control && len > _maxMessage - _filled) {
    return fail(out, ws_close::kTooBig, "a message too big");
  }
  // Room for the whole frame at once, so a payload that comes in pieces is
  // not copied again as the buffer grows; a header alone claims at most
  // kReserveAhead.
  if (!control) {
    const std::size_t need = _filled + static_cast<std::size_t>(std::min<std::uint64_t>(len, kReserveAhead));
    // The source is asked only while the message holds no bytes, because taking its vector
    // replaces _message. One with too little room is dropped and the reserve below serves instead.
    if (need > _message.capacity() && _filled == 0 && _source) {
      Bytes spare = _source(need);
      if (spare.capacity() >= need) {
        spare.clear();
        _message = std::move(spare);
      }
    }
    // A little more than the payload: a server that sends the message on
    // puts its frame header in front in the same buffer.
    if (need > _message.capacity()) _message.reserve(std::max(need + kMaxPlainHeader, 2 * _message.capacity()));
  }
  if (_masked) std::copy_n(_head.begin() + static_cast<std::ptrdiff_t>(at), 4, _key.begin());
  _opcode = static_cast<WsOpcode>(op);
  _left = len;
  _length = len;
  _offset = 0;
  _inPayload = true;
  // An empty frame has no payload byte that would lead feed to frameDone, so it is finished here.
  if (len == 0) return frameDone(out);
  return true;
}

bool WsReader::frameDone(std::vector<WsEvent>& out) {
  _inPayload = false;
  switch (_opcode) {
    case WsOpcode::ping:
      out.push_back(WsEvent{WsEvent::Kind::ping, std::move(_control), std::nullopt, {}});
      // A moved-from vector has no promised content, so it is emptied before reuse.
      _control.clear();
      return true;
    case WsOpcode::pong:
      out.push_back(WsEvent{WsEvent::Kind::pong, std::move(_control), std::nullopt, {}});
      _control.clear();
      return true;
    case WsOpcode::close: {
      WsEvent e{WsEvent::Kind::close, {}, std::nullopt, {}};
      // An empty close payload is allowed and gives an event without a code; a single byte cannot
      // hold one.
      if (_control.size() == 1) return fail(out, ws_close::kProtocolError, "a close frame of one byte");
      if (_control.size() >= 2) {
        const int code = (_control[0] << 8) | _control[1];
        if (!isValidCloseCode(code)) return fail(out, ws_close::kProtocolError, "a close code nobody may send");
        ByteView reason = ByteView(_control).subspan(2);
        if (!isValidUtf8(reason)) return fail(out, ws_close::kInvalidData, "a close reason that is not UTF-8");
        e.code = static_cast<std::uint16_t>(code);
        e.reason = textOf(reason);
      }
      _finished = true;
      out.push_back(std::move(e));
      return false;
    }
    default:
      break;
  }
  // _inMessage stays true, so the next data frame has to be a continuation.
  if (!_final) return true;
  _inMessage = false;
  // Cuts off lent storage that was never filled, so the event carries exactly the message.
  _message.resize(_filled);
  // Goes by the kind noted at the first frame, since the last frame of a fragmented message has
  // the continuation opcode.
  if (_messageKind == WsOpcode::text) {
    // Every byte was checked as it came; only a sequence cut off by the end
    // is left.
    if (_utf8Done != _filled) return fail(out, ws_close::kInvalidData, kNotUtf8);
    out.push_back(WsEvent{WsEvent::Kind::text, std::move(_message), std::nullopt, {}});
  } else {
    out.push_back(WsEvent{WsEvent::Kind::binary, std::move(_message), std::nullopt, {}});
  }
  _message.clear();
  _filled = 0;
  return true;
}

}  // namespace talvo_relay
