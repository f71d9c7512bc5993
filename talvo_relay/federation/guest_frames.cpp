// Guest room frames: their layout, and the federation's side of rooms away
// (the links hand over the frames they hear).

#include "talvo_relay/federation/guest_frames.h"

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/federation/federation.h"
#include "talvo_relay/federation/relay_links.h"
#include "talvo_relay/wire/ws_protocol.h"

namespace talvo_relay {

namespace guest_frames {

namespace {

// Writes the high byte first, each cast keeping the low eight bits of the shifted value: 258 goes
// out as 0, 0, 1, 2, which numberOf reads back as 258.
void putNumber(Bytes& out, std::uint32_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
}

void putSaid(Bytes& out, const WsMessage& said) {
  out.push_back(said.text ? kText : kBinary);
  out.insert(out.end(), said.data.begin(), said.data.end());
}

}  // namespace

std::optional<Bytes> toHome(std::uint32_t number, const std::string& account, const std::string& device,
                            const WsMessage& said) {
  // Exactly 32 digits give 16 bytes, which keeps the device length at index 21 (1 + 4 + 16), where
  // readToHome looks for it.
  auto id = isLowerHex(account, 32) ? bytesOfHex(account) : std::nullopt;
  // The length travels in one byte, so 255 is the longest name it can carry; 256 would be written
  // as 0. An empty name is accepted.
  if (!id || device.size() >= kDeviceBytes) return std::nullopt;
  Bytes out;
  out.reserve(kToHomeHead + device.size() + 1 + said.data.size());
  out.push_back(kToHome);
  putNumber(out, number);
  out.insert(out.end(), id->begin(), id->end());
  out.push_back(static_cast<std::uint8_t>(device.size()));
  out.insert(out.end(), device.begin(), device.end());
  putSaid(out, said);
  return out;
}

Bytes back(std::uint32_t channel, const WsMessage& said) {
  Bytes out;
  // Six bytes stand before the data: the kind, four for the channel and the text or binary marker.
  out.reserve(6 + said.data.size());
  out.push_back(kBack);
  putNumber(out, channel);
  putSaid(out, said);
  return out;
}

Bytes ended(std::uint32_t number) {
  Bytes out{kEnded};
  putNumber(out, number);
  return out;
}

std::uint32_t numberOf(ByteView frame) {
  // Each byte is widened before its shift; left as a plain int, a first byte of 128 or more would
  // be shifted into the sign bit.
  return (std::uint32_t{frame[1]} << 24) | (std::uint32_t{frame[2]} << 16) | (std::uint32_t{frame[3]} << 8) |
         std::uint32_t{frame[4]};
}

std::optional<ToHome> readToHome(ByteView frame) {
  if (frame.size() < kToHomeHead || frame[0] != kToHome) return std::nullopt;
  const std::size_t n = frame[21];
  // Checked before subspan, since n comes from the frame itself: with n = 10, at least 32 bytes
  // must be there.
  if (frame.size() < kToHomeHead + n) return std::nullopt;
  ByteView device = frame.subspan(kToHomeHead, n);
  if (!isValidUtf8(device)) return std::nullopt;
  ByteView rest = frame.subspan(kToHomeHead + n);
  // The marker byte is required, but it may stand alone: that reads as an empty message.
  if (rest.empty()) return std::nullopt;
  ToHome out;
  out.number = numberOf(frame);
  out.account = hexOf(frame.subspan(5, 16));
  out.device.assign(device.begin(), device.end());
  ByteView body = rest.subspan(1);
  if (rest[0] == kBinary) {
    out.said = WsMessage{false, Bytes(body.begin(), body.end())};
  } else if (rest[0] == kText && isValidUtf8(body)) {
    out.said = WsMessage{true, Bytes(body.begin(), body.end())};
  } else {
    // Reached by text that is not UTF-8 and by a marker other than 0 or 1.
    return std::nullopt;
  }
  return out;
}

}  // namespace guest_frames

// ---- the federation's side

std::optional<std::int64_t> Federation::homeLinkNumber() const {
  if (!_links || _stopped) return std::nullopt;
  auto link = _links->homeLink();
  if (!link) return std::nullopt;
  return link->number;
}

bool Federation::roomTo(std::int64_t number, const std::string& account, const std::string& device,
                        const WsMessage& said, std::int64_t) {
  // The frame has four bytes for the number. Without the range check the cast would wrap, and
  // 0x100000001 would go out as end 1.
  if (!_links || _stopped || number < 0 || number > 0xffffffffLL) return false;
  auto link = _links->homeLink();
  if (!link) return false;
  try {
    auto frame = guest_frames::toHome(static_cast<std::uint32_t>(number), account, device, said);
    if (!frame) return false;
    link->socket->addBinary(std::make_shared<const Bytes>(std::move(*frame)));
    link->usedAt = _loop.nowMs();
    // True means the frame was handed to the socket, not that the home relay has received it.
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Unlike roomTo, this reports nothing to the caller and leaves the link's usedAt as it was.
void Federation::roomEnded(std::int64_t number, std::int64_t) {
  if (!_links || number < 0 || number > 0xffffffffLL) return;
  auto link = _links->homeLink();
  if (!link) return;
  try {
    link->socket->addBinary(std::make_shared<const Bytes>(guest_frames::ended(static_cast<std::uint32_t>(number))));
  } catch (const std::exception&) {
    // The home relay learns it when the link goes.
  }
}

void Federation::roomBackTo(std::int64_t number, std::int64_t channel, const WsMessage& said) {
  if (!_links || channel < 0 || channel > 0xffffffffLL) return;
  // The number picks the link and is not sent; only the channel goes into the frame, so only the
  // channel must fit four bytes.
  const auto link = _links->openLink(number);
  if (!link) return;
  try {
    link->socket->addBinary(
        std::make_shared<const Bytes>(guest_frames::back(static_cast<std::uint32_t>(channel), said)));
    link->usedAt = _loop.nowMs();
  } catch (const std::exception&) {
    // A guest's frame that cannot go back is dropped, as on a closed link.
  }
}

}  // namespace talvo_relay
