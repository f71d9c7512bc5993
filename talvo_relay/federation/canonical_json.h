#pragma once
// The one canonical text of a JSON value, as management requests and the
// relay's signed answers to them are signed: object keys in ascending order
// of their UTF-16 code units, no white space, standard escapes.

#include <string>

#include "talvo_relay/federation/fed_json.h"

namespace talvo_relay {

std::string canonicalJson(const FedJson& value);

// Whether a sorts before b by UTF-16 code units (not by code points: above
// U+FFFF the two orders differ). Both are UTF-8.
bool utf16Before(const std::string& a, const std::string& b);

}  // namespace talvo_relay
