#pragma once
// Grapheme clusters of a UTF-8 text, as the toolkit's text layout sees them
// (flags, joined families and keycaps each stay one cluster).

#include <string>
#include <string_view>
#include <vector>

#include "orvane_relay/window_model/pixel_emoji.h"

namespace orvane_relay {

std::vector<std::string> graphemesOf(std::string_view utf8);
// The splitter the emoji runs take.
GraphemeSplitter toolkitGraphemes();

}  // namespace orvane_relay
