/*
 * Decides whether a parsed HTTP request is an acceptable WebSocket upgrade, writes the 101 or 400
 * answer, and turns the connection into a guarded WebSocket. upgradeGuarded drives it:
 * upgradeKeyOf checks the request and yields the key, the key goes into the answer, and the
 * WebSocket is made only after that answer has been written. On a refusal the version is checked
 * again, to choose whether the 400 names the one spoken. Both paths end by calling the completion,
 * with null on failure.
 */
#include "talvo_relay/wire/ws_upgrade.h"

#include <sstream>
#include <string_view>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>

#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/wire/frame_guard.h"
#include "talvo_relay/wire/guarded_socket.h"
#include "talvo_relay/wire/web_socket.h"
#include "talvo_relay/wire/ws_door.h"
#include "talvo_relay/base/text.h"

namespace talvo_relay {

namespace {

// Folds only the ASCII letters, so the result does not depend on the locale; other bytes must
// match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The one value of a header that must appear once.
std::optional<std::string_view> single(const http::request_header<>& r, http::field f) {
  // A missing header and a repeated one both give nothing. The view returned points into the
  // request and must not outlive it.
  auto range = r.equal_range(f);
  if (range.first == range.second || std::next(range.first) != range.second) return std::nullopt;
  return std::string_view(range.first->value().data(), range.first->value().size());
}

std::string serialise(const http::response<http::empty_body>& res) {
  std::ostringstream os;
  os << res.base();
  return os.str();
}

}  // namespace

std::optional<std::string> upgradeKeyOf(const http::request_header<>& request) {
  auto key = single(request, http::field::sec_websocket_key);
  if (!key) return std::nullopt;
  std::string_view k = trimmed(*key);
  // The client's nonce: 16 bytes in base64 (RFC 6455 4.1), so 24 characters.
  if (k.size() != kWsKeyLength) return std::nullopt;
  // The length alone does not prove the size: 24 base64 characters decode to 16, 17 or 18 bytes,
  // depending on the padding.
  auto nonce = bytesOfBase64(k);
  if (!nonce || nonce->size() != kWsNonceBytes) return std::nullopt;
  // An upgrade needs HTTP/1.1: a 1.0 peer knows no 101.
  if (request.method() != http::verb::get || request.version() < 11) return std::nullopt;
  bool upgradeToken = false;
  // Connection may be repeated and may hold a list, so every token of every such header is tried:
  // "keep-alive, Upgrade" passes on its second token.
  for (auto range = request.equal_range(http::field::connection); range.first != range.second; ++range.first) {
    std::string_view v(range.first->value().data(), range.first->value().size());
    for (;;) {
      auto comma = v.find(',');
      if (iequals(trimmed(v.substr(0, comma)), "upgrade")) upgradeToken = true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  if (!upgradeToken) return std::nullopt;
  // A repeated Upgrade or version header is refused like a wrong one.
  auto upgrade = single(request, http::field::upgrade);
  if (!upgrade || !iequals(trimmed(*upgrade), "websocket")) return std::nullopt;
  if (!speaksOurVersion(request)) return std::nullopt;
  // Copied, because the view refers to the request's own memory.
  return std::string(k);
}

bool speaksOurVersion(const http::request_header<>& request) {
  auto version = single(request, http::field::sec_websocket_version);
  return version && *version == kWsVersion;
}

std::string switchingAnswer(const std::string& key) {
  http::response<http::empty_body> res{http::status::switching_protocols, 11};
  res.set(http::field::connection, "Upgrade");
  res.set(http::field::upgrade, "websocket");
  res.set(http::field::sec_websocket_accept, acceptOf(key));
  return serialise(res);
}

std::string refusalAnswer(bool otherVersion) {
  http::response<http::empty_body> res{http::status::bad_request, 11};
  // The version this side speaks, for a client that can try it (RFC 6455 4.4).
  if (otherVersion) res.set(http::field::sec_websocket_version, kWsVersion);
  res.set(http::field::content_length, "0");
  res.set(http::field::connection, "close");
  return serialise(res);
}

void upgradeGuarded(Loop& loop, const http::request_header<>& request, std::unique_ptr<ByteSocket> connection,
                    Bytes leftover, WsUpgradeDone done, WireBudget& budget) {
  // The socket lives in a holder that the write completion keeps alive.
  auto holder = std::make_shared<std::unique_ptr<ByteSocket>>(std::move(connection));
  std::optional<std::string> key = upgradeKeyOf(request);
  if (!key) {
    (*holder)->send(bytesOf(refusalAnswer(!speaksOurVersion(request))), [holder](bool) {
      // The result of the write is ignored: whether or not the 400 got out, the connection ends
      // here.
      if (*holder) (*holder)->destroy();
      holder->reset();
    });
    // Deferred so that the caller's completion does not run inside this call. It does not wait for
    // the 400 to be written.
    loop.defer([done = std::move(done)] { done(nullptr); });
    return;
  }
  (*holder)->send(bytesOf(switchingAnswer(*key)), [&loop, holder, &budget, leftover = std::move(leftover),
                                                    done = std::move(done)](bool ok) mutable {
    // Takes the socket out of the holder, so from here on it is owned by this completion and then
    // by the guarded transport.
    std::unique_ptr<ByteSocket> socket = std::move(*holder);
    if (!ok || !socket) {
      if (socket) socket->destroy();
      done(nullptr);
      return;
    }
    // The leftover bytes enter through the guard as the first input, so frames sent right behind
    // the request are not lost. The loop and the budget are held by reference and must still exist
    // when the write completes.
    auto guarded = guardedTransport(loop, std::move(socket), FrameGuard::kServerLimit, std::move(leftover), budget);
    done(WebSocket::make(loop, WsRole::server, std::move(guarded)));
  });
}

}  // namespace talvo_relay
