/*
 * Lets devices on the local network reach the relay: accepts TCP connections, bounds how many are
 * open in all and per address, and routes their requests to the hub, the files or a plain answer.
 * A connection enters _open, _perAddress and _byKey together in admit and leaves them in gone,
 * which several paths may reach for the same id. For a hub request, routeDoorRequest asks through
 * first, then takes the socket over, wraps it with keep and passes givesWay on, so an upgraded
 * socket still counts against the bounds.
 */
#include "talvo_messaging/relay_host/lan_door.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/core/string.hpp>
#include <algorithm>
#include <iostream>
#include <vector>

#include "talvo_relay/base/log.h"
#include "talvo_relay/base/loop_asio.h"
#include "talvo_relay/files/files.h"
#include "talvo_relay/hub/hub_accept.h"
#include "talvo_relay/wire/tcp_byte_socket.h"
#include "talvo_relay/wire/web_socket.h"
#include "talvo_relay/wire/ws_upgrade.h"

namespace talvo_messaging {

using tcp = asio::ip::tcp;
using talvo_relay::ByteSocket;
using talvo_relay::HttpExchange;

// One accepted connection, from admission until it goes.
struct LanDoor::Entry {
  std::uint64_t id = 0;
  std::string address;
  std::string key;
  talvo_relay::Timer firstRequest;
  bool through = false;
  std::weak_ptr<talvo_relay::HttpConnection> http;
  // Not owned. gone clears it, and the wrapper's destructor calls gone, so the pointer does not
  // outlive the socket.
  ByteSocket* kept = nullptr;  // the socket once upgraded, while it lives
  std::int64_t activeMs = 0;   // of the upgraded socket: bytes last moved
  talvo_relay::Task giveWay;   // how its owner lets an upgraded socket go
};

// The byte socket of an upgraded connection: passes everything through,
// notes when bytes move, and tells the door once the connection goes.
class LanDoor::Kept final : public ByteSocket {
 public:
  Kept(talvo_relay::Loop& loop, std::unique_ptr<ByteSocket> inner, std::weak_ptr<LanDoor> door,
       const std::shared_ptr<Entry>& entry)
      : _loop(loop), _inner(std::move(inner)), _door(std::move(door)), _id(entry->id), _entry(entry) {
    // Captures the door and the id by copy, not this, so the task can still run after the wrapper
    // is destroyed.
    _inner->whenDone([door = _door, id = _id] {
      if (auto d = door.lock()) d->gone(id);
    });
    // The upgrade counts as activity. Left at 0, activeMs would make a new member look the longest
    // idle and the first to be let go in makeWay.
    touch();
  }
  ~Kept() override { gone(); }

  // Wraps the owner's callbacks before passing them on: a chunk marks the entry active, and at an
  // end the place is given back before the owner hears of it.
  void listen(Listener listener) override {
    auto onEnd = std::move(listener.onEnd);
    listener.onEnd = [this, onEnd = std::move(onEnd)](const std::string& error) {
      gone();
      if (onEnd) onEnd(error);
    };
    auto onChunk = std::move(listener.onChunk);
    listener.onChunk = [this, onChunk = std::move(onChunk)](talvo_relay::ByteView chunk) {
      touch();
      if (onChunk) onChunk(chunk);
    };
    _inner->listen(std::move(listener));
  }
  void pauseReading() override { _inner->pauseReading(); }
  void resumeReading() override { _inner->resumeReading(); }
  void send(talvo_relay::Bytes bytes, std::function<void(bool)> sent) override {
    touch();
    _inner->send(std::move(bytes), std::move(sent));
  }
  // What the hub asks of a member's socket goes to the socket itself: a
  // shared frame written without a copy, and what the peer acknowledged.
  void sendShared(talvo_relay::ByteView head, talvo_relay::SharedFrame body,
                  std::function<void(bool)> sent) override {
    touch();
    _inner->sendShared(head, std::move(body), std::move(sent));
  }
  bool tallyDone(std::function<void(std::size_t)> done) override { return _inner->tallyDone(std::move(done)); }
  bool countUnsent() override { return _inner->countUnsent(); }
  std::uint64_t writtenBytes() const override { return _inner->writtenBytes(); }
  std::optional<std::uint64_t> ackedBytes() const override { return _inner->ackedBytes(); }
  std::optional<std::uint64_t> sentBytes() const override { return _inner->sentBytes(); }
  std::size_t queuedBytes() const override { return _inner->queuedBytes(); }
  void finish() override { _inner->finish(); }
  void destroy() override {
    _inner->destroy();
    gone();
  }
  void whenDone(talvo_relay::Task task) override { _inner->whenDone(std::move(task)); }
  bool isDone() const override { return _inner->isDone(); }
  talvo_relay::Bytes spareBuffer(std::size_t atLeast) override { return _inner->spareBuffer(atLeast); }
  std::string remoteAddress() const override { return _inner->remoteAddress(); }
  int remotePort() const override { return _inner->remotePort(); }

