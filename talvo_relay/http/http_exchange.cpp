/*
 * Serves HTTP/1.x requests one after another on an accepted TCP socket. A connection gathers a
 * request head, checks and parses it, then passes an exchange to the dispatch function; the
 * exchange reads the body and sends the answer back through the connection. When an answer is
 * written, finished() either starts on the next head or lingers and closes. The exchange holds its
 * connection strongly while the connection holds it only weakly, so an exchange that handlers let
 * go without answering closes the socket. The _answered flag lets the first answer win, and
 * _mustClose rules out reuse once the body can no longer be followed to its end.
 */
#include "talvo_relay/http/http_exchange.h"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include "talvo_relay/base/loop_asio.h"
#include "talvo_relay/crypto/hex.h"

namespace talvo_relay {

namespace beast = boost::beast;

namespace {

constexpr std::string_view kBadRequest = "Bad request.";
constexpr std::string_view kBodyStalled = "The request's body stopped coming.";
constexpr std::string_view kDoorFull = "Every connection this relay takes is in use. Try again in a moment.";

// A '%' without two hex digits after it is kept as it stands, so bad input never fails: "a%2Fb+c"
// gives "a/b c", while "50%" stays "50%". The '+' rule is the one for form-encoded queries, not
// for paths.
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

// Empty segments are dropped and nothing is percent-decoded: "/a//b%2F?x=1" gives "a" and "b%2F".
// A route that wants decoded text has to do that itself, after the split, so that an encoded slash
// does not make a new segment.
std::vector<std::string> pathSegments(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound is <= so that the last step, which sets start to size + 1, is what ends the loop;
  // substr is never reached with that value.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The first match wins, and names are compared after decoding. For "/p?a=1&b&a=2", "a" gives "1",
// "b" gives an empty string as it has no '=', and "c" gives nullopt, so a bare name can be told
// from a missing one.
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
    // Splitting comes before decoding, so that an encoded '&' or '=' stays part of the name or
    // value.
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

// After close() or handOver() the socket is no longer open, so the callback is not run a second
// time from here, nor for a socket that now belongs to someone else.
HttpConnection::~HttpConnection() {
  if (_socket.is_open()) tellClosed();
}

void HttpConnection::start() { readHeader(); }

// May be called again on a closed connection: socket errors go into ec and are ignored, and
// tellClosed() has nothing left to run.
void HttpConnection::close() {
  _timeout.cancel();
  boost::system::error_code ec;
  _socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  _socket.close(ec);
  tellClosed();
}

// The callback is moved out and the member cleared before it runs, so it runs at most once even if
// it leads back into close().
void HttpConnection::tellClosed() {
  Task task = std::move(_onClosed);
  _onClosed = {};
  if (task) task();
}

// The timer closes nothing itself. It sets _timedOut and cancels the socket's pending operations,
// and the handler of the read that then fails uses the flag to tell a timeout from other errors.
// The weak pointer keeps a waiting timer from holding the connection alive.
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

// Resets what belongs to one request. _buffer is left alone on purpose: it may already hold the
// start of the next request, sent behind the last one, and readHead() looks there before it reads
// from the socket.
void HttpConnection::readHeader() {
  _bodyBytes = 0;
  _bodyWaitedMs = 0;
  _bodyFault = BodyFault::none;
  _answering = false;
  _exchange.reset();
  touch();
  // A Beast parser takes a single message, so each request needs a new one.
  _parser = std::make_unique<Parser>();
  _parser->header_limit(kHeaderLimit);
  // Routes set their own body limits once they know what they take.
  _parser->body_limit(boost::none);
  _timedOut = false;
  // Armed once for the whole head and not again for each read, so a client that sends a byte at a
  // time gains no extra time. The idle limit applies from the second request on.
  armTimeout(_served ? _idleMs : kReadTimeoutMs);
  _headSeen = 0;
  _blankLines = 0;
  readHead();
}

// The head is gathered whole before the parser sees it, so that what the
// parser would let pass in it (a folded line, another minor version) can be
// looked at first.
void HttpConnection::readHead() {
  auto data = _buffer.data();
  std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  // The empty line or two some clients send after a body (RFC 9112 2.2)
  // belong to no request.
  while (_headSeen == 0 && _blankLines < kBlankLines && bytes.starts_with("\r\n")) {
    _buffer.consume(2);
    ++_blankLines;
    data = _buffer.data();
    bytes = std::string_view(static_cast<const char*>(data.data()), data.size());
  }
  // A lone CR may be the first half of an empty line. _headSeen then stays 0, so the loop above
  // can still drop the pair once the LF arrives.
  const bool blankBegun = _headSeen == 0 && _blankLines < kBlankLines && bytes == "\r";
  // Each read looks only at what it brought (and the three bytes before).
  const std::size_t from = _headSeen > 3 ? _headSeen - 3 : 0;
  // The search may have to step back because the four-byte end mark can be split between reads.
  // With 10 bytes seen that end in CR LF CR, and an LF arriving, the search starts at 7, finds the
  // mark there and gives a head of 11 bytes.
  _headSeen = blankBegun ? 0 : bytes.size();
  if (const std::size_t end = bytes.find("\r\n\r\n", from); end != std::string_view::npos) {
    _timeout.cancel();
    headArrived(end + 4);
    return;
  }
  // Reached only while the end of the head is still missing. A complete head over the limit is
  // caught by the parser in headArrived(), with the same 431.
  if (bytes.size() > kHeaderLimit) {
    _timeout.cancel();
    refuseHead(431);
    return;
  }
  // Bytes that no request begins with (a TLS hello on the plain port) are
  // answered at once rather than waited on for the rest of a head.
  if (!blankBegun && !mayStartRequest(bytes)) {
    _timeout.cancel();
    refuseHead(400);
    return;
  }
  // No second timer is set here; the one from readHeader() keeps running. The handler holds the
  // connection alive for as long as the read is pending.
  _socket.async_read_some(
      _buffer.prepare(kHeadRead),
      asio::bind_executor(_loop.executor(), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
        // Committed before anything else is checked, so bytes that came along with an error still
        // count as received when the cut-off head is looked for below.
        self->_buffer.commit(n);
        // The door's answer has taken over the socket.
        if (self->_givingWay) return;
        if (n > 0) self->touch();
        if (!ec) {
          self->readHead();
          return;
        }
        self->_timeout.cancel();
        if (ec == asio::error::eof && self->_buffer.size() > 0 && !self->_timedOut && self->_socket.is_open()) {
          self->refuseHead(400);  // a head cut off
          return;
        }
        self->close();
      }));
}

// Takes the first length bytes of _buffer, which end with the empty line. The order matters:
// headFault() must see, and may change, the raw bytes before the parser does, and the method and
// framing checks need the parsed fields. Bytes after the head stay in _buffer as the start of the
// body or of the next request.
void HttpConnection::headArrived(std::size_t length) {
  const auto data = _buffer.data();
  char* head = static_cast<char*>(data.data());
  const std::string_view text(head, length);
  if (int status = headFault(text, head); status != 0) {
    refuseHead(status);
    return;
  }
  boost::system::error_code ec;
  const std::size_t used = _parser->put(asio::buffer(head, length), ec);
  // The whole head has been given to the parser, so if it still wants more the head is bad, not
  // late.
  if (!ec && !_parser->is_header_done()) ec = http::error::partial_message;
  if (ec) {
    refuseHead(ec == http::error::header_limit ? 431 : 400);
    return;
  }
  _buffer.consume(used);
  if (!knownMethod(_parser->get().method())) {
    refuseHead(501);
    return;
  }
  if (int status = framingFault(_parser->get()); status != 0) {
    refuseHead(status);
    return;
  }
  _served = true;
  // From here the handlers own the exchange. The weak _exchange lets giveWay() find it without
  // keeping it alive, which would put off the close in its destructor.
  auto ex = std::make_shared<HttpExchange>(shared_from_this());
  _exchange = ex;
  _dispatch(std::move(ex));
}

void HttpConnection::refuseHead(int status) {
  // A head that is refused says nothing about where the next request
  // would begin: answer once and close.
  auto ex = std::make_shared<HttpExchange>(shared_from_this());
  ex->closeAfter();
  ex->answerText(status, status == 501   ? "Not implemented."
                         : status == 505 ? "HTTP version not supported."
                                         : std::string(kBadRequest));
}

// Returns the status to refuse with, or 0 to go on. The writable pointer must point at the same
// bytes as head, since a version may be rewritten in place for the parser.
int HttpConnection::headFault(std::string_view head, char* writable) {
  // A line that begins with white space folds into the line before it (or
  // sits between the request line and the first field): refused, as the
  // same bytes can be read two ways by two readers.
  if (head.find("\n ") != std::string_view::npos || head.find("\n\t") != std::string_view::npos) return 400;
  // The request line's version: a later 1.x is read as 1.1, a later major
  // version is not served.
  const std::size_t eol = head.find("\r\n");
  // A request line too short for a version, or with one of another shape, gets 0 here: the parser
  // judges it next.
  if (eol < 9) return 0;
  const std::string_view version = head.substr(eol - 8, 8);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.substr(0, 5) != "HTTP/" || !digit(version[5]) || version[6] != '.' || !digit(version[7])) return 0;
  if (version[5] >= '2') return 505;
  // "HTTP/1.7" becomes "HTTP/1.1" by changing its last character, so the length and all offsets
  // stay the same. "HTTP/2.0" has already left with 505.
  if (version[5] == '1' && version[7] > '1') writable[eol - 1] = '1';
  return 0;
}

bool HttpConnection::knownMethod(http::verb method) {
  switch (method) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::post:
    case http::verb::put:
    case http::verb::delete_:
    case http::verb::options:
    case http::verb::trace:
    case http::verb::patch:
      return true;
    // CONNECT ends up here too, along with methods the parser does not know; headArrived() answers
    // them with 501.
    default:
      return false;
  }
}

