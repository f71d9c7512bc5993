/*
 * Serializes hub replies to JSON text for a socket, and checks hex fields by type first, since
 * get_ref throws on a non-string.
 */
#include "talvo_relay/hub/hub_tell.h"

#include <string>

#include "talvo_relay/crypto/hex.h"

namespace talvo_relay {

void tell(HubSocket& socket, const HubJson& object) {
  if (!socket.isOpen()) return;
  std::string text;
  try {
    // Invalid UTF-8 becomes U+FFFD here instead of throwing.
    text = object.dump(-1, ' ', false, HubJson::error_handler_t::replace);
  } catch (...) {
    return;
  }
  socket.addText(text);
}

bool isHexField(const HubJson& value, std::size_t n) {
  return value.is_string() && isLowerHex(value.get_ref<const std::string&>(), n);
}

}  // namespace talvo_relay
