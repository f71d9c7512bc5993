/*
 * Performs the client half of a WebSocket handshake over a byte socket that is already connected.
 * dialGuarded makes a random key, sends the request and gives the socket callbacks that share one
 * DialState, which gathers bytes until a blank line ends the answer's head. The head is then
 * checked against the key, and the socket, with whatever followed the head, becomes a guarded
 * client WebSocket. The flag `over` is set before the socket is given up, so an end, a cancel or
 * more bytes arriving later do nothing.
 */
#include "talvo_relay/wire/ws_door.h"

#include <array>
#include <map>
#include <vector>

#include "talvo_relay/base/text.h"
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/sha1.h"
#include "talvo_relay/wire/frame_guard.h"
#include "talvo_relay/wire/guarded_socket.h"
#include "talvo_relay/wire/secure_random.h"
#include "talvo_relay/wire/web_socket.h"

namespace talvo_relay {

namespace {

// Header text is trimmed of ASCII white space and of the two Latin-1 spaces.
constexpr std::string_view kHeaderSpace = " \t\n\v\f\r\x85\xA0";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string acceptOf(std::string_view key) {
  std::string text(trimmed(key, kHeaderSpace));
  text += kWsGuid;
  auto digest = sha1(viewOf(text));
  return base64Of(digest);
}

std::int64_t endOfHead(ByteView b) {
  // Written as i + 4 <= size because size - 4 would wrap round for input shorter than four bytes.
  for (std::size_t i = 0; i + 4 <= b.size(); ++i) {
    if (b[i] == '\r' && b[i + 1] == '\n' && b[i + 2] == '\r' && b[i + 3] == '\n') return static_cast<std::int64_t>(i);
  }
  return -1;
}

std::string dialRequest(const WsAddress& address, std::string_view key) {
  const bool secure = address.scheme == "wss";
  const int defaultPort = secure ? 443 : 80;
  const int port = address.port.value_or(defaultPort);
  // A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
  // the port's.
  const bool bracket = address.host.find(':') != std::string::npos;
  std::string out = "GET ";
  out.append(address.path.empty() ? std::string_view("/") : std::string_view(address.path));
  // A query that is present but empty still sends its question mark.
  if (address.query) out.append("?").append(*address.query);
  out.append(" HTTP/1.1\r\nHost: ");
  if (bracket) out.append("[");
  out.append(address.host);
  if (bracket) out.append("]");
  // The port is left out only when it is the scheme's own default: ws with 443 sends ":443".
  if (port != defaultPort) out.append(":").append(std::to_string(port));
  out.append("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ");
  out.append(key);
  out.append("\r\nSec-WebSocket-Version: 13\r\n\r\n");
  return out;
}

void checkAnswerHead(ByteView head, std::string_view key) {
  // The lines are views into this copy, so it has to live until the checks are done.
  const std::string text = textOf(head);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (;;) {
    auto at = rest.find("\r\n");
    if (at == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    lines.push_back(rest.substr(0, at));
    rest.remove_prefix(at + 2);
  }
  // "HTTP/1.1 ddd" followed by a space or the end of the line.
  const std::string_view first = lines.front();
  // The length test comes first so that the indexing stays in range. "HTTP/1.1 1010" fails because
  // its thirteenth character is a digit, not a space.
  const bool matches = first.size() >= 12 && first.substr(0, 9) == "HTTP/1.1 " && isDigit(first[9]) &&
                       isDigit(first[10]) && isDigit(first[11]) && (first.size() == 12 || first[12] == ' ');
  if (!matches) throw WsRefused("answered " + std::string(ws_refusal::kNoStatus) + ", not 101");
  const std::string_view status = first.substr(9, 3);
  if (status != "101") throw WsRefused("answered " + std::string(status) + ", not 101");

  std::map<std::string, std::string> headers;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon < 1) throw WsRefused(std::string(ws_refusal::kNotAHeader));
    const std::string name = asciiLower(trimmed(line.substr(0, colon), kHeaderSpace));
    const std::string_view value = trimmed(line.substr(colon + 1), kHeaderSpace);
    auto [it, fresh] = headers.try_emplace(name, value);
    // Repeated headers join into one list. Two Upgrade lines give "websocket, websocket", which
    // fails the whole-value comparison below, while Connection is split at its commas and may be
    // repeated.
    if (!fresh) it->second += ", " + std::string(value);
  }
  auto value = [&](const std::string& name) -> std::optional<std::string> {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  };

