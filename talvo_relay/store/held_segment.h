#pragma once
// The held store's segment files: how a frame lies on disk, how it is
// written, and how a segment is read back. The store owns which segment a
// frame goes to; this file owns only the bytes.
//
// A segment is named "seg-" + its number, zero-padded to at least 8 digits,
// + ".log". It begins with an 8-byte mark, "QZHELD02" (or "QZHELD01" for
// segments written before letters, which hold no letter frame), and holds
// frames back to back, with nothing between them and no padding at the end:
//
//   frame  := length (u32) | crc (u32, CRC-32 of the body) | body
//   body   := mail | kept | drop | letter   (length kDropBody..kMaxBody bytes)
//   mail   := 1 | seq (u64) | time (u64) | recipient (16 bytes)
//             | device length (u16) | device (UTF-8) | payload
//   kept   := 2 | seq (u64) | time (u64) | anchored (1 byte, 1 for "ro:")
//             | room (16 bytes) | tag (32 bytes) | payload
//   drop   := 3 | seq (u64)
//   letter := 4 | seq (u64) | time (u64) | recipient (16 bytes)
//             | device length (u16) | device (UTF-8)
//             | for length (u16) | for (UTF-8, the one device it is for,
//               empty for the device with no name) | payload
//
// Mail is for the account (whichever of its devices comes first); a letter
// is for one device of it.
//
// Every number is big-endian. `seq` is above 0 with its top bit clear; `time`
// is ms since the Unix epoch. The payload runs to the end of the body.
//
// Compatibility: a later frame for a number wins over an earlier one, in the
// same segment or a later one; a drop frame ends the number. Replay stops at
// the first frame that is cut short, fails its CRC or does not decode, and
// drops the rest of that segment: frames carry no mark to find them again by,
// and a payload may itself look like a frame. Damage that reaches the end of
// the file (a frame cut short, or zeros after it) is what a crash during a
// write leaves. A frame with a time past the largest signed 64-bit value is
// read as holding nothing, and the frames after it still count. A new kind
// of frame, or a change to one, needs a new mark: the store refuses a segment
// whose mark it does not know rather than guess at its frames.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "talvo_relay/base/file_io.h"
#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/store/crc32.h"

