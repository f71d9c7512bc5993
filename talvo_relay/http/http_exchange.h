#pragma once
// One HTTP request on a connection, as the file store serves it: the header is
// parsed already (Boost.Beast); the body is read only when a route asks for
// it, after the checks that come before the body, and "100 Continue" is sent
// only then. An answer that leaves the body unread closes the connection, so
// the unread bytes can never be taken for a next request.
//
// `HttpConnection` reads requests one after another from an accepted socket
// and hands each to a dispatcher.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talvo_relay/base/loop_asio.h"

namespace talvo_relay {

namespace http = boost::beast::http;

class HttpExchange;
using HttpDispatch = std::function<void(std::shared_ptr<HttpExchange>)>;

// The non-empty segments of a request target's path (the query left off).
std::vector<std::string> pathSegments(std::string_view target);
// The value of a query parameter (percent-decoded), or nothing.
std::optional<std::string> queryParam(std::string_view target, std::string_view name);

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  // A silence longer than this while reading a header or a body ends it.
  static constexpr std::int64_t kReadTimeoutMs = 30'000;
  // A body must also keep a minimum rate, stated the way Apache's request
  // timeouts state it ("body=30,MinRate=500"): the first bytes get
  // `firstMs`, and every `minRate` bytes received add a second. Only the
  // time spent waiting on the client counts, not the time a route takes
  // between reads (the traffic meter's waits among them).
  struct BodyPace {
    std::int64_t firstMs = 30'000;
    std::int64_t minRate = 500;  // bytes per second
  };
  // Why a body read failed, for the answer: a body that breaks the
  // grammar is 400, one that stops coming (or comes too slowly) 408.
  enum class BodyFault { none, malformed, stalled };
  static constexpr std::uint32_t kHeaderLimit = 16 * 1024;
  static constexpr std::size_t kHeadRead = 4096;
  // After a last answer: how long, and how many bytes, unread input is
  // dropped before the socket closes.
  static constexpr std::int64_t kLingerMs = 2'000;
  static constexpr std::size_t kLingerBytes = 1 << 20;
  // Empty lines ignored before a request line.
  static constexpr int kBlankLines = 2;

  HttpConnection(Loop& loop, asio::ip::tcp::socket socket, HttpDispatch dispatch);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  void start();
  // Closes the socket; what is in flight ends.
  void close();
  // How long the connection may wait for a next request once it has served
  // one (30 s unless set); set before start.
  void setIdleTimeout(std::int64_t ms) { _idleMs = ms; }
  // Runs once when the connection lets go of its socket: closed, or dropped
  // with it. Not after the socket was taken over for an upgrade.
  void onClosed(Task task) { _onClosed = std::move(task); }
  void setBodyPace(BodyPace pace) { _pace = pace; }

  // What a door weighs when it must make room: when (the loop's steady
  // clock, ms) bytes last came in or began to go out.
  std::int64_t lastActive() const { return _activeMs; }
  // A full door lets the connection go, saying why where it can: a request
  // being read (or awaited on a fresh connection) is answered 503 with
  // "Retry-After" and the connection closes; one idle between requests, or
  // whose answer is out or being written, just closes.
  void giveWay(std::string_view retryAfterS);
  BodyFault bodyFault() const { return _bodyFault; }

  // What the exchange on this connection works with: the request read so
  // far, the body read into the exchange's own room, answers written out,
  // and the end of the exchange.

  // The request's header (partial when the head was refused).
  const http::request_header<>& request() const { return _parser->get().base(); }
  std::optional<std::uint64_t> contentLength() const;
  bool bodyRead() const { return _parser->is_done(); }
  // Whether the request lets the connection go on to a next one once it is
  // answered: read whole and not asking to close.
  bool mayReuse() const { return _parser->is_header_done() && _parser->is_done() && _parser->get().keep_alive(); }
  // A chunked body longer than this fails its read with body_limit.
  void limitBody(std::uint64_t limit) { _parser->body_limit(limit); }
  asio::ip::tcp::endpoint remoteEndpoint(boost::system::error_code& ec) const { return _socket.remote_endpoint(ec); }

