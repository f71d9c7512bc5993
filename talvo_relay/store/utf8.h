#pragma once
// UTF-8 checks for text read back from disk.

#include <string>
#include <string_view>

namespace talvo_relay {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF).
bool isValidUtf8(std::string_view text);

// The text with every malformed sequence replaced by U+FFFD.
std::string repairUtf8(std::string_view text);

}  // namespace talvo_relay
