// Both handshakes and the protocol layer over real TCP on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "talvo_relay/base/loop_asio.h"
#include "talvo_relay/wire/rate_meter_test_util.h"
#include "talvo_relay/wire/frame_guard.h"
#include "talvo_relay/wire/guarded_socket.h"
#include "talvo_relay/wire/tcp_byte_socket.h"
#include "talvo_relay/wire/web_socket.h"
#include "talvo_relay/wire/ws_door.h"
#include "talvo_relay/wire/ws_upgrade.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using tcp = asio::ip::tcp;
namespace beast = boost::beast;

// Runs the loop in slices of 5 ms until the condition holds or the time is up. The condition is
// tested once more at the end, so one met in the last slice still counts. The assertion returns
// from this helper only: after a timeout the calling test goes on with its next line.
void runUntil(RealLoop& loop, const std::function<bool()>& done, int ms = 10'000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < end) loop.runFor(5);
  ASSERT_TRUE(done()) << "timed out";
}

// Accepts connections, reads one HTTP request each with Beast and upgrades.
class Door {
 public:
  // Port 0 lets the system pick a free port, which port() then reports, so tests need no fixed
  // number.
  Door(RealLoop& loop, WireBudget& budget)
      : _loop(loop), _budget(budget), _acceptor(loop.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
  }
  int port() const { return _acceptor.local_endpoint().port(); }
  std::vector<std::shared_ptr<WebSocket>> sockets;
  int refused = 0;
  // Wraps each accepted TCP socket, when set.
  std::function<std::unique_ptr<ByteSocket>(std::unique_ptr<ByteSocket>)> wrap;

 private:
  // Holds what one pending read needs. The completion handler owns it through a shared pointer, so
  // socket, buffer and request stay in place until the handler has run.
  struct Conn {
    explicit Conn(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
  };

  // Takes one connection and then arms itself again without waiting for that connection's request,
  // so several can be in progress. An accept error ends the chain.
  void accept() {
    _acceptor.async_accept(_loop.executor(), [this](const boost::system::error_code& ec, tcp::socket s) {
      if (ec) return;
      auto c = std::make_shared<Conn>(std::move(s));
      http::async_read(c->socket, c->buffer, c->request,
                       asio::bind_executor(_loop.executor(), [this, c](const boost::system::error_code& e, std::size_t) {
                         if (e) return;
                         // Beast may have read past the end of the request. Those bytes are
                         // already gone from the socket, so they are copied out and given to the
                         // upgrade as the first input.
                         auto data = c->buffer.data();
                         Bytes leftover(static_cast<const std::uint8_t*>(data.data()),
                                        static_cast<const std::uint8_t*>(data.data()) + data.size());
                         auto raw = makeTcpByteSocket(_loop, std::move(c->socket));
                         // Wrapping comes before the upgrade, so the wrapper sees the answer go
                         // out and everything read after it.
                         if (wrap) raw = wrap(std::move(raw));
                         upgradeGuarded(_loop, c->request, std::move(raw),
                                        std::move(leftover), [this](std::shared_ptr<WebSocket> ws) {
                                          // A null WebSocket means that the request was refused.
                                          if (ws) {
                                            sockets.push_back(ws);
                                          } else {
                                            ++refused;
                                          }
                                        },
                                        _budget);
                       }));
      accept();
    });
  }