  if (asciiLower(value("upgrade").value_or("")) != "websocket") throw WsRefused(std::string(ws_refusal::kNotUpgraded));
  bool upgrade = false;
  std::string_view connection;
  const std::string connectionText = asciiLower(value("connection").value_or(""));
  connection = connectionText;
  for (;;) {
    auto comma = connection.find(',');
    if (trimmed(connection.substr(0, comma), kHeaderSpace) == "upgrade") upgrade = true;
    if (comma == std::string_view::npos) break;
    connection.remove_prefix(comma + 1);
  }
  if (!upgrade) throw WsRefused(std::string(ws_refusal::kNotUpgraded));
  // A missing header is an empty optional, which is unequal to the expected string. Base64 is
  // compared with its case.
  if (value("sec-websocket-accept") != acceptOf(key)) throw WsRefused(std::string(ws_refusal::kBadAccept));
  if (!value("sec-websocket-extensions").value_or("").empty()) throw WsRefused(std::string(ws_refusal::kExtension));
  if (!value("sec-websocket-protocol").value_or("").empty()) throw WsRefused(std::string(ws_refusal::kProtocol));
}

void WsDialHandle::cancel() {
  if (_state.expired() || !_cancel) return;
  // The function is moved out before the call, so a second cancel finds nothing to run.
  auto cancel = std::move(_cancel);
  _cancel = nullptr;
  cancel();
}

namespace {

struct DialState : std::enable_shared_from_this<DialState> {
  DialState(Loop& l, std::unique_ptr<ByteSocket> s, WsDialDone d, WireBudget* b, std::int64_t limit)
      : loop(l), socket(std::move(s)), done(std::move(d)), budget(b), frameLimit(limit) {}

  void chunk(ByteView bytes) {
    if (over) return;
    head.insert(head.end(), bytes.begin(), bytes.end());
    const std::int64_t end = endOfHead(head);
    if (end < 0) {
      if (head.size() > kMaxAnswerHead) fail(std::make_exception_ptr(WsRefused(std::string(ws_refusal::kTooLong))));
      return;
    }
    socket->pauseReading();
    const auto at = static_cast<std::size_t>(end);
    try {
      checkAnswerHead(ByteView(head).first(at), key);
    } catch (const WsRefused&) {
      fail(std::current_exception());
      return;
    }
    // The 4 skips the CR LF CR LF itself. The rest is copied before `head` is cleared, as it may
    // hold the first frames.
    Bytes after(head.begin() + static_cast<std::ptrdiff_t>(at + 4), head.end());
    head.clear();
    // From here the socket belongs to the WebSocket and the pointer is null, so cancel() and
    // ended() must already see the dial as over.
    over = true;
    auto guarded = guardedTransport(loop, std::move(socket), frameLimit, std::move(after), *budget);
    auto ws = WebSocket::make(loop, WsRole::client, std::move(guarded));
    auto finish = std::move(done);
    done = nullptr;
    finish(std::move(ws), nullptr);
  }

  void ended(const std::string& error) {
    if (over) return;
    if (error.empty()) {
      fail(std::make_exception_ptr(WsRefused(std::string(ws_refusal::kClosed))));
    } else {
      fail(std::make_exception_ptr(std::runtime_error(error)));
    }
  }

  void fail(std::exception_ptr why) {
    over = true;
    // Destroying the socket can release the listener's references to this object, so one is kept
    // until the function returns.
    auto keep = shared_from_this();
    socket->destroy();
    socket.reset();
    auto finish = std::move(done);
    done = nullptr;
    if (finish) finish(nullptr, why);
  }

  void cancel() {
    if (over) return;
    over = true;
    auto keep = shared_from_this();
    done = nullptr;
    socket->destroy();
    socket.reset();
  }

  Loop& loop;
  std::unique_ptr<ByteSocket> socket;
  WsDialDone done;
  WireBudget* budget;
  std::int64_t frameLimit;
  std::string key;
  Bytes head;
  bool over = false;
};

}  // namespace

WsDialHandle dialGuarded(Loop& loop, std::unique_ptr<ByteSocket> socket, const WsAddress& address, WsDialDone done,
                         WireBudget& budget, std::int64_t frameLimit) {
  // Zero and negative limits both fall back to the client default.
  auto state = std::make_shared<DialState>(loop, std::move(socket), std::move(done), &budget,
                                            frameLimit > 0 ? frameLimit : FrameGuard::kClientLimit);
  std::array<std::uint8_t, 16> nonce;
  secureRandom(nonce);
  state->key = base64Of(nonce);
  // The address is read only here, so the caller's reference need not outlive the call.
  state->socket->send(bytesOf(dialRequest(address, state->key)));
  // The socket's listener keeps the dial alive until it ends.
  state->socket->listen(ByteSocket::Listener{
      [state](ByteView chunk) { state->chunk(chunk); },
      [state](const std::string& error) { state->ended(error); },
  });
  // A weak reference, so that a kept handle does not prolong the life of the dial's state.
  std::weak_ptr<DialState> weak = state;
  return WsDialHandle(weak, [weak] {
    if (auto s = weak.lock()) s->cancel();
  });
}

}  // namespace talvo_relay
