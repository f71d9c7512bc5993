/*
 * Decides from the settings and from what handshakes learnt which relays and hubs may be linked,
 * dialled or stood by, and under which key a link's sender is metered. mayLink holds the order of
 * the rules, and mayDial and mayStand add a condition each. The learnt entries age: listed checks
 * the age of a believed key itself, while isSelfUrl goes by an entry merely being there, so it
 * relies on purge being run regularly.
 */
#include "talvo_relay/federation/link_policy.h"

#include <algorithm>
#include <boost/url/parse.hpp>

#include "talvo_relay/base/loop.h"
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/identity.h"
#include "talvo_relay/federation/home_record.h"
#include "talvo_relay/federation/relay_link.h"

namespace talvo_relay {

namespace {

bool relayName(const std::string& text) { return isLowerHex(text, 32); }

}  // namespace

bool LinkPolicy::mayLink(const std::optional<std::string>& relay, const std::optional<std::string>& url,
                         bool toLearn) const {
  if (_config.mode == FedMode::off) return false;
  // Deny comes before the via hub and open mode, so a denied via hub is not linked either.
  if (listed(_config.deny, relay, url)) return false;
  if (url && !_config.via.empty() && *url == _config.via) return true;
  if (_config.mode == FedMode::open) return true;
  if (listed(_config.allow, relay, url)) return true;
  // The relay behind the URL is still unknown and could be one allowed by id, so one id in the
  // allow list is enough for a yes. A list of hosts alone leaves nothing to learn, and the answer
  // is no.
  if (toLearn) {
    return std::any_of(_config.allow.begin(), _config.allow.end(), [](const std::string& e) { return relayName(e); });
  }
  return false;
}

bool LinkPolicy::mayDial(const std::string& url) const { return mayLink(std::nullopt, url, true) && !shapeProblem(url); }

std::optional<std::string> LinkPolicy::shapeProblem(const std::string& url) const {
  if (_shapeCheck) return _shapeCheck(url);
  return DialGuard::shape(url);
}

bool LinkPolicy::listed(const std::set<std::string>& list, const std::optional<std::string>& relay,
                        const std::optional<std::string>& url) const {
  if (relay && list.count(*relay)) return true;
  if (!url) return false;
  auto parsed = boost::urls::parse_uri(*url);
  if (parsed) {
    std::string host = parsed->host_address();
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string port = parsed->has_port() && !parsed->port().empty()
                           ? std::string(parsed->port())
                           : (std::string(parsed->scheme()) == "wss" ? "443" : "80");
    if (list.count(host) || list.count(host + ":" + port)) return true;
  }
  // A relay id in the list also covers a URL whose hub showed that relay's key within the last
  // hour, even when the caller knows only the URL.
  const auto* believed = _believed.find(*url);
  if (believed && _loop.nowMs() - believed->first < kHourMs) {
    auto key = bytesOfBase64(believed->second);
    if (key && key->size() == 33 && list.count(identityIdOf(*key))) return true;
  }
  return false;
}

bool LinkPolicy::mayStand(const std::string& relay) const {
  // Being in the standing list is not enough: deny still wins, and outside open mode the id must
  // be in the allow list too.
  return _config.standing.count(relay) && mayLink(relay, std::nullopt, false);
}

std::string LinkPolicy::whoOf(const RelayLink& link) const {
  if (link.url) return "u:" + *link.url;
  // Links without a URL that do not stand share the one key "*", so their senders are counted
  // together.
  if (!link.standing) return "*";
  if (link.circle || _config.standing.count(link.id)) return "r:" + link.id;
  return "*";
}

bool LinkPolicy::kept(const RelayLink& link) const {
  const auto& list = _config.kept;
  return link.url && std::find(list.begin(), list.end(), *link.url) != list.end();
}

bool LinkPolicy::isSelfUrl(const std::string& url) const { return url.empty() || _selfUrls.find(url) != nullptr; }

bool LinkPolicy::isSelf(const HomeAddress& address) const {
  // A hub URL decides alone; the relay id is looked at only when there is none.
  if (address.hub) return isSelfUrl(*address.hub);
  return address.relay && *address.relay == _selfId;
}

void LinkPolicy::purge(std::int64_t now) {
  _selfUrls.eraseIf([now](const std::string&, const std::int64_t& at) { return now - at >= kHourMs; });
  _believed.eraseIf([now](const std::string&, const auto& entry) { return now - entry.first >= kHourMs; });
  _relayHubs.eraseIf([now](const std::string&, const std::int64_t& at) { return now - at >= kRelayHubsMs; });
}

}  // namespace talvo_relay
