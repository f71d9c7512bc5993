// Drives a guarded WebSocket over a fake byte socket with input chunks and
// owner actions chosen by the fuzzer. Whatever arrives, the socket ends at
// most once, delivers nothing after its end, and sends only well-formed
// frames with at most one close frame.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/wire/fake_byte_socket_test_util.h"
#include "talvo_relay/wire/guarded_socket.h"
#include "talvo_relay/wire/web_socket.h"
#include "talvo_relay/wire/wire_budget.h"

using namespace talvo_relay;

using test_sockets::FakeSocket;
using test_sockets::Wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const WsRole role = (data[0] & 1) ? WsRole::client : WsRole::server;
  ManualLoop loop;
  WireBudget budget(loop);
  auto wire = std::make_shared<Wire>();
  auto guarded = guardedTransport(loop, std::make_unique<FakeSocket>(loop, wire),
                                  role == WsRole::server ? FrameGuard::kServerLimit : FrameGuard::kClientLimit, {},
                                  budget);
  auto ws = WebSocket::make(loop, role, std::move(guarded));
  int ends = 0;
  bool destroyed = false;
  loop.run([&] {
    ws->listen({[&](WsMessage) {
                  if (ends) std::abort();
                },
                [&] { ++ends; }});
  });
  std::size_t i = 1;
  while (i < size) {
    const std::uint8_t op = data[i++];
    loop.run([&] {
      switch (op % 12) {
        case 0: case 1: case 2: case 3: {
          std::size_t n = std::min<std::size_t>(size - i, 1 + op / 4);
          if (wire->listener.onChunk && n > 0) wire->listener.onChunk(Bytes(data + i, data + i + n));
          i += n;
          break;
        }
        case 4: ws->sendText("x"); break;
        case 5: ws->close(1000, "r"); break;
        case 6: ws->pauseReading(); break;
        case 7: ws->resumeReading(); break;
        case 8: break;
        case 9:
          if (wire->listener.onEnd) wire->listener.onEnd(op & 0x10 ? "reset" : "");
          break;
        case 10: ws->setPingInterval(1000); break;
        case 11:
          if (op & 0x80) {
            ws->destroy();
            destroyed = true;
          }
          break;
      }
    });
    if (op % 12 == 8) loop.advance(1 + op * 50);
  }
  // A paused listener hears the end only once it resumes.
  loop.run([&] { ws->resumeReading(); });
  loop.advance(10'000);
  if (ends > 1) std::abort();
  if (ends == 0 && !destroyed && wire->done) std::abort();
  // What we sent is a clean frame stream for the peer.
  WsReader peer(role == WsRole::server ? WsRole::client : WsRole::server);
  std::vector<WsEvent> events;
  peer.feed(wire->sent, events);
  int closes = 0;
  for (const auto& e : events) {
    if (e.kind == WsEvent::Kind::fail) std::abort();
    if (e.kind == WsEvent::Kind::close) ++closes;
  }
  if (closes > 1) std::abort();
  return 0;
}
