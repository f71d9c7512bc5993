/*
 * Gives JSON one fixed compact form, so that the same members yield the same text to sign. Keys
 * are compared by decoding both UTF-8 strings step by step into UTF-16 units, and sorted members
 * are put into an object that keeps insertion order, which the dump then follows.
 */
#include "talvo_messaging/circles/canonical_json.h"

#include <algorithm>
#include <vector>

namespace talvo_messaging {

namespace {

// The next code point of UTF-8 text as UTF-16 code units (one or two);
// broken sequences count as U+FFFD, as the encoder writes them.
void nextUnits(std::string_view s, std::size_t& i, std::uint16_t units[2], int& count) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(s[at]); };
  const unsigned char lead = byte(i);
  std::uint32_t cp = 0xFFFD;
  std::size_t length = 1;
  if (lead < 0x80) {
    cp = lead;
  } else {
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (need && i + need <= s.size()) {
      // The mask keeps the payload bits of the lead byte. For C3 A9, need is 2 and the mask 0x1F,
      // so v starts as 3 and becomes 3 << 6 | 0x29 = 0xE9.
      std::uint32_t v = lead & (0x7F >> need);
      bool ok = true;
      for (std::size_t k = 1; k < need; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) ok = false;
        v = v << 6 | (byte(i + k) & 0x3F);
      }
      if (ok) {
        cp = v;
        length = need;
      }
    }
  }
  // A broken sequence moves on by one byte, so the bytes after it are read afresh and the loop in
  // codeUnitLess still ends.
  i += length;
  if (cp >= 0x10000) {
    cp -= 0x10000;
    // U+1F600 less 0x10000 is 0xF600, which gives the pair D83D DE00.
    units[0] = std::uint16_t(0xD800 + (cp >> 10));
    units[1] = std::uint16_t(0xDC00 + (cp & 0x3FF));
    count = 2;
  } else {
    units[0] = std::uint16_t(cp);
    count = 1;
  }
}

}  // namespace

// Byte order would not do: U+1F600 starts with unit D83D and sorts before U+FF5E, though its first
// byte F0 is greater than EF. A proper prefix sorts first, and equal texts give false, as a sort
// needs.
bool codeUnitLess(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  std::uint16_t ua[2], ub[2];
  int na = 0, nb = 0, ia = 0, ib = 0;
  for (;;) {
    if (ia == na) {
      if (i >= a.size()) return ib < nb || j < b.size();
      nextUnits(a, i, ua, na);
      ia = 0;
    }
    if (ib == nb) {
      if (j >= b.size()) return false;
      nextUnits(b, j, ub, nb);
      ib = 0;
    }
    if (ua[ia] != ub[ib]) return ua[ia] < ub[ib];
    ++ia;
    ++ib;
  }
}

std::string compactJson(const nlohmann::ordered_json& value) {
  // Bytes that are not UTF-8 are replaced with U+FFFD; the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json sortedMembers(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) { return codeUnitLess(a, b); });
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& k : keys) out[k] = object.at(k);
  return out;
}

}  // namespace talvo_messaging
