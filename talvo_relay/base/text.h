#pragma once
// Small text helpers every module may use: ASCII only, no locale.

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

// A port number written in decimal digits (leading zeros allowed), or
// nothing for an empty text, another character or a number above 65535.
std::optional<unsigned> decimalPort(std::string_view digits);

}  // namespace talvo_relay
