/*
 * Builds the texts that signatures are made over, where the order of top-level keys in the input
 * must not change the result. Keys are ordered by UTF-16 code units, which nextUnits decodes from
 * UTF-8 one code point at a time for both unitsOf and utf16Before. canonicalJson walks the value
 * recursively and sorts objects at each depth; signedRecordText drops "sig" and sorts the top
 * level only, through sortedMembers. For a record without "sig" the two texts therefore agree only
 * when nested objects are already in order.
 */
#include "talvo_relay/federation/canonical_json.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace talvo_relay {

namespace {

// The next code point of UTF-8 text as UTF-16 code units (one or two);
// broken sequences count as U+FFFD, as the writer puts them.
int nextUnits(std::string_view s, std::size_t& i, char16_t units[2]) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(s[at]); };
  const unsigned char lead = byte(i);
  std::uint32_t cp = 0xFFFD;
  std::size_t length = 1;
  if (lead < 0x80) {
    cp = lead;
  } else {
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (need && i + need <= s.size()) {
      // The mask keeps the lead byte's payload bits, 0x0F for a three-byte sequence: E2 82 AC
      // gives 2, then 0x82, then 0x20AC.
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
  // A broken sequence moves on by one byte only, so the loops over the text still end and the next
  // byte is tried as a new lead.
  i += length;
  if (cp >= 0x10000) {
    cp -= 0x10000;
    // U+1F600 leaves 0xF600, whose upper bits give 0xD83D and lower ten bits 0xDE00.
    units[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
    units[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    return 2;
  }
  units[0] = static_cast<char16_t>(cp);
  return 1;
}

// The UTF-16 code units of UTF-8 text, for sorting many keys.
std::u16string unitsOf(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  char16_t units[2];
  for (std::size_t i = 0; i < text.size();) out.append(units, nextUnits(text, i, units));
  return out;
}

void writeCanonical(const FedJson& value, std::string& out) {
  if (value.is_object()) {
    std::vector<std::pair<std::u16string, FedJson::const_iterator>> keys;
    keys.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) keys.emplace_back(unitsOf(it.key()), it);
    std::sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    out.push_back('{');
    bool first = true;
    for (const auto& [units, it] : keys) {
      if (!first) out.push_back(',');
      first = false;
      out += dumpJson(FedJson(it.key()));
      out.push_back(':');
      writeCanonical(it.value(), out);
    }
    out.push_back('}');
  } else if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : value) {
      if (!first) out.push_back(',');
      first = false;
      writeCanonical(item, out);
    }
    out.push_back(']');
  } else {
    out += dumpJson(value);
  }
}

}  // namespace

bool utf16Before(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  char16_t ua[2], ub[2];
  int na = 0, nb = 0, ia = 0, ib = 0;
  for (;;) {
    if (ia == na) {
      // Equal texts give false here, as the strict ordering of a sort requires.
      if (i >= a.size()) return ib < nb || j < b.size();
      na = nextUnits(a, i, ua);
      ia = 0;
    }
    if (ib == nb) {
      if (j >= b.size()) return false;
      nb = nextUnits(b, j, ub);
      ib = 0;
    }
    // U+1F600 starts with the unit 0xD83D and so sorts before U+FF5E, though its code point is
    // higher.
    if (ua[ia] != ub[ib]) return ua[ia] < ub[ib];
    ++ia;
    ++ib;
  }
}

std::string canonicalJson(const FedJson& value) {
  std::string out;
  writeCanonical(value, out);
  return out;
}

FedJson sortedMembers(const FedJson& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) { return utf16Before(a, b); });
  FedJson out = FedJson::object();
  // Insertion in sorted order is what carries the order into the result.
  for (const auto& k : keys) out[k] = object.at(k);
  return out;
}

std::string signedRecordText(const FedJson& record) {
  FedJson rest = FedJson::object();
  if (record.is_object()) {
    for (auto it = record.begin(); it != record.end(); ++it) {
      if (it.key() != "sig") rest[it.key()] = it.value();
    }
  }
  return dumpJson(sortedMembers(rest));
}

}  // namespace talvo_relay
