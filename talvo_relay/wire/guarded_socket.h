#pragma once
// The transport under every WebSocket the relay makes: a byte socket that
//  - runs every received byte through a FrameGuard (a refused frame cuts the
//    connection at once, with no close frame; the listener hears the end with
//    the guard's reason). A message longer than the guard takes is the one
//    refusal a peer can act on: its input ends the same way, but the socket
//    stays up to send what the layer above says (the WebSocket's 1009 close)
//    and drops whatever more comes, so the close is read, not lost to a reset,
//  - accounts its bytes in a WireHold of a WireBudget (a dropped hold cuts
//    the connection the same way),
//  - where the budget has a traffic meter, counts received and sent bytes
//    into it and holds them back as long as its buckets say,
//  - stops reading from a peer while more than 1 MiB of our answers to it
//    wait unsent, until fewer than 256 KiB do.
//
// `prefix` is input that was read before the socket was handed over (bytes
// after a handshake head); it is the first received chunk.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "talvo_relay/base/alive.h"
#include "talvo_relay/wire/byte_socket.h"
#include "talvo_relay/wire/frame_guard.h"
#include "talvo_relay/wire/wire_budget.h"

namespace talvo_relay {

class WebSocket;
class WireMeter;

class GuardedSocket final : public ByteSocket {
 public:
  // Reading pauses above this many queued bytes and resumes below kResumeBelow.
  static constexpr std::int64_t kPauseAbove = 1'048'576;
  static constexpr std::int64_t kResumeBelow = 262'144;
  // The end's text when the budget cut the connection.
  static constexpr std::string_view kCut = "cut by the byte budget";

  // The socket's bytes count in `budget`, which outlives it.
  GuardedSocket(Loop& loop, std::unique_ptr<ByteSocket> raw, FrameGuard guard, WireBudget& budget, Bytes prefix = {});
  ~GuardedSocket() override;

  const FrameGuard& guard() const { return _guard; }
  const std::shared_ptr<WireHold>& hold() const { return _hold; }
  WireBudget& budget() const { return _budget; }
  // Reading held back because too much waits unsent, or for the meter.
  bool readPaused() const { return _readPaused; }
  bool throttled() const { return _throttled; }

  void listen(Listener listener) override;
  void pauseReading() override;
  void resumeReading() override;
  void send(Bytes bytes, std::function<void(bool)> sent = {}) override;
  void sendShared(ByteView head, SharedFrame body, std::function<void(bool)> sent = {}) override;
  std::size_t queuedBytes() const override { return _raw->queuedBytes() + _out.bytes; }
  bool countUnsent() override { return _raw->countUnsent(); }
  std::uint64_t writtenBytes() const override { return _raw->writtenBytes(); }
  std::optional<std::uint64_t> ackedBytes() const override { return _raw->ackedBytes(); }
  std::optional<std::uint64_t> sentBytes() const override { return _raw->sentBytes(); }
  void finish() override;
  void destroy() override;
  void whenDone(Task task) override { _raw->whenDone(std::move(task)); }
  bool isDone() const override { return _raw->isDone(); }
  Bytes spareBuffer(std::size_t atLeast) override { return _raw->spareBuffer(atLeast); }
  std::string remoteAddress() const override { return _raw->remoteAddress(); }
  int remotePort() const override { return _raw->remotePort(); }

 private:
  struct Outgoing {
    Bytes bytes;
    std::function<void(bool)> sent;
  };

  // Chunks held back for the meter or while the listener is paused, and the
  // input's end, which waits behind them.
  struct HeldBack {
    std::deque<Bytes> ready;
    std::optional<std::string> endAfter;
  };

  // The meter's hold on reading: the timer that ends it, and when it fires.
  struct Throttle {
    Timer timer;
    std::int64_t deadline = 0;
  };

  // Outgoing chunks waiting for the meter; the front one's wait is running
  // when the timer is active.
  struct Outbound {
    std::deque<Outgoing> queue;
    std::size_t bytes = 0;
    Timer timer;
    bool cut = false;
  };

  void startReading();
  void take(ByteView chunk);
  ByteTarget into(std::size_t most);
  void rawEnded(const std::string& error);
  void handOn(ByteView bytes);
  void throttleIn(std::size_t n, ByteView bytes);
  void throttleOver();
  void drain();
  void end(const std::string& error);
  void fail(const std::string& reason);
  // Ends the input for a message too long; the output stays.
  void refuseTooLong();
  void applyReading();
  void readOrNot();
  void pumpOut();
  void toRaw(Outgoing out);
  // Whether `n` more bytes may go out; cuts the outgoing side when not.
  bool mayQueue(std::size_t n, std::function<void(bool)>& sent);
  // `sent`, made to count `n` bytes out of the hold when the raw socket
  // does not tally them itself.
  std::function<void(bool)> countedSent(std::size_t n, std::function<void(bool)> sent);
  void cutOutgoing();

  Loop& _loop;
  std::unique_ptr<ByteSocket> _raw;
  FrameGuard _guard;
  WireBudget& _budget;
  WireMeter* _meter;
  std::shared_ptr<WireHold> _hold;
  Bytes _prefix;
  Listener _listener;
  SharedCall<void(ByteView)> _onChunk;

  bool _listening = false;
  bool _rawListening = false;
  bool _rawPaused = false;
  bool _listenerPaused = false;
  bool _readPaused = false;
  bool _throttled = false;
  bool _failed = false;
  bool _ended = false;
  // Input after a message too long is read and dropped.
  bool _dropping = false;
  HeldBack _held;
  Throttle _throttle;

  Outbound _out;
  bool _finishing = false;
  // The raw socket counts its bytes out through tallyDone.
  bool _rawTallies = false;

  Alive _alive;
};

// Both handshakes build the transport here.
std::unique_ptr<GuardedSocket> guardedTransport(Loop& loop, std::unique_ptr<ByteSocket> raw, std::int64_t limit,
                                                Bytes prefix, WireBudget& budget);

// The hold of the guarded socket under a WebSocket; none when it runs over
// another transport.
std::shared_ptr<WireHold> wireHoldOf(WebSocket& ws);

}  // namespace talvo_relay