  RealLoop& _loop;
  WireBudget& _budget;
  tcp::acceptor _acceptor;
};

// Connects with a blocking call although the door is served by the same thread: the system
// completes the connection from the listen queue, before the loop runs the accept.
std::unique_ptr<ByteSocket> connectTo(RealLoop& loop, int port) {
  tcp::socket s(loop.executor());
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  return makeTcpByteSocket(loop, std::move(s));
}

// What a dial came to. `over` tells a dial that is still running from one that ended, as `ws` and
// `error` are both empty until then.
struct Dialled {
  std::shared_ptr<WebSocket> ws;
  std::string error;
  bool over = false;
};

// Dials and runs the loop until the dial ends. The result is shared with the callback, so it stays
// valid even if the wait times out first. An address without a scheme is replaced by a default one
// for the given port.
std::shared_ptr<Dialled> dial(RealLoop& loop, WireBudget& budget, int port, WsAddress address = {}) {
  auto d = std::make_shared<Dialled>();
  if (address.scheme.empty()) address = {"ws", "127.0.0.1", port, "/hub", "a=b"};
  loop.run([&] {
    // The returned handle is dropped at once, which leaves the dial running.
    dialGuarded(loop, connectTo(loop, port), address, [d](std::shared_ptr<WebSocket> ws, std::exception_ptr e) {
      d->over = true;
      d->ws = std::move(ws);
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const WsRefused& r) {
          d->error = "refused: " + r.reason();
        } catch (const std::exception& x) {
          d->error = x.what();
        }
      }
    }, budget);
  });
  runUntil(loop, [&] { return d->over; });
  return d;
}

// Collects what one WebSocket receives. The callbacks keep a pointer to this object, so it must
// not move or go away while they can still run.
struct Inbox {
  std::vector<WsMessage> messages;
  bool ended = false;
  WebSocket::Listener listener() {
    return {[this](WsMessage m) { messages.push_back(std::move(m)); }, [this] { ended = true; }};
  }
};