bool HttpConnection::mayStartRequest(std::string_view bytes) {
  // The method: a token up to the first space (the parser takes no empty
  // line before it either).
  static constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  std::size_t i = 0;
  for (; i < bytes.size() && bytes[i] != ' '; ++i) {
    const char c = bytes[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && kTokenMarks.find(c) == std::string_view::npos) return false;
  }
  // With no space yet, all bytes so far could be a method, so "GE" and even no bytes at all pass
  // and reading goes on. A space in first place means an empty method and fails.
  return i == bytes.size() || i > 0;
}

// Checks characters and shape only, not whether an address or port makes sense. "[::1]:8080"
// passes: the bracket closes at 4, i becomes 5, and digits follow the colon. An empty host and a
// colon without digits pass as well; "[]" does not.
bool HttpConnection::validHost(std::string_view host) {
  // uri-host [ ":" port ]: an IP literal in brackets or a reg-name
  // (unreserved, percent-encoded and sub-delims characters), then digits.
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  auto isHex = [&](char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  std::size_t i = 0;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!isHex(c) && c != ':' && c != '.' && c != 'v' && c != 'V') return false;
    }
    i = close + 1;
  } else {
    static constexpr std::string_view kRegName = "-._~!$&'()*+,;=";
    for (; i < host.size() && host[i] != ':'; ++i) {
      const char c = host[i];
      if (c == '%') {
        if (i + 2 >= host.size() || !isHex(host[i + 1]) || !isHex(host[i + 2])) return false;
        // Together with the loop's own step this passes over the whole "%XX".
        i += 2;
      } else if (!std::isalnum(static_cast<unsigned char>(c)) && kRegName.find(c) == std::string_view::npos) {
        return false;
      }
    }
  }
  if (i == host.size()) return true;
  if (host[i] != ':') return false;
  return std::all_of(host.begin() + static_cast<std::ptrdiff_t>(i) + 1, host.end(), isDigit);
}

