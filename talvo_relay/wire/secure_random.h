#pragma once
// Bytes from the kernel's cryptographically secure source.

#include <cstdint>
#include <span>

namespace talvo_relay {

// Fills `out`; throws std::system_error if the kernel gives nothing.
void secureRandom(std::span<std::uint8_t> out);

}  // namespace talvo_relay