  // Reads the next bytes of the body into `room` (up to `size`), under the
  // read timeout. `done(ec, n)` gets the bytes placed there.
  template <class Done>
  void readBody(char* room, std::size_t size, Done&& done);
  // Writes a whole message, or whole buffers, as one answer's part.
  template <class Message, class Done>
  void writeMessage(Message& message, Done&& done) {
    _answering = true;
    touch();
    http::async_write(_socket, message, asio::bind_executor(_loop.executor(), std::forward<Done>(done)));
  }
  template <class Buffers, class Done>
  void writeBytes(const Buffers& buffers, Done&& done) {
    touch();
    asio::async_write(_socket, buffers, asio::bind_executor(_loop.executor(), std::forward<Done>(done)));
  }
  // The answer is out: read a next request, or close.
  void finished(bool reuse);
  // Lets go of the socket for an upgrade, with what was read past the
  // header put in `leftover`. The connection reads no further, and telling
  // when the socket goes is the taker's.
  asio::ip::tcp::socket handOver(std::vector<std::uint8_t>& leftover);

 private:
  using Parser = http::request_parser<http::buffer_body>;

  void readHeader();
  void readHead();
  void headArrived(std::size_t length);
  void refuseHead(int status);
  // 0 when the head may go to the parser, else the status to refuse it
  // with. May rewrite the request line's version in place.
  static int headFault(std::string_view head, char* writable);
  // 0 when the parsed header frames its body soundly, else the status.
  static int framingFault(const http::request_header<>& header);
  void lingerClose();
  void touch() { _activeMs = _loop.steadyUs() / 1000; }
  void drain(std::size_t dropped);
  void armTimeout(std::int64_t ms = kReadTimeoutMs);
  void tellClosed();
  // Arms the body's timer for one read; counts what the read brought.
  void bodyReadStarts();
  void bodyReadEnded(const boost::system::error_code& ec, std::size_t n);
  // The methods a route may take or refuse with 405; any other is not
  // implemented here (501), CONNECT among them: nothing here is a proxy.
  static bool knownMethod(http::verb method);
  // Whether the bytes so far can still begin a request line.
  static bool mayStartRequest(std::string_view bytes);
  static bool validHost(std::string_view host);

  Loop& _loop;
  asio::ip::tcp::socket _socket;
  boost::beast::flat_buffer _buffer;
  HttpDispatch _dispatch;
  std::unique_ptr<Parser> _parser;
  std::size_t _headSeen = 0;  // bytes of the buffer looked at for the head's end
  int _blankLines = 0;        // empty lines dropped before this request
  Timer _timeout;
  bool _timedOut = false;
  bool _served = false;  // a request has been handed on
  std::int64_t _idleMs = kReadTimeoutMs;
  Task _onClosed;
  BodyPace _pace;
  std::int64_t _bodyBytes = 0;     // of the current request's body, read so far
  std::int64_t _bodyWaitedMs = 0;  // spent in its reads
  std::int64_t _readStartedMs = 0;
  BodyFault _bodyFault = BodyFault::none;
  bool _answering = false;
  bool _lingering = false;
  bool _givingWay = false;
  std::int64_t _activeMs = 0;
  std::weak_ptr<HttpExchange> _exchange;  // the request in hand
};

class HttpExchange : public std::enable_shared_from_this<HttpExchange> {
 public:
  using Json = nlohmann::ordered_json;
  using Headers = std::vector<std::pair<std::string, std::string>>;

  explicit HttpExchange(std::shared_ptr<HttpConnection> connection);
  ~HttpExchange();

  std::string method() const;
  std::string target() const;
  // The value of a header, "" when absent. A header that appears more than
  // once throws (answered 500 by the caller).
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  std::optional<std::uint64_t> contentLength() const;
  // The remote IP address as text, "" when unknown.
  std::string remoteAddress() const;
  // The remote port, 0 when unknown.
  int remotePort() const;
  bool fromLoopback() const;