 private:
  // May run several times: from an end, from destroy and from the destructor. Once the weak
  // pointers are reset, further calls and touch do nothing.
  void gone() {
    if (auto d = _door.lock()) d->gone(_id);
    _door.reset();
    _entry.reset();
  }
  void touch() {
    // Milliseconds of the steady clock, since makeWay compares this directly with the HTTP
    // connection's lastActive: 1'234'567 microseconds become 1234.
    if (auto e = _entry.lock()) e->activeMs = _loop.steadyUs() / 1000;
  }

  talvo_relay::Loop& _loop;
  std::unique_ptr<ByteSocket> _inner;
  std::weak_ptr<LanDoor> _door;
  std::uint64_t _id;
  std::weak_ptr<Entry> _entry;
};

// Throws on an address that is not IPv4 or a port that cannot be had, so a caller learns of it
// before there is a door. Port 0 lets the system choose; the constructor reads back the one it
// got.
tcp::acceptor LanDoor::bind(talvo_relay::Loop& loop, const std::string& address, int port) {
  tcp::endpoint at(asio::ip::make_address_v4(address), static_cast<std::uint16_t>(port));
  tcp::acceptor server(loop.executor());
  server.open(at.protocol());
  // A restart finds the port free while old connections linger in TIME_WAIT.
  server.set_option(tcp::acceptor::reuse_address(true));
  server.bind(at);
  server.listen();
  return server;
}

// The callbacks rely on weak_from_this, which needs a shared_ptr as owner, so a door is made here
// and not on the stack.
std::shared_ptr<LanDoor> LanDoor::make(talvo_relay::Loop& loop, tcp::acceptor server, AddressTest test) {
  return std::shared_ptr<LanDoor>(new LanDoor(loop, std::move(server), std::move(test)));
}

LanDoor::LanDoor(talvo_relay::Loop& loop, tcp::acceptor server, AddressTest test)
    : _loop(loop), _server(std::move(server)), _test(std::move(test)) {
  boost::system::error_code ec;
  auto at = _server.local_endpoint(ec);
  if (!ec) _port = at.port();
}

LanDoor::~LanDoor() { close(); }

void LanDoor::listen(talvo_relay::HttpDispatch serve) {
  _serve = std::move(serve);
  accept();
}

void LanDoor::accept() {
  if (_closed) return;
  std::weak_ptr<LanDoor> weak = weak_from_this();
  _server.async_accept(
      asio::bind_executor(_loop.executor(), [weak](boost::system::error_code ec, tcp::socket socket) {
        auto self = weak.lock();
        if (!self || self->_closed) return;
        if (ec) {
          if (ec == asio::error::operation_aborted) return;
          // Out of descriptors and the like: try again in a moment rather
          // than spin.
          self->_retry = self->_loop.after(100, [weak] {
            if (auto s = weak.lock()) s->accept();
          });
          return;
        }
        self->admit(std::move(socket));
        self->accept();
      }));
}

void LanDoor::admit(tcp::socket socket) {
  boost::system::error_code ec, lec;
  const auto remote = socket.remote_endpoint(ec);
  const auto local = socket.local_endpoint(lec);
  if (ec || lec) {
    socket.close(ec);
    return;
  }
  const std::string address = remote.address().to_string();
  auto count = _perAddress.find(address);
  const int fromDevice = count == _perAddress.end() ? 0 : count->second;
  bool onLan = false;
  try {
    // The test is given the address the connection came in on, not the device's own. With no test
    // set, the connection is refused.
    onLan = _test && _test(local.address().to_string());
  } catch (...) {
    // An address that cannot be checked is refused like one off the network.
    onLan = false;
  }
  // fromDevice does not count this socket yet, so a device can hold exactly kMostPerDevice.
  if (!onLan || fromDevice >= kMostPerDevice) {
    ++_refused;
    socket.close(ec);
    return;
  }
  if (_open.size() >= kMostSockets && !makeWay(fromDevice)) {
    ++_refused;
    turnAway(std::move(socket));
    return;
  }

  // The entry is in the tables before the timer and the connection are made, because both report
  // back by its id.
  auto entry = std::make_shared<Entry>();
  entry->id = _nextId++;
  entry->address = address;
  entry->key = keyOf(address, remote.port());
  _open.emplace(entry->id, entry);
  ++_perAddress[address];
  _byKey[entry->key] = entry;

  std::weak_ptr<LanDoor> weak = weak_from_this();
  const std::uint64_t id = entry->id;
  // Cuts a connection that brings no request within kFirstRequestMs, so a silent socket does not
  // hold its place. through cancels the timer.
  entry->firstRequest = _loop.after(kFirstRequestMs, [weak, id] {
    auto self = weak.lock();
    if (!self) return;
    auto it = self->_open.find(id);
    if (it == self->_open.end() || it->second->through) return;
    ++self->_timedOut;
    self->cut(it->second);
  });

  auto conn = std::make_shared<talvo_relay::HttpConnection>(_loop, std::move(socket), _serve);
  conn->setIdleTimeout(kIdleMs);
  conn->onClosed([weak, id] {
    if (auto self = weak.lock()) self->gone(id);
  });
  entry->http = conn;
  conn->start();
}

void LanDoor::cut(std::shared_ptr<Entry> entry) {  // a copy: going drops the table's
  if (entry->kept) {
    entry->kept->destroy();
  } else if (auto conn = entry->http.lock()) {
    conn->close();
  }
  // Needed when neither branch reported the end, as when the HTTP connection has already expired;
  // after a report it finds no entry and does nothing.
  gone(entry->id);
}

// Makes room in a full door by letting go the longest idle connection among the addresses holding
// the most. The newcomer's device must still hold fewer than that once let in: with most at 5, a
// device with 3 open gets a place and one with 4 does not. Otherwise two devices could keep taking
// places from each other.
bool LanDoor::makeWay(int fromDevice) {
  int most = 0;
  for (const auto& [address, count] : _perAddress) most = std::max(most, count);
  if (fromDevice + 1 >= most) return false;
  std::shared_ptr<Entry> idlest;
  std::int64_t idlestSince = 0;
  for (const auto& [id, entry] : _open) {  // in order of admission: the first of equals goes
    auto count = _perAddress.find(entry->address);
    if (count == _perAddress.end() || count->second < most) continue;
    std::int64_t active = entry->activeMs;
    if (!entry->kept) {
      auto conn = entry->http.lock();
      if (!conn) continue;
      active = conn->lastActive();
    }
    if (!idlest || active < idlestSince) {
      idlest = entry;
      idlestSince = active;
    }
  }
  if (!idlest) return false;
  ++_madeWay;
  letGo(idlest);
  return true;
}

void LanDoor::letGo(std::shared_ptr<Entry> entry) {  // a copy: going drops the table's
  // The place is free at once; the socket finishes on its own, bounded.
  ByteSocket* kept = entry->kept;
  // The socket, this task and the connection are all read before gone, which clears entry->kept.
  // The socket itself lives on with its owner.
  talvo_relay::Task giveWay = std::move(entry->giveWay);
  auto conn = entry->http.lock();
  gone(entry->id);
  if (kept) {
    if (giveWay) {
      giveWay();
    } else {
      kept->destroy();
    }
  } else if (conn) {
    conn->giveWay(kRetryAfterS);
  }
}

// Tells a device that the door is full without making an entry, so the connection is counted in
// _turning and not against the device. The empty dispatch means that no request on it is served.
void LanDoor::turnAway(tcp::socket socket) {
  boost::system::error_code ec;
  // Every socket saying so is one more open: past a door's worth, cut.
  if (_turning >= kMostSockets) {
    socket.close(ec);
    return;
  }
  ++_turnedAway;
  ++_turning;
  auto conn = std::make_shared<talvo_relay::HttpConnection>(_loop, std::move(socket),
                                                            [](std::shared_ptr<HttpExchange>) {});
  std::weak_ptr<LanDoor> weak = weak_from_this();
  conn->onClosed([weak] {
    if (auto self = weak.lock()) --self->_turning;
  });
  conn->start();
  conn->giveWay(kRetryAfterS);
}

void LanDoor::gone(std::uint64_t id) {
  auto it = _open.find(id);
  if (it == _open.end()) return;
  std::shared_ptr<Entry> entry = std::move(it->second);
  _open.erase(it);
  entry->firstRequest.cancel();
  entry->kept = nullptr;
  auto count = _perAddress.find(entry->address);
  if (count != _perAddress.end() && --count->second <= 0) _perAddress.erase(count);
  auto named = _byKey.find(entry->key);
  // A reused address and port may already name a newer entry, which must stay.
  if (named != _byKey.end() && named->second == entry) _byKey.erase(named);
}

std::string LanDoor::keyOf(const std::string& address, int port) { return address + "#" + std::to_string(port); }

// Decides at a request whether its connection may carry on. One already through passes, and so
// does one the door has no entry for. A first request is refused when kThroughPerDevice other
// connections of the address are through; the refused connection is judged again if it brings
// another request.
bool LanDoor::through(const std::string& address, int port) {
  if (address.empty() || port <= 0) return true;
  auto it = _byKey.find(keyOf(address, port));
  if (it == _byKey.end() || it->second->through) return true;
  const std::shared_ptr<Entry>& entry = it->second;
  int carrying = 0;
  for (const auto& [id, other] : _open) {
    if (other->address == address && other->through) ++carrying;
  }
  // Cancelled on refusal too: the request has arrived, and the timer must not cut the connection
  // while it is being answered.
  entry->firstRequest.cancel();
  if (carrying >= kThroughPerDevice) {
    ++_refused;
    return false;
  }
  entry->through = true;
  return true;
}

std::unique_ptr<ByteSocket> LanDoor::keep(const std::string& address, int port, std::unique_ptr<ByteSocket> socket) {
  auto it = _byKey.find(keyOf(address, port));
  if (!socket || it == _byKey.end()) return socket;
  auto kept = std::make_unique<Kept>(_loop, std::move(socket), weak_from_this(), it->second);
  it->second->kept = kept.get();
  return kept;
}

// Gives the owner a function to call once it knows how to end its socket. The function is empty
// for an unknown connection, and a call after the entry has gone drops the task.
std::function<void(talvo_relay::Task)> LanDoor::givesWay(const std::string& address, int port) {
  auto it = _byKey.find(keyOf(address, port));
  if (it == _byKey.end()) return {};
  return [weak = weak_from_this(), id = it->second->id](talvo_relay::Task giveWay) {
    auto self = weak.lock();
    if (!self) return;
    if (auto open = self->_open.find(id); open != self->_open.end()) open->second->giveWay = std::move(giveWay);
  };
}

void LanDoor::close() {
  if (!_closed) {
    _closed = true;
    boost::system::error_code ec;
    _server.close(ec);
    _retry.cancel();
  }
  // Copied first, because gone and cut erase from _open.
  std::vector<std::shared_ptr<Entry>> open;
  for (const auto& [id, entry] : _open) open.push_back(entry);
  for (const auto& entry : open) {
    // An upgraded socket is its owner's to end, so the door just forgets it; a plain HTTP
    // connection is cut.
    if (entry->kept) {
      gone(entry->id);
    } else {
      cut(entry);
    }
  }
}

// ---- Routing

namespace {

// Compares whole comma-separated items without regard to case: "keep-alive, Upgrade" holds
// "upgrade", while "upgrades" does not. An empty list is one empty item, which matches no real
// token.
bool hasToken(std::string_view list, std::string_view token) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = list.substr(start, comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (boost::beast::iequals(item, token)) return true;
    start = comma + 1;
  }
  return false;
}

// Asks for a WebSocket: Connection names "upgrade" and Upgrade is
// "websocket". Whether the rest of the handshake holds is the upgrade's
// business.
bool asksUpgrade(const HttpExchange& ex) {
  try {
    return hasToken(ex.header("connection"), "upgrade") && boost::beast::iequals(ex.header("upgrade"), "websocket");
  } catch (...) {
    return false;  // a repeated header
  }
}

// Finishes the WebSocket handshake just to refuse, so the client gets a message and a close code
// instead of a bare failed connection. The socket goes through keep, so it holds its place until
// it ends. Without a budget the request is aborted.
void refuseFull(talvo_relay::Loop& loop, const DoorRoutes& routes, const std::shared_ptr<HttpExchange>& ex,
                const std::string& address, int port) {
  if (!routes.budget) return ex->abort();
  auto taken = ex->takeOver();
  if (!taken) return;
  auto socket = talvo_relay::makeTcpByteSocket(loop, std::move(taken->socket));
  if (routes.door) socket = routes.door->keep(address, port, std::move(socket));
  talvo_relay::upgradeGuarded(loop, taken->header, std::move(socket), std::move(taken->leftover),
                              [](std::shared_ptr<talvo_relay::WebSocket> ws) {
                                if (!ws) return;
                                try {
                                  ws->sendText(door_texts::kFull);
                                  ws->close(door_texts::kFullCode, door_texts::kFullReason);
                                } catch (...) {
                                  // The member is refused either way; a socket
                                  // that cannot say so just goes.
                                }
                              },
                              *routes.budget);
}

}  // namespace

