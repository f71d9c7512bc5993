/*
 * Builds the byte strings that relays sign or forward, and does the sums for text length, waits
 * and counting that links share. Each signed text opens with its own label, then joins nonces,
 * 16-byte ids and length-prefixed URLs in a fixed order that the checking side has to rebuild byte
 * for byte. The functions work on their arguments alone; only FixedCount keeps state, and its
 * caller supplies the clock.
 */
#include "talvo_relay/federation/link_frames.h"

#include <algorithm>
#include <stdexcept>

#include "talvo_relay/base/json_depth.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/labels.h"

namespace talvo_relay {

namespace {

void addId(Bytes& out, std::string_view id) {
  auto bytes = bytesOfHex(id);
  // Throws rather than write a short id, which would shift every field after it.
  if (!bytes || bytes->size() != 16) throw std::invalid_argument("an id that is not 32 hex digits");
  out.insert(out.end(), bytes->begin(), bytes->end());
}

void addText(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

Bytes sizedOf(std::string_view text) {
  // A longer text is cut so that its length fits one byte: 300 bytes become the byte 255 and the
  // first 255 of them.
  const std::size_t n = std::min<std::size_t>(text.size(), 255);
  Bytes out;
  out.reserve(n + 1);
  out.push_back(static_cast<std::uint8_t>(n));
  addText(out, text.substr(0, n));
  return out;
}

Bytes dialBytes(ByteView theirNonce, std::string_view dialler, std::string_view answerer, ByteView ownNonce,
                bool stay, std::string_view url, std::string_view ownUrl) {
  Bytes out;
  addText(out, labels::kRelayDial);
  out.insert(out.end(), theirNonce.begin(), theirNonce.end());
  addId(out, dialler);
  addId(out, answerer);
  out.insert(out.end(), ownNonce.begin(), ownNonce.end());
  out.push_back(stay ? 1 : 0);
  Bytes sized = sizedOf(url);
  out.insert(out.end(), sized.begin(), sized.end());
  sized = sizedOf(ownUrl);
  out.insert(out.end(), sized.begin(), sized.end());
  return out;
}

Bytes answerBytes(ByteView ownNonce, std::string_view dialler, std::string_view answerer, std::string_view url) {
  Bytes out;
  addText(out, labels::kRelayAnswer);
  out.insert(out.end(), ownNonce.begin(), ownNonce.end());
  addId(out, dialler);
  addId(out, answerer);
  Bytes sized = sizedOf(url);
  out.insert(out.end(), sized.begin(), sized.end());
  return out;
}

Bytes forwardFrame(std::uint32_t sequence, std::string_view to, std::string_view from,
                   const std::optional<std::string>& toRelay, ByteView payload) {
  Bytes out;
  out.reserve((toRelay ? link_limits::kHead6 : link_limits::kHead5) + payload.size());
  out.push_back(toRelay ? 6 : 5);
  // Highest byte first: sequence 258 goes out as 0, 0, 1, 2.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(sequence >> shift));
  addId(out, to);
  addId(out, from);
  if (toRelay) addId(out, *toRelay);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::size_t textUnits(ByteView text) {
  std::size_t units = 0;
  for (std::uint8_t b : text) {
    if ((b & 0xc0) == 0x80) continue;  // a continuation byte
    units += b >= 0xf0 ? 2 : 1;
  }
  return units;
}

bool nestsDeeper(ByteView text, int most) {
  return !jsonDepthWithin(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), most);
}

std::int64_t backoffMs(std::int64_t failures) {
  // Capping the shift keeps a long run of failures from overflowing it. Failures 0 and 1 both wait
  // 5 s, 4 wait 40 s, and 8 would give 640 s, cut to 600 s.
  const std::int64_t m = std::clamp<std::int64_t>(failures - 1, 0, 10);
  return std::clamp<std::int64_t>(5'000LL << m, 5'000, 600'000);
}

std::int64_t pauseAfterMs(std::int64_t n) {
  const std::int64_t k = std::clamp<std::int64_t>(n - 1, 0, 8);
  return std::min<std::int64_t>(15'000LL << k, 3'600'000);
}

bool FixedCount::take(std::int64_t now, std::int64_t window, std::int64_t most, std::int64_t by) {
  if (over(now, window)) {
    from = now;
    n = 0;
  }
  // A refused amount is not counted: at n = 239 with most = 240, taking 2 fails and leaves 239, so
  // taking 1 still succeeds.
  if (n + by > most) return false;
  n += by;
  return true;
}

}  // namespace talvo_relay