namespace talvo_relay::held_segment {

inline constexpr char kMagic[9] = "QZHELD02";
// The mark of segments written before letters: read, never written.
inline constexpr char kMagicV1[9] = "QZHELD01";
inline constexpr std::size_t kMagicBytes = 8;
inline constexpr std::size_t kFrameHeader = 8;  // length, crc
inline constexpr std::uint32_t kMaxBody = 66'112;

inline constexpr std::uint8_t kMail = 1;
inline constexpr std::uint8_t kKept = 2;
inline constexpr std::uint8_t kDrop = 3;
inline constexpr std::uint8_t kLetter = 4;
inline constexpr std::size_t kHead = 17;       // kind, sequence, time
inline constexpr std::size_t kDropBody = 9;    // kind, sequence
inline constexpr std::size_t kMailFixed = 35;  // head, recipient, device length
inline constexpr std::size_t kKeptFixed = 66;  // head, "ro:" flag, room id, tag
inline constexpr std::size_t kLetterFixed = 37;  // mail's, and the for length
inline constexpr std::string_view kAnchored = "ro:";

// A frame's body as it lies in its segment; nothing is copied.
struct Frame {
  std::int64_t seq = 0;
  // False for a drop, and for an item whose time the store cannot represent.
  bool item = false;
  bool mail = false;
  std::int64_t time = 0;
  ByteView to, device;    // mail and letters
  bool letter = false;
  ByteView forDevice;     // letters (may be empty: the device with no name)
  bool anchored = false;  // kept
  ByteView room, tag;     // kept
  ByteView payload;
};

// What replay could not take from a segment. Frames carry no mark to find
// them again by, and a payload may itself look like a frame, so nothing
// after the first bad frame is read.
struct Replayed {
  std::uint64_t frames = 0;   // good frames handed on
  std::uint64_t dropped = 0;  // bytes from the first bad frame to the end
  std::uint64_t at = 0;       // where they begin
  // The damage reaches the end of the file (a frame cut short, or zeros
  // after it): what a crash during a write leaves. Otherwise the file is
  // damaged before its end.
  bool torn = false;
  const char* reason = "";  // empty when nothing was dropped
};

inline std::uint64_t getU(ByteView b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

void putU32(std::uint8_t* at, std::uint32_t v);
std::uint8_t* putU64(std::uint8_t* at, std::uint64_t v);
// Whether `hex` is exactly `length` bytes' worth of hex (either case).
bool isHexOf(std::string_view hex, std::size_t length);
// Writes the bytes of hex that isHexOf accepted.
std::uint8_t* putHex(std::uint8_t* at, std::string_view hex);
// Whether nothing but zero bytes lies from `from` to the end.
bool zerosFrom(ByteView b, std::size_t from);

// `letters`: the segment's mark is the one that allows letter frames.
std::optional<Frame> parse(ByteView body, bool letters = true);
// A kept room's id as the store shows it: "ro:" + hex when anchored.
std::string_view roomText(const Frame& frame, char (&out)[35]);
// Fills in the header (length, then CRC-32 of the body) of the frame that
// begins at `at` and ends `out`.
void sealFrameAt(Bytes& out, std::size_t at);

// Hands each good frame of a segment to `sink` with its length, header
// included, up to the first bad one.
template <class Sink>
Replayed replayFrames(ByteView segment, Sink&& sink) {
  Replayed out;
  // Everything from `at` on is dropped; the damage covers `at` to `end`.
  auto stop = [&](std::size_t at, std::size_t end, const char* reason) {
    out.at = at;
    out.dropped = segment.size() - at;
    out.torn = end >= segment.size() || zerosFrom(segment, end);
    out.reason = reason;
    return out;
  };
  if (segment.size() < kMagicBytes) {
    if (segment.empty()) return out;
    // Part of the mark is what a crash between making the file and writing
    // its mark leaves.
    const bool part = std::memcmp(segment.data(), kMagic, segment.size()) == 0 ||
                      std::memcmp(segment.data(), kMagicV1, segment.size()) == 0;
    return stop(0, part ? segment.size() : 0, "a file too short for its mark");
  }
  const bool letters = std::memcmp(segment.data(), kMagic, kMagicBytes) == 0;
  if (!letters && std::memcmp(segment.data(), kMagicV1, kMagicBytes) != 0)
    return stop(0, 0, "a file without the store's mark");
  std::size_t at = kMagicBytes;
  while (at < segment.size()) {
    if (segment.size() - at < kFrameHeader) return stop(at, segment.size(), "a frame header cut short");
    const std::uint64_t n = getU(segment, at, 4);
    const auto crc = static_cast<std::uint32_t>(getU(segment, at + 4, 4));
    const std::size_t bodyAt = at + kFrameHeader;
    if (n < kDropBody || n > kMaxBody) return stop(at, bodyAt, "a frame length out of range");
    if (segment.size() - bodyAt < n) return stop(at, segment.size(), "a frame cut short");
    const std::size_t end = bodyAt + static_cast<std::size_t>(n);
    ByteView body = segment.subspan(bodyAt, static_cast<std::size_t>(n));
    if (crc32Of(body.data(), body.size()) != crc) return stop(at, end, "a frame whose checksum does not match");
    const auto frame = parse(body, letters);
    if (!frame) return stop(at, end, "a frame that does not decode");
    sink(*frame, kFrameHeader + n);
    ++out.frames;
    at = end;
  }
  return out;
}

// A whole segment as read, in memory that is not cleared first.
struct SegmentBuffer {
  std::shared_ptr<std::uint8_t[]> data;
  std::size_t size = 0;

  // Keeps what it holds.
  void grow(std::size_t to);
};

// Reads a whole segment into a fresh `buffer`, in reads as large as the
// file: the length read, or -errno. A file longer than `most` is not read
// (-EFBIG): no segment the store writes is, and reading one whole could take
// every byte of memory.
std::int64_t readSegment(FileIo& io, const std::filesystem::path& file, SegmentBuffer& buffer, std::size_t most);

// A segment's file name: "seg-" + the number, zero-padded to at least 8
// digits, + ".log".
std::string segmentName(std::uint64_t number);
// The number a segment's file name stands for, or nothing. Only the name
// segmentName gives a number is taken, so no two files stand for one
// segment.
std::optional<std::uint64_t> segmentNumber(std::string_view name);

}  // namespace talvo_relay::held_segment