  // One piece of the body: bytes (possibly none), the end of the body, or a
  // failure (a silence of 30 s or a body below its minimum rate, a broken
  // connection, a malformed body);
  // tooBig when a chunked body passes the limit set by readSmall.
  struct Piece {
    enum Kind { data, end, tooBig, failed } kind = data;
    std::string_view bytes;  // valid until the next read
  };
  void readSome(std::function<void(Piece)> done);

  // The whole body when it is at most `limit` bytes; nothing (without
  // reading on) when it is longer. Failures end the exchange with 500.
  void readSmall(std::uint64_t limit, std::function<void(std::optional<std::string>)> done);

  // JSON answers with "Cache-Control" "no-store". `written` runs once the
  // answer is out (or failed to go out).
  void answer(int status, const Json& body, Headers extra = {}, Task written = {});
  void answerRaw(int status, std::string jsonText, Headers extra = {}, Task written = {});
  void refuse(int status, std::string_view text, Headers extra = {});
  // Refuses without reading the rest of the body; the connection closes.
  void refuseUnread(int status, std::string_view text);
  // 500 {"err":"Something went wrong."}; when the body's read failed,
  // 400 for a malformed body and 408 for one that stopped coming. Closes.
  void fail();
  // Ends the exchange without an answer and closes the connection.
  void abort();
  // Whether an answer was begun (or the exchange aborted).
  bool answered() const { return _answered; }

  // For the door: a plain text answer (the text and a line feed), and an
  // answer without a body.
  void answerText(int status, std::string text, const Headers& extra = {});
  void answerEmpty(int status);
  // The connection closes after the answer, whatever the request asked.
  void closeAfter() { _mustClose = true; }

  // A streamed answer: the header with its Content-Length now, then the body
  // in pieces, each written once the one before it is out. `written` tells
  // whether the bytes went out. `endBody` ends the answer (a HEAD answer
  // ends right after its header); an answer abandoned before its end closes
  // the connection.
  void beginBody(int status, const Headers& headers, std::uint64_t length, std::function<void(bool)> written);
  void writeBody(const char* data, std::size_t n, std::function<void(bool)> written);
  void endBody();

  // For a WebSocket upgrade: the request's header, the connection's socket
  // and what was read past the header. The exchange counts as answered and
  // the connection reads no further. Nothing once answered.
  struct Takeover {
    http::request_header<> header;
    asio::ip::tcp::socket socket;
    std::vector<std::uint8_t> leftover;
  };
  std::optional<Takeover> takeOver();

 private:
  void sendContinue(Task next);
  void readSmallOn(std::uint64_t limit, std::shared_ptr<std::string> body,
                   std::function<void(std::optional<std::string>)> done);
  void send(std::shared_ptr<http::response<http::string_body>> res, Task written);

  std::shared_ptr<HttpConnection> _conn;
  char _chunk[65536];
  bool _continueSent = false;
  bool _answered = false;
  bool _mustClose = false;
  bool _streaming = false;  // a streamed answer has begun and not ended
  bool _streamReuse = false;
};

template <class Done>
void HttpConnection::readBody(char* room, std::size_t size, Done&& done) {
  _parser->get().body().data = room;
  _parser->get().body().size = size;
  // Room for a whole chunk from the socket per read: the parser reads no
  // more than the buffer has space for (512 bytes at the least).
  if (_buffer.capacity() < size) _buffer.reserve(size);
  bodyReadStarts();
  http::async_read_some(_socket, _buffer, *_parser,
                        asio::bind_executor(_loop.executor(), [self = shared_from_this(), size,
                                                               done = std::forward<Done>(done)](
                                                                  boost::system::error_code ec, std::size_t) mutable {
                          if (ec == http::error::need_buffer) ec = {};
                          const std::size_t n = ec ? 0 : size - self->_parser->get().body().size;
                          self->bodyReadEnded(ec, n);
                          done(ec, n);
                        }));
}

}  // namespace talvo_relay
