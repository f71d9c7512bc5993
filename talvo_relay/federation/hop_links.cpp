#include "talvo_relay/federation/hop_links.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace talvo_relay {

namespace {

void putU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t hopU32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The hop number of a message: an integer (not a float) in 0 .. 2^32 - 1.
std::optional<std::uint32_t> hopNumberOf(const FedJson& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("h");
  if (it == message.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v <= 0xFFFF'FFFFu) return static_cast<std::uint32_t>(v);
  } else if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v >= 0 && v <= 0xFFFF'FFFF) return static_cast<std::uint32_t>(v);
  }
  return std::nullopt;
}

std::string hopMessage(std::string_view t, std::uint32_t number) {
  FedJson m = FedJson::object();
  m["t"] = t;
  m["h"] = number;
  return dumpJson(m);
}

}  // namespace

Bytes hopDataFrame(std::uint32_t number, ByteView piece) {
  Bytes frame(hop_limits::kHead + piece.size());
  frame[0] = hop_limits::kData;
  putU32(frame.data() + 1, number);
  if (!piece.empty()) std::copy(piece.begin(), piece.end(), frame.begin() + hop_limits::kHead);
  return frame;
}

Bytes hopAckFrame(std::uint32_t number, std::uint32_t count) {
  Bytes frame(hop_limits::kAckSize);
  frame[0] = hop_limits::kAck;
  putU32(frame.data() + 1, number);
  putU32(frame.data() + 5, count);
  return frame;
}

// ---- one pipe ----

LinkPipe::LinkPipe(HopLinks& links, const std::shared_ptr<HopWire>& wire, std::uint32_t number)
    : _links(&links), _wire(wire), _wireKey(wire.get()), _number(number), _last(links.nowMs()) {}

void LinkPipe::send(ByteView bytes) {
  if (_ended || !_links) return;
  auto wire = _wire.lock();
  if (!wire || !wire->wireOpen()) return;
  _last = _links->nowMs();
  for (std::size_t at = 0; at < bytes.size(); at += hop_limits::kPiece) {
    const ByteView piece = bytes.subspan(at, std::min(hop_limits::kPiece, bytes.size() - at));
    try {
      wire->wireBytes(std::make_shared<const Bytes>(hopDataFrame(_number, piece)));
    } catch (const std::exception&) {
      // Counted all the same: the link's loss ends the pipe.
    }
    _unacked += static_cast<std::int64_t>(piece.size());
  }
}

void LinkPipe::sendFrame(Bytes&& frame) {
  if (_ended || !_links) return;
  auto wire = _wire.lock();
  if (!wire || !wire->wireOpen()) return;
  _last = _links->nowMs();
  putU32(frame.data() + 1, _number);
  const auto n = static_cast<std::int64_t>(frame.size() - hop_limits::kHead);
  auto shared = std::make_shared<const Bytes>(std::move(frame));
  try {
    wire->wireBytes(shared);
  } catch (const std::exception&) {
    // Counted all the same: the link's loss ends the pipe.
  }
  _unacked += n;
  // The frame before this one is let go now, this one with the next: let go
  // at once, the last piece of a read often borders the top of the heap,
  // and with 128 KiB free there glibc hands the memory back to the system
  // for the next read to fault in again. Let go a piece later, a newer
  // buffer lies above it and the next allocation reuses it.
  _links->keepSent(std::move(shared));
}

bool LinkPipe::passesOn(std::size_t n) const {
  // What send would cut or leave out takes the ordinary way.
  return n > 0 && n <= hop_limits::kPiece && !_partner.expired();
}

void LinkPipe::heardFrame(Bytes&& frame) {
  if (_ended || !_links) return;
  const std::size_t n = frame.size() - hop_limits::kHead;
  if (!passesOn(n)) return heard(ByteView(frame).subspan(hop_limits::kHead));
  _last = _links->nowMs();
  // Held back, the frame waits as it came: a splice whose partner's window
  // is full (the usual state of a fast stream) copies nothing either.
  if (_paused || !_queue.empty()) return hold(std::move(frame));
  passOn(std::move(frame));
  ack(static_cast<std::int64_t>(n));
}

void LinkPipe::passOn(Bytes&& frame) {
  auto to = _partner.lock();
  const std::size_t n = frame.size() - hop_limits::kHead;
  if (!to || !passesOn(n)) {
    if (onData) onData(ByteView(frame).subspan(hop_limits::kHead));
    return;
  }
  to->sendFrame(std::move(frame));
  if (to->unacked() >= hop_limits::kWindow) pause();
}

