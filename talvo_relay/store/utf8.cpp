/*
 * Walks text one step at a time, where a step tells whether the bytes at an index form a good
 * sequence and how many to take. The check stops at the first bad step, while the repair goes on
 * to the end and puts one U+FFFD for each bad step.
 */
#include "talvo_relay/store/utf8.h"

#include <cstdint>

namespace talvo_relay {

namespace {

struct Step {
  bool good;
  std::size_t length;  // bytes taken; for a bad sequence its maximal valid prefix (at least 1)
};

Step stepAt(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return {true, 1};
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // After E0 a second byte below A0 would be overlong: E0 9F BF would spell U+07FF, which fits
    // in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {false, 1};
  }
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const std::uint8_t b = byte(i + k);
    const bool fits = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    // The misfit byte is not taken, so it is tried next as a start: E2 41 is repaired to U+FFFD
    // followed by "A".
    if (!fits) return {false, k};
  }
  return {k == len, k};
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Step st = stepAt(text, i);
    if (!st.good) return false;
    i += st.length;
  }
  return true;
}

std::string repairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Step st = stepAt(text, i);
    if (st.good) {
      out.append(text.substr(i, st.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += st.length;
  }
  return out;
}

}  // namespace talvo_relay
