/*
 * Paces frames with a token bucket and chooses whose packet goes next. Callers ask room() how many
 * may go, take packets from pick(), and report each frame with sent(), which alone spends tokens
 * and records use. pick() leaves the queue as it is. pause() turns the recorded use into a pause
 * per sender, which pick() then honours.
 */
#include "talvo_relay/federation/peer_turns.h"

#include <algorithm>

#include "talvo_relay/federation/relay_link.h"

namespace talvo_relay {

namespace {
constexpr std::int64_t kMilli = 1000;
// The other side's minute, and a second to spare for frames that take
// longer on the way early in it than late in it.
constexpr std::int64_t kSecondsToSpare = 61;
}  // namespace

std::int64_t PeerTurns::burst(std::int64_t perMinute) { return std::max<std::int64_t>(1, perMinute / 4); }

// For 1200 a minute the burst is 300 and the rate 900 / 61 = 14, so a minute carries at most 300 +
// 14 * 60 = 1140 frames. The floor of 1 also keeps roomAt() from dividing by zero.
std::int64_t PeerTurns::refill(std::int64_t perMinute) {
  return std::max<std::int64_t>(1, (perMinute - burst(perMinute)) / kSecondsToSpare);
}

// The bucket is full until the first send. The result goes below zero when frames are sent without
// room, and that debt is refilled first.
std::int64_t PeerTurns::tokens(std::int64_t now, std::int64_t perMinute) const {
  const std::int64_t full = burst(perMinute) * kMilli;
  if (!_filledAt) return full;
  // A frame a second is a thousandth of one a millisecond; the bucket is
  // full again well within a minute.
  const std::int64_t since = std::clamp<std::int64_t>(now - *_filledAt, 0, kShareWindowMs);
  return std::min(full, _tokens + since * refill(perMinute));
}

std::int64_t PeerTurns::room(std::int64_t now, std::int64_t perMinute) const {
  return std::max<std::int64_t>(tokens(now, perMinute) / kMilli, 0);
}

std::optional<std::int64_t> PeerTurns::roomAt(std::int64_t now, std::int64_t perMinute) const {
  const std::int64_t have = tokens(now, perMinute);
  if (have >= kMilli) return std::nullopt;
  const std::int64_t rate = refill(perMinute);
  // Rounded up, or the caller would wake too early: an empty bucket at rate 14 needs 1013 / 14 =
  // 72 ms, as 71 ms gives only 994 of the 1000.
  return now + (kMilli - have + rate - 1) / rate;
}

void PeerTurns::sent(std::int64_t now, const std::string& from, std::int64_t perMinute) {
  // Must come before _filledAt moves to now, or the refill since the last send would be lost.
  _tokens = tokens(now, perMinute) - kMilli;
  _filledAt = now;
  _sent.push_back(Sent{now, from});
  while (!_sent.empty() && (_sent.size() > kMostSends || _sent.front().at <= now - kShareWindowMs)) {
    _sent.pop_front();
  }
}

std::vector<std::shared_ptr<OutPacket>> PeerTurns::pick(const std::deque<std::shared_ptr<OutPacket>>& queue,
                                                       std::size_t most, std::int64_t now,
                                                       const std::function<bool(const OutPacket&)>& ready) {
  std::vector<std::shared_ptr<OutPacket>> picked;
  if (most == 0) return picked;
  std::erase_if(_pausedUntil, [now](const auto& p) { return p.second <= now; });
  if (most == 1) {
    // One slot, as after each answer: the oldest packet of the first sender
    // after the last one served, else of the first sender of all.
    const std::shared_ptr<OutPacket>* after = nullptr;
    const std::shared_ptr<OutPacket>* first = nullptr;
    for (const auto& out : queue) {
      if (!ready(*out) || pausedNow(out->from, now)) continue;
      if (!first || out->from < (*first)->from) first = &out;
      // The strict comparison keeps the packet queued first when a sender has several.
      if (out->from > _turn && (!after || out->from < (*after)->from)) after = &out;
    }
    if (const auto* chosen = after ? after : first) {
      picked.push_back(*chosen);
      _turn = (*chosen)->from;
    }
    return picked;
  }
  std::map<std::string, std::deque<std::shared_ptr<OutPacket>>> bySender;
  for (const auto& out : queue) {
    if (ready(*out) && !pausedNow(out->from, now)) bySender[out->from].push_back(out);
  }
  // Starts after the sender served last and wraps round. A queue of "aaaaabcc" with eight slots
  // gives "abcacaaa": b drops out after one round, c after two.
  auto it = bySender.upper_bound(_turn);
  while (picked.size() < most && !bySender.empty()) {
    if (it == bySender.end()) it = bySender.begin();
    picked.push_back(std::move(it->second.front()));
    it->second.pop_front();
    // Copied before the erase below can destroy the key.
    _turn = it->first;
    it = it->second.empty() ? bySender.erase(it) : std::next(it);
  }
  return picked;
}

std::map<std::string, std::int64_t> PeerTurns::useSince(std::int64_t since) const {
  std::map<std::string, std::int64_t> use;
  // Walks back from the newest send and stops at the first one too old, so it relies on sends
  // being recorded in time order.
  for (auto it = _sent.rbegin(); it != _sent.rend() && it->at > since; ++it) ++use[it->from];
  return use;
}

void PeerTurns::pause(std::int64_t now, std::int64_t pauseMs, const std::string& from, bool fresh) {
  std::erase_if(_pausedUntil, [now](const auto& p) { return p.second <= now; });
  std::map<std::string, std::int64_t> use = useSince(now - kShareWindowMs);
  // The nak is for a frame `from` sent, whether or not it is still counted.
  std::int64_t& own = use[from];
  // Its own sends may have aged out; counting at least one keeps heaviest above zero for the
  // division in share().
  own = std::max<std::int64_t>(own, 1);
  std::int64_t heaviest = 0;
  for (const auto& [sender, n] : use) heaviest = std::max(heaviest, n);
  auto share = [&](const std::string& sender, std::int64_t n) {
    // With a pause of 15000 ms, a sender of 100 frames waits 15000 and one of 10 waits 1500.
    const std::int64_t until = now + pauseMs * n / heaviest;
    if (until <= now) return;
    std::int64_t& at = _pausedUntil[sender];
    // A later, smaller share never shortens a pause already running.
    at = std::max(at, until);
  };
  if (!fresh) return share(from, own);
  for (const auto& [sender, n] : use) share(sender, n);
}

bool PeerTurns::pausedNow(const std::string& from, std::int64_t now) const {
  auto it = _pausedUntil.find(from);
  return it != _pausedUntil.end() && now < it->second;
}

std::optional<std::int64_t> PeerTurns::pauseEnds(std::int64_t now) const {
  std::optional<std::int64_t> first;
  for (const auto& [sender, until] : _pausedUntil) {
    // Expired entries stay until the next pick() or pause(), so they are skipped here.
    if (until > now && (!first || until < *first)) first = until;
  }
  return first;
}

}  // namespace talvo_relay
