// A WebSocket peer for interop tests with outside clients and servers.
//
//   ws_peer serve            listens on 127.0.0.1 (a free port), prints
//                            "listening PORT", upgrades every request
//   ws_peer dial PORT PATH   dials ws://127.0.0.1:PORT/PATH
//
// Each WebSocket echoes every message, except the texts
//   "close:CODE:REASON"   close with that code and reason
//   "ping-interval:MS"    ping every MS milliseconds, answer "ok"
// and prints one line when it ends: "closed CODE REASON", "closed none" or
// "cut WHY". A dial that fails prints "refused WHY". Loopback only.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "talvo_relay/base/loop_asio.h"
#include "talvo_relay/wire/tcp_byte_socket.h"
#include "talvo_relay/wire/web_socket.h"
#include "talvo_relay/wire/wire_budget.h"
#include "talvo_relay/wire/ws_door.h"
#include "talvo_relay/wire/ws_upgrade.h"

using namespace talvo_relay;
using tcp = asio::ip::tcp;
namespace beast = boost::beast;

namespace {

// Holds the owning reference to each served socket. The handlers below keep only weak pointers, so
// an entry here is what this file relies on to keep a socket alive until it is done.
std::set<std::shared_ptr<WebSocket>> live;

// Flushes on every line, so a test reading through a pipe sees "listening PORT" while the program
// is still running.
void say(const std::string& line) {
  std::cout << line << std::endl;
}

// `exitWhenDone` is true for a dial, whose one socket ends the program, and false for the server,
// where one ending socket must not stop the others.
void serveSocket(const std::shared_ptr<WebSocket>& ws, bool exitWhenDone, RealLoop& loop) {
  live.insert(ws);
  std::weak_ptr<WebSocket> weak = ws;
  ws->listen({[weak](WsMessage m) {
                auto ws = weak.lock();
                if (!ws) return;
                if (m.text) {
                  std::string t = textOf(m.data);
                  if (t.rfind("close:", 0) == 0) {
                    // The search starts at 6, past the colon of "close:". For "close:4000:bye" the
                    // colon is at 10, so the code is "4000" and the reason starts at 11. With no
                    // second colon, `substr` clamps the huge count to the end of the text, and the
                    // reason is empty.
                    auto colon = t.find(':', 6);
                    int code = std::atoi(t.substr(6, colon - 6).c_str());
                    ws->close(static_cast<std::uint16_t>(code), colon == std::string::npos ? "" : t.substr(colon + 1));
                    return;
                  }
                  if (t.rfind("ping-interval:", 0) == 0) {
                    // 14 is the length of "ping-interval:". The interval is set before the answer
                    // goes out, so a client that reads "ok" knows it is in force.
                    ws->setPingInterval(std::atoll(t.substr(14).c_str()));
                    ws->sendText("ok");
                    return;
                  }
                  ws->sendText(t);
                } else {
                  ws->sendBinary(m.data);
                }
              },
              [weak] {
                auto ws = weak.lock();
                if (!ws) return;
                // A close code takes precedence over a failure text; "closed none" is left for an
                // end with neither.
                if (ws->closeCode()) {
                  say("closed " + std::to_string(*ws->closeCode()) + " " + ws->closeReason());
                } else if (!ws->failure().empty()) {
                  say("cut " + ws->failure());
                } else {
                  say("closed none");
                }
              }});
  ws->whenDone([weak, exitWhenDone, &loop] {
    // The locked pointer keeps the socket alive through the erase, even when the set held the last
    // other reference.
    if (auto ws = weak.lock()) live.erase(ws);
    if (exitWhenDone) loop.stop();
  });
}

// State of one request being read. The read handler shares ownership, because socket, buffer and
// request must all outlive the asynchronous read.
struct Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  beast::flat_buffer buffer;
  boost::beast::http::request<boost::beast::http::string_body> request;
};

// Keeps one accept pending: each success starts the next without waiting for the request to
// arrive, so a slow client holds up nobody. An accept error ends the chain. The three references
// must outlive the loop's run, as the locals of `main` do.
void acceptMore(RealLoop& loop, WireBudget& budget, tcp::acceptor& acceptor) {
  acceptor.async_accept(loop.executor(), [&loop, &budget, &acceptor](const boost::system::error_code& ec, tcp::socket s) {
    if (ec) return;
    auto c = std::make_shared<Conn>(std::move(s));
    boost::beast::http::async_read(
        c->socket, c->buffer, c->request,
        asio::bind_executor(loop.executor(), [&loop, &budget, c](const boost::system::error_code& e, std::size_t) {
          if (e) return;
          // The read may have taken in bytes beyond the request, such as a first frame sent along
          // with it. They are handed on, or the WebSocket would miss them.
          auto data = c->buffer.data();
          Bytes leftover(static_cast<const std::uint8_t*>(data.data()),
                         static_cast<const std::uint8_t*>(data.data()) + data.size());
          upgradeGuarded(loop, c->request, makeTcpByteSocket(loop, std::move(c->socket)), std::move(leftover),
                         [&loop](std::shared_ptr<WebSocket> ws) {
                           if (ws) serveSocket(ws, false, loop);
                         },
                         budget);
        }));
    acceptMore(loop, budget, acceptor);
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  RealLoop loop;
  WireBudget budget(loop);
  if (mode == "serve") {
    // The constructor binds and listens, so clients can already connect when the port is printed,
    // even before the first accept starts.
    tcp::acceptor acceptor(loop.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    say("listening " + std::to_string(acceptor.local_endpoint().port()));
    acceptMore(loop, budget, acceptor);
    loop.runLoop();
    return 0;
  }
  if (mode == "dial" && argc == 4) {
    const int port = std::atoi(argv[2]);
    std::string target = argv[3];
    WsAddress address{"ws", "127.0.0.1", port, target, std::nullopt};
    // Splits at the first '?': "/a?b=1" gives path "/a" and query "b=1". Without one, the query
    // stays unset.
    if (auto q = target.find('?'); q != std::string::npos) {
      address.path = target.substr(0, q);
      address.query = target.substr(q + 1);
    }
    tcp::socket s(loop.executor());
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    loop.run([&] {
      dialGuarded(loop, makeTcpByteSocket(loop, std::move(s)), address,
                  [&loop](std::shared_ptr<WebSocket> ws, std::exception_ptr e) {
                    if (ws) {
                      serveSocket(ws, true, loop);
                      return;
                    }
                    // An `exception_ptr` gives up its message only when rethrown. No socket was
                    // served here, so this branch has to stop the loop itself; the exit code is
                    // still 0, and callers must read the printed line.
                    try {
                      std::rethrow_exception(e);
                    } catch (const std::exception& x) {
                      say(std::string("refused ") + x.what());
                    }
                    loop.stop();
                  },
                  budget);
    });
    loop.runLoop();
    return 0;
  }
  std::fprintf(stderr, "usage: ws_peer serve | ws_peer dial PORT PATH\n");
  return 2;
}
