#include "talvo_relay/http/http_exchange.h"

#include <nlohmann/json.hpp>
#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include "talvo_relay/base/loop_asio.h"
#include "talvo_relay/crypto/hex.h"

namespace talvo_relay {

namespace beast = boost::beast;

namespace {

std::string percentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

}  // namespace

std::vector<std::string> pathSegments(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::optional<std::string> queryParam(std::string_view target, std::string_view name) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  std::size_t hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    std::size_t eq = part.find('=');
    std::string key = percentDecoded(part.substr(0, eq));
    if (key == name) return eq == std::string_view::npos ? std::string() : percentDecoded(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return std::nullopt;
}

// --- connection ---

HttpConnection::HttpConnection(Loop& loop, asio::ip::tcp::socket socket, HttpDispatch dispatch)
    : _loop(loop), _socket(std::move(socket)), _dispatch(std::move(dispatch)) {}

HttpConnection::~HttpConnection() {
  if (_socket.is_open()) tellClosed();
}

void HttpConnection::start() { readHeader(); }

void HttpConnection::close() {
  _timeout.cancel();
  boost::system::error_code ec;
  _socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  _socket.close(ec);
  tellClosed();
}

void HttpConnection::tellClosed() {
  Task task = std::move(_onClosed);
  _onClosed = {};
  if (task) task();
}

void HttpConnection::armTimeout(std::int64_t ms) {
  std::weak_ptr<HttpConnection> weak = weak_from_this();
  _timeout = _loop.after(ms, [weak] {
    if (auto self = weak.lock()) {
      self->_timedOut = true;
      boost::system::error_code ec;
      self->_socket.cancel(ec);
    }
  });
}

void HttpConnection::readHeader() {
  _parser = std::make_unique<Parser>();
  _parser->header_limit(kHeaderLimit);
  // Routes set their own body limits once they know what they take.
  _parser->body_limit(boost::none);
  _timedOut = false;
  armTimeout(_served ? _idleMs : kReadTimeoutMs);
  http::async_read_header(
      _socket, _buffer, *_parser,
      asio::bind_executor(_loop.executor(), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
        self->_timeout.cancel();
        if (ec) {
          if (ec != http::error::end_of_stream && !self->_timedOut && ec != asio::error::operation_aborted &&
              self->_socket.is_open()) {
            // A malformed or oversized header: say so once and close.
            auto ex = std::make_shared<HttpExchange>(self);
            ex->answerText(ec == http::error::header_limit ? 431 : 400, "Bad request.");
            return;
          }
          self->close();
          return;
        }
        self->_served = true;
        self->_dispatch(std::make_shared<HttpExchange>(self));
      }));
}

void HttpConnection::finished(bool reuse) {
  if (reuse && _socket.is_open()) {
    readHeader();
  } else {
    lingerClose();
  }
}

void HttpConnection::lingerClose() {
  // Closing with unread bytes in the socket makes the kernel reset the
  // connection, which can take the answer with it before the client reads
  // it. So: stop sending, drop what still comes for a little while, then close.
  boost::system::error_code ec;
  _socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec || !_socket.is_open()) {
    close();
    return;
  }
  std::weak_ptr<HttpConnection> weak = weak_from_this();
  _timeout = _loop.after(kLingerMs, [weak] {
    if (auto self = weak.lock()) self->close();
  });
  drain(0);
}

void HttpConnection::drain(std::size_t dropped) {
  auto sink = std::make_shared<std::array<char, 16384>>();
  _socket.async_read_some(asio::buffer(*sink),
                          asio::bind_executor(_loop.executor(), [self = shared_from_this(), sink, dropped](
                                                                    boost::system::error_code ec, std::size_t n) {
                            if (ec || dropped + n > kLingerBytes) {
                              self->close();
                              return;
                            }
                            self->drain(dropped + n);
                          }));
}

// --- exchange ---

HttpExchange::HttpExchange(std::shared_ptr<HttpConnection> connection) : _conn(std::move(connection)) {}

HttpExchange::~HttpExchange() {
  // An exchange dropped without an answer, or in the middle of one, leaves
  // nothing half-said behind.
  if (!_answered || _streaming) _conn->close();
}

std::string HttpExchange::method() const { return std::string(_conn->_parser->get().method_string()); }

std::string HttpExchange::target() const { return std::string(_conn->_parser->get().target()); }

