#pragma once
// The one canonical text of a JSON value, as management requests and the
// relay's signed answers to them are signed: object keys in ascending order
// of their UTF-16 code units, no white space, standard escapes. The circle
// relay records sign with the same order, applied to their top level only.

#include <string>
#include <string_view>

#include "talvo_relay/federation/fed_json.h"

namespace talvo_relay {

std::string canonicalJson(const FedJson& value);

// Whether a sorts before b by UTF-16 code units (not by code points: above
// U+FFFF the two orders differ). Both are UTF-8; a broken sequence counts as
// U+FFFD, as the JSON writer puts it.
bool utf16Before(std::string_view a, std::string_view b);

// An object's members sorted by key in that order, top level only: values,
// nested objects too, are kept as they are.
FedJson sortedMembers(const FedJson& object);

// The text a circle relay record is signed over: its top-level members but
// "sig", sorted by key in that order, values as they are, no white space;
// "{}" for anything but an object.
std::string signedRecordText(const FedJson& record);

}  // namespace talvo_relay