void routeDoorRequest(talvo_relay::Loop& loop, const DoorRoutes& routes, const std::shared_ptr<HttpExchange>& ex) {
  try {
    const std::string address = ex->remoteAddress();
    const int port = ex->remotePort();
    const bool upgrade = asksUpgrade(*ex);
    if (routes.door && !routes.door->through(address, port)) {
      if (upgrade) {
        refuseFull(loop, routes, ex, address, port);
      } else {
        ex->closeAfter();
        ex->answerEmpty(429);
      }
      return;
    }
    const std::string target = ex->target();
    // The query is cut off first, so "/x/hub?a=1" is still a path of the hub.
    const std::string path = target.substr(0, target.find('?'));
    if (upgrade && routes.hub && path.ends_with("/hub")) {
      auto taken = ex->takeOver();
      if (!taken) return;
      auto socket = talvo_relay::makeTcpByteSocket(loop, std::move(taken->socket));
      talvo_relay::HubUpgrade upgrade{taken->header, {}, std::move(taken->leftover), {}};
      if (routes.door) {
        // keep goes first so that the hub receives the wrapped socket. givesWay lets the hub say
        // how to end it, which letGo then uses instead of cutting it.
        socket = routes.door->keep(address, port, std::move(socket));
        upgrade.served = routes.door->givesWay(address, port);
      }
      upgrade.connection = std::move(socket);
      routes.hub(std::move(upgrade));
      return;
    }
    if (!upgrade && routes.files) {
      auto segments = talvo_relay::pathSegments(target);
      if (!segments.empty() && segments[0] == "files") {
        routes.files(ex);
        return;
      }
    }
    // What is left belongs to neither the hub nor the files. An upgrade gets 404, GET and HEAD get
    // 200 with the same text, and other methods get 405.
    ex->closeAfter();
    const std::string method = ex->method();
    if (!upgrade && method != "GET" && method != "HEAD") {
      ex->answerText(405, std::string(door_texts::kNotAllowed), {{"Allow", "GET, HEAD"}});
      return;
    }
    ex->answerText(upgrade ? 404 : 200, std::string(door_texts::kPlain));
  } catch (const std::exception& e) {
    // One request that fails leaves the door as it is.
    talvo_relay::logLine(std::string("relay: a request at the local-network door failed: ") + e.what());
    if (!ex->answered()) ex->abort();
  }
}

}  // namespace talvo_messaging
