#pragma once
// What the hub and each of its parts answer a member with: a JSON message
// told to its socket, and the check of a message's hex fields.

#include <cstddef>

#include "talvo_relay/hub/hello.h"
#include "talvo_relay/hub/hub_socket.h"

namespace talvo_relay {

// Writes a message to an open socket; one that cannot be encoded is
// dropped, as one to a closed socket is: telling never fails the operation
// that tells.
void tell(HubSocket& socket, const HubJson& object);

// Whether the value is a string of n lowercase hex digits.
bool isHexField(const HubJson& value, std::size_t n);

}  // namespace talvo_relay
