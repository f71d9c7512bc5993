/*
 * Plain string work with no shared state: client addresses become budget keys, room keys lose
 * their prefix, and given names and helper links are tidied. hubNames passes its entries through
 * hubNameOf and keeps the first of equal results; linkHelpers filters by itself. Input that cannot
 * be used becomes an empty string or is left out.
 */
#include "talvo_relay/hub/hub_names.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "talvo_relay/crypto/identity.h"
#include "talvo_relay/base/text.h"

namespace talvo_relay {

namespace {


}  // namespace

std::string placeOf(std::string_view address) {
  std::string text(address);
  std::array<unsigned char, 16> raw{};
  if (::inet_pton(AF_INET6, text.c_str(), raw.data()) != 1) return text;
  bool mapped = std::all_of(raw.begin(), raw.begin() + 10, [](unsigned char b) { return b == 0; }) && raw[10] == 0xff &&
                raw[11] == 0xff;
  char out[64];
  if (mapped) {
    std::snprintf(out, sizeof out, "%u.%u.%u.%u", raw[12], raw[13], raw[14], raw[15]);
  } else {
    // Bytes 6 to 15 are dropped: 2001:db8:0:1::5 gives 2001:db8:0::/48.
    std::snprintf(out, sizeof out, "%x:%x:%x::/48", (raw[0] << 8) | raw[1], (raw[2] << 8) | raw[3],
                  (raw[4] << 8) | raw[5]);
  }
  return out;
}

std::string nameOf(ByteView key) { return identityIdOf(key); }

std::string roomIdOf(std::string_view roomKey) {
  if (roomKey.substr(0, 3) == "ro:") roomKey.remove_prefix(3);
  return std::string(roomKey);
}

std::string hubNameOf(std::string_view name) {
  std::string out = asciiLower(trimmed(name));
  // The length is measured with the port still on.
  if (out.empty() || out.size() > 200 || out.find('/') != std::string::npos || out.find(' ') != std::string::npos) {
    return {};
  }
  auto endsWith = [&](std::string_view tail) {
    return out.size() >= tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0;
  };
  // A bare ":80" becomes empty here, and hubNames then drops it.
  if (endsWith(":443") || endsWith(":80")) out.erase(out.rfind(':'));
  return out;
}

NameSet hubNames(const std::vector<std::string>& names) {
  NameSet out;
  for (const auto& name : names) {
    std::string kept = hubNameOf(name);
    if (!kept.empty() && !out.contains(kept)) out.put(kept, true);
  }
  return out;
}

std::vector<std::string> linkHelpers(const std::vector<std::string>& helpers) {
  std::vector<std::string> out;
  for (const auto& helper : helpers) {
    std::string_view text = trimmed(helper);
    if (text.size() >= 9 && text.size() <= 200 && text.substr(0, 8) == "https://") out.emplace_back(text);
    if (out.size() == 4) break;
  }
  return out;
}

}  // namespace talvo_relay
