#pragma once
// Small text helpers every module may use: ASCII only, no locale.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace talvo_relay {

// The ASCII white space: space, tab, line feed, vertical tab, form feed and
// carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// `text` without the leading and trailing bytes that are in `space`.
std::string_view trimmed(std::string_view text, std::string_view space = kAsciiSpace);

// ASCII letters lower-cased; every other byte as it is.
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string asciiLower(std::string_view text);

// The text up to its first line break: an error's first line, for one log
// line or a problem shown to the user.
std::string firstLine(std::string_view text);
// The first line of what the exception says; `otherwise` when it is not a
// standard exception and has no text of its own.
std::string firstLineOf(std::exception_ptr error, std::string_view otherwise = "Something went wrong.");

// A port number written in decimal digits (leading zeros allowed), or
// nothing for an empty text, another character or a number above 65535.
std::optional<unsigned> decimalPort(std::string_view digits);

}  // namespace talvo_relay
