#pragma once
// The WebSocket handshakes the relay performs itself: the accept value, the
// client dial over a connected byte socket, and the errors of a dial. The
// server upgrade, which needs the HTTP request, is in ws_upgrade.h.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/wire/byte_socket.h"
#include "talvo_relay/base/loop.h"

namespace talvo_relay {

class WebSocket;
class WireBudget;

inline constexpr std::string_view kWsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Reasons of a refused dial.
namespace ws_refusal {
inline constexpr std::string_view kTooLong = "an answer too long to be a handshake's";
inline constexpr std::string_view kClosed = "closed before it answered";
inline constexpr std::string_view kNoStatus = "with no status";
inline constexpr std::string_view kNotAHeader = "a header that is not one";
inline constexpr std::string_view kNotUpgraded = "not upgraded to a WebSocket";
inline constexpr std::string_view kBadAccept = "an accept that is not the key's";
inline constexpr std::string_view kExtension = "an extension nobody asked for";
inline constexpr std::string_view kProtocol = "a protocol nobody asked for";
}  // namespace ws_refusal

// The failure of a dialled handshake; what() is the reason.
class WsRefused : public std::runtime_error {
 public:
  explicit WsRefused(const std::string& reason) : std::runtime_error(reason) {}
  std::string reason() const { return what(); }
};

// The answer to a handshake key: base64 of the SHA-1 of the trimmed key
// followed by the fixed GUID (28 characters).
std::string acceptOf(std::string_view key);

// Index of the first CR LF CR LF in bytes, or -1.
std::int64_t endOfHead(ByteView bytes);

// A WebSocket address, already parsed.
struct WsAddress {
  std::string scheme;  // "ws" or "wss"
  std::string host;
  std::optional<int> port;
  std::string path;
  std::optional<std::string> query;
};

// The handshake request for an address and key, as sent.
std::string dialRequest(const WsAddress& address, std::string_view key);

// Checks an answer head (the bytes before CR LF CR LF) against the key;
// throws WsRefused with the reason when it is no acceptance.
void checkAnswerHead(ByteView head, std::string_view key);

// Longest answer head a dial reads without finding its end.
inline constexpr std::size_t kMaxAnswerHead = 8192;

// A dial in progress. Dropping the handle does not stop the dial; `cancel`
// does: the socket is destroyed and `done` is never called.
class WsDialHandle {
 public:
  WsDialHandle() = default;
  explicit WsDialHandle(std::weak_ptr<void> state, std::function<void()> cancel)
      : _state(std::move(state)), _cancel(std::move(cancel)) {}
  void cancel();

 private:
  std::weak_ptr<void> _state;
  std::function<void()> _cancel;
};

// Finishes with the WebSocket (client role, guarded), or with nothing and
// the failure: a WsRefused, or the socket's own error as a
// std::runtime_error. On failure the socket has been destroyed. No time
// limit of its own: the caller bounds it. The WebSocket's bytes count in
// `budget`, which outlives it. Received messages are held to `frameLimit`
// bytes (0: the client role's default).
using WsDialDone = std::function<void(std::shared_ptr<WebSocket>, std::exception_ptr)>;
WsDialHandle dialGuarded(Loop& loop, std::unique_ptr<ByteSocket> socket, const WsAddress& address, WsDialDone done,
                         WireBudget& budget, std::int64_t frameLimit = 0);

}  // namespace talvo_relay
