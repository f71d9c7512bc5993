/*
 * Scans the text once with a counter and two flags, using no recursion and no allocation, so the
 * check itself costs no extra stack however deep the input is.
 */
#include "talvo_relay/base/json_depth.h"

namespace talvo_relay {

bool jsonDepthWithin(std::string_view text, int maxDepth) noexcept {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        // Fails at the first bracket too many: with a limit of 1, "[[" stops at its second
        // character.
        if (++depth > maxDepth) return false;
        break;
      case ']':
      case '}':
        // Unbalanced closers make the text invalid; the parser says so.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace talvo_relay
