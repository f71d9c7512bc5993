#pragma once
// Small text helpers shared by the messaging side.

#include <exception>
#include <string>
#include <string_view>

#include "talvo_relay/base/text.h"

namespace talvo_messaging {

using talvo_relay::asciiLower;
using talvo_relay::firstLineOf;

// Whether a hub URL's path ends in "/hub", the one path a via hub may have.
inline bool endsWithHub(std::string_view url) { return url.ends_with("/hub"); }

}  // namespace talvo_messaging
