#include "talvo_relay/federation/canonical_json.h"

#include <algorithm>
#include <vector>

namespace talvo_relay {

namespace {

// The UTF-16 code units of UTF-8 text; a byte that does not start a valid
// sequence counts as itself (parsed JSON text is always valid).
std::u16string unitsOf(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > text.size()) {
      out.push_back(b);
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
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

bool utf16Before(const std::string& a, const std::string& b) { return unitsOf(a) < unitsOf(b); }

std::string canonicalJson(const FedJson& value) {
  std::string out;
  writeCanonical(value, out);
  return out;
}

}  // namespace talvo_relay
