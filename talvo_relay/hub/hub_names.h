#pragma once
// Small pure helpers of the hub: places of client addresses, identity ids,
// and the clean-ups of the names and helper lists it is given.

#include <string>
#include <string_view>
#include <vector>

#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/hub/ordered_map.h"

namespace talvo_relay {

// The unit of per-client budgets: an IPv4 address as it is, an IPv4-mapped
// IPv6 address as its IPv4 text, any other IPv6 address as its /48 network;
// text that is no IPv6 address is its own place.
std::string placeOf(std::string_view address);

// The identity id of public key bytes (32 lowercase hex).
std::string nameOf(ByteView key);

// The room id inside a room key (without a leading "ro:").
std::string roomIdOf(std::string_view roomKey);

// Names under which members reach the hub: trimmed, lower case, without
// "/" or spaces, 1 to 200 characters, ":443" and ":80" dropped.
using NameSet = OrderedMap<std::string, bool>;
NameSet hubNames(const std::vector<std::string>& names);
// Normalises one name the same way; empty when it is not kept.
std::string hubNameOf(std::string_view name);

// At most 4 "https://" addresses of 9 to 200 characters, in order.
std::vector<std::string> linkHelpers(const std::vector<std::string>& helpers);

}  // namespace talvo_relay
