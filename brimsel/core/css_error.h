#pragma once
// The token engine's errors: CssFormatException for every malformed value,
// and NumberFormatError where a raw number literal itself is bad (a hex digit,
// a cubic-bezier() argument), as the runtime's number parser would report.

#include <stdexcept>
#include <string>

namespace brimsel {

class CssFormatException : public std::runtime_error {
 public:
  explicit CssFormatException(std::string message)
      : std::runtime_error("CssFormatException: " + message), _message(std::move(message)) {}
  const std::string& message() const { return _message; }

 private:
  std::string _message;
};

class NumberFormatError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace brimsel
