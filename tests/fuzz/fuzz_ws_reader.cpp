// Feeds arbitrary bytes to the protocol layer's reader in both roles, whole
// and in chunks; the events must agree, close and fail end the stream, and
// every message of a text frame is valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "talvo_relay/wire/ws_protocol.h"

using namespace talvo_relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const WsRole role = (data[0] & 1) ? WsRole::client : WsRole::server;
  const std::size_t step = 1 + data[1] % 23;
  const std::size_t max = (data[0] & 2) ? 300 : WsReader::kDefaultMaxMessage;
  ByteView input(data + 2, size - 2);

  WsReader a(role, max), b(role, max);
  std::vector<WsEvent> ea, eb;
  a.feed(input, ea);
  for (std::size_t i = 0; i < input.size(); i += step) b.feed(input.subspan(i, std::min(step, input.size() - i)), eb);
  if (ea.size() != eb.size()) std::abort();
  for (std::size_t i = 0; i < ea.size(); ++i) {
    const auto& e = ea[i];
    if (e.kind != eb[i].kind || e.data != eb[i].data || e.code != eb[i].code || e.reason != eb[i].reason) std::abort();
    const bool last = i + 1 == ea.size();
    if ((e.kind == WsEvent::Kind::close || e.kind == WsEvent::Kind::fail) && !last) std::abort();
    if (e.kind == WsEvent::Kind::text && !isValidUtf8(e.data)) std::abort();
    if (e.data.size() > max) std::abort();
    if ((e.kind == WsEvent::Kind::ping || e.kind == WsEvent::Kind::pong) && e.data.size() > 125) std::abort();
  }
  // What the encoder writes, the reader of the other role reads back.
  if (!ea.empty() && (ea[0].kind == WsEvent::Kind::text || ea[0].kind == WsEvent::Kind::binary)) {
    const bool text = ea[0].kind == WsEvent::Kind::text;
    const WsRole other = role == WsRole::server ? WsRole::client : WsRole::server;
    std::optional<std::array<std::uint8_t, 4>> mask;
    if (other == WsRole::server) mask = std::array<std::uint8_t, 4>{data[0], data[1], 7, 9};
    Bytes f = encodeFrame(text ? WsOpcode::text : WsOpcode::binary, ea[0].data, true, mask);
    WsReader back(other, max);
    std::vector<WsEvent> ec;
    back.feed(f, ec);
    if (ec.size() != 1 || ec[0].kind != ea[0].kind || ec[0].data != ea[0].data) std::abort();
  }
  return 0;
}
