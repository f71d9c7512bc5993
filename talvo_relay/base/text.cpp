/*
 * Scans text byte by byte; trimmed returns a view into the caller's buffer, which must outlive it,
 * while the other functions that give text return copies.
 */
#include "talvo_relay/base/text.h"

namespace talvo_relay {

std::string_view trimmed(std::string_view text, std::string_view space) {
  const auto begin = text.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

std::string firstLine(std::string_view text) {
  // Without a line break the search gives npos, and substr then takes the whole text.
  return std::string(text.substr(0, text.find_first_of("\r\n")));
}

std::string firstLineOf(std::exception_ptr error, std::string_view otherwise) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return firstLine(e.what());
  } catch (...) {
    return std::string(otherwise);
  }
}

std::optional<unsigned> decimalPort(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked at each digit, so the value never passes 655359 and cannot overflow however long the
    // input.
    if (value > 65535) return std::nullopt;
  }
  return value;
}

}  // namespace talvo_relay
