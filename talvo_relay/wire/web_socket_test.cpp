/*
 * Drives a WebSocket over a fake byte socket and a manual loop, so that frames, failures and
 * elapsed time are all under the test's control. Peer bytes go in through the listener the socket
 * registered on the shared `Wire`; what the socket writes collects in `wire->sent` and is parsed
 * back into events by a reader in the opposite role. Input goes in through `loop.run`, and timers
 * fire when `advance` moves the clock. Some tests put a `GuardedSocket` between the two to check
 * how its refusals and held frames reach the WebSocket.
 */
#include "talvo_relay/wire/web_socket.h"

#include <gtest/gtest.h>

#include "talvo_relay/wire/fake_byte_socket_test_util.h"
#include "talvo_relay/wire/guarded_socket.h"
#include "talvo_relay/base/manual_loop.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using test_sockets::FakeSocket;
using test_sockets::Wire;

// A fixed mask keeps the peer's client frames the same from run to run.
const std::array<std::uint8_t, 4> kKey{0xA1, 0xB2, 0xC3, 0xD4};

// The listener callbacks capture `this`, so a Fixture must stay where it was built. Member order
// matters too: `budget` is built from `loop`, and `ws` is destroyed before the wire and the loop
// it uses.
struct Fixture {
  explicit Fixture(WsRole role, bool guarded = false, Bytes prefix = {}) : role(role) {
    auto fake = std::make_unique<FakeSocket>(loop, wire);
    std::unique_ptr<ByteSocket> t = std::move(fake);
    // `prefix` has an effect only here; an unguarded fixture ignores it.
    if (guarded) {
      t = std::make_unique<GuardedSocket>(
          loop, std::move(t), FrameGuard(role == WsRole::server ? FrameGuard::kServerLimit : FrameGuard::kClientLimit),
          budget, std::move(prefix));
    }
    ws = WebSocket::make(loop, role, std::move(t));
    loop.run([&] {
      ws->listen({[this](WsMessage m) { messages.push_back(std::move(m)); }, [this] { ++ends; }});
    });
  }

  // A frame as the peer would send it.
  Bytes peer(WsOpcode op, const Bytes& payload, bool fin = true) {
    // A server's peer is a client, which must mask; a client's peer must not. With the wrong
    // choice the reader fails the connection instead of delivering the frame.
    return role == WsRole::server ? encodeFrame(op, payload, fin, kKey) : encodeFrame(op, payload, fin);
  }
  void push(const Bytes& b) {
    loop.run([&] {
      if (wire->listener.onChunk) wire->listener.onChunk(b);
    });
  }
  void endInput(const std::string& error = {}) {
    loop.run([&] {
      if (wire->listener.onEnd) wire->listener.onEnd(error);
    });
  }
  // Everything we sent, as the peer reads it.
  std::vector<WsEvent> sentFrames() {
    // The reader takes the peer's role, since it checks masking: what a server wrote is readable
    // only as a client.
    WsReader r(role == WsRole::server ? WsRole::client : WsRole::server);
    std::vector<WsEvent> out;
    // Parses the whole output from its first byte on each call, so the counts in the tests are
    // running totals, not what was sent since the last call.
    r.feed(wire->sent, out);
    return out;
  }