// Decides whether the end of the body can be known, giving 0 or the status to refuse with. Without
// Transfer-Encoding it leaves Content-Length to the parser. Codings from repeated fields are
// joined in order before they are judged: "chunked" gives 0, "gzip, chunked" gives 501, and
// "chunked, gzip" gives 400, as chunked must come last.
int HttpConnection::framingFault(const http::request_header<>& h) {
  const std::size_t hosts = h.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && h.version() >= 11)) return 400;
  if (hosts == 1 && !validHost(h[http::field::host])) return 400;
  auto te = h.equal_range(http::field::transfer_encoding);
  if (te.first == te.second) return 0;
  // Without a length the parser can trust, the body would be read as the
  // next request.
  if (h.version() < 11) return 400;
  std::vector<std::string_view> codings;
  for (auto it = te.first; it != te.second; ++it) {
    for (auto coding : http::token_list(it->value())) codings.emplace_back(coding.data(), coding.size());
  }
  const auto chunked = std::count_if(codings.begin(), codings.end(),
                                     [](std::string_view c) { return beast::iequals(c, "chunked"); });
  if (codings.empty() || chunked > 1 || (chunked == 1 && !beast::iequals(codings.back(), "chunked"))) return 400;
  // Only chunked is known here.
  if (codings.size() != 1 || chunked != 1) return 501;
  return 0;
}

