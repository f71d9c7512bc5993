#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "talvo_relay/crypto/bytes.h"

namespace talvo_relay {

// Two lowercase hex digits per byte, no separator.
std::string hexOf(ByteView bytes);

// Bytes of an even-length hex text (either case); nothing for anything else.
std::optional<Bytes> bytesOfHex(std::string_view hex);

// Whether text is exactly `length` lowercase hex digits: the form of ids, keys
// and signatures in hub and link messages.
bool isLowerHex(std::string_view text, std::size_t length);

}  // namespace talvo_relay