  WsRole role;
  ManualLoop loop;
  WireBudget budget{loop};
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  std::shared_ptr<WebSocket> ws;
  std::vector<WsMessage> messages;
  int ends = 0;
};

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(WebSocket, MessagesPingsAndThePeersClose) {
  Fixture f(WsRole::server);
  // One chunk holds a whole text, a ping and a binary message in two fragments. The fragments join
  // into one message and the ping is answered without reaching the listener, so four frames give
  // two messages.
  f.push(join({f.peer(WsOpcode::text, bytesOf("hi")), f.peer(WsOpcode::ping, bytesOf("abc")),
               f.peer(WsOpcode::binary, Bytes{1, 2}, false), f.peer(WsOpcode::continuation, Bytes{3})}));
  ASSERT_EQ(f.messages.size(), 2u);
  EXPECT_TRUE(f.messages[0].text);
  EXPECT_EQ(f.messages[0].data, bytesOf("hi"));
  EXPECT_FALSE(f.messages[1].text);
  EXPECT_EQ(f.messages[1].data, (Bytes{1, 2, 3}));
  EXPECT_TRUE(f.ws->sendText("back"));
  // Byte 1 belongs to the first frame sent, the pong; its top bit is the mask flag.
  EXPECT_EQ(f.wire->sent[1] & 0x80, 0);  // a server does not mask

  f.push(f.peer(WsOpcode::close, closePayload(4000, "bye")));
  auto sent = f.sentFrames();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].kind, WsEvent::Kind::pong);
  EXPECT_EQ(sent[0].data, bytesOf("abc"));
  EXPECT_EQ(sent[1].data, bytesOf("back"));
  EXPECT_EQ(sent[2].kind, WsEvent::Kind::close);
  EXPECT_EQ(sent[2].code, 4000);  // the peer's code answered
  EXPECT_EQ(f.ws->closeCode(), 4000);
  EXPECT_EQ(f.ws->closeReason(), "bye");
  EXPECT_TRUE(f.wire->finished);
  EXPECT_EQ(f.ends, 1);
  EXPECT_FALSE(f.ws->isOpen());
  EXPECT_FALSE(f.ws->sendText("late"));
  // A close without a code is answered without one.
  Fixture g(WsRole::client);
  // An empty payload leaves the event's code unset, and `sendClose` then writes an empty payload
  // as well.
  g.push(g.peer(WsOpcode::close, {}));
  auto s = g.sentFrames();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_FALSE(s[0].code);
  EXPECT_FALSE(g.ws->closeCode());
}

TEST(WebSocket, OurCloseWaitsForThePeersThenCuts) {
  Fixture f(WsRole::client);
  bool closed = false;
  f.loop.run([&] { f.ws->close(4001, "see you", [&] { closed = true; }); });
  auto sent = f.sentFrames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, 4001);
  EXPECT_EQ(sent[0].reason, "see you");
  EXPECT_FALSE(f.ws->isOpen());
  // Our side stays open after our close frame: `finish` waits until the peer's close or the end of
  // input.
  EXPECT_FALSE(f.wire->finished);
  // Messages still in flight from the peer are delivered.
  f.push(f.peer(WsOpcode::text, bytesOf("late")));
  EXPECT_EQ(f.messages.size(), 1u);
  // Stops at 4999 ms, just short of the limit; the next millisecond fires the close timer, which
  // destroys the transport and delivers the end.
  f.loop.advance(WebSocket::kCloseWaitMs - 1);
  EXPECT_FALSE(f.wire->destroyed);
  f.loop.advance(1);
  EXPECT_TRUE(f.wire->destroyed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(f.ends, 1);
  EXPECT_FALSE(f.ws->closeCode());

  Fixture g(WsRole::server);
  g.loop.run([&] { g.ws->close(1000); });
  g.push(g.peer(WsOpcode::close, closePayload(1000, "")));
  EXPECT_TRUE(g.wire->finished);
  EXPECT_EQ(g.sentFrames().size(), 1u);  // no second close frame
  EXPECT_EQ(g.ends, 1);

  // Arguments are checked before the state, so these throw even though this socket has already
  // closed.
  EXPECT_THROW(g.ws->close(1005), std::invalid_argument);
  // A control frame carries at most 125 bytes and the code takes two, which leaves 123 for the
  // reason.
  EXPECT_THROW(g.ws->close(1000, std::string(124, 'r')), std::invalid_argument);
  EXPECT_THROW(g.ws->close(1000, "\xFF"), std::invalid_argument);
  EXPECT_NO_THROW(g.ws->close(4999, std::string(123, 'r')));
}