std::optional<std::uint64_t> HttpConnection::contentLength() const {
  auto n = _parser->content_length();
  if (!n) return std::nullopt;
  return *n;
}

// Gives up the socket along with the bytes already read past the head, which the new owner must
// treat as coming before anything it reads itself. The close callback is dropped without being
// run, so whoever takes the socket also takes over the bookkeeping for its end.
asio::ip::tcp::socket HttpConnection::handOver(std::vector<std::uint8_t>& leftover) {
  _timeout.cancel();
  auto data = _buffer.data();
  const auto* begin = static_cast<const std::uint8_t*>(data.data());
  leftover.assign(begin, begin + data.size());
  _buffer.consume(_buffer.size());
  _onClosed = {};
  return std::move(_socket);
}

// Allows firstMs plus the time that the bytes so far have earned at minRate, less the time already
// spent waiting. With firstMs 5000, minRate 400, 1000 bytes read and 3000 ms waited, 2500 ms are
// earned and 4500 are left. Only time inside reads counts, so a slow route does not use up the
// client's share.
void HttpConnection::bodyReadStarts() {
  _timedOut = false;
  _readStartedMs = _loop.steadyUs() / 1000;
  std::int64_t earned = 0;
  if (_pace.minRate > 0) {
    // Whole seconds and the remainder are worked out apart, so that the full byte count is never
    // multiplied by 1000, which could overflow, and no part of a second is lost before the last
    // division.
    earned = _bodyBytes / _pace.minRate * 1000 + _bodyBytes % _pace.minRate * 1000 / _pace.minRate;
  }
  const std::int64_t left = _pace.firstMs + earned - _bodyWaitedMs;
  // An overdrawn allowance becomes 0 rather than a negative delay, and a large one still cannot
  // outlast the plain read timeout.
  armTimeout(std::clamp<std::int64_t>(left, 0, kReadTimeoutMs));
}

void HttpConnection::bodyReadEnded(const boost::system::error_code& ec, std::size_t n) {
  _timeout.cancel();
  _bodyWaitedMs += _loop.steadyUs() / 1000 - _readStartedMs;
  _bodyBytes += static_cast<std::int64_t>(n);
  if (n > 0) touch();
  // A body over its limit is not recorded as a fault: readSome() reports it as tooBig and the
  // route picks the answer.
  if (!ec || ec == http::error::body_limit) return;
  // Checked first because the timer's cancel shows up as an ordinary socket error. An error that
  // is neither a timeout nor from Beast's HTTP category leaves the fault at none, and fail() then
  // answers 500.
  if (_timedOut) {
    _bodyFault = BodyFault::stalled;
  } else if (ec.category() == http::make_error_code(http::error::bad_chunk).category()) {
    _bodyFault = BodyFault::malformed;
  }
}

