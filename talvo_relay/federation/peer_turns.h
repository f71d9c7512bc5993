#pragma once
// Whose packet goes next on a peer's link, and when. Senders take turns
// (round robin over sending accounts), so a light sender's packet goes at
// its next turn however many a heavy one has queued. Sends are paced to
// stay under the other relay's link meter (so many frames a minute from one
// link, "limit" past that), which fills a fixed minute: a bucket of a
// quarter of that minute for bursts, refilled at a rate that with the
// bucket stays within any minute, with a second to spare. So a link short
// of room is never shut for the rest of the other side's minute: it keeps
// a steady rate that the turns share out.
// After a "limit" or "busy" nak the pause falls on the senders in
// proportion to what each sent over the last minute: the heaviest pays the
// whole pause, one that sent nothing pays none.
// One per peer; everything runs on the relay loop.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvo_relay {

struct OutPacket;

class PeerTurns {
 public:
  // Sends remembered for the shares of a pause, over the last minute and
  // at most this many.
  static constexpr std::size_t kMostSends = 4096;
  static constexpr std::int64_t kShareWindowMs = 60'000;

  // How many more frames may go at `now` under a meter of `perMinute`.
  std::int64_t room(std::int64_t now, std::int64_t perMinute) const;
  // When the pace next lets a frame go, when it lets none now.
  std::optional<std::int64_t> roomAt(std::int64_t now, std::int64_t perMinute) const;
  // A frame of `from` went out.
  void sent(std::int64_t now, const std::string& from, std::int64_t perMinute);

  // The packets that may go now, at most `most`, in the senders' turns:
  // each sender's oldest first, one per sender a round, beginning after the
  // sender served last. `ready` says whether a queued packet may go at all
  // (not in flight); senders in their pause are passed over.
  std::vector<std::shared_ptr<OutPacket>> pick(const std::deque<std::shared_ptr<OutPacket>>& queue,
                                              std::size_t most, std::int64_t now,
                                              const std::function<bool(const OutPacket&)>& ready);
  // The sender whose turn came last.
  const std::string& turn() const { return _turn; }

  // A "limit" or "busy" nak for a packet of `from`. `fresh`: a new pause of
  // `pauseMs` begins for the peer, shared out over every sender by its use;
  // otherwise only `from`, heard again while the pause lasts, takes its
  // share once more.
  void pause(std::int64_t now, std::int64_t pauseMs, const std::string& from, bool fresh);
  bool pausedNow(const std::string& from, std::int64_t now) const;
  // When the first sender now in its pause may send again.
  std::optional<std::int64_t> pauseEnds(std::int64_t now) const;
  std::size_t pausedSenders() const { return _pausedUntil.size(); }

 private:
  struct Sent {
    std::int64_t at;
    std::string from;
  };
  // The bucket's size and its refill in frames a second, for a meter of
  // `perMinute`.
  static std::int64_t burst(std::int64_t perMinute);
  static std::int64_t refill(std::int64_t perMinute);
  // Tokens in thousandths of a frame at `now`.
  std::int64_t tokens(std::int64_t now, std::int64_t perMinute) const;
  std::map<std::string, std::int64_t> useSince(std::int64_t since) const;

  std::int64_t _tokens = 0;
  std::optional<std::int64_t> _filledAt;
  std::deque<Sent> _sent;
  std::string _turn;
  // Only senders that sent in the last minute are ever paused, so this
  // holds no more than `_sent` does.
  std::map<std::string, std::int64_t> _pausedUntil;
};

}  // namespace talvo_relay
