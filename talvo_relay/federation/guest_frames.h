#pragma once
// Guest room frames on a relay link: a member's room traffic between the hub
// it is connected to and the relay that is home to its rooms. Integers are
// big-endian; "said" is 0 and UTF-8 text, or 1 and a binary frame.
//
//   40 to the home relay: 40, end number (4), account id (16), device
//      length (1), device (UTF-8), said
//   41 back to the member's hub: 41, channel (4), said
//   42 the end is gone: 42, end number (4)

#include <cstdint>
#include <optional>
#include <string>

#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/wire/message_socket.h"

namespace talvo_relay::guest_frames {

inline constexpr std::uint8_t kToHome = 40;
inline constexpr std::uint8_t kBack = 41;
inline constexpr std::uint8_t kEnded = 42;
inline constexpr std::uint8_t kText = 0;
inline constexpr std::uint8_t kBinary = 1;
// Kind, number, account id and device length.
inline constexpr std::size_t kToHomeHead = 22;
// Device names are shorter than this many bytes.
inline constexpr std::size_t kDeviceBytes = 256;

// Nothing when the account is not 32 lowercase hex digits or the device
// name is 256 bytes or more.
std::optional<Bytes> toHome(std::uint32_t number, const std::string& account, const std::string& device,
                            const WsMessage& said);
Bytes back(std::uint32_t channel, const WsMessage& said);
Bytes ended(std::uint32_t number);

// The number in bytes 1 to 4 (the frame has at least 5 bytes).
std::uint32_t numberOf(ByteView frame);

struct ToHome {
  std::uint32_t number = 0;
  std::string account;
  std::string device;
  WsMessage said;
};
// A kind-40 frame read, or nothing when it is short, its device name or
// text is not UTF-8, or it says nothing.
std::optional<ToHome> readToHome(ByteView frame);

}  // namespace talvo_relay::guest_frames