TEST(WsLoopback, BothRolesTalkAndClose) {
  RealLoop loop;
  WireBudget budget(loop);
  Door door(loop, budget);
  auto d = dial(loop, budget, door.port());
  ASSERT_TRUE(d->ws) << d->error;
  // The client may finish before the server's callback has stored its socket, so the two are
  // waited for separately.
  runUntil(loop, [&] { return door.sockets.size() == 1; });
  auto server = door.sockets[0];
  Inbox atServer, atClient;
  loop.run([&] {
    server->listen(atServer.listener());
    d->ws->listen(atClient.listener());
    // The short text has to go first, because the first message of a connection is held to a
    // smaller limit than later ones.
    d->ws->sendText("hello");
    d->ws->sendBinary(Bytes(1'048'576, 0x5A));  // the most a later message may carry
    server->sendText("welcome");
    server->sendBinary(Bytes(131'072, 1));      // the most a dialled socket takes
  });
  runUntil(loop, [&] { return atServer.messages.size() == 2 && atClient.messages.size() == 2; });
  EXPECT_EQ(atServer.messages[0].data, bytesOf("hello"));
  EXPECT_EQ(atServer.messages[1].data, Bytes(1'048'576, 0x5A));
  EXPECT_EQ(atClient.messages[1].data, Bytes(131'072, 1));

  bool serverDone = false, clientDone = false;
  loop.run([&] {
    server->whenDone([&] { serverDone = true; });
    // Only the client starts a close. The checks below show its code and reason at the server, and
    // the same code coming back in the server's answer.
    d->ws->close(4321, "done here", [&] { clientDone = true; });
  });
  runUntil(loop, [&] { return serverDone && clientDone && atServer.ended && atClient.ended; });
  EXPECT_EQ(server->closeCode(), 4321);
  EXPECT_EQ(server->closeReason(), "done here");
  EXPECT_EQ(d->ws->closeCode(), 4321);
}

TEST(WsLoopback, TheDoorsBudgetAndMeterCountTheServedSocket) {
  RealLoop loop;
  WireBudget budget(loop);
  talvo_test::RateMeter traffic(loop, 0, 0);
  // The door charges this budget, while the dialled side uses the other one. The total and the
  // meter therefore show the server's half alone, although both ends live in one process.
  WireBudget hub(loop, 16'777'216, 4'194'304, &traffic);
  Door door(loop, hub);
  auto d = dial(loop, budget, door.port());
  ASSERT_TRUE(d->ws) << d->error;
  runUntil(loop, [&] { return door.sockets.size() == 1; });
  auto server = door.sockets[0];
  auto serverHold = wireHoldOf(*server);
  auto clientHold = wireHoldOf(*d->ws);
  ASSERT_TRUE(serverHold);
  ASSERT_TRUE(clientHold);
  Inbox atServer, atClient;
  loop.run([&] {
    server->listen(atServer.listener());
    d->ws->listen(atClient.listener());
    d->ws->sendText("hello");
    server->sendText("welcome");
    server->sendBinary(Bytes(100'000, 7));
    // Checked in the same turn that queued the message, before the loop can finish writing it, so
    // its bytes are still charged.
    EXPECT_GT(hub.total(), 100'000);
  });
  runUntil(loop, [&] { return atServer.messages.size() == 1 && atClient.messages.size() == 2; });
  // Delivery at the client does not yet mean that the server has released the bytes, so the return
  // to zero is waited for.
  runUntil(loop, [&] { return hub.total() == 0; });
  // Only the served socket is metered: its frames as sent and as received.
  EXPECT_EQ(traffic.up, 7 + 2 + 100'000 + 10);
  // "hello" is 5 bytes, with a 2-byte header and a 4-byte mask. Going up, "welcome" needs only the
  // 2-byte header, and the 100,000-byte message needs 10, as its length takes the 8-byte form. The
  // handshake itself is in neither sum.
  EXPECT_EQ(traffic.down, 5 + 6);
  EXPECT_FALSE(serverHold->dropped());
}

TEST(WsLoopback, OwnersMayLetGoOfClosingSockets) {
  RealLoop loop;
  WireBudget budget(loop);
  Door door(loop, budget);
  auto d = dial(loop, budget, door.port());
  ASSERT_TRUE(d->ws) << d->error;
  runUntil(loop, [&] { return door.sockets.size() == 1; });
  Inbox atClient;
  bool clientDone = false;
  loop.run([&] {
    d->ws->listen(atClient.listener());
    d->ws->whenDone([&] { clientDone = true; });
    // A large message queued before the close: both must still go out.
    door.sockets[0]->sendText("first");
    door.sockets[0]->sendBinary(Bytes(100'000, 3));
    door.sockets[0]->close(4005, "gone");
    // Drops the test's last reference to the server's socket while the large message and the close
    // are still queued.
    door.sockets.clear();
  });
  runUntil(loop, [&] { return clientDone && atClient.ended; });
  ASSERT_EQ(atClient.messages.size(), 2u);
  EXPECT_EQ(atClient.messages[1].data.size(), 100'000u);
  EXPECT_EQ(d->ws->closeCode(), 4005);
  EXPECT_EQ(d->ws->closeReason(), "gone");

  // A listener that lets go in its end callback: the answer still goes out.
  auto d2 = dial(loop, budget, door.port());
  ASSERT_TRUE(d2->ws) << d2->error;
  runUntil(loop, [&] { return door.sockets.size() == 1; });
  Inbox atServer;
  bool serverDone = false;
  loop.run([&] {
    door.sockets[0]->listen(atServer.listener());
    door.sockets[0]->whenDone([&] { serverDone = true; });
    // The reset happens inside the socket's own end callback, so the socket has to survive losing
    // its owner there and still send its close.
    d2->ws->listen({[](WsMessage) {}, [d2] { d2->ws.reset(); }});
    door.sockets[0]->close(4006);
  });
  runUntil(loop, [&] { return serverDone && atServer.ended; });
  EXPECT_EQ(door.sockets[0]->closeCode(), 4006);
  // An empty failure shows that the server saw an orderly close and not a broken connection.
  EXPECT_TRUE(door.sockets[0]->failure().empty()) << door.sockets[0]->failure();
}

// Done callbacks of a socket whose owner lets go while it closes: the close's
// own, one given before it, and the door's budget hold, on either side that
// lets go first.
TEST(WsLoopback, DoneCallbacksRunOnceWhenTheOwnerLetsGoWhileClosing) {
  RealLoop loop;
  WireBudget budget(loop);
  Door door(loop, budget);
  // Each round dials anew and leaves the door's list empty, so the wait for one socket is right
  // both times.
  for (const bool serverCloses : {true, false}) {
    SCOPED_TRACE(serverCloses ? "the server closes" : "the client closes");
    auto d = dial(loop, budget, door.port());
    ASSERT_TRUE(d->ws) << d->error;
    runUntil(loop, [&] { return door.sockets.size() == 1; });
    auto served = door.sockets[0];
    // From here `served` is the only strong reference the test holds, which makes its reset below
    // the owner letting go.
    door.sockets.clear();
    auto hold = wireHoldOf(*served);
    ASSERT_TRUE(hold);
    int closeDone = 0, whenDone = 0, clientDone = 0;
    Inbox atClient;
    loop.run([&] {
      d->ws->listen(atClient.listener());
      d->ws->whenDone([&] { ++clientDone; });
      served->whenDone([&] { ++whenDone; });
      if (serverCloses) {
        // The close callback is given in the same turn in which the owner goes, so the socket must
        // keep itself alive to run it.
        served->close(4007, "bye", [&] { ++closeDone; });
        served.reset();
      } else {
        // The server lets go as soon as it hears the client's close.
        std::weak_ptr<WebSocket> weak = served;
        served->listen({[](WsMessage) {}, [&served, &closeDone, weak] {
                          // The lock keeps the socket alive through the close call. That reference
                          // ends with the statement, so the reset after it is what gives the
                          // socket up.
                          if (auto s = weak.lock()) s->close(4008, {}, [&] { ++closeDone; });
                          served.reset();
                        }});
        d->ws->close(4008);
      }
    });
    runUntil(loop, [&] { return closeDone > 0 && whenDone > 0 && clientDone > 0; });
    // A late second run would come on the turns right after.
    loop.runFor(50);
    EXPECT_EQ(closeDone, 1);
    EXPECT_EQ(whenDone, 1);
    EXPECT_EQ(clientDone, 1);
    // The hold is dropped too, although its socket had no owner left when it finished.
    EXPECT_TRUE(hold->dropped());
    EXPECT_EQ(d->ws->closeCode(), serverCloses ? 4007 : 4008);
  }
}

// A message over the guard's limit is answered 1009 "too big", as one over
// the owner's limit would be, and the connection then closes.
TEST(WsLoopback, OversizedMessageClosesTooBig) {
  RealLoop loop;
  WireBudget budget(loop);
  Door door(loop, budget);
  auto d = dial(loop, budget, door.port());
  ASSERT_TRUE(d->ws) << d->error;
  runUntil(loop, [&] { return door.sockets.size() == 1; });
  auto server = door.sockets[0];
  Inbox atServer, atClient;
  loop.run([&] {
    server->listen(atServer.listener());
    d->ws->listen(atClient.listener());
    server->sendText("first");
    // One byte over the 131,072 that a dialled socket takes by default.
    server->sendBinary(Bytes(131'073, 1));
  });
  runUntil(loop, [&] { return atClient.ended && atServer.ended; });
  // "first" may share the refused chunk, whose bytes are all dropped.
  EXPECT_LE(atClient.messages.size(), 1u);
  EXPECT_EQ(d->ws->failure(), guard_refusal::kTooLong);
  // Its input ended at the refusal: the peer's answering close is not read.
  EXPECT_FALSE(d->ws->closeCode());
  // The server learns of the refusal from the client's close, and so it holds the code and reason
  // that the client does not have.
  EXPECT_EQ(server->closeCode(), ws_close::kTooBig);
  EXPECT_EQ(server->closeReason(), ws_close::kTooBigReason);
  runUntil(loop, [&] { return d->ws->isDone() && server->isDone(); });
}

// Blocks until a head has arrived and returns everything read so far, which could include bytes
// after the head. It is called where the peer sends nothing more on its own, and only after the
// loop has had time to send, since the loop stands still while this waits.
std::string readHead(tcp::socket& s) {
  asio::streambuf buf;
  asio::read_until(s, buf, "\r\n\r\n");
  return std::string(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
}

TEST(WsLoopback, RefusedUpgradesGet400) {
  RealLoop loop;
  WireBudget budget(loop);
  Door door(loop, budget);
  // Leaves out the key, so that each request can add its own and, in two of them, repeat a header.
  const std::string ok = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
  const std::string requests[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n" + ok + "Upgrade: websocket\r\nSec-WebSocket-Key: abc\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\n" + ok + "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: abc\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\n" + ok + "Sec-WebSocket-Key: " + std::string(65, 'k') + "\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n" + ok + "Sec-WebSocket-Key: abc\r\n\r\n",
  };
  int n = 0;
  for (const auto& request : requests) {
    // A plain blocking client, so the raw answer can be read without any of the WebSocket code on
    // this side.
    tcp::socket s(loop.context());
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(door.port())));
    asio::write(s, asio::buffer(request));
    ++n;
    runUntil(loop, [&] { return door.refused == n; });
    // Gives the answer and the close time to leave. The read that follows blocks this thread, and
    // nothing would run the loop meanwhile.
    loop.runFor(20);
    std::string head = readHead(s);
    EXPECT_EQ(head.rfind("HTTP/1.1 400 ", 0), 0u) << head;
    // The connection is closed after the answer.
    std::array<char, 16> more;
    boost::system::error_code ec;
    // Expects a plain end of stream: no body after the head, and no reset either.
    s.read_some(asio::buffer(more), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  EXPECT_TRUE(door.sockets.empty());
}

// Passes everything through and counts the received bytes that came in
// storage its listener lent.
class LendProbe final : public ByteSocket {
 public:
  struct Counts {
    std::size_t inPlace = 0;
    std::size_t elsewhere = 0;
  };
  LendProbe(std::unique_ptr<ByteSocket> inner, std::shared_ptr<Counts> counts)
      : _inner(std::move(inner)), _counts(std::move(counts)) {}

  // Puts itself between the inner socket and the real listener. `into` notes the storage that the
  // listener lends, and `onChunk` compares the chunk's address with it. The wrapped callbacks
  // point to this object, which owns the inner socket.
  void listen(Listener l) override {
    l.onChunk = [this, onChunk = std::move(l.onChunk)](ByteView b) {
      (b.data() == _lent ? _counts->inPlace : _counts->elsewhere) += b.size();
      // Forgotten before the chunk is passed on, so that a later chunk cannot match storage lent
      // for an earlier read.
      _lent = nullptr;
      onChunk(b);
    };
    l.into = [this, into = std::move(l.into)](std::size_t most) {
      // A listener without `into`, or one that has no room to offer, yields an empty target, and
      // the bytes then count as elsewhere.
      const ByteTarget t = into ? into(most) : ByteTarget();
      _lent = t.empty() ? nullptr : t.data();
      return t;
    };
    _inner->listen(std::move(l));
  }
  void pauseReading() override { _inner->pauseReading(); }
  void resumeReading() override { _inner->resumeReading(); }
  void send(Bytes bytes, std::function<void(bool)> sent) override { _inner->send(std::move(bytes), std::move(sent)); }
  void sendShared(ByteView head, SharedFrame body, std::function<void(bool)> sent) override {
    _inner->sendShared(head, std::move(body), std::move(sent));
  }
  bool tallyDone(std::function<void(std::size_t)> done) override { return _inner->tallyDone(std::move(done)); }
  std::size_t queuedBytes() const override { return _inner->queuedBytes(); }
  void finish() override { _inner->finish(); }
  void destroy() override { _inner->destroy(); }
  void whenDone(Task task) override { _inner->whenDone(std::move(task)); }
  bool isDone() const override { return _inner->isDone(); }
  Bytes spareBuffer(std::size_t atLeast) override { return _inner->spareBuffer(atLeast); }
  std::string remoteAddress() const override { return _inner->remoteAddress(); }
  int remotePort() const override { return _inner->remotePort(); }

 private:
  std::unique_ptr<ByteSocket> _inner;
  std::shared_ptr<Counts> _counts;
  const std::uint8_t* _lent = nullptr;
};

// A large message from a client, in three pieces with a ping and a pong
// between them, written in pieces of odd sizes, each read before the next
// is written: its payload is read straight into the message wherever a
// read begins inside it, and the bytes, the answer to the ping, the traffic
// meter and the byte budget come out as whole chunks give.
TEST(WsLoopback, ALargeMessageInOddPiecesIsReadIntoPlaceAndCounted) {
  RealLoop loop;
  talvo_test::RateMeter traffic(loop, 0, 0);
  WireBudget hub(loop, 16'777'216, 4'194'304, &traffic);
  Door door(loop, hub);
  auto counts = std::make_shared<LendProbe::Counts>();
  // Each accepted socket gets its own probe, but the counts are shared with the test.
  door.wrap = [counts](std::unique_ptr<ByteSocket> raw) {
    return std::make_unique<LendProbe>(std::move(raw), counts);
  };
  tcp::socket client(loop.context());
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(door.port())));
  asio::write(client, asio::buffer(std::string(
                          "GET /hub HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")));
  runUntil(loop, [&] { return door.sockets.size() == 1; });
  auto server = door.sockets[0];
  auto hold = wireHoldOf(*server);
  ASSERT_TRUE(hold);
  Inbox inbox;
  loop.run([&] { server->listen(inbox.listener()); });
  // The blocking read below would stop the loop that sends the answer, so the bytes must be there
  // first.
  runUntil(loop, [&] { return client.available() > 0; });
  ASSERT_EQ(readHead(client).rfind("HTTP/1.1 101 ", 0), 0u);

  Bytes payload(150'008);
  // The shifted term alters the pattern every 1024 bytes, so a block put in the wrong place shows
  // up in the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + (i >> 10));
  const std::array<std::uint8_t, 4> key{0xA1, 0x00, 0x7F, 0x3C};
  // The three pieces cover 50,001 + 70,000 + 30,007 = 150,008 bytes. The later ones start at
  // offsets that are no multiple of 4, so unmasking has to begin again with the key's first byte
  // in each frame: continuing from the message's offset would start the second piece with the
  // key's second byte.
  auto piece = [&](std::size_t from, std::size_t n) {
    return Bytes(payload.begin() + static_cast<std::ptrdiff_t>(from),
                 payload.begin() + static_cast<std::ptrdiff_t>(from + n));
  };
  // The first message of a connection is held to 16 KiB: a short one.
  Bytes wire = encodeFrame(WsOpcode::text, bytesOf("hi"), true, key);
  const std::size_t big = wire.size();
  // Where each large frame's payload lies in the wire.
  std::vector<std::pair<std::size_t, std::size_t>> payloads;
  // Appends a masked frame. The range of a large payload is taken from the end of the wire, as the
  // payload is the last part of its frame.
  auto frame = [&](WsOpcode op, const Bytes& p, bool final) {
    const Bytes f = encodeFrame(op, p, final, key);
    wire.insert(wire.end(), f.begin(), f.end());
    if (p.size() >= WsReader::kIntoFrom) payloads.emplace_back(wire.size() - p.size(), wire.size());
  };
  frame(WsOpcode::binary, piece(0, 50'001), false);
  frame(WsOpcode::ping, bytesOf("p"), true);
  frame(WsOpcode::continuation, piece(50'001, 70'000), false);
  frame(WsOpcode::pong, bytesOf("q"), true);
  frame(WsOpcode::continuation, piece(120'001, 30'007), true);

  std::size_t written = 0, intoPayload = 0;
  // Sends the next n bytes and waits until the server has read them all. A write that starts
  // inside a recorded payload adds its bytes up to that payload's end: for the range 16 to 50,017,
  // a write of 40,000 bytes from 17,124 adds 32,893. One that starts in a header adds nothing,
  // even if it runs on into a payload.
  auto write = [&](std::size_t n) {
    for (const auto& [from, to] : payloads) {
      if (written >= from && written < to) intoPayload += std::min(to, written + n) - written;
    }
    // Asynchronous because the reader runs on this same thread, and a blocking write could fill
    // the socket's buffers and wait for ever. `wire` must not change while the write is pending.
    asio::async_write(client, asio::buffer(wire.data() + written, n), [](const boost::system::error_code&, std::size_t) {});
    written += n;
    runUntil(loop, [&] { return traffic.down == static_cast<std::int64_t>(written); });
  };
  // The short first message goes alone and is seen to arrive before the large one begins.
  write(big);
  runUntil(loop, [&] { return inbox.messages.size() == 1; });
  const std::size_t sizes[] = {1, 5, 9, 4097, 13'001, 3, 40'000, 7, 2, 50'000};
  // The sizes repeat in a cycle until the wire is used up, and the last write is cut to what is
  // left.
  for (std::size_t i = 0; written < wire.size(); ++i) write(std::min(sizes[i % std::size(sizes)], wire.size() - written));
  runUntil(loop, [&] { return inbox.messages.size() == 2; });

  EXPECT_EQ(inbox.messages[0].data, bytesOf("hi"));
  EXPECT_FALSE(inbox.messages[1].text);
  EXPECT_EQ(inbox.messages[1].data, payload);
  // The ping is answered after the message.
  runUntil(loop, [&] { return client.available() >= 3; });
  Bytes pong(3);
  asio::read(client, asio::buffer(pong));
  // 0x8A is a final pong frame and 0x01 its length, unmasked because a server sent it. The payload
  // repeats the ping's.
  EXPECT_EQ(pong, (Bytes{0x8A, 0x01, 'p'}));
  // Every byte was read once, each read counted as it came.
  EXPECT_EQ(counts->inPlace + counts->elsewhere, wire.size());
  // A lower bound, because `intoPayload` leaves out bytes beyond the payload in which a write
  // began, and some of those may also be read into place.
  EXPECT_GE(counts->inPlace, intoPayload);
  // Makes sure that the writes really tested this: with few starts inside a payload, the bound
  // above would prove little.
  EXPECT_GT(intoPayload, payload.size() / 2);
  EXPECT_EQ(traffic.down, static_cast<std::int64_t>(wire.size()));
  // Only the 3-byte pong went out; the client's own pong asks for no answer.
  EXPECT_EQ(traffic.up, 3);
  runUntil(loop, [&] { return hub.total() == 0; });
  EXPECT_FALSE(hold->dropped());
  EXPECT_TRUE(server->isOpen());
}

// A server that answers a dial with bytes made from the request's key.
class CannedServer {
 public:
  using Answer = std::function<std::string(const std::string& accept)>;
  // Serves a single connection. The handlers point to this object, so it must stay in place until
  // the loop has finished with them.
  CannedServer(RealLoop& loop, Answer answer, bool closeAfter = false)
      : _loop(loop), _answer(std::move(answer)), _closeAfter(closeAfter),
        _acceptor(loop.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    _acceptor.async_accept(_loop.executor(), [this](const boost::system::error_code& ec, tcp::socket s) {
      if (ec) return;
      _socket = std::make_unique<tcp::socket>(std::move(s));
      asio::async_read_until(*_socket, _buf, "\r\n\r\n",
                             asio::bind_executor(_loop.executor(), [this](const boost::system::error_code& e, std::size_t) {
                               if (e) return;
                               std::string head(asio::buffers_begin(_buf.data()), asio::buffers_end(_buf.data()));
                               request = head;
                               // The key is cut out of the request as sent, since each dial makes
                               // a new one. 19 is the length of the header's name, colon and
                               // space.
                               auto at = head.find("Sec-WebSocket-Key: ") + 19;
                               std::string key = head.substr(at, head.find("\r\n", at) - at);
                               _out = _answer(acceptOf(key));
                               asio::async_write(*_socket, asio::buffer(_out),
                                                 asio::bind_executor(_loop.executor(), [this](const boost::system::error_code&, std::size_t) {
                                                   // Closing waits for the write to complete, so the
                                                   // dial gets the partial answer before the end.
                                                   if (_closeAfter) _socket->close();
                                                 }));
                             }));
    });
  }
  int port() const { return _acceptor.local_endpoint().port(); }
  std::string request;

 private:
  RealLoop& _loop;
  Answer _answer;
  bool _closeAfter;
  tcp::acceptor _acceptor;
  std::unique_ptr<tcp::socket> _socket;
  asio::streambuf _buf;
  // A member because the asynchronous write reads from it after the handler that filled it has
  // returned.
  std::string _out;
};

TEST(WsLoopback, DialRefusals) {
  // Ends without the final blank line, so that a case can add one more header before it.
  auto ok = [](const std::string& accept) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept;
  };
  struct Case {
    const char* name;
    CannedServer::Answer answer;
    bool closeAfter;
    std::string error;
  };
  // The silent close and the long head never send the end of a head. They are refused for the end
  // of the connection and for the size, before any line is examined.
  const Case cases[] = {
      {"200", [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); }, false,
       "refused: answered 200, not 101"},
      {"silent close", [](const std::string&) { return std::string("HTTP/1.1 101 Switching"); }, true,
       "refused: closed before it answered"},
      {"long head", [](const std::string&) { return std::string(8193, 'x'); }, false,
       "refused: an answer too long to be a handshake's"},
      {"bad accept", [&](const std::string&) { return ok("AAAAAAAAAAAAAAAAAAAAAAAAAAA=") + "\r\n\r\n"; }, false,
       "refused: an accept that is not the key's"},
      {"deflate", [&](const std::string& a) { return ok(a) + "\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n"; },
       false, "refused: an extension nobody asked for"},
  };
  for (const auto& c : cases) {
    // A fresh loop, budget and server for each case, as the server answers only one connection.
    RealLoop loop;
    WireBudget budget(loop);
    CannedServer server(loop, c.answer, c.closeAfter);
    auto d = dial(loop, budget, server.port());
    EXPECT_FALSE(d->ws) << c.name;
    EXPECT_EQ(d->error, c.error) << c.name;
  }
}

TEST(WsLoopback, DialTakesFramesThatCameWithTheHead) {
  RealLoop loop;
  WireBudget budget(loop);
  // A head ending past 8192 bytes in its last chunk is still taken; two
  // frames follow in the same write.
  CannedServer server(loop, [](const std::string& accept) {
    // The filler alone brings the head over 8192 bytes, and the accept header comes after it, so
    // the head has to be read to its end.
    std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nX-Pad: " +
                       std::string(8150, 'p') + "\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n";
    Bytes f1 = encodeFrame(WsOpcode::text, bytesOf("one"));
    Bytes f2 = encodeFrame(WsOpcode::binary, Bytes{2});
    return head + textOf(f1) + textOf(f2);
  });
  // The empty path becomes "/" in the request, and the port appears in Host because it is not the
  // default.
  auto d = dial(loop, budget, server.port(), {"ws", "127.0.0.1", server.port(), "", std::nullopt});
  ASSERT_TRUE(d->ws) << d->error;
  EXPECT_EQ(server.request.rfind("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n", 0), 0u);
  Inbox in;
  // Both frames may have arrived well before this call. They are kept and delivered in order once
  // there is a listener.
  loop.run([&] { d->ws->listen(in.listener()); });
  runUntil(loop, [&] { return in.messages.size() == 2; });
  EXPECT_EQ(in.messages[0].data, bytesOf("one"));
  EXPECT_EQ(in.messages[1].data, Bytes{2});
}

}  // namespace
}  // namespace talvo_relay
