/*
 * Reads, prints and hashes relay addresses. `parse` turns every accepted spelling into one form,
 * with lower-case ids and a canonical via, so equality and the hash can work on the plain strings.
 * `toString` escapes the via, so that `parse`, which decodes the query once, gets the same address
 * back.
 */
#include "talvo_messaging/net/talvo_relay_address.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <functional>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/federation/home_record.h"
#include "talvo_relay/base/text.h"

namespace talvo_messaging {

using talvo_relay::asciiLower;

namespace urls = boost::urls;

namespace {

// A query component: every byte but the unreserved ones escaped, a space as "+".
std::string queryComponent(std::string_view text) {
  std::string out;
  for (char ch : text) {
    // Unsigned, because a byte from 0x80 up could be negative as a `char` and would give a wrong
    // index into the digits below.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // For example ":" is 0x3A and becomes "%3A".
      out += {'%', talvo_relay::kUpperHexDigits[c >> 4], talvo_relay::kUpperHexDigits[c & 15]};
    }
  }
  return out;
}

}  // namespace

TalvoRelayAddress::TalvoRelayAddress(std::string relay, std::optional<std::string> node,
                                     std::optional<std::string> via)
    : _relay(std::move(relay)), _node(std::move(node)), _via(std::move(via)) {}

std::optional<TalvoRelayAddress> TalvoRelayAddress::parse(std::string_view text) {
  text = talvo_relay::trimmed(text);
  if (text.size() > kMaxLength) return std::nullopt;
  // The scheme constant includes the slashes, so "talvo-relay:" followed directly by an id fails
  // here. A text shorter than the scheme fails as well.
  if (!asciiLower(text.substr(0, kScheme.size())).starts_with(kScheme)) return std::nullopt;
  auto parsed = urls::parse_uri(urls::string_view(text.data(), text.size()));
  if (!parsed) return std::nullopt;
  const urls::url_view& url = *parsed;
  std::string relay = asciiLower(url.encoded_host());
  // The host is checked as written, not decoded, so an id with percent escapes is refused.
  if (url.host_type() != urls::host_type::name || !talvo_relay::isLowerHex(relay, 32)) return std::nullopt;
  if (url.has_port() || url.has_userinfo()) return std::nullopt;
  if (!url.encoded_path().empty() && url.encoded_path() != "/") return std::nullopt;

  std::optional<std::string> node;
  std::optional<std::string> via;
  bool nodeSeen = false;
  bool viaSeen = false;
  if (url.has_query()) {
    // Decoded as a query: escapes decoded, "+" a space. The first of a
    // repeated key counts.
    for (const auto& param : url.params()) {
      // A repeated key matches neither branch and is skipped like an unknown one, even when its
      // value is malformed.
      if (param.key == "n" && !nodeSeen) {
        nodeSeen = true;
        // A key without a value counts as empty, which fails the digit check: a bare "?n" refuses
        // the address instead of leaving it without a node.
        node = asciiLower(param.has_value ? std::string_view(param.value) : std::string_view());
        if (!talvo_relay::isLowerHex(*node, 64)) return std::nullopt;
      } else if (param.key == "via" && !viaSeen) {
        viaSeen = true;
        via = talvo_relay::canonicalHub(param.has_value ? std::string_view(param.value) : std::string_view());
        // The ending is checked on the canonical form, since "/hub/" passes only after its last
        // slash is gone.
        if (!via || !endsWithHub(*via)) return std::nullopt;
      }
    }
  }
  return TalvoRelayAddress(std::move(relay), std::move(node), std::move(via));
}

std::string TalvoRelayAddress::toString() const {
  std::string out = std::string(kScheme) + _relay;
  char joint = '?';
  if (_node) {
    out += joint;
    out += "n=" + *_node;
    joint = '&';
  }
  if (_via) {
    out += joint;
    out += "via=" + queryComponent(*_via);
  }
  return out;
}

}  // namespace talvo_messaging

std::size_t std::hash<talvo_messaging::TalvoRelayAddress>::operator()(
    const talvo_messaging::TalvoRelayAddress& a) const noexcept {
  const std::hash<std::string> text;
  std::size_t h = text(a.relay());
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  // Absent fields mix in fixed numbers, a different one for each, and equal addresses still hash
  // alike.
  mix(a.node() ? text(*a.node()) : 1);
  mix(a.via() ? text(*a.via()) : 2);
  return h;
}
