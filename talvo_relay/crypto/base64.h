#pragma once
// Standard base64 (RFC 4648 section 4): the alphabet with "+" and "/", padded
// with "=" to a multiple of four characters.

#include <optional>
#include <string>
#include <string_view>

#include "talvo_relay/crypto/bytes.h"

namespace talvo_relay {

std::string base64Of(ByteView bytes);

// Bytes of a padded standard base64 text; nothing for anything else: a length
// that is not a multiple of four, a character outside the alphabet (white
// space included), "=" anywhere but the last one or two places, or unused low
// bits that are not zero (so every byte list has exactly one accepted text).
std::optional<Bytes> bytesOfBase64(std::string_view text);

}  // namespace talvo_relay
