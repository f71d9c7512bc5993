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
