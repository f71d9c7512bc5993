#pragma once
// SHA-1 (FIPS 180-4), one shot. Only for the WebSocket accept value and
// HMAC-SHA-1 (TURN credentials); nothing here relies on its collision
// resistance.

#include <array>
#include <cstdint>

#include "talvo_relay/crypto/bytes.h"

namespace talvo_relay {

using Digest160 = std::array<std::uint8_t, 20>;

Digest160 sha1(ByteView message);

}  // namespace talvo_relay
