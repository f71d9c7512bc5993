#pragma once
// The server side of the WebSocket handshake over a request that the HTTP
// server has parsed: answers 101 or 400 itself and takes the connection
// over. Includes Beast's message types: include it only where requests are
// served.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/http/message.hpp>

#include "talvo_relay/wire/byte_socket.h"
#include "talvo_relay/base/loop.h"

namespace talvo_relay {

class WebSocket;
class WireBudget;

namespace http = boost::beast::http;

// Longest Sec-WebSocket-Key taken.
inline constexpr std::size_t kMaxWsKey = 64;

// The trimmed key of a request that asks for a WebSocket in the one form
// taken (GET, Connection with the token "upgrade", one Upgrade "websocket",
// one Sec-WebSocket-Version "13", one key of 1 to 64 printable characters
// without space); nothing for any other request.
std::optional<std::string> upgradeKeyOf(const http::request_header<>& request);

// The answers, as written.
std::string switchingAnswer(const std::string& key);
std::string refusalAnswer();

// Checks the request; on success writes the 101 answer on `connection` (the
// HTTP server's TCP socket, e.g. makeTcpByteSocket(loop,
// stream.release_socket())) and,
// once it is written, finishes with the WebSocket (server role, guarded).
// Otherwise writes 400 and closes. `leftover` is what the HTTP server read
// past the request: the WebSocket's first input. Finishes with nothing when
// the request was refused or the answer could not be written. The
// WebSocket's bytes count in `budget`, which outlives it.
using WsUpgradeDone = std::function<void(std::shared_ptr<WebSocket>)>;
void upgradeGuarded(Loop& loop, const http::request_header<>& request, std::unique_ptr<ByteSocket> connection,
                    Bytes leftover, WsUpgradeDone done, WireBudget& budget);

}  // namespace talvo_relay