TEST(WebSocket, ProtocolFailuresCloseWithTheirCodes) {
  struct Case {
    WsRole role;
    Bytes bytes;
    std::uint16_t code;
  };
  // The first two cases break the masking rule, one in each direction. The third is masked
  // properly, but its bytes would encode the surrogate U+D800, which UTF-8 forbids.
  const Case cases[] = {
      {WsRole::server, encodeFrame(WsOpcode::text, bytesOf("unmasked")), ws_close::kProtocolError},
      {WsRole::client, encodeFrame(WsOpcode::text, bytesOf("masked"), true, kKey), ws_close::kProtocolError},
      {WsRole::server, encodeFrame(WsOpcode::text, Bytes{0xED, 0xA0, 0x80}, true, kKey), ws_close::kInvalidData},
  };
  for (const auto& c : cases) {
    Fixture f(c.role);
    f.push(c.bytes);
    auto sent = f.sentFrames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, c.code);
    EXPECT_TRUE(f.wire->finished);
    EXPECT_EQ(f.ends, 1);
    EXPECT_TRUE(f.messages.empty());
    EXPECT_FALSE(f.ws->failure().empty());
  }
}

TEST(WebSocket, ConnectionEndWithoutClose) {
  Fixture f(WsRole::server);
  // The first fragment of a message that never completes; it must be dropped at the end, not
  // delivered in part.
  f.push(f.peer(WsOpcode::text, bytesOf("a"), false));
  f.endInput("connection reset");
  EXPECT_EQ(f.ends, 1);
  EXPECT_TRUE(f.messages.empty());
  EXPECT_FALSE(f.ws->closeCode());
  EXPECT_EQ(f.ws->failure(), "connection reset");
  EXPECT_FALSE(f.ws->isOpen());
}

