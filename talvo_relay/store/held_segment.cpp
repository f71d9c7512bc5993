/*
 * Turns held items into checksummed frames and reads segment files back. To write, encodeInto
 * appends a gap for the header, the fixed fields, the names and the payload to a buffer, and
 * sealFrameAt comes last because the header needs the finished body. To read, readSegment loads
 * the file, replayFrames checks each length and checksum, and parse splits the body into views.
 * Those views point into the segment's memory, so that memory must outlive a Frame; itemOf makes
 * copies that do not depend on it.
 */
#include "talvo_relay/store/held_segment.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/store/held_store.h"
#include "talvo_relay/store/utf8.h"

namespace talvo_relay {

namespace held_segment {

namespace fs = std::filesystem;

void putU32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Returns the place after the number, so that encodeInto can write its fields one after another.
std::uint8_t* putU64(std::uint8_t* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return at + 8;
}

bool isHexOf(std::string_view hex, std::size_t length) {
  if (hex.size() != 2 * length) return false;
  for (char c : hex) {
    if (hexValue(c) < 0) return false;
  }
  return true;
}

// Checks nothing itself: an odd length would read past the end of `hex`, and a character that is
// no digit would still be turned into a byte. For "7f" it writes 7 << 4 | 15, which is 0x7f.
std::uint8_t* putHex(std::uint8_t* at, std::string_view hex) {
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    *at++ = static_cast<std::uint8_t>(hexValue(hex[i]) << 4 | hexValue(hex[i + 1]));
  }
  return at;
}

namespace {

// Memory for `size` bytes, not cleared first. A large buffer is mapped on
// its own, aligned to 2 MiB and marked for huge pages where the system gives
// them on request: a load keeps every segment it read, and faulting in a
// 256 MiB store 4 KiB at a time costs more than reading it.
std::shared_ptr<std::uint8_t[]> segmentMemory(std::size_t size) {
  constexpr std::size_t kHuge = 2u << 20;
  if (size < kHuge) return std::make_shared_for_overwrite<std::uint8_t[]>(size);
  // Rounds up to whole 2 MiB units, so 3 MiB becomes 4 MiB. The extra 2 MiB mapped below leaves
  // room for an aligned start wherever the system places the mapping.
  const std::size_t length = (size + kHuge - 1) & ~(kHuge - 1);
  void* mapped = ::mmap(nullptr, length + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  // Only the aligned part is kept.
  auto* start = static_cast<std::uint8_t*>(mapped);
  // A start 0.5 MiB past a boundary gives a head of 1.5 MiB; the outer remainder turns 2 MiB into
  // 0 for a start already aligned. The head is thus below 2 MiB and the tail is never empty, which
  // matters because munmap refuses a length of 0.
  const std::size_t head = (kHuge - reinterpret_cast<std::uintptr_t>(start) % kHuge) % kHuge;
  if (head > 0) ::munmap(start, head);
  ::munmap(start + head + length, kHuge - head);
  // The advice is only a hint: if it is refused the memory works with ordinary pages, so its
  // result is not looked at.
  std::uint8_t* aligned = start + head;
  ::madvise(aligned, length, MADV_HUGEPAGE);
  // The deleter needs the rounded length, as the head and tail are already unmapped.
  return {aligned, [length](std::uint8_t* p) { ::munmap(p, length); }};
}

}  // namespace

// `to` must be at least the present size, since all of the old bytes are copied. Memory is
// allocated before the members change, so a failed allocation leaves the buffer as it was.
void SegmentBuffer::grow(std::size_t to) {
  auto more = segmentMemory(to);
  if (size > 0) std::memcpy(more.get(), data.get(), size);
  data = std::move(more);
  size = to;
}

// The buffer ends up longer than the length returned, and the bytes after that length are unset,
// so callers must go by the result and not by `buffer.size`.
std::int64_t readSegment(FileIo& io, const fs::path& file, SegmentBuffer& buffer, std::size_t most) {
  const int fd = io.open(file, O_RDONLY);
  if (fd < 0) return fd;
  // One byte more than the file, so its end is seen without growing.
  const std::int64_t size = io.sizeOf(file);
  if (size > static_cast<std::int64_t>(most)) {
    io.close(fd);
    return -EFBIG;
  }
  // A size that could not be had is negative and counts as 0; the loop then finds the real length
  // by growing.
  buffer.grow(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)) + 1);
  std::size_t length = 0;
  for (;;) {
    // The file grew while it was read: keep what was read, read on.
    if (length == buffer.size) {
      if (length > most) {
        io.close(fd);
        return -EFBIG;
      }
      // One byte past `most` is enough to tell that a file is too long, so the buffer never grows
      // further. A 10-byte file starts with 11 bytes; if all 11 fill, the next size is 65,536, or
      // `most` + 1 if that is less.
      buffer.grow(std::min(std::max<std::size_t>(2 * buffer.size, 65'536), most + 1));
    }
    const std::int64_t n = io.read(fd, buffer.data.get() + length, buffer.size - length);
    if (n < 0) {
      io.close(fd);
      return n;
    }
    // The buffer has room at each read, so 0 can only mean the end of the file.
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  io.close(fd);
  return static_cast<std::int64_t>(length);
}

// True as well when `from` is at or past the end, where nothing is left to check.
bool zerosFrom(ByteView b, std::size_t from) {
  for (std::size_t i = from; i < b.size(); ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// Each length is checked before the fields it covers are read, because getU does no checking of
// its own.
std::optional<Frame> parse(ByteView body, bool letters) {
  if (body.size() < kDropBody) return std::nullopt;
  const std::uint64_t seq = getU(body, 1, 8);
  if (seq == 0 || (seq >> 63) != 0) return std::nullopt;
  Frame out;
  out.seq = static_cast<std::int64_t>(seq);
  const std::uint8_t kind = body[0];
  if (kind == kDrop) {
    if (body.size() != kDropBody) return std::nullopt;
    return out;
  }
  if (kind != kMail && kind != kKept && !(letters && kind == kLetter)) return std::nullopt;
  // The time takes bytes 9 to 16, so at least 17 are needed.
  if (body.size() <= 16) return std::nullopt;
  const std::uint64_t time = getU(body, 9, 8);
  std::size_t payloadAt;
  if (kind == kMail) {
    if (body.size() < kMailFixed) return std::nullopt;
    // The device length follows the 17-byte head and the 16-byte recipient. With a 5-byte device
    // the payload starts at 35 + 5 = 40.
    const std::size_t l = static_cast<std::size_t>(getU(body, 33, 2));
    if (body.size() < kMailFixed + l) return std::nullopt;
    out.mail = true;
    out.to = body.subspan(17, 16);
    out.device = body.subspan(kMailFixed, l);
    payloadAt = kMailFixed + l;
  } else if (kind == kLetter) {
    if (body.size() < kLetterFixed) return std::nullopt;
    const std::size_t l = static_cast<std::size_t>(getU(body, 33, 2));
    if (body.size() < kLetterFixed + l) return std::nullopt;
    // The check above covers these two bytes as well. With a 5-byte device they lie at 40 and 41,
    // and the second name starts at 42.
    const std::size_t f = static_cast<std::size_t>(getU(body, 35 + l, 2));
    if (body.size() < kLetterFixed + l + f) return std::nullopt;
    out.mail = true;
    out.letter = true;
    out.to = body.subspan(17, 16);
    out.device = body.subspan(kMailFixed, l);
    out.forDevice = body.subspan(kLetterFixed + l, f);
    payloadAt = kLetterFixed + l + f;
  } else {
    if (body.size() < kKeptFixed) return std::nullopt;
    out.anchored = body[17] == 1;
    out.room = body.subspan(18, 16);
    out.tag = body.subspan(34, 32);
    payloadAt = kKeptFixed;
  }
  // The store never writes a time it cannot represent; such a frame is read
  // as holding nothing, and the segment's later frames still count.
  if (time > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return out;
  // Set only after the time has passed, so a frame returned just above has `item` false, as a drop
  // has, although its other fields may be filled.
  out.item = true;
  out.time = static_cast<std::int64_t>(time);
  out.payload = body.subspan(payloadAt);
  return out;
}

// A kept room's id as the store shows it: "ro:" + hex when anchored.
std::string_view roomText(const Frame& frame, char (&out)[35]) {
  // The prefix and 32 digits fill all 35 characters with no terminator; the returned view lasts
  // only as long as `out`.
  char* end = out;
  if (frame.anchored) end = std::copy(kAnchored.begin(), kAnchored.end(), end);
  end = putLowerHex(end, frame.room);
  return {out, static_cast<std::size_t>(end - out)};
}

void sealFrameAt(Bytes& out, std::size_t at) {
  // The body is taken to run to the end of `out`, so a frame must be sealed before another is
  // appended.
  const ByteView body = ByteView(out).subspan(at + kFrameHeader);
  putU32(out.data() + at, static_cast<std::uint32_t>(body.size()));
  putU32(out.data() + at + 4, crc32Of(body.data(), body.size()));
}

namespace {

constexpr std::string_view kSegmentHead = "seg-";
constexpr std::string_view kSegmentTail = ".log";
constexpr std::size_t kDigits = 8;

}  // namespace

std::string segmentName(std::uint64_t number) {
  std::string digits = std::to_string(number);
  // Longer numbers are left whole: 42 becomes "00000042", while 123456789 keeps its nine digits.
  if (digits.size() < kDigits) digits.insert(0, kDigits - digits.size(), '0');
  std::string name(kSegmentHead);
  name += digits;
  name += kSegmentTail;
  return name;
}

std::optional<std::uint64_t> segmentNumber(std::string_view name) {
  constexpr std::size_t kAround = kSegmentHead.size() + kSegmentTail.size();
  // The length is checked first, so the head and tail cannot overlap and the subtraction below
  // cannot wrap.
  if (name.size() < kAround + kDigits || !name.starts_with(kSegmentHead) || !name.ends_with(kSegmentTail)) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(kSegmentHead.size(), name.size() - kAround);
  // Beyond 8 digits no zero leads; the top bit stays clear, so there is
  // always a next number.
  if (digits.size() > kDigits && digits.front() == '0') return std::nullopt;
  constexpr auto kTop = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - 1;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so `n` cannot overflow. With `n` at 922337203685477580, a next
    // digit of 6 lands exactly on kTop and is taken, while 7 is refused.
    if (n > (kTop - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace held_segment

using namespace held_segment;

namespace {

StoredHeld itemOf(const Frame& frame) {
  StoredHeld item;
  item.seq = frame.seq;
  item.time = frame.time;
  if (frame.mail) {
    item.to = hexOf(frame.to);
    // An empty sender name is left unset, but a letter's `forDevice` is set even when empty,
    // because encodeInto tells a letter from mail by whether it is present.
    if (!frame.device.empty()) item.byDevice = repairUtf8(textOf(frame.device));
    if (frame.letter) item.forDevice = repairUtf8(textOf(frame.forDevice));
  } else {
    char room[35];
    item.room = std::string(roomText(frame, room));
    item.tag = hexOf(frame.tag);
  }
  if (frame.payload.empty()) {
    item.bytes = emptyHeldBytes();
  } else {
    item.bytes = std::make_shared<const Bytes>(frame.payload.begin(), frame.payload.end());
  }
  return item;
}

}  // namespace

std::uint32_t HeldStore::crc32(ByteView bytes) {
  return crc32Of(bytes.data(), bytes.size());
}

// Every check comes before the first resize, so a refusal leaves `out` untouched. Callers rely on
// that, as `out` may already hold other frames waiting to be written.
bool HeldStore::encodeInto(const StoredHeld& item, Bytes& out) {
  if (item.seq <= 0 || item.time < 0) return false;
  const ByteView payload = item.bytes.view();
  const std::size_t at = out.size();
  std::uint8_t* p = nullptr;
  if (item.to) {
    const std::string_view device = item.byDevice ? std::string_view(*item.byDevice) : std::string_view();
    const bool letter = item.forDevice.has_value();
    const std::string_view forDevice = letter ? std::string_view(*item.forDevice) : std::string_view();
    const std::size_t fixed = letter ? kLetterFixed + forDevice.size() : kMailFixed;
    // Replay refuses bodies past kMaxBody, so such a frame would end its
    // segment at the next load, taking every later item with it.
    if (device.size() > kMaxBody || forDevice.size() > kMaxBody || fixed + device.size() + payload.size() > kMaxBody)
      return false;
    if (!isHexOf(*item.to, 16)) return false;
    out.resize(at + kFrameHeader + fixed + device.size());
    // Taken after the resize, which may move the bytes. The header's 8 bytes stay unfilled until
    // sealFrameAt.
    p = out.data() + at + kFrameHeader;
    *p++ = letter ? kLetter : kMail;
    p = putU64(p, static_cast<std::uint64_t>(item.seq));
    p = putU64(p, static_cast<std::uint64_t>(item.time));
    p = putHex(p, *item.to);
    *p++ = static_cast<std::uint8_t>(device.size() >> 8);
    *p++ = static_cast<std::uint8_t>(device.size());
    // An absent name has a null data pointer, which memcpy must not be given even for 0 bytes.
    if (!device.empty()) p = static_cast<std::uint8_t*>(std::memcpy(p, device.data(), device.size())) + device.size();
    if (letter) {
      *p++ = static_cast<std::uint8_t>(forDevice.size() >> 8);
      *p++ = static_cast<std::uint8_t>(forDevice.size());
      if (!forDevice.empty()) std::memcpy(p, forDevice.data(), forDevice.size());
    }
  } else {
    if (!item.room || !item.tag || kKeptFixed + payload.size() > kMaxBody) return false;
    std::string_view room = *item.room;
    // The prefix is stored as one flag byte and put back by roomText, so only the 32 digits are
    // checked as hex.
    const bool anchored = room.starts_with(kAnchored);
    if (anchored) room.remove_prefix(kAnchored.size());
    if (!isHexOf(room, 16) || !isHexOf(*item.tag, 32)) return false;
    out.resize(at + kFrameHeader + kKeptFixed);
    p = out.data() + at + kFrameHeader;
    *p++ = kKept;
    p = putU64(p, static_cast<std::uint64_t>(item.seq));
    p = putU64(p, static_cast<std::uint64_t>(item.time));
    *p++ = anchored ? 1 : 0;
    p = putHex(p, room);
    putHex(p, *item.tag);
  }
  out.insert(out.end(), payload.begin(), payload.end());
  sealFrameAt(out, at);
  return true;
}

std::optional<Bytes> HeldStore::encode(const StoredHeld& item) {
  Bytes frame;
  if (!encodeInto(item, frame)) return std::nullopt;
  return frame;
}

// Does not check `seq`: parse refuses 0 and negative numbers, so the caller must pass one above 0.
void HeldStore::encodeDropInto(std::int64_t seq, Bytes& out) {
  const std::size_t at = out.size();
  out.resize(at + kFrameHeader + kDropBody);
  std::uint8_t* p = out.data() + at + kFrameHeader;
  *p++ = kDrop;
  putU64(p, static_cast<std::uint64_t>(seq));
  sealFrameAt(out, at);
}

Bytes HeldStore::encodeDrop(std::int64_t seq) {
  Bytes frame;
  encodeDropInto(seq, frame);
  return frame;
}

HeldStore::Replayed HeldStore::replay(ByteView segment, const FrameSink& sink) {
  return replayFrames(segment, [&](const Frame& frame, std::uint64_t length) {
    // The sink gets a null item for a drop and for a time out of range. Otherwise the pointer is
    // to a local that ends with the call, so a sink that keeps the item must copy or move it.
    if (!frame.item) return sink(frame.seq, nullptr, length);
    StoredHeld item = itemOf(frame);
    sink(frame.seq, &item, length);
  });
}

}  // namespace talvo_relay