void LinkPipe::heard(ByteView bytes) {
  if (_ended || !_links) return;
  _last = _links->nowMs();
  if (!_paused && onData) {
    onData(bytes);
    ack(static_cast<std::int64_t>(bytes.size()));
    return;
  }
  hold(hopDataFrame(_number, bytes));
}

void LinkPipe::hold(Bytes&& frame) {
  // A small piece may lie in a large reused read buffer: what waits holds
  // about as much memory as it counts.
  if (frame.capacity() > 2 * frame.size() + 64) frame.shrink_to_fit();
  _buffered += static_cast<std::int64_t>(frame.size() - hop_limits::kHead);
  _queue.push_back(std::move(frame));
  if (_buffered > hop_limits::kBuffer) {
    auto keep = shared_from_this();
    end();
    if (onEnd) onEnd();
  }
}

void LinkPipe::ack(std::int64_t n) {
  // The count is 32 bits wide: a sum that would outgrow it goes first.
  if (_ackQueued && _ackDue + n > std::int64_t{0xFFFF'FFFF}) sendAck();
  _ackDue += n;
  if (_ackQueued) return;
  if (!_links || !_links->loop().handling()) return sendAck();
  _ackQueued = true;
  _links->loop().defer([pipe = weak_from_this()] {
    if (auto p = pipe.lock()) p->sendAck();
  });
}

void LinkPipe::sendAck() {
  _ackQueued = false;
  const auto n = static_cast<std::uint32_t>(std::exchange(_ackDue, 0));
  auto wire = _wire.lock();
  if (!wire) return;
  try {
    wire->wireBytes(std::make_shared<const Bytes>(hopAckFrame(_number, n)));
  } catch (const std::exception&) {
  }
}

void LinkPipe::acked(std::int64_t n) {
  const std::int64_t old = _unacked;
  _unacked = std::clamp<std::int64_t>(old - n, 0, hop_limits::kMaxUnacked);
  if (_links) _last = _links->nowMs();
  if (old >= hop_limits::kWindow && _unacked < hop_limits::kWindow && onResume) onResume();
}

void LinkPipe::resume() {
  if (!_paused || _ended) return;
  auto keep = shared_from_this();
  _paused = false;
  std::int64_t sum = 0;
  while (!_queue.empty() && !_paused && !_ended) {
    Bytes frame = std::move(_queue.front());
    _queue.pop_front();
    const auto n = static_cast<std::int64_t>(frame.size() - hop_limits::kHead);
    _buffered -= n;
    passOn(std::move(frame));
    sum += n;
  }
  if (sum > 0) ack(sum);
}

void LinkPipe::start() {
  if (_queue.empty() || _paused) return;
  _paused = true;
  resume();
}

void LinkPipe::end() {
  if (_ended) return;
  _ended = true;
  auto keep = shared_from_this();
  if (!_links) return;
  _links->drop(*this);
  if (auto wire = _wire.lock()) _links->refuse(*wire, _number);
}

void LinkPipe::closed() {
  if (_ended) return;
  _ended = true;
  auto keep = shared_from_this();
  if (_links) _links->drop(*this);
  if (onEnd) onEnd();
}

void LinkPipe::lost() {
  if (_ended) return;
  _ended = true;
  if (onEnd) onEnd();
}

void LinkPipe::orphan() {
  _ended = true;
  _links = nullptr;
}

// ---- the pipes of every link ----

HopLinks::~HopLinks() {
  for (auto& [wire, pipes] : _pipes) {
    for (auto& [number, pipe] : pipes) pipe->orphan();
  }
}

std::size_t HopLinks::on(const HopWire& link) const {
  auto it = _pipes.find(const_cast<HopWire*>(&link));
  return it == _pipes.end() ? 0 : it->second.size();
}

LinkPipePtr HopLinks::find(HopWire& link, std::int64_t number) const {
  auto it = _pipes.find(&link);
  if (it == _pipes.end() || number < 0 || number > 0xFFFF'FFFF) return nullptr;
  auto p = it->second.find(static_cast<std::uint32_t>(number));
  return p == it->second.end() ? nullptr : p->second;
}

void HopLinks::file(const LinkPipePtr& pipe) {
  _pipes[pipe->wireKey()][pipe->number()] = pipe;
  ++_running;
}

void HopLinks::drop(LinkPipe& pipe) {
  auto it = _pipes.find(pipe.wireKey());
  if (it == _pipes.end()) return;
  auto p = it->second.find(pipe.number());
  if (p == it->second.end() || p->second.get() != &pipe) return;
  it->second.erase(p);
  --_running;
  if (it->second.empty()) _pipes.erase(it);
}

LinkPipePtr HopLinks::open(const std::shared_ptr<HopWire>& link) {
  if (!link || !link->wireOpen() || on(*link) >= hop_limits::kPerLink || _running >= hop_limits::kAll) {
    return nullptr;
  }
  _lastNumber = (_lastNumber + 1) & 0x7FFF'FFFFu;
  const std::uint32_t number = _lastNumber | (link->wireDialled() ? hop_limits::kDialledBit : 0u);
  auto pipe = std::make_shared<LinkPipe>(*this, link, number);
  file(pipe);
  try {
    link->wireText(hopMessage("hop-open", number));
  } catch (const std::exception&) {
  }
  return pipe;
}

LinkPipePtr HopLinks::took(const std::shared_ptr<HopWire>& link, const FedJson& message) {
  if (!link) return nullptr;
  const auto h = hopNumberOf(message);
  if (!h) return nullptr;
  const bool topBit = (*h & hop_limits::kDialledBit) != 0;
  if (topBit == link->wireDialled() || find(*link, *h)) return nullptr;
  if (on(*link) >= hop_limits::kPerLink || _running >= hop_limits::kAll) {
    refuse(*link, *h);
    return nullptr;
  }
  auto pipe = std::make_shared<LinkPipe>(*this, link, *h);
  file(pipe);
  return pipe;
}

void HopLinks::refuse(HopWire& link, std::uint32_t number) {
  try {
    link.wireText(hopMessage("hop-close", number));
  } catch (const std::exception&) {
  }
}

void HopLinks::frame(HopWire& link, ByteView frame) {
  if (frame.size() <= 4) return;
  auto pipe = find(link, hopU32(frame.data() + 1));
  if (!pipe) return;
  if (frame[0] == hop_limits::kData) {
    pipe->heard(frame.subspan(hop_limits::kHead));
  } else if (frame[0] == hop_limits::kAck && frame.size() == hop_limits::kAckSize) {
    pipe->acked(hopU32(frame.data() + 5));
  }
}

void HopLinks::frame(HopWire& link, Bytes&& bytes) {
  if (bytes.size() <= 4 || bytes[0] != hop_limits::kData) return frame(link, ByteView(bytes));
  if (auto pipe = find(link, hopU32(bytes.data() + 1))) pipe->heardFrame(std::move(bytes));
}

void HopLinks::frame(HopWire& link, const FedJson& message) {
  const std::string* t = stringAt(message, "t");
  if (!t || *t != "hop-close") return;
  const auto h = hopNumberOf(message);
  if (!h) return;
  if (auto pipe = find(link, *h)) pipe->closed();
}

void HopLinks::gone(HopWire& link) {
  auto it = _pipes.find(&link);
  if (it == _pipes.end()) return;
  std::map<std::uint32_t, LinkPipePtr> pipes = std::move(it->second);
  _pipes.erase(it);
  _running -= pipes.size();
  for (auto& [number, pipe] : pipes) pipe->lost();
}

void HopLinks::tick() {
  const std::int64_t now = nowMs();
  std::vector<LinkPipePtr> all;
  all.reserve(_running);
  for (auto& [wire, pipes] : _pipes) {
    for (auto& [number, pipe] : pipes) all.push_back(pipe);
  }
  for (const auto& pipe : all) {
    if (now - pipe->last() < hop_limits::kIdleMs) continue;
    pipe->end();
    if (pipe->onEnd) pipe->onEnd();
  }
}

// ---- splicing ----

void LinkPipe::splice(const LinkPipePtr& a, const LinkPipePtr& b) {
  const std::weak_ptr<LinkPipe> wa = a, wb = b;
  // Weak both ways: the pipes' callbacks must not keep each other alive.
  auto pass = [](const std::weak_ptr<LinkPipe>& from, const std::weak_ptr<LinkPipe>& to) {
    return [from, to](ByteView data) {
      auto t = to.lock();
      if (!t) return;
      t->send(data);
      if (t->unacked() >= hop_limits::kWindow) {
        if (auto f = from.lock()) f->pause();
      }
    };
  };
  a->onData = pass(wa, wb);
  b->onData = pass(wb, wa);
  a->_partner = wb;
  b->_partner = wa;
  a->onResume = [wb] {
    if (auto p = wb.lock()) p->resume();
  };
  b->onResume = [wa] {
    if (auto p = wa.lock()) p->resume();
  };
  a->onEnd = [wb] {
    if (auto p = wb.lock()) p->end();
  };
  b->onEnd = [wa] {
    if (auto p = wa.lock()) p->end();
  };
  if (a->ended() || b->ended()) {
    a->end();
    b->end();
  } else {
    a->start();
    b->start();
  }
}

}  // namespace talvo_relay
