#pragma once
// Identity ids of members, accounts and relays.

#include <string>

#include "talvo_relay/crypto/bytes.h"

namespace talvo_relay {

// The first 16 bytes of SHA-256 of the 33-byte compressed public key, as 32
// lowercase hex digits. The key is hashed as given; callers check its form.
std::string identityIdOf(ByteView compressedKey);

}  // namespace talvo_relay
