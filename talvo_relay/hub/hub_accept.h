#pragma once
// What the hub takes from the HTTP server for a member's WebSocket: the
// parsed request, its raw connection and the bytes read past the request.
// Includes Beast's message types: include it only where requests are served.

#include <boost/beast/http/message.hpp>
#include <functional>
#include <memory>

#include "talvo_relay/base/loop.h"
#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/wire/byte_socket.h"

namespace talvo_relay {

struct HubUpgrade {
  const boost::beast::http::request_header<>& request;
  std::unique_ptr<ByteSocket> connection;
  Bytes leftover;
  // Told, once the connection is a member socket of the hub, how to make it
  // give way to another device: the task closes it with 4503 "full" through
  // its own close, so it ends like any other (nothing once it has gone).
  // Empty when nobody asks.
  std::function<void(Task giveWay)> served;
};

}  // namespace talvo_relay
