/*
 * Sends the hub's frames to members over two carriers: a WebSocket with a queue and a record of
 * unacknowledged letters, or a channel of a relay link, which passes frames on directly. On a
 * WebSocket, binary frames go straight out while the queue is empty; once a hand-over waits, they
 * line up behind it, and go() drains both under the byte budget, resuming through roomCame.
 * Letters take the same path with a callback that brings the write's outcome back to the record.
 * At the end, letGo empties the queue and settleRecord hands back the letters not known to have
 * arrived.
 */
#include "talvo_relay/hub/hub_socket.h"

#include <algorithm>

#include "talvo_relay/federation/hub_doors.h"
#include "talvo_relay/wire/guarded_socket.h"
#include "talvo_relay/wire/web_socket.h"
#include "talvo_relay/wire/wire_budget.h"

namespace talvo_relay {

namespace {

std::int64_t lengthOf(const SharedBytes& frame) { return frame ? static_cast<std::int64_t>(frame->size()) : 0; }

}  // namespace

std::shared_ptr<ServedHubSocket> ServedHubSocket::make(std::shared_ptr<WebSocket> ws) {
  std::shared_ptr<ServedHubSocket> socket(new ServedHubSocket(std::move(ws)));
  // Weak, because this socket owns the WebSocket that is given the callback; a strong capture
  // would let the two keep each other alive.
  std::weak_ptr<ServedHubSocket> weak = socket;
  // Once nothing more can go out, the queue's frames are given back, and
  // the written ones the peer never got.
  socket->_ws->whenDone([weak] {
    if (auto self = weak.lock()) {
      self->letGo();
      self->endRecord();
    }
  });
  if (socket->_hold) socket->_hold->limitOut();
  socket->_counts = socket->_ws->transport().countUnsent();
  return socket;
}

ServedHubSocket::ServedHubSocket(std::shared_ptr<WebSocket> ws) : _ws(std::move(ws)), _hold(wireHoldOf(*_ws)) {}

ServedHubSocket::~ServedHubSocket() {
  // The log hears now what is not known to have arrived: the connection
  // ends with this socket.
  if (!_settled) {
    // Comes before settleRecord reads the acknowledged count, so that no letter handed back there
    // can still go out on this connection.
    if (!_record.empty()) _ws->destroy();
    letGo();
    _ended = true;
    settleRecord();
  }
  // Frames still queued are reported, and the hold's behind count settles.
  letGo();
}

void ServedHubSocket::addText(std::string_view text) {
  if (_closed) return;
  _ws->sendText(text);
}

void ServedHubSocket::addBinary(SharedBytes bytes) { addBinary(std::move(bytes), nullptr); }

void ServedHubSocket::addBinary(SharedBytes bytes, Written written) {
  if (!bytes) return;
  // The WebSocket's state matters here only when nothing is queued. Behind a queue the frame is
  // still accepted, and letGo tells it false if the connection turns out to be gone.
  if (_closed || (_queue.empty() && !_ws->isOpen())) {
    if (written) written(false);
    return;
  }
  if (_queue.empty()) {
    // The frame goes out from where it is, shared with whoever else keeps it.
    _ws->sendBinary(bytes, std::move(written));
    return;
  }
  const std::int64_t n = lengthOf(bytes);
  // Live frames share the batch at the tail. With hand-over A queued, frames x and y, then
  // hand-over B, then z give A, {x, y}, B, {z}, which keeps the order of the calls.
  if (!_queue.back()->live) {
    auto batch = std::make_shared<Batch>();
    batch->live = true;
    _queue.push_back(std::move(batch));
  }
  _queue.back()->frames.push_back(std::move(bytes));
  _queue.back()->written.push_back(std::move(written));
  // A false here means the budget cut the socket; the cut lets go of the
  // queue, which settles this count too.
  if (_hold) _hold->behind(n);
}

void ServedHubSocket::handOver(Frames frames, NotGiven notGiven, Task gone, std::string tag) {
  if (_closed) {
    if (notGiven) notGiven(frames.size());
    return;
  }
  auto batch = std::make_shared<Batch>();
  batch->frames = std::move(frames);
  batch->gone = std::move(gone);
  batch->notGiven = std::move(notGiven);
  batch->tag = std::move(tag);
  std::int64_t sum = 0;
  for (const auto& f : batch->frames) sum += lengthOf(f);
  _queue.push_back(std::move(batch));
  // A false here means the budget cut the socket; the cut lets go of the
  // queue, and with it this batch.
  if (_hold) _hold->handing(sum);
  // A longer queue is already being drained or waiting for room, so only the first batch has to
  // start go().
  if (_queue.size() == 1) go();
}

// A hand-over stops being pending when it leaves the queue, though its last writes may still be in
// flight.
bool ServedHubSocket::pending(const std::string& tag) const {
  if (tag.empty()) return false;
  for (const auto& b : _queue) {
    if (!b->live && b->tag == tag) return true;
  }
  return false;
}

void ServedHubSocket::go() {
  // Callbacks run from inside the loop can call back into handOver; the outer loop then picks up
  // what they queued.
  if (_going) return;
  _going = true;
  // A callback may release the last outside reference to this socket while the loop still uses it.
  auto keep = shared_from_this();
  while (!_queue.empty()) {
    if (_closed || !_ws->isOpen() || (_hold && _hold->dropped())) {
      _going = false;
      letGo();
      return;
    }
    auto batch = _queue.front();
    // A batch leaves the queue only on the pass after its last frame. Until then the queue is not
    // empty, so a binary frame added during that last send waits its turn instead of overtaking.
    if (batch->frames.empty()) {
      _queue.pop_front();
      batch->over = true;
      settle(*batch);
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
    if (!frame || !_ws->isOpen()) {
      // Put back so that letGo still counts its bytes in the hold and reports the frame; its
      // callback has not been taken out yet either.
      batch->frames.push_front(std::move(frame));
      _going = false;
      letGo();
      return;
    }
    Written written;
    if (batch->live) {
      written = std::move(batch->written.front());
      batch->written.pop_front();
      if (_hold && !_hold->dropped()) _hold->behindDone(n);
    } else {
      if (_hold && !_hold->dropped()) _hold->handingDone(n);
      // Counted before the send, since the callback may run before sendBinary returns.
      ++batch->writing;
      Written each;
      if (!batch->written.empty()) {
        each = std::move(batch->written.front());
        batch->written.pop_front();
      }
      // Holds the batch rather than the socket, so a write told late can still settle a hand-over
      // that has left the queue.
      written = [batch, each = std::move(each)](bool ok) {
        --batch->writing;
        if (each) each(ok);
        if (ok) {
          if (batch->gone) batch->gone();
        } else {
          ++batch->lost;
        }
        settle(*batch);
      };
    }
    // Open, checked above: the frame is taken.
    _ws->sendBinary(frame, std::move(written));
  }
  _going = false;
}

void ServedHubSocket::settle(Batch& batch) {
  if (batch.live || !batch.over || batch.writing > 0) return;
  // Of 5 frames, say 2 are written, 1 is in flight and 2 are queued when letGo runs. Nothing is
  // reported until the write in flight is told; if it fails, lost is 1 and notGiven gets 2 + 1 =
  // 3.
  const std::size_t n = batch.frames.size() + batch.lost;
  batch.frames.clear();
  batch.lost = 0;
  NotGiven notGiven = std::move(batch.notGiven);
  batch.notGiven = nullptr;
  if (n > 0 && notGiven) notGiven(n);
}

void ServedHubSocket::letGo() {
  // Taken out first, so that callbacks run below find an empty queue and cannot disturb this walk.
  auto queue = std::move(_queue);
  _queue.clear();
  for (auto& batch : queue) {
    std::int64_t sum = 0;
    for (const auto& f : batch->frames) sum += lengthOf(f);
    if (!batch->live) {
      if (_hold && !_hold->dropped()) _hold->handingDone(sum);
      batch->over = true;
      auto written = std::move(batch->written);
      batch->written.clear();
      for (auto& w : written) {
        if (w) w(false);
      }
      settle(*batch);
    } else {
      if (_hold && !_hold->dropped()) _hold->behindDone(sum);
      auto written = std::move(batch->written);
      batch->frames.clear();
      batch->written.clear();
      for (auto& w : written) {
        if (w) w(false);
      }
    }
  }
}

void ServedHubSocket::close(std::uint16_t code, std::string_view reason, Task done) {
  if (!_closed) {
    // Set before letGo, so that a callback that sends again is refused instead of refilling the
    // queue.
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

void ServedHubSocket::armRoom() {
  if (_roomArmed || !_hold || _hold->dropped()) return;
  _roomArmed = true;
  std::weak_ptr<ServedHubSocket> weak = weak_from_this();
  _hold->whenRoom([weak] {
    if (auto self = weak.lock()) self->roomCame();
  });
}

void ServedHubSocket::roomCame() {
  // Cleared before go(), which may run out of room again and has to be able to arm a new wait.
  _roomArmed = false;
  auto keep = shared_from_this();
  go();
  // The queue has had first use of the room by now, so a task may find none left. The list is
  // moved out so that a task that registers again waits for the next call.
  auto waiting = std::move(_whenRoom);
  _whenRoom.clear();
  for (auto& task : waiting) task();
}

void ServedHubSocket::whenRoom(Task task) {
  if (_closed || !task) return;
  _whenRoom.push_back(std::move(task));
  armRoom();
}

void ServedHubSocket::onMail(Ended ended, Acknowledged acknowledged) {
  _onEnded = std::move(ended);
  _onAcknowledged = std::move(acknowledged);
}

void ServedHubSocket::giveMail(SharedBytes out, Mail mail) {
  if (!out) return;
  // The letter is recorded before it is sent, because addBinary may tell its outcome at once.
  addBinary(std::move(out), recordMail(mail));
}

void ServedHubSocket::cut(std::uint16_t code, std::string_view reason) {
  close(code, reason);
  _ws->destroy();
}

void ServedHubSocket::endNow(std::uint16_t code) {
  // mailInFlight trims first, so letters acknowledged in the meantime do not force a cut.
  if (mailInFlight() == 0) {
    close(code);
    return;
  }
  cut(code, {});
  letGo();
  _ended = true;
  settleRecord();
}

std::size_t ServedHubSocket::mailInFlight() {
  trimRecord();
  return _record.size();
}

ServedHubSocket::Written ServedHubSocket::recordMail(Mail mail) {
  // Serials stay fixed while the front is trimmed: with base 10 and 3 letters in the record, the
  // next is 13, found later at index 13 minus the base of that time.
  const std::uint64_t serial = _recordBase + _record.size();
  _record.push_back({mail, 0, Given::State::untold});
  ++_untold;
  // A letter given after the record was settled opens it again; its failed write then leads told()
  // to settle once more and hand it back.
  _settled = false;
  return [weak = weak_from_this(), serial](bool written) {
    if (auto self = weak.lock()) self->told(serial, written);
  };
}

void ServedHubSocket::told(std::uint64_t serial, bool written) {
  // A tell that comes after its letter was trimmed or settled falls below the base and is ignored.
  if (serial < _recordBase || serial - _recordBase >= _record.size()) return;
  Given& g = _record[serial - _recordBase];
  if (g.state != Given::State::untold) return;
  --_untold;
  if (written) {
    g.state = Given::State::written;
    g.end = _ws->transport().writtenBytes();
    // A letter of 256 bytes counts 1,024, so 64 of them bring on a check, as does a single one of
    // 65,536.
    _writtenSinceCheck += g.mail.size + kCheckPerLetter;
  } else {
    g.state = Given::State::lost;
  }
  if (_ended) {
    if (_untold == 0) settleRecord();
    return;
  }
  if (_writtenSinceCheck >= kCheckEvery) trimRecord();
}

void ServedHubSocket::trimRecord() {
  _writtenSinceCheck = 0;
  if (!_counts) return;
  const std::optional<std::uint64_t> acked = _ws->transport().ackedBytes();
  if (!acked) return;
  // With ends at 100, 250 and 400 and 300 bytes acknowledged, the first two leave. A lost or
  // untold letter at the front holds back those behind it until the record is settled.
  while (!_record.empty() && _record.front().state == Given::State::written && _record.front().end <= *acked) {
    const std::uint64_t letter = _record.front().mail.letter;
    _record.pop_front();
    ++_recordBase;
    if (_onAcknowledged) _onAcknowledged(letter);
  }
}

void ServedHubSocket::endRecord() {
  if (_ended) return;
  _ended = true;
  // With writes still untold, the last call of told() settles the record instead.
  if (_untold == 0) settleRecord();
}

void ServedHubSocket::settleRecord() {
  if (_settled) return;
  _settled = true;
  // After the close: what the kernel had at that moment.
  const std::optional<std::uint64_t> acked = _counts ? _ws->transport().ackedBytes() : std::nullopt;
  const std::optional<std::uint64_t> sent = _counts ? _ws->transport().sentBytes() : std::nullopt;
  // Frames not yet told lie after the last one told written: when the
  // peer acknowledged no further, none of them reached it.
  std::uint64_t lastEnd = 0;
  for (const auto& g : _record) {
    if (g.state == Given::State::written) lastEnd = std::max(lastEnd, g.end);
  }
  std::vector<std::uint64_t> back;
  auto record = std::move(_record);
  _record.clear();
  for (auto& g : record) {
    // Unlike trimRecord, this looks past lost letters, so an acknowledged one behind them is not
    // given back.
    if (g.state == Given::State::written && acked && g.end <= *acked) {
      if (_onAcknowledged) _onAcknowledged(g.mail.letter);
      continue;
    }
    // Written where nothing can tell whether it arrived (no counts, or
    // sent whole and never acknowledged: the peer may have read it and
    // reset before its acknowledgement left), or on its way: given again
    // all the same, rather than lost.
    const bool unknown = g.state == Given::State::written ? !acked || !sent || *sent >= g.end
                         : g.state == Given::State::untold ? !acked || *acked > lastEnd
                                                            : false;
    // With 250 acknowledged, a letter ending at 400 may have arrived if 400 bytes were sent, but
    // not if only 300 were. Both go back; only the first is counted.
    if (unknown) ++_mayTwice;
    back.push_back(g.mail.letter);
  }
  _untold = 0;
  // Moves the base past the settled letters, so that late tells miss the record.
  _recordBase += record.size();
  // The second argument is the running total for this socket, not the count of this call. Tasks
  // waiting for settlement run after the log has been told.
  if (_onEnded) _onEnded(std::move(back), _mayTwice);
  auto tasks = std::move(_whenSettled);
  _whenSettled.clear();
  for (auto& t : tasks) t();
}

void ServedHubSocket::whenSettled(Task task) {
  if (!task) return;
  if (_settled || (_record.empty() && _ended)) return task();
  _whenSettled.push_back(std::move(task));
}

std::size_t ServedHubSocket::waitingFrames() const {
  std::size_t n = 0;
  for (const auto& b : _queue) n += b->frames.size();
  return n;
}

// ---- GuestSocket ----

GuestSocket::GuestSocket(Loop& loop, RoomLinks& federation, std::int64_t link, std::int64_t channel, Task gone)
    : _loop(loop), _federation(federation), _link(link), _channel(channel), _gone(std::move(gone)) {}

void GuestSocket::addText(std::string_view text) {
  if (_closed) return;
  _federation.roomBackTo(_link, _channel, WsMessage{true, bytesOf(text)});
}

void GuestSocket::addBinary(SharedBytes bytes) {
  if (_closed || !bytes) return;
  _federation.roomBackTo(_link, _channel, WsMessage{false, *bytes});
}

// Code and reason are not passed on to the link. `done` runs on every call, after `gone` on the
// first.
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
  // Deferred, so the caller's listen() has returned before it hears the end; onMessage is never
  // called.
  if (listener.onEnd) _loop.defer(std::move(listener.onEnd));
}


}  // namespace talvo_relay
