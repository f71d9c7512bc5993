#pragma once
// The binary frame types members send and receive, and the room frame's head.

#include <cstddef>
#include <cstdint>

namespace talvo_relay::hub_frames {

inline constexpr std::uint8_t kDirect = 1;
inline constexpr std::uint8_t kRoomPacket = 2;
inline constexpr std::uint8_t kKeptRoomPacket = 3;
inline constexpr std::uint8_t kRoomNote = 4;
inline constexpr std::uint8_t kQuietDirect = 8;
// type, room (16)
inline constexpr std::size_t kRoomHeader = 17;
// type, seq (u32), recipient (16)
inline constexpr std::size_t kDirectHeader = 21;
// The largest binary frame a member may send.
inline constexpr std::size_t kMaxBinary = 65'568;

}  // namespace talvo_relay::hub_frames
