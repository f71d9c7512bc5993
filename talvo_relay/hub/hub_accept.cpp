// The door of the hub: a WebSocket upgrade becomes a member connection.

#include "talvo_relay/hub/hub_accept.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

#include "talvo_relay/hub/hub.h"
#include "talvo_relay/hub/hub_socket.h"
#include "talvo_relay/wire/web_socket.h"
#include "talvo_relay/wire/ws_upgrade.h"

namespace talvo_relay {

namespace {

// Builds the whole refusal as raw HTTP text, since no WebSocket exists yet to carry a close code;
// the zero length tells the client that no body follows.
std::string busyAnswer() {
  http::response<http::empty_body> res{http::status::service_unavailable, 11};
  res.set(http::field::content_length, "0");
  res.set(http::field::connection, "close");
  std::ostringstream out;
  out << res;
  return out.str();
}

}  // namespace

void Hub::accept(HubUpgrade upgrade) {
  if (!upgrade.connection) return;
  std::string place = placeOf(upgrade.connection->remoteAddress());
  // A full hub still lets in a place that admission finds fairer. The answer can change while the
  // upgrade runs, so a connection that passes here may still be closed as full after its 101.
  if (_admission.full() && !_admission.fairerWith(place)) {
    // The callback shares ownership, so the socket outlives this call until the send reports back.
    auto holder = std::make_shared<std::unique_ptr<ByteSocket>>(std::move(upgrade.connection));
    (*holder)->send(bytesOf(busyAnswer()), [holder](bool) {
      if (*holder) (*holder)->destroy();
      holder->reset();
    });
    return;
  }
  // The upgrade can finish after the hub is gone, so the callback checks this watch before it
  // touches any member.
  Alive::Watch alive = _alive.watch();
  upgradeGuarded(
      _loop, upgrade.request, std::move(upgrade.connection), std::move(upgrade.leftover),
      [this, alive, place, served = std::move(upgrade.served)](std::shared_ptr<WebSocket> ws) {
        if (!ws) return;
        if (alive.gone()) {
          ws->close(hub_close::kGoingAway);
          return;
        }
        ws->setPingInterval(kPingMs);
        auto socket = ServedHubSocket::make(std::move(ws));
        if (served) {
          // Held weakly, so a kept task does not keep a finished connection alive. It is handed
          // over before attach, which takes the socket.
          served([weak = std::weak_ptr<ServedHubSocket>(socket)] {
            if (auto s = weak.lock()) s->close(hub_close::kFull, hub_text::kFull);
          });
        }
        attach(std::move(socket), place);
      },
      _budget);
}

}  // namespace talvo_relay
