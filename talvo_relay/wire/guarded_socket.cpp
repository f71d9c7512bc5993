#include "talvo_relay/wire/guarded_socket.h"

#include <algorithm>
#include <utility>

#include "talvo_relay/wire/web_socket.h"
#include "talvo_relay/wire/wire_meter.h"

namespace talvo_relay {

namespace {

// Timers count whole milliseconds; never wake before a wait is over.
std::int64_t msOf(std::int64_t us) { return us / 1000 + (us % 1000 != 0 ? 1 : 0); }

}  // namespace

GuardedSocket::GuardedSocket(Loop& loop, std::unique_ptr<ByteSocket> raw, FrameGuard guard, WireBudget& budget,
                             Bytes prefix)
    : _loop(loop),
      _raw(std::move(raw)),
      _guard(std::move(guard)),
      _budget(budget),
      _meter(_budget.meter()),
      _prefix(std::move(prefix)) {
  Alive::Watch alive = _alive.watch();
  // The budget calls this from inside its own accounting: the cut waits for
  // a deferred task.
  _hold = _budget.open([this, alive, &loop] {
    loop.defer([this, alive] {
      if (!alive.gone()) fail(std::string(kCut));
    });
  });
  // A raw socket that tallies what it is through with spares a counting
  // callback per chunk.
  _rawTallies = _raw->tallyDone([this, alive](std::size_t n) {
    if (alive.gone()) return;
    _hold->sent(static_cast<std::int64_t>(n));
    readOrNot();
  });
  std::weak_ptr<WireHold> hold = _hold;
  _raw->whenDone([hold] {
    if (auto h = hold.lock()) h->close();
  });
}

GuardedSocket::~GuardedSocket() {
  _alive.end();
  _hold->close();
  if (_finishing && !_failed && !_raw->isDone()) {
    // A socket dropped while finishing writes what it has, its close frame
    // among it: chunks still waiting for the meter go now, counted but not
    // paced.
    bool counted = _out.timer.active();
    for (auto& o : _out.queue) {
      if (!counted && _meter) _meter->outWait(static_cast<std::int64_t>(o.bytes.size()));
      counted = false;
      _raw->send(std::move(o.bytes), std::move(o.sent));
    }
    _out.queue.clear();
    _raw->finish();
    return;  // the raw socket finishes on its own once dropped
  }
  cutOutgoing();
  _raw->destroy();
}

void GuardedSocket::listen(Listener listener) {
  _onChunk = sharedCall(std::move(listener.onChunk));
  _listener = std::move(listener);
  if (_listening) return;
  _listening = true;
  if (_prefix.empty()) {
    startReading();
    return;
  }
  // The prefix goes first, after the caller's listen has returned.
  Alive::Watch alive = _alive.watch();
  _loop.defer([this, alive] {
    if (!alive.gone()) startReading();
  });
}

void GuardedSocket::startReading() {
  if (_failed || _ended || _rawListening) return;
  if (!_prefix.empty()) {
    Alive::Watch alive = _alive.watch();
    const Bytes prefix = std::exchange(_prefix, Bytes{});
    take(prefix);
    if (alive.gone() || _failed || _ended) return;
  }
  _rawListening = true;
  Alive::Watch alive = _alive.watch();
  _raw->listen(Listener{
      [this, alive](ByteView chunk) {
        if (!alive.gone()) take(chunk);
      },
      [this, alive](const std::string& error) {
        if (!alive.gone()) rawEnded(error);
      },
      [this, alive](std::size_t most) { return alive.gone() ? ByteTarget() : into(most); },
  });
  // The raw socket may have been left paused (a dial pauses after the
  // answer head): set it to what this socket wants.
  _rawPaused = _listenerPaused || _readPaused || _throttled;
  _hold->readingHeld(_rawPaused);
  if (_rawPaused) {
    _raw->pauseReading();
  } else {
    _raw->resumeReading();
  }
}

void GuardedSocket::take(ByteView chunk) {
  if (_failed || _dropping) return;
  const std::size_t n = chunk.size();
  // Used only when the guard holds back or moves something.
  Bytes moved;
  std::optional<ByteView> passed = _guard.pass(chunk, moved);
  if (!passed) {
    if (*_guard.reason() == guard_refusal::kTooLong) return refuseTooLong();
    fail(*_guard.reason());
    return;
  }
  if (!_hold->incoming(_guard.partialBytes())) {
    fail(std::string(kCut));
    return;
  }
  if (_meter) {
    throttleIn(n, *passed);
  } else {
    handOn(*passed);
  }
}

// The listener's storage for payload bytes that would be handed on as they
// come: never while anything waits ahead of them, and never beyond the
// frame the guard has checked.
ByteTarget GuardedSocket::into(std::size_t most) {
  if (_failed || _ended || _throttled || _listenerPaused || !_held.ready.empty() || !_listener.into) return {};
  const auto left = static_cast<std::size_t>(_guard.payloadLeft());
  if (left == 0) return {};
  const ByteTarget t = _listener.into(std::min(most, left));
  return t.first(std::min({t.size(), most, left}));
}

void GuardedSocket::handOn(ByteView bytes) {
  if (bytes.empty()) return;
  if (!_held.ready.empty() || _listenerPaused || _throttled) {
    _held.ready.emplace_back(bytes.begin(), bytes.end());
    return;
  }
  if (auto onChunk = _onChunk) (*onChunk)(bytes);
}

void GuardedSocket::throttleIn(std::size_t n, ByteView bytes) {
  const std::int64_t wait = _meter->inWait(static_cast<std::int64_t>(n)).count();
  if (wait <= 0 && !_throttled) {
    handOn(bytes);
    return;
  }
  // Chunks that come while throttled queue behind the earlier ones, even
  // when their own wait is 0.
  if (!bytes.empty()) _held.ready.emplace_back(bytes.begin(), bytes.end());
  if (!_throttled) {
    _throttled = true;
    applyReading();
  }
  const std::int64_t deadline = _loop.steadyUs() + wait;
  if (deadline > _throttle.deadline || !_throttle.timer.active()) {
    _throttle.deadline = deadline;
    Alive::Watch alive = _alive.watch();
    _throttle.timer = _loop.after(msOf(wait), [this, alive] {
      if (!alive.gone()) throttleOver();
    });
  }
}

void GuardedSocket::throttleOver() {
  _throttled = false;
  Alive::Watch alive = _alive.watch();
  drain();
  if (alive.gone()) return;
  applyReading();
}

void GuardedSocket::drain() {
  Alive::Watch alive = _alive.watch();
  while (!_listenerPaused && !_throttled && !_held.ready.empty() && !_ended && !_failed) {
    Bytes chunk = std::move(_held.ready.front());
    _held.ready.pop_front();
    if (auto onChunk = _onChunk) {
      (*onChunk)(chunk);
      if (alive.gone()) return;
    }
  }
  if (_held.ready.empty() && _held.endAfter && !_listenerPaused && !_throttled) {
    std::string error = std::move(*_held.endAfter);
    _held.endAfter.reset();
    end(error);
  }
}

void GuardedSocket::rawEnded(const std::string& error) {
  _hold->incoming(0);
  if (_failed || _dropping) return;
  // The end waits behind chunks still held back, so a last message and its
  // close frame are not lost to the meter.
  if (!_held.ready.empty() || _throttled || _listenerPaused) {
    _held.endAfter = error;
    return;
  }
  end(error);
}

void GuardedSocket::end(const std::string& error) {
  if (_ended) return;
  _ended = true;
  auto onEnd = std::move(_listener.onEnd);
  _listener = {};
  _onChunk = nullptr;
  if (onEnd) onEnd(error);
}

void GuardedSocket::fail(const std::string& reason) {
  if (_failed) return;
  _failed = true;
  _held.ready.clear();
  _held.endAfter.reset();
  _throttle.timer.cancel();
  _hold->close();
  cutOutgoing();
  _raw->destroy();
  end(reason);
}

void GuardedSocket::refuseTooLong() {
  _dropping = true;
  _held.ready.clear();
  _held.endAfter.reset();
  _throttle.timer.cancel();
  _throttled = false;
  _listenerPaused = false;
  _hold->incoming(0);
  // Read on, so that the rest of the message is dropped here rather than
  // left in the kernel to reset the connection at its close.
  applyReading();
  end(std::string(guard_refusal::kTooLong));
}

void GuardedSocket::pauseReading() {
  if (_dropping) return;
  _listenerPaused = true;
  applyReading();
}

void GuardedSocket::resumeReading() {
  if (!_listenerPaused) return;
  _listenerPaused = false;
  applyReading();
  if (!_held.ready.empty() || _held.endAfter) {
    Alive::Watch alive = _alive.watch();
    _loop.defer([this, alive] {
      if (!alive.gone()) drain();
    });
  }
}

void GuardedSocket::applyReading() {
  if (!_rawListening || _failed) return;
  const bool pause = _listenerPaused || _readPaused || _throttled;
  _hold->readingHeld(pause);
  if (pause == _rawPaused) return;
  _rawPaused = pause;
  if (pause) {
    _raw->pauseReading();
  } else {
    _raw->resumeReading();
  }
}

void GuardedSocket::readOrNot() {
  const std::int64_t queued = _hold->queuedBytes();
  if (!_readPaused && queued > kPauseAbove) {
    _readPaused = true;
    applyReading();
  } else if (_readPaused && queued < kResumeBelow) {
    _readPaused = false;
    applyReading();
  }
}

bool GuardedSocket::mayQueue(std::size_t n, std::function<void(bool)>& sent) {
  if (_failed || _out.cut || _raw->isDone() || !_hold->queued(static_cast<std::int64_t>(n))) {
    // A hold the budget dropped is cut in a deferred task; nothing more goes
    // out meanwhile.
    if (!_failed && !_raw->isDone()) cutOutgoing();
    if (sent) _loop.defer([sent = std::move(sent)] { sent(false); });
    return false;
  }
  readOrNot();
  return true;
}

void GuardedSocket::sendShared(ByteView head, SharedFrame body, std::function<void(bool)> sent) {
  // The meter paces chunks of our own; a shared frame is copied into one.
  if (_meter || !body) return ByteSocket::sendShared(head, std::move(body), std::move(sent));
  const std::size_t n = head.size() + body->size();
  if (!mayQueue(n, sent)) return;
  _raw->sendShared(head, std::move(body), countedSent(n, std::move(sent)));
}

void GuardedSocket::send(Bytes bytes, std::function<void(bool)> sent) {
  if (!mayQueue(bytes.size(), sent)) return;
  if (!_meter) {
    toRaw({std::move(bytes), std::move(sent)});
    return;
  }
  _out.bytes += bytes.size();
  _out.queue.push_back({std::move(bytes), std::move(sent)});
  if (!_out.timer.active()) pumpOut();
}

// Chunks pass the meter's wait one at a time, in order.
void GuardedSocket::pumpOut() {
  while (!_out.queue.empty() && !_out.timer.active()) {
    const std::int64_t wait = _meter->outWait(static_cast<std::int64_t>(_out.queue.front().bytes.size())).count();
    if (wait > 0) {
      Alive::Watch alive = _alive.watch();
      _out.timer = _loop.after(msOf(wait), [this, alive] {
        if (alive.gone()) return;
        Outgoing o = std::move(_out.queue.front());
        _out.queue.pop_front();
        _out.bytes -= o.bytes.size();
        toRaw(std::move(o));
        pumpOut();
      });
      return;
    }
    Outgoing o = std::move(_out.queue.front());
    _out.queue.pop_front();
    _out.bytes -= o.bytes.size();
    toRaw(std::move(o));
  }
  if (_out.queue.empty() && _finishing) _raw->finish();
}

void GuardedSocket::toRaw(Outgoing out) {
  const std::size_t n = out.bytes.size();
  _raw->send(std::move(out.bytes), countedSent(n, std::move(out.sent)));
}

std::function<void(bool)> GuardedSocket::countedSent(std::size_t n, std::function<void(bool)> sent) {
  if (_rawTallies) return sent;
  return [this, alive = _alive.watch(), n = static_cast<std::int64_t>(n), sent = std::move(sent)](bool ok) {
    if (!alive.gone()) {
      _hold->sent(n);
      readOrNot();
    }
    if (sent) sent(ok);
  };
}

void GuardedSocket::cutOutgoing() {
  _out.cut = true;
  _out.timer.cancel();
  for (auto& o : _out.queue) {
    if (o.sent) _loop.defer([sent = std::move(o.sent)] { sent(false); });
  }
  _out.queue.clear();
  _out.bytes = 0;
}

void GuardedSocket::finish() {
  _finishing = true;
  if (_out.queue.empty()) _raw->finish();
}

void GuardedSocket::destroy() {
  _hold->close();
  _failed = true;
  _listener = {};
  _onChunk = nullptr;
  _held.ready.clear();
  _held.endAfter.reset();
  _throttle.timer.cancel();
  cutOutgoing();
  _raw->destroy();
}

std::unique_ptr<GuardedSocket> guardedTransport(Loop& loop, std::unique_ptr<ByteSocket> raw, std::int64_t limit,
                                                Bytes prefix, WireBudget& budget) {
  return std::make_unique<GuardedSocket>(loop, std::move(raw), FrameGuard(limit), budget, std::move(prefix));
}

std::shared_ptr<WireHold> wireHoldOf(WebSocket& ws) {
  auto* guarded = dynamic_cast<GuardedSocket*>(&ws.transport());
  return guarded ? guarded->hold() : nullptr;
}

}  // namespace talvo_relay
