/*
 * Keeps a running pool total equal to the sum of its holds' counts, and decides from it who is cut
 * and who may send. A count call notes the hold's total, edits one field and passes the old total
 * to `changed`, which applies the difference and updates the lists and timers. Growth then goes
 * through `fit`, which may cut the calling hold itself, hence the bool results. Shrinking instead
 * leads to a deferred room pass for waiting owners. Each cut runs `drop` before `kill`, so the
 * bytes are gone before the callback runs.
 */
#include "talvo_relay/wire/wire_budget.h"

#include <algorithm>
#include <utility>
#include <vector>


namespace talvo_relay {

namespace wire_budget_detail {

Links& HoldList::links(WireHold& h) const { return h._links[_index]; }
const Links& HoldList::links(const WireHold& h) const { return h._links[_index]; }

bool HoldList::contains(const WireHold& h) const { return links(h).in; }

WireHold* HoldList::next(const WireHold& h) const { return links(h).next; }

void HoldList::add(WireHold& h) {
  Links& l = links(h);
  // `changed` calls this on each nonzero change, so a listed hold must keep its place.
  if (l.in) return;
  l.in = true;
  l.prev = _tail;
  l.next = nullptr;
  if (_tail) {
    links(*_tail).next = &h;
  } else {
    _head = &h;
  }
  _tail = &h;
  ++_size;
}

void HoldList::remove(WireHold& h) {
  Links& l = links(h);
  if (!l.in) return;
  if (l.prev) {
    links(*l.prev).next = l.next;
  } else {
    _head = l.next;
  }
  if (l.next) {
    links(*l.next).prev = l.prev;
  } else {
    _tail = l.prev;
  }
  // Also clears `next`, so a walk over the list cannot go on from a hold removed under it; `fit`
  // and `sweep` collect their holds first.
  l = Links{};
  --_size;
}

}  // namespace wire_budget_detail

// ---- WireHold

WireHold::WireHold(WireBudget* budget, Task kill, std::int64_t nowUs)
    : _budget(budget), _kill(std::move(kill)), _inSince(nowUs), _outProgress(nowUs) {}

WireHold::~WireHold() {
  close();
  // `close` has taken the hold off the other two lists. `_budget` is null when the budget went
  // first.
  if (_budget) _budget->_open.remove(*this);
}

bool WireHold::incoming(std::int64_t n) {
  // Also guards `_budget`: a dying budget drops the hold before it clears the pointer.
  if (_dropped) return false;
  const std::int64_t now = _budget->_loop.steadyUs();
  // Small steps add up against the mark: from 100 bytes, 16,100 is only 16,000 more and the clock
  // runs on, while 16,484 reaches kInStep and restarts it. A count below the mark means another
  // message.
  if (n == 0 || _in == 0 || n - _inMark >= WireBudget::kInStep || n < _inMark) {
    _inSince = now;
    _inMark = n;
  }
  const std::int64_t before = total();
  const std::int64_t old = _in;
  _in = n;
  _budget->changed(*this, before);
  if (n <= old) return true;
  return _budget->fit(now, this);
}

bool WireHold::queued(std::int64_t n) { return addOut(_queued, n); }
bool WireHold::behind(std::int64_t n) { return addOut(_behind, n); }

// These bytes have no stall clock; they can make the hold a candidate in `fit` only through its
// time above `_big`.
bool WireHold::handing(std::int64_t n) {
  if (_dropped) return false;
  const std::int64_t before = total();
  _handing += n;
  _budget->changed(*this, before);
  return _budget->fit(_budget->_loop.steadyUs(), this);
}

void WireHold::handingDone(std::int64_t n) {
  if (_dropped) return;
  const std::int64_t before = total();
  _handing = std::max<std::int64_t>(_handing - n, 0);
  _budget->changed(*this, before);
}

void WireHold::readingHeld(bool held) {
  if (_dropped || !_budget) return;
  const std::int64_t now = _budget->_loop.steadyUs();
  if (held) {
    // A repeated true keeps the first start, so the whole pause is skipped later.
    if (!_heldSince) _heldSince = now;
    return;
  }
  if (!_heldSince) return;
  // The half-received message's clock skips the time we held it back.
  _inSince += now - *_heldSince;
  _heldSince.reset();
}

bool WireHold::addOut(std::int64_t& field, std::int64_t n) {
  if (_dropped) return false;
  const std::int64_t now = _budget->_loop.steadyUs();
  // Bytes waiting only behind (nothing handed to the socket) are not the
  // reader's to move: its progress clock starts with the first queued ones.
  if (_queued + _behind == 0 || (_queued == 0 && &field == &_queued)) {
    _outProgress = now;
    _moved = 0;
  }
  const std::int64_t before = total();
  field += n;
  overLimit(now);
  _budget->changed(*this, before);
  // Tested before `fit`, so bytes that leave with this hold do not first push out others.
  if (_limitOut && _queued + _behind > _budget->_eachOut) {
    // The hard bound: a recipient this far behind is cut now, not after
    // the over-limit time; what it was given is its owner's to hold again.
    _budget->drop(*this);
    _budget->kill(*this);
    return false;
  }
  return _budget->fit(now, this);
}

void WireHold::sent(std::int64_t n) {
  if (_dropped) return;
  const std::int64_t now = _budget->_loop.steadyUs();
  const std::int64_t before = total();
  // Clamped, so a report of more than was counted cannot pull the pool total below what the other
  // holds have.
  _queued = std::max<std::int64_t>(_queued - n, 0);
  _moved += n;
  // Small writes add up: two of 32 KiB make one step of 65,536 and restart the clock.
  if (_queued + _behind == 0 || _moved >= WireBudget::kOutStep) {
    _outProgress = now;
    _moved = 0;
  }
  overLimit(now);
  _budget->changed(*this, before);
  if (_drainWait && _queued < kRoomBelow) {
    _drainWait = false;
    roomOrWait();
  }
}

// Leaves the progress clock alone, since leaving the owner's queue is not a write by the socket.
void WireHold::behindDone(std::int64_t n) {
  if (_dropped) return;
  const std::int64_t before = total();
  _behind = std::max<std::int64_t>(_behind - n, 0);
  overLimit(_budget->_loop.steadyUs());
  _budget->changed(*this, before);
}

void WireHold::whenRoom(Task callback) {
  if (_dropped) return;
  _room = std::move(callback);
  if (_queued < kRoomBelow) {
    roomOrWait();
  } else {
    _drainWait = true;
  }
}

// The socket has room: run the callback now (deferred) when the pool has
// room too, else wait for the pool's next room pass.
void WireHold::roomOrWait() {
  if (_budget->_total < _budget->_most) {
    // Once deferred the callback is out of `_room`, so a later `whenRoom` or `drop` no longer
    // replaces or cancels it.
    if (Task room = std::exchange(_room, nullptr)) _budget->_loop.defer(std::move(room));
  } else {
    _budget->_waiting.add(*this);
  }
}

void WireHold::overLimit(std::int64_t nowUs) {
  if (_queued + _behind > _budget->_eachOut) {
    // Keeps the first moment over the limit; falling back to exactly `_eachOut` clears it.
    if (!_overSince) _overSince = nowUs;
  } else {
    _overSince.reset();
  }
}

void WireHold::close() {
  if (_budget) _budget->drop(*this);
  _dropped = true;
}

std::int64_t WireHold::stalledFor(std::int64_t nowUs) const {
  const std::int64_t out = (_queued + _behind < 1 || nowUs <= _outProgress) ? 0 : nowUs - _outProgress;
  // While reading is held back, the message's stall stays frozen at the moment the pause began.
  const std::int64_t inUntil = _heldSince ? *_heldSince : nowUs;
  if (_in > 0 && inUntil - _inSince > out) return inUntil - _inSince;
  return out;
}

bool WireHold::tooSlow(std::int64_t nowUs) const {
  return _limitOut && _queued + _behind > kSlowAbove && nowUs - _outProgress >= WireBudget::kStallUs;
}

bool WireHold::hasRoom() const {
  return !_dropped && _queued < kRoomBelow && _budget && _budget->_total < _budget->_most;
}

// ---- WireBudget

WireBudget::WireBudget(Loop& loop, std::int64_t most, std::int64_t eachOut, WireMeter* meter)
    : _loop(loop),
      _meter(meter),
      _most(most),
      _eachOut(eachOut),
      _big(std::max<std::int64_t>(most / 32, 1'048'576)) {}

WireBudget::~WireBudget() {
  // Comes first, so a room pass already deferred finds the budget gone and does not touch it.
  _alive.end();
  while (WireHold* h = _open.front()) {
    drop(*h);
    // `drop` leaves the hold on this list; without the removal the loop would not end.
    _open.remove(*h);
    h->_budget = nullptr;
  }
}

std::shared_ptr<WireHold> WireBudget::open(Task kill) {
  // The constructor is private, which rules out make_shared. The list keeps a plain pointer and
  // does not own the hold.
  std::shared_ptr<WireHold> h(new WireHold(this, std::move(kill), _loop.steadyUs()));
  _open.add(*h);
  return h;
}

void WireBudget::changed(WireHold& h, std::int64_t before) {
  const std::int64_t after = h.total();
  _total += after - before;
  if (after > _big) {
    if (!h._bigSince) h._bigSince = _loop.steadyUs();
  } else {
    h._bigSince.reset();
  }
  if (after == 0) {
    _holds.remove(h);
  } else {
    _holds.add(h);
    // The timer starts with the first hold that has bytes, and `sweep` cancels it when none are
    // left.
    if (!_sweep.active()) _sweep = _loop.every(kSweepMs, [this] { sweep(); });
  }
  if (after < before) scheduleRoomPass();
}

void WireBudget::scheduleRoomPass() {
  if (_waiting.empty() || _roomPassScheduled || _total >= _most) return;
  // Several shrinking counts in one task share a single pass.
  _roomPassScheduled = true;
  Alive::Watch alive = _alive.watch();
  _loop.defer([this, alive] {
    if (!alive.gone()) roomPass();
  });
}

void WireBudget::roomPass() {
  // Cleared before the callbacks run, so a count that shrinks in one of them can schedule another
  // pass.
  _roomPassScheduled = false;
  while (!_waiting.empty() && _total < _most) {
    WireHold& h = *_waiting.front();
    _waiting.remove(h);
    if (h._dropped) continue;
    if (h._queued < WireHold::kRoomBelow) {
      // Run now: the callback may open, close or count other holds, so the
      // loop looks at the list afresh each time.
      if (Task room = std::exchange(h._room, nullptr)) room();
    } else {
      h._drainWait = true;
    }
  }
}

bool WireBudget::fit(std::int64_t nowUs, WireHold* hold) {
  // Exactly `_most` still fits.
  if (_total <= _most) return true;
  struct Candidate {
    WireHold* hold;
    std::int64_t stall;
    std::int64_t total;
  };
  std::vector<Candidate> candidates;
  for (WireHold* h = _holds.front(); h; h = _holds.next(*h)) {
    const std::int64_t stall = h->stalledFor(nowUs);
    if (stall >= kStallUs || (h->_bigSince && nowUs - *h->_bigSince >= kStallUs)) {
      candidates.push_back({h, stall, h->total()});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // With a limit of 10 MiB, equal stalls of 3, 4 and 2 MiB and a fresh 2 MiB make 11: the 4 goes
    // first, leaving 7, and the loop below stops.
    return a.stall != b.stall ? a.stall > b.stall : a.total > b.total;
  });
  for (const Candidate& c : candidates) {
    if (_total <= _most) break;
    if (c.hold->_dropped) continue;
    drop(*c.hold);
    kill(*c.hold);
  }
  // True does not mean the pool is under its limit: when no hold qualifies, the excess stays.
  return hold ? !hold->_dropped : true;
}

void WireBudget::drop(WireHold& h) {
  if (h._dropped) return;
  // Taken before the counts are zeroed, so `changed` subtracts all of the hold's bytes.
  const std::int64_t before = h.total();
  h._dropped = true;
  h._in = h._queued = h._behind = h._handing = 0;
  h._bigSince.reset();
  h._overSince.reset();
  _waiting.remove(h);
  h._room = nullptr;
  h._drainWait = false;
  changed(h, before);
}

void WireBudget::kill(WireHold& h) {
  if (h._kill) {
    Task k = h._kill;
    k();
  }
}

void WireBudget::sweep() {
  const std::int64_t now = _loop.steadyUs();
  // Plain pointers: a kill callback that destroyed a hold at once would leave one dangling here.
  std::vector<WireHold*> busy;
  busy.reserve(_holds.size());
  for (WireHold* h = _holds.front(); h; h = _holds.next(*h)) busy.push_back(h);
  for (WireHold* h : busy) {
    if (h->_dropped) continue;
    const bool over = h->_overSince && now - *h->_overSince >= kOverUs;
    const bool partial = h->_in > 0 && !h->_heldSince && now - h->_inSince >= kPartialUs;
    // Looks at queued bytes only; bytes that wait just behind fall under the over-limit rule.
    const bool stuck = h->_queued > 0 && now - h->_outProgress >= kNoProgressUs;
    if (over || partial || stuck || h->tooSlow(now)) {
      drop(*h);
      kill(*h);
    }
  }
  // Holds can pass the stall limit while nothing grows, so an overfull pool is checked here too.
  fit(now, nullptr);
  if (_holds.empty()) _sweep.cancel();
}

}  // namespace talvo_relay
