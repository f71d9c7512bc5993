/*
 * Derives a short name from a relay address or a URL. The relay address form is tried first, and a
 * text it refuses is parsed as a general URI, whose host and unusual port are joined.
 */
#include "talvo_messaging/net/hub_carrier.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <stdexcept>

#include "talvo_messaging/net/talvo_relay_address.h"
#include "talvo_relay/base/text.h"

namespace talvo_messaging {

using talvo_relay::asciiLower;

namespace urls = boost::urls;

std::string HubCarrier::hostOf(std::string_view text) {
  if (auto address = TalvoRelayAddress::parse(text)) return address->node().value_or(address->relay());
  auto parsed = urls::parse_uri(urls::string_view(text.data(), text.size()));
  if (!parsed) throw std::invalid_argument("not a URI");
  const urls::url_view& url = *parsed;
  // The IPv6 address without its brackets; they are put back below.
  std::string host = asciiLower(url.encoded_host_address());
  // A ":" here comes from an IPv6 address; the brackets keep it apart from the port's.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  if (url.has_port() && !url.port().empty()) {
    const std::string_view digits = url.port();
    // Five digits at most keep the sum below 100,000, so it cannot overflow before the range
    // check.
    if (digits.size() > 5) throw std::invalid_argument("a port out of range");
    unsigned port = 0;
    for (char c : digits) port = port * 10 + static_cast<unsigned>(c - '0');
    if (port > 65535) throw std::invalid_argument("a port out of range");
    const unsigned fallback = asciiLower(url.scheme()) == "wss" ? 443 : 80;
    if (port != fallback) host += ":" + std::to_string(port);
  }
  return host;
}

}  // namespace talvo_messaging
