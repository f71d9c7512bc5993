/*
 * Formats doubles so that they read back unchanged, splits a text that is wholly one function call
 * into name and arguments, and joins a half-open range of pieces with single blanks. The views in
 * a Call point into the text given to callOf, so that text must outlive them.
 */
#include "brimsel/core/css_text.h"

#include <charconv>

namespace brimsel::css_text {

std::string shortestDecimal(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

}  // namespace brimsel::css_text

namespace brimsel::css_text {

std::optional<Call> callOf(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (isAsciiLetter(text[i]) || text[i] == '-')) ++i;
  if (i == 0 || i >= text.size() || text[i] != '(') return std::nullopt;
  int depth = 0;
  for (std::size_t j = i; j < text.size(); ++j) {
    if (text[j] == '(') {
      ++depth;
    } else if (text[j] == ')' && --depth == 0) {
      // In "rgb(1 2 3) x(4)" the first bracket closes before the end, so the whole text is no
      // call.
      if (j != text.size() - 1) return std::nullopt;
      return Call{text.substr(0, i), text.substr(i + 1, j - i - 1)};
    }
  }
  return std::nullopt;
}

std::string join(const std::vector<std::string>& pieces, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back(' ');
    out += pieces[i];
  }
  return out;
}

}  // namespace brimsel::css_text