TEST(WebSocket, PingInterval) {
  Fixture f(WsRole::client);
  f.loop.run([&] { f.ws->setPingInterval(30'000); });
  f.loop.advance(30'000);
  ASSERT_EQ(f.sentFrames().size(), 1u);
  EXPECT_EQ(f.sentFrames()[0].kind, WsEvent::Kind::ping);
  // The pong clears `_awaitingPong`; without it the tick at 60 s would close instead of sending
  // the second ping.
  f.push(f.peer(WsOpcode::pong, {}));
  f.loop.advance(30'000);
  EXPECT_EQ(f.sentFrames().size(), 2u);
  EXPECT_TRUE(f.ws->isOpen());
  // No answer to the second ping before the third is due: going away.
  f.loop.advance(30'000);
  auto sent = f.sentFrames();
  // Two pings and the close sent at 90 s. That tick also cancels the ping timer, so only the close
  // timer is left to cut the connection at 95 s.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].kind, WsEvent::Kind::close);
  EXPECT_EQ(sent[2].code, ws_close::kGoingAway);
  f.loop.advance(WebSocket::kCloseWaitMs);
  EXPECT_TRUE(f.wire->destroyed);
  EXPECT_EQ(f.ends, 1);
}

TEST(WebSocket, PausedReadingHoldsMessages) {
  Fixture f(WsRole::server);
  f.loop.run([&] { f.ws->pauseReading(); });
  EXPECT_TRUE(f.wire->paused);
  // The fake hands the chunk over despite the pause, so this checks the WebSocket's own queue:
  // both messages are parsed and wait in `_pending`.
  f.push(join({f.peer(WsOpcode::text, bytesOf("1")), f.peer(WsOpcode::text, bytesOf("2"))}));
  EXPECT_TRUE(f.messages.empty());
  // Delivery resumes in a deferred task, which `run` completes before it returns.
  f.loop.run([&] { f.ws->resumeReading(); });
  EXPECT_FALSE(f.wire->paused);
  ASSERT_EQ(f.messages.size(), 2u);
  EXPECT_EQ(f.messages[1].data, bytesOf("2"));
  // A listener may pause between two messages of one chunk.
  Fixture g(WsRole::server);
  g.loop.run([&] {
    g.ws->listen({});  // a second listen changes nothing
  });
  std::vector<WsMessage> got;
  Fixture h(WsRole::server);
  // Only the loop and `peer` of this fixture are needed; the socket under test gets its own wire
  // and a listener that pauses.
  h.ws.reset();
  auto wire = std::make_shared<Wire>();
  auto ws = WebSocket::make(h.loop, WsRole::server, std::make_unique<FakeSocket>(h.loop, wire));
  h.loop.run([&] {
    ws->listen({[&](WsMessage m) {
                  got.push_back(std::move(m));
                  // `deliver` checks the pause before each event, so "b" stays queued until
                  // reading resumes.
                  ws->pauseReading();
                },
                {}});
    wire->listener.onChunk(join({h.peer(WsOpcode::text, bytesOf("a")), h.peer(WsOpcode::text, bytesOf("b"))}));
  });
  EXPECT_EQ(got.size(), 1u);
  h.loop.run([&] { ws->resumeReading(); });
  EXPECT_EQ(got.size(), 2u);
}

TEST(WebSocket, ClientMasksEveryFrame) {
  Fixture f(WsRole::client);
  EXPECT_TRUE(f.ws->sendBinary(Bytes(300, 7)));
  EXPECT_TRUE(f.ws->sendBinary(Bytes(300, 7)));
  // Two header bytes and two of extended length, as 300 is over 125, then a four-byte mask key and
  // the payload: 308 bytes a frame, 616 for both.
  const std::size_t frame = 4 + 4 + 300;
  ASSERT_EQ(f.wire->sent.size(), 2 * frame);
  EXPECT_NE(f.wire->sent[1] & 0x80, 0);
  // Fresh keys: the two masked payloads differ.
  EXPECT_NE(Bytes(f.wire->sent.begin() + 4, f.wire->sent.begin() + frame),
            Bytes(f.wire->sent.begin() + frame + 4, f.wire->sent.end()));
  auto sent = f.sentFrames();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].data, Bytes(300, 7));
}

TEST(WebSocket, GuardRefusalCutsWithoutCloseFrame) {
  Fixture f(WsRole::server, true);
  f.push(f.peer(WsOpcode::text, bytesOf("ok")));
  Bytes compressed = f.peer(WsOpcode::binary, bytesOf("zz"));
  // Sets a reserved header bit, which is valid only when an extension has been agreed.
  compressed[0] |= 0x40;
  f.push(compressed);
  EXPECT_TRUE(f.wire->destroyed);
  EXPECT_TRUE(f.wire->sent.empty());
  EXPECT_EQ(f.messages.size(), 1u);
  EXPECT_EQ(f.ends, 1);
  EXPECT_FALSE(f.ws->closeCode());
  // The guard's error text becomes the failure. Only `kTooLong` is answered with a close frame, so
  // nothing was written here.
  EXPECT_EQ(f.ws->failure(), guard_refusal::kBits);
}

TEST(WebSocket, GuardedPingInsideAMessageIsAnsweredAfterIt) {
  Fixture f(WsRole::server, true);
  f.push(join({f.peer(WsOpcode::text, bytesOf("first"))}));
  std::size_t sentBefore = 0;
  f.loop.run([&] {
    // Calls the listener directly so that the sent count can be read between the two chunks, while
    // the binary message is still incomplete.
    f.wire->listener.onChunk(join({f.peer(WsOpcode::binary, Bytes{1}, false), f.peer(WsOpcode::ping, bytesOf("p"))}));
    sentBefore = f.wire->sent.size();
    f.wire->listener.onChunk(f.peer(WsOpcode::continuation, Bytes{2}));
  });
  EXPECT_EQ(sentBefore, 0u);  // held by the guard until the message ended
  ASSERT_EQ(f.messages.size(), 2u);
  EXPECT_EQ(f.messages[1].data, (Bytes{1, 2}));
  auto sent = f.sentFrames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, WsEvent::Kind::pong);
  EXPECT_EQ(sent[0].data, bytesOf("p"));
}

TEST(WebSocket, InputReadBeforeHandOverComesFirst) {
  // The prefix stands for bytes that arrived before the WebSocket existed; the guard must pass
  // them on ahead of anything read later. They are unmasked because a client's peer is a server.
  Fixture f(WsRole::client, true, encodeFrame(WsOpcode::text, bytesOf("early")));
  f.push(encodeFrame(WsOpcode::text, bytesOf("later")));
  ASSERT_EQ(f.messages.size(), 2u);
  EXPECT_EQ(f.messages[0].data, bytesOf("early"));
  EXPECT_EQ(f.messages[1].data, bytesOf("later"));
}

}  // namespace
}  // namespace talvo_relay
