#pragma once
// Small text helpers shared by the stylesheet parser and the value layer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimsel::css_text {

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
inline bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isWordChar(char c) { return isAsciiLetter(c) || isDigit(c) || c == '_' || c == '-'; }

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
inline bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The shortest decimal form that reads back as the same double.
std::string shortestDecimal(double v);

}  // namespace brimsel::css_text

namespace brimsel::css_text {

// "name(args)" where the "(" after the name closes at the very end; the name
// is ASCII letters and "-". Anything else is no call.
struct Call {
  std::string_view name;
  std::string_view args;
};
std::optional<Call> callOf(std::string_view text);

std::string join(const std::vector<std::string>& pieces, std::size_t from, std::size_t to);

}  // namespace brimsel::css_text