// Called once an answer is fully written or has failed. A socket closed in the meantime also goes
// to lingerClose(), where the shutdown fails and leads to close().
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
  _answering = false;
  _lingering = true;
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

// Makes room by ending this connection. One that is answering, lingering or idle between requests
// is closed with nothing said, as a second answer would garble the first and an idle client asked
// for nothing. One still sending its request gets a 503, as does a new one that has sent nothing
// yet.
void HttpConnection::giveWay(std::string_view retryAfterS) {
  if (!_socket.is_open() || _givingWay) return;
  auto ex = _exchange.lock();
  const bool idle = !ex && _served && _buffer.size() == 0;
  if (_answering || _lingering || idle || (ex && ex->answered())) {
    close();
    return;
  }
  // What is being read is dropped unread: the answer closes the connection.
  _givingWay = true;
  _timeout.cancel();
  boost::system::error_code ec;
  _socket.cancel(ec);
  if (!ex) ex = std::make_shared<HttpExchange>(shared_from_this());
  ex->closeAfter();
  ex->answerText(503, std::string(kDoorFull), {{"Retry-After", std::string(retryAfterS)}});
}

// Reads and drops until an error, the byte limit or the linger timer ends it; the timer's close()
// makes the pending read fail. The handler owns the sink, which has to outlive the read.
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

std::string HttpExchange::method() const { return std::string(_conn->request().method_string()); }

std::string HttpExchange::target() const {
  const std::string_view t = _conn->request().target();
  // An absolute-form target is answered as its path and query: which host
  // it names is nothing the routes look at.
  const std::size_t colon = t.find("://");
  if (t.empty() || t.front() == '/' || colon == std::string_view::npos) return std::string(t);
  const std::string_view scheme = t.substr(0, colon);
  if (!beast::iequals(scheme, "http") && !beast::iequals(scheme, "https")) return std::string(t);
  const std::string_view rest = t.substr(colon + 3);
  const std::size_t pathAt = rest.find_first_of("/?");
  if (pathAt == std::string_view::npos) return "/";
  if (rest[pathAt] == '?') return "/" + std::string(rest.substr(pathAt));
  return std::string(rest.substr(pathAt));
}

// A missing field and an empty one both give an empty string; hasHeader() tells them apart. A
// repeated field throws rather than letting one value win silently, so callers must be ready for
// that.
std::string HttpExchange::header(std::string_view name) const {
  const auto& h = _conn->request();
  auto range = h.equal_range(beast::string_view(name.data(), name.size()));
  if (range.first == range.second) return "";
  auto second = range.first;
  if (++second != range.second) throw std::runtime_error("repeated header");
  return std::string(range.first->value());
}

bool HttpExchange::hasHeader(std::string_view name) const {
  const auto& h = _conn->request();
  return h.find(beast::string_view(name.data(), name.size())) != h.end();
}

std::optional<std::uint64_t> HttpExchange::contentLength() const { return _conn->contentLength(); }

