#include "talvo_relay/hub/hub_socket.h"

#include "talvo_relay/federation/federation.h"
#include "talvo_relay/wire/guarded_socket.h"
#include "talvo_relay/wire/web_socket.h"
#include "talvo_relay/wire/wire_budget.h"

namespace talvo_relay {

namespace {

std::int64_t lengthOf(const SharedBytes& frame) { return frame ? static_cast<std::int64_t>(frame->size()) : 0; }

}  // namespace

std::shared_ptr<ServedHubSocket> ServedHubSocket::make(std::shared_ptr<WebSocket> ws) {
  std::shared_ptr<ServedHubSocket> socket(new ServedHubSocket(std::move(ws)));
  std::weak_ptr<ServedHubSocket> weak = socket;
  // Once nothing more can go out, the queue's frames are given back.
  socket->_ws->whenDone([weak] {
    if (auto self = weak.lock()) self->letGo();
  });
  return socket;
}

ServedHubSocket::ServedHubSocket(std::shared_ptr<WebSocket> ws) : _ws(std::move(ws)), _hold(wireHoldOf(*_ws)) {}

ServedHubSocket::~ServedHubSocket() {
  // Frames still queued are reported, and the hold's behind count settles.
  letGo();
}

void ServedHubSocket::addText(std::string_view text) {
  if (_closed) return;
  _ws->sendText(text);
}

void ServedHubSocket::addBinary(SharedBytes bytes) {
  if (_closed || !bytes) return;
  if (_queue.empty()) {
    _ws->sendBinary(*bytes);
    return;
  }
  const std::int64_t n = lengthOf(bytes);
  if (_queue.back()->live) {
    _queue.back()->frames.push_back(std::move(bytes));
  } else {
    auto batch = std::make_shared<Batch>();
    batch->live = true;
    batch->frames.push_back(std::move(bytes));
    _queue.push_back(std::move(batch));
  }
  // A false here means the budget cut the socket; the cut lets go of the
  // queue, which settles this count too.
  if (_hold) _hold->behind(n);
}

void ServedHubSocket::handOver(Frames frames, NotGiven notGiven, Task gone) {
  if (_closed) {
    if (notGiven) notGiven(frames.size());
    return;
  }
  auto batch = std::make_shared<Batch>();
  batch->frames = std::move(frames);
  batch->gone = std::move(gone);
  batch->notGiven = std::move(notGiven);
  _queue.push_back(std::move(batch));
  if (_queue.size() == 1) go();
}

void ServedHubSocket::go() {
  if (_going) return;
  _going = true;
  auto keep = shared_from_this();
  while (!_queue.empty()) {
    if (_closed || !_ws->isOpen() || (_hold && _hold->dropped())) {
      _going = false;
      letGo();
      return;
    }
    auto batch = _queue.front();
    if (batch->frames.empty()) {
      _queue.pop_front();
      continue;
    }
    if (_hold && !_hold->hasRoom()) {
      _going = false;
      armRoom();
      return;
    }
    SharedBytes frame = std::move(batch->frames.front());
    batch->frames.pop_front();
    const std::int64_t n = lengthOf(frame);
    if (batch->live && _hold && !_hold->dropped()) _hold->behindDone(n);
    if (!frame || !_ws->sendBinary(*frame)) {
      batch->frames.push_front(std::move(frame));
      if (batch->live && _hold) _hold->behind(n);
      _going = false;
      letGo();
      return;
    }
    if (batch->gone) batch->gone();
  }
  _going = false;
}

void ServedHubSocket::letGo() {
  // Nothing more will be queued here: whoever waits for room reads on; and
  // this member's own end (its close, its cut) must be heard.
  resumeSenders();
  resumeReading();
  auto queue = std::move(_queue);
  _queue.clear();
  for (auto& batch : queue) {
    if (!batch->live) {
      if (!batch->frames.empty() && batch->notGiven) batch->notGiven(batch->frames.size());
    } else {
      std::int64_t sum = 0;
      for (const auto& f : batch->frames) sum += lengthOf(f);
      if (_hold && !_hold->dropped()) _hold->behindDone(sum);
    }
    batch->frames.clear();
  }
}

void ServedHubSocket::close(std::uint16_t code, std::string_view reason, Task done) {
  if (!_closed) {
    _closed = true;
    letGo();
  }
  _ws->close(code, reason, std::move(done));
}

bool ServedHubSocket::isOpen() const { return !_closed && _ws->isOpen(); }

void ServedHubSocket::listen(Listener listener) {
  _ws->listen(WebSocket::Listener{std::move(listener.onMessage), std::move(listener.onEnd)});
}

bool ServedHubSocket::hasRoom() const { return !_hold || _hold->hasRoom(); }

void ServedHubSocket::holdBackFor(ServedHubSocket& recipient) {
  if (_heldBack || _closed || &recipient == this) return;
  if (recipient._closed || !recipient._ws->isOpen() || !recipient._hold || recipient._hold->dropped()) return;
  _heldBack = true;
  _ws->pauseReading();
  auto& senders = recipient._senders;
  std::erase_if(senders, [](const std::weak_ptr<ServedHubSocket>& w) { return w.expired(); });
  senders.push_back(weak_from_this());
  recipient.armRoom();
}

void ServedHubSocket::armRoom() {
  if (_roomArmed || !_hold || _hold->dropped()) return;
  _roomArmed = true;
  std::weak_ptr<ServedHubSocket> weak = weak_from_this();
  _hold->whenRoom([weak] {
    if (auto self = weak.lock()) self->roomCame();
  });
}

void ServedHubSocket::roomCame() {
  _roomArmed = false;
  auto keep = shared_from_this();
  go();
  if (_senders.empty()) return;
  // The queue goes first; senders read on once what it left still has room.
  if (hasRoom()) {
    resumeSenders();
  } else {
    armRoom();
  }
}

void ServedHubSocket::resumeSenders() {
  auto senders = std::move(_senders);
  _senders.clear();
  for (auto& weak : senders) {
    if (auto sender = weak.lock()) sender->resumeReading();
  }
}

void ServedHubSocket::resumeReading() {
  if (!_heldBack) return;
  _heldBack = false;
  _ws->resumeReading();
}

bool holdBackSender(HubSocket& sender, HubSocket& recipient) {
  auto* to = dynamic_cast<ServedHubSocket*>(&recipient);
  auto* from = dynamic_cast<ServedHubSocket*>(&sender);
  if (!to || !from || to == from || to->hasRoom()) return false;
  from->holdBackFor(*to);
  return from->heldBack();
}

std::size_t ServedHubSocket::waitingFrames() const {
  std::size_t n = 0;
  for (const auto& b : _queue) n += b->frames.size();
  return n;
}

// ---- GuestSocket ----

GuestSocket::GuestSocket(Loop& loop, Federation& federation, std::int64_t link, std::int64_t channel, Task gone)
    : _loop(loop), _federation(federation), _link(link), _channel(channel), _gone(std::move(gone)) {}

void GuestSocket::addText(std::string_view text) {
  if (_closed) return;
  _federation.roomBackTo(_link, _channel, WsMessage{true, bytesOf(text)});
}

void GuestSocket::addBinary(SharedBytes bytes) {
  if (_closed || !bytes) return;
  _federation.roomBackTo(_link, _channel, WsMessage{false, *bytes});
}

void GuestSocket::close(std::uint16_t, std::string_view, Task done) {
  if (!_closed) {
    _closed = true;
    if (_gone) {
      auto gone = std::move(_gone);
      gone();
    }
  }
  if (done) done();
}

bool GuestSocket::isOpen() const { return !_closed && _federation.guestLinkOpen(_link); }

void GuestSocket::listen(Listener listener) {
  if (listener.onEnd) _loop.defer(std::move(listener.onEnd));
}

}  // namespace talvo_relay
