#pragma once
// Small text helpers shared by the messaging side.

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>

namespace talvo_messaging {

// ASCII letters lower-cased; every other byte as it is.
inline std::string asciiLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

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
