#include <algorithm>
#include <string>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/federation/home_record.h"
#include "talvo_relay/base/text.h"

namespace talvo_relay {

namespace urls = boost::urls;

namespace {

constexpr std::size_t kMaxHubLength = 200;


bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}



// Percent escapes as RFC 3986 section 6.2.2.2 has them: an escaped
// unreserved character is decoded, any other escape keeps upper-case hex
// digits. Reserved characters stay escaped ("%2F" is not "/"). With
// lowercase, the other characters are lowercased too (a host name).
std::string normalEscapes(std::string_view text, bool lowercase) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      const auto byte = static_cast<unsigned char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
      if (unreserved(byte)) {
        out.push_back(lowercase ? asciiLower(static_cast<char>(byte)) : static_cast<char>(byte));
      } else {
        out += {'%', kUpperHexDigits[byte >> 4], kUpperHexDigits[byte & 15]};
      }
      continue;
    }
    out.push_back(lowercase ? asciiLower(c) : c);
  }
  return out;
}

// Removing dot segments, RFC 3986 section 5.2.4.
std::string withoutDotSegments(std::string_view in) {
  std::string out;
  auto dropLastSegment = [&] {
    auto slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      dropLastSegment();
    } else if (in == "/..") {
      in = "/";
      dropLastSegment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      std::size_t end = in.find('/', in.front() == '/' ? 1 : 0);
      if (end == std::string_view::npos) end = in.size();
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> canonicalHub(std::string_view text) {
  if (text.size() > kMaxHubLength) return std::nullopt;
  auto parsed = urls::parse_uri(urls::string_view(text.data(), text.size()));
  if (!parsed) return std::nullopt;
  // Boost.URL checks the grammar and splits the parts; its own normalize()
  // decodes reserved escapes and keeps "/.." at the root, so the parts are
  // normalised here as RFC 3986 section 6.2.2 says.
  const urls::url_view& url = *parsed;
  const std::string scheme = asciiLower(url.scheme());
  if (scheme != "wss" && scheme != "ws") return std::nullopt;
  if (!url.has_authority() || url.has_userinfo() || url.has_query() || url.has_fragment()) return std::nullopt;
  // An address of a future form has no canonical text of its own: without
  // brackets it would read as a host name.
  if (url.host_type() == urls::host_type::ipvfuture) return std::nullopt;
  // IPv6 without its brackets.
  std::string host = normalEscapes(std::string_view(url.encoded_host_address()), true);
  if (host.empty()) return std::nullopt;

  std::string port;
  if (url.has_port() && !url.port().empty()) {
    auto number = decimalPort(url.port());
    if (!number) return std::nullopt;
    const unsigned fallback = scheme == "wss" ? 443 : 80;
    if (*number != fallback) port = ":" + std::to_string(*number);
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string path = withoutDotSegments(normalEscapes(std::string_view(url.encoded_path()), false));
  while (!path.empty() && path.back() == '/') path.pop_back();
  return scheme + "://" + host + port + path;
}

std::optional<HomeAddress> HomeAddress::parse(std::string_view text) {
  auto parsed = urls::parse_uri(urls::string_view(text.data(), text.size()));
  if (!parsed) return std::nullopt;
  if (asciiLower(parsed->scheme()) != kRelayScheme) {
    auto hub = canonicalHub(text);
    if (!hub) return std::nullopt;
    return HomeAddress{std::move(hub), std::nullopt, std::nullopt};
  }
  std::string relay = asciiLower(parsed->encoded_host());
  if (parsed->host_type() != urls::host_type::name || !isLowerHex(relay, 32)) return std::nullopt;
  if (parsed->has_port() || parsed->has_userinfo()) return std::nullopt;
  HomeAddress address{std::nullopt, std::move(relay), std::nullopt};
  if (parsed->has_query()) {
    // The first "via", percent-decoded; one that is not a hub leaves none.
    for (const auto& param : parsed->params()) {
      if (param.key != "via") continue;
      if (param.has_value) address.via = canonicalHub(std::string_view(param.value));
      break;
    }
  }
  return address;
}

}  // namespace talvo_relay