std::string HttpExchange::remoteAddress() const {
  boost::system::error_code ec;
  auto ep = _conn->remoteEndpoint(ec);
  if (ec) return "";
  auto a = ep.address();
  // On a dual-stack socket an IPv4 client shows up as an IPv6-mapped address. Unmapping it gives
  // the same text as on a plain IPv4 socket.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

int HttpExchange::remotePort() const {
  boost::system::error_code ec;
  auto ep = _conn->remoteEndpoint(ec);
  return ec ? 0 : ep.port();
}

// An endpoint that cannot be read counts as not loopback. The unmapping is needed because the IPv6
// loopback test matches only ::1, not a mapped 127.0.0.1.
bool HttpExchange::fromLoopback() const {
  boost::system::error_code ec;
  auto ep = _conn->remoteEndpoint(ec);
  if (ec) return false;
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.is_loopback();
}

void HttpExchange::sendContinue(Task next) {
  // Set before next runs, because next is usually readSome() starting over, which would otherwise
  // come straight back here.
  _continueSent = true;
  // An HTTP/1.0 client knows no interim answers.
  if (_conn->request().version() < 11 || !beast::iequals(_conn->request()[http::field::expect], "100-continue")) {
    next();
    return;
  }
  static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  _conn->writeBytes(asio::buffer(kContinue),
                    [self = shared_from_this(), next = std::move(next)](boost::system::error_code ec, std::size_t) {
                      if (ec) {
                        self->abort();
                        return;
                      }
                      next();
                    });
}

// Delivers one piece per call; the caller asks again after each data piece until another kind
// comes. The bytes point into _chunk and hold only until the next read, so they must be copied or
// used up first. done may run before this call returns, as it does when the body is already
// complete.
void HttpExchange::readSome(std::function<void(Piece)> done) {
  if (_conn->bodyRead()) {
    done(Piece{Piece::end, {}});
    return;
  }
  if (!_continueSent) {
    sendContinue([self = shared_from_this(), done = std::move(done)]() mutable { self->readSome(std::move(done)); });
    return;
  }
  _conn->readBody(_chunk, sizeof _chunk,
                  [self = shared_from_this(), done = std::move(done)](boost::system::error_code ec, std::size_t n) {
                    if (ec) {
                      // After a failed read the place where the next request begins is unknown, so
                      // the connection cannot be reused.
                      self->_mustClose = true;
                      done(Piece{ec == http::error::body_limit ? Piece::tooBig : Piece::failed, {}});
                      return;
                    }
                    // Zero bytes alone do not mean the end; a data piece may be empty while the
                    // parser still expects more.
                    if (n == 0 && self->_conn->bodyRead()) {
                      done(Piece{Piece::end, {}});
                      return;
                    }
                    done(Piece{Piece::data, std::string_view(self->_chunk, n)});
                  });
}

// Collects a whole body of at most limit bytes. nullopt means too large, and the caller must still
// answer. If reading fails, fail() sends the answer and done is never called. A declared length
// over the limit is turned down before any of the body is read.
void HttpExchange::readSmall(std::uint64_t limit, std::function<void(std::optional<std::string>)> done) {
  if (auto n = contentLength(); n && *n > limit) {
    done(std::nullopt);
    return;
  }
  // Beast refuses a chunked body that passes the limit.
  _conn->limitBody(limit + 1);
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
    // Exactly limit bytes pass. With a limit of 100 the connection is given 101, so a chunked body
    // of 101 bytes can get this far and is refused here.
    if (body->size() + piece.bytes.size() > limit) {
      done(std::nullopt);
      return;
    }
    body->append(piece.bytes);
    self->readSmallOn(limit, std::move(body), std::move(done));
  });
}

// The common end of the complete answers. The message is captured by its own write handler because
// it must outlive the write. written runs before the connection moves on, and also when the write
// failed, without being told so.
void HttpExchange::send(std::shared_ptr<http::response<http::string_body>> res, Task written) {
  _answered = true;
  bool reuse = _conn->mayReuse() && !_mustClose;
  res->keep_alive(reuse);
  res->prepare_payload();
  if (_conn->request().method() == http::verb::head) {
    // The answer to HEAD is its header alone, with the length the body
    // would have had.
    auto head = std::make_shared<http::response<http::empty_body>>(std::move(res->base()));
    _conn->writeMessage(*head, [conn = _conn, head, reuse, written = std::move(written)](boost::system::error_code ec,
                                                                                        std::size_t) {
      if (written) written();
      conn->finished(reuse && !ec);
    });
    return;
  }
  _conn->writeMessage(*res, [conn = _conn, res, reuse, written = std::move(written)](boost::system::error_code ec,
                                                                                    std::size_t) {
    if (written) written();
    conn->finished(reuse && !ec);
  });
}

// Does nothing if an answer has already begun, and then written is not called either. Fields in
// extra replace the defaults of the same name.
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
  // With the replace handler, invalid UTF-8 in a string becomes a replacement character; the
  // default handler would throw in the middle of answering.
  answerRaw(status, body.dump(-1, ' ', false, Json::error_handler_t::replace), std::move(extra), std::move(written));
}

