#pragma once
// Small text helpers shared by the messaging side.

#include <exception>
#include <string>
#include <string_view>

#include "talvo_relay/base/text.h"

namespace talvo_messaging {

using talvo_relay::asciiLower;

// Whether a hub URL's path ends in "/hub", the one path a via hub may have.
inline bool endsWithHub(std::string_view url) { return url.ends_with("/hub"); }

// The first line of an error's text, for problems shown to the user.
inline std::string firstLineOf(std::exception_ptr error) {
  std::string text = "Something went wrong.";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    // Not a standard exception: it has no text of its own to show.
  }
  return text.substr(0, text.find('\n'));
}

}  // namespace talvo_messaging