std::string HttpExchange::header(std::string_view name) const {
  const auto& h = _conn->_parser->get();
  auto range = h.equal_range(beast::string_view(name.data(), name.size()));
  if (range.first == range.second) return "";
  auto second = range.first;
  if (++second != range.second) throw std::runtime_error("repeated header");
  return std::string(range.first->value());
}

bool HttpExchange::hasHeader(std::string_view name) const {
  const auto& h = _conn->_parser->get();
  return h.find(beast::string_view(name.data(), name.size())) != h.end();
}

std::optional<std::uint64_t> HttpExchange::contentLength() const {
  auto n = _conn->_parser->content_length();
  if (!n) return std::nullopt;
  return *n;
}

std::string HttpExchange::remoteAddress() const {
  boost::system::error_code ec;
  auto ep = _conn->_socket.remote_endpoint(ec);
  if (ec) return "";
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

int HttpExchange::remotePort() const {
  boost::system::error_code ec;
  auto ep = _conn->_socket.remote_endpoint(ec);
  return ec ? 0 : ep.port();
}

bool HttpExchange::fromLoopback() const {
  boost::system::error_code ec;
  auto ep = _conn->_socket.remote_endpoint(ec);
  if (ec) return false;
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.is_loopback();
}

void HttpExchange::sendContinue(Task next) {
  _continueSent = true;
  auto& req = _conn->_parser->get();
  if (!beast::iequals(req[http::field::expect], "100-continue")) {
    next();
    return;
  }
  static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  asio::async_write(_conn->_socket, asio::buffer(kContinue),
                    asio::bind_executor(_conn->_loop.executor(), [self = shared_from_this(), next = std::move(next)](
                                                                     boost::system::error_code ec, std::size_t) {
                      if (ec) {
                        self->abort();
                        return;
                      }
                      next();
                    }));
}

void HttpExchange::readSome(std::function<void(Piece)> done) {
  auto& parser = *_conn->_parser;
  if (parser.is_done()) {
    done(Piece{Piece::end, {}});
    return;
  }
  if (!_continueSent) {
    sendContinue([self = shared_from_this(), done = std::move(done)]() mutable { self->readSome(std::move(done)); });
    return;
  }
  parser.get().body().data = _chunk;
  parser.get().body().size = sizeof _chunk;
  // Room for a whole chunk from the socket per read: the parser reads no
  // more than the buffer has space for (512 bytes at the least).
  if (_conn->_buffer.capacity() < sizeof _chunk) _conn->_buffer.reserve(sizeof _chunk);
  _conn->_timedOut = false;
  _conn->armTimeout();
  http::async_read_some(
      _conn->_socket, _conn->_buffer, parser,
      asio::bind_executor(_conn->_loop.executor(), [self = shared_from_this(), done = std::move(done)](
                                                       boost::system::error_code ec, std::size_t) {
        self->_conn->_timeout.cancel();
        auto& p = *self->_conn->_parser;
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
          self->_mustClose = true;
          done(Piece{ec == http::error::body_limit ? Piece::tooBig : Piece::failed, {}});
          return;
        }
        std::size_t n = sizeof self->_chunk - p.get().body().size;
        if (n == 0 && p.is_done()) {
          done(Piece{Piece::end, {}});
          return;
        }
        done(Piece{Piece::data, std::string_view(self->_chunk, n)});
      }));
}

void HttpExchange::readSmall(std::uint64_t limit, std::function<void(std::optional<std::string>)> done) {
  if (auto n = contentLength(); n && *n > limit) {
    done(std::nullopt);
    return;
  }
  // Beast refuses a chunked body that passes the limit.
  _conn->_parser->body_limit(limit + 1);
  readSmallOn(limit, std::make_shared<std::string>(), std::move(done));
}

void HttpExchange::readSmallOn(std::uint64_t limit, std::shared_ptr<std::string> body,
                               std::function<void(std::optional<std::string>)> done) {
  readSome([self = shared_from_this(), limit, body, done = std::move(done)](Piece piece) mutable {
    switch (piece.kind) {
      case Piece::tooBig:
        done(std::nullopt);
        return;
      case Piece::failed:
        self->fail();
        return;
      case Piece::end:
        done(std::move(*body));
        return;
      case Piece::data:
        break;
    }
    if (body->size() + piece.bytes.size() > limit) {
      done(std::nullopt);
      return;
    }
    body->append(piece.bytes);
    self->readSmallOn(limit, std::move(body), std::move(done));
  });
}