void HttpExchange::refuse(int status, std::string_view text, Headers extra) {
  Json body = Json::object();
  body["err"] = std::string(text);
  answer(status, body, std::move(extra));
}

// For refusing while the body is still unread: its remaining bytes would otherwise be taken for
// the next request.
void HttpExchange::refuseUnread(int status, std::string_view text) {
  _mustClose = true;
  refuse(status, text);
}

// Turns the fault noted by bodyReadEnded() into an answer: 400 for malformed, 408 for stalled, 500
// for the rest. Has no effect if an answer is already under way.
void HttpExchange::fail() {
  _mustClose = true;
  switch (_conn->bodyFault()) {
    case HttpConnection::BodyFault::malformed:
      return answerText(400, std::string(kBadRequest));
    case HttpConnection::BodyFault::stalled:
      return answerText(408, std::string(kBodyStalled));
    case HttpConnection::BodyFault::none:
      break;
  }
  answerRaw(500, R"({"err":"Something went wrong."})");
}

// Gives the socket away, for one caller only. Marking the exchange as answered turns later answers
// into no-ops and keeps the destructor from closing the connection.
std::optional<HttpExchange::Takeover> HttpExchange::takeOver() {
  if (_answered) return std::nullopt;
  _answered = true;
  std::vector<std::uint8_t> leftover;
  auto socket = _conn->handOver(leftover);
  return Takeover{_conn->request(), std::move(socket), std::move(leftover)};
}

// A complete answer already on its way is left to finish; an unanswered exchange or a half-sent
// stream is cut off. Both flags are settled first, so endBody() and the destructor do nothing
// more.
void HttpExchange::abort() {
  if (_answered && !_streaming) return;
  _answered = true;
  _streaming = false;
  _conn->close();
}

void HttpExchange::answerText(int status, std::string text, const Headers& extra) {
  if (_answered) return;
  // An unread rest of the body would be parsed as the next request, so the connection then closes
  // after this answer.
  _mustClose = _mustClose || !_conn->bodyRead();
  auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
  res->set(http::field::content_type, "text/plain; charset=utf-8");
  for (const auto& [k, v] : extra) res->set(k, v);
  res->body() = std::move(text) + "\n";
  send(std::move(res), {});
}

void HttpExchange::answerEmpty(int status) {
  if (_answered) return;
  _mustClose = _mustClose || !_conn->bodyRead();
  auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
  send(std::move(res), {});
}

// Starts an answer whose body follows through writeBody() and finishes with endBody(). The pieces
// must add up to exactly length, as the client counts on it and nothing here checks. If an answer
// has already begun, written is never called.
void HttpExchange::beginBody(int status, const Headers& headers, std::uint64_t length,
                             std::function<void(bool)> written) {
  if (_answered) return;
  _answered = true;
  _streaming = true;
  // Fixed now because the header announces it; endBody() must act on the same decision.
  _streamReuse = _conn->mayReuse() && !_mustClose;
  auto res = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(status), 11);
  for (const auto& [k, v] : headers) res->set(k, v);
  res->content_length(length);
  res->keep_alive(_streamReuse);
  _conn->writeMessage(*res, [self = shared_from_this(), res, written = std::move(written)](
                                boost::system::error_code ec, std::size_t) { written(!ec); });
}

// The data is not copied by asio::buffer, so it must stay in place until written is called, and
// the next piece has to wait for that as well. After false the caller should abort() or drop the
// exchange, either of which closes the connection.
void HttpExchange::writeBody(const char* data, std::size_t n, std::function<void(bool)> written) {
  _conn->writeBytes(asio::buffer(data, n), [self = shared_from_this(), written = std::move(written)](
                                                boost::system::error_code ec, std::size_t) { written(!ec); });
}

// To be called after the last piece has been reported written, since the connection may start on
// its next request at once. After abort() it does nothing.
void HttpExchange::endBody() {
  if (!_streaming) return;
  _streaming = false;
  _conn->finished(_streamReuse);
}

}  // namespace talvo_relay
