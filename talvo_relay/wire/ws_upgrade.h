#pragma once
// The server side of the WebSocket handshake over a request that the HTTP
// server has parsed: answers 101 or 400 itself and takes the connection
// over. Includes Beast's message types: include it only where requests are
// served.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>

#include "talvo_relay/wire/byte_socket.h"
#include "talvo_relay/base/loop.h"

namespace talvo_relay {

class WebSocket;
class WireBudget;

namespace http = boost::beast::http;

// The one protocol version spoken, and the key a client sends: 16 random
// bytes in padded base64.
inline constexpr std::string_view kWsVersion = "13";
inline constexpr std::size_t kWsNonceBytes = 16;
inline constexpr std::size_t kWsKeyLength = 24;

// The trimmed key of a request that asks for a WebSocket in the one form
// taken (GET, Connection with the token "upgrade", one Upgrade "websocket",
// one Sec-WebSocket-Version "13", one key that is 16 bytes in base64);
// nothing for any other request.
std::optional<std::string> upgradeKeyOf(const http::request_header<>& request);
// Whether the request names the one version spoken, once.
bool speaksOurVersion(const http::request_header<>& request);

// The answers, as written. A refusal of a request for another version names
// the version spoken.
std::string switchingAnswer(const std::string& key);
std::string refusalAnswer(bool otherVersion = false);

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