void HttpExchange::send(std::shared_ptr<http::response<http::string_body>> res, Task written) {
  _answered = true;
  auto& parser = *_conn->_parser;
  bool reuse = parser.is_header_done() && parser.is_done() && parser.get().keep_alive() && !_mustClose;
  res->keep_alive(reuse);
  res->prepare_payload();
  if (parser.get().method() == http::verb::head) {
    // The answer to HEAD is its header alone, with the length the body
    // would have had.
    auto head = std::make_shared<http::response<http::empty_body>>(std::move(res->base()));
    http::async_write(
        _conn->_socket, *head,
        asio::bind_executor(_conn->_loop.executor(), [conn = _conn, head, reuse, written = std::move(written)](
                                                         boost::system::error_code ec, std::size_t) {
          if (written) written();
          conn->finished(reuse && !ec);
        }));
    return;
  }
  http::async_write(
      _conn->_socket, *res,
      asio::bind_executor(_conn->_loop.executor(), [conn = _conn, res, reuse, written = std::move(written)](
                                                       boost::system::error_code ec, std::size_t) {
        if (written) written();
        conn->finished(reuse && !ec);
      }));
}

void HttpExchange::answerRaw(int status, std::string jsonText, Headers extra, Task written) {
  if (_answered) return;
  auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
  res->set(http::field::content_type, "application/json; charset=utf-8");
  res->set(http::field::cache_control, "no-store");
  for (auto& [k, v] : extra) res->set(k, v);
  res->body() = std::move(jsonText);
  send(std::move(res), std::move(written));
}

void HttpExchange::answer(int status, const Json& body, Headers extra, Task written) {
  answerRaw(status, body.dump(-1, ' ', false, Json::error_handler_t::replace), std::move(extra), std::move(written));
}

void HttpExchange::refuse(int status, std::string_view text, Headers extra) {
  Json body = Json::object();
  body["err"] = std::string(text);
  answer(status, body, std::move(extra));
}

void HttpExchange::refuseUnread(int status, std::string_view text) {
  _mustClose = true;
  refuse(status, text);
}

void HttpExchange::fail() {
  _mustClose = true;
  answerRaw(500, R"({"err":"Something went wrong."})");
}

std::optional<HttpExchange::Takeover> HttpExchange::takeOver() {
  if (_answered) return std::nullopt;
  _answered = true;
  _conn->_timeout.cancel();
  auto data = _conn->_buffer.data();
  const auto* begin = static_cast<const std::uint8_t*>(data.data());
  Takeover out{_conn->_parser->get().base(), std::move(_conn->_socket), {begin, begin + data.size()}};
  _conn->_buffer.consume(_conn->_buffer.size());
  // The socket is the taker's now, and so is telling when it goes.
  _conn->_onClosed = {};
  return out;
}

void HttpExchange::abort() {
  if (_answered && !_streaming) return;
  _answered = true;
  _streaming = false;
  _conn->close();
}

void HttpExchange::answerText(int status, std::string text) {
  if (_answered) return;
  _mustClose = _mustClose || !_conn->_parser->is_done();
  auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
  res->set(http::field::content_type, "text/plain; charset=utf-8");
  res->body() = std::move(text) + "\n";
  send(std::move(res), {});
}

void HttpExchange::answerEmpty(int status) {
  if (_answered) return;
  _mustClose = _mustClose || !_conn->_parser->is_done();
  auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
  send(std::move(res), {});
}

void HttpExchange::beginBody(int status, const Headers& headers, std::uint64_t length,
                             std::function<void(bool)> written) {
  if (_answered) return;
  _answered = true;
  _streaming = true;
  auto& parser = *_conn->_parser;
  _streamReuse = parser.is_header_done() && parser.is_done() && parser.get().keep_alive() && !_mustClose;
  auto res = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(status), 11);
  for (const auto& [k, v] : headers) res->set(k, v);
  res->content_length(length);
  res->keep_alive(_streamReuse);
  http::async_write(
      _conn->_socket, *res,
      asio::bind_executor(_conn->_loop.executor(), [self = shared_from_this(), res, written = std::move(written)](
                                                       boost::system::error_code ec, std::size_t) { written(!ec); }));
}

void HttpExchange::writeBody(const char* data, std::size_t n, std::function<void(bool)> written) {
  asio::async_write(
      _conn->_socket, asio::buffer(data, n),
      asio::bind_executor(_conn->_loop.executor(), [self = shared_from_this(), written = std::move(written)](
                                                       boost::system::error_code ec, std::size_t) { written(!ec); }));
}

void HttpExchange::endBody() {
  if (!_streaming) return;
  _streaming = false;
  _conn->finished(_streamReuse);
}

}  // namespace talvo_relay
