/*
 * Decides which parts of a label are emoji and works out the key and pixel size of an emoji's
 * small image. A text is first scanned for a high enough code point; only then does the caller's
 * splitter cut it into clusters, which are classed one by one and joined into runs. The same UTF-8
 * decoding serves both the scan and the classing. A shared holder of resource packs, made on first
 * request, lives here as well.
 */
#include "orvane_relay/window_model/pixel_emoji.h"

#include <algorithm>
#include <cmath>

#include "brimsel/core/css_text.h"
#include "orvane_relay/window_model/looks.h"

namespace orvane_relay {

std::u32string codePointsOf(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    char32_t c = 0;
    char32_t least = 0;
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    } else if (b >= 0xC2 && b < 0xE0) {
      extra = 1;
      c = b & 0x1F;
      // least is the smallest code point that needs this many bytes; a result below it was encoded
      // too long. For example, E2 98 80 starts as 2, becomes 0x98 and ends as 0x2600, which is
      // above 0x800 and so accepted.
      least = 0x80;
    } else if (b >= 0xE0 && b < 0xF0) {
      extra = 2;
      c = b & 0x0F;
      least = 0x800;
    } else if (b >= 0xF0 && b < 0xF5) {
      extra = 3;
      c = b & 0x07;
      least = 0x10000;
    } else {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    std::size_t j = 1;
    while (j <= extra && i + j < s.size() && (static_cast<unsigned char>(s[i + j]) & 0xC0) == 0x80) {
      c = (c << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
      ++j;
    }
    // Cut short, overlong, a surrogate or past U+10FFFF: one replacement for
    // what was read.
    if (j <= extra || c < least || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      out.push_back(U'\uFFFD');
      i += j;
      continue;
    }
    out.push_back(c);
    i += extra + 1;
  }
  return out;
}

// U+203C is the lowest code point isEmojiCodePoint accepts, so a false answer rules out any emoji.
// A true one does not prove there is one: U+2122 passes here and is still text.
bool mayHoldEmoji(std::string_view text) {
  for (char32_t c : codePointsOf(text))
    if (c >= 0x203C) return true;
  return false;
}

bool isEmojiCodePoint(char32_t c) {
  return c >= 0x1F000 || (c >= 0x2300 && c <= 0x23FF) || (c >= 0x2600 && c <= 0x27BF) || (c >= 0x2B00 && c <= 0x2BFF) ||
         c == 0x203C || c == 0x2049;
}

bool isEmojiCluster(std::string_view cluster) {
  bool emoji = false;
  for (char32_t c : codePointsOf(cluster)) {
    if (c == 0x200D || c == 0x20E3 || c == 0xFE0F) continue;
    if (!isEmojiCodePoint(c)) return false;
    emoji = true;
  }
  return emoji;
}

std::vector<EmojiRun> emojiRuns(const std::vector<std::string>& clusters) {
  std::vector<EmojiRun> out;
  std::string buffer;
  bool mode = false;
  auto flush = [&] {
    // Nothing is pushed for an empty buffer, so a text that starts with an emoji gets no empty
    // text run in front.
    if (!buffer.empty()) out.push_back({std::move(buffer), mode});
    buffer.clear();
  };
  for (const auto& cluster : clusters) {
    const bool emoji = isEmojiCluster(cluster);
    if (emoji != mode) flush();
    mode = emoji;
    buffer += cluster;
  }
  flush();
  return out;
}

std::vector<EmojiRun> splitEmoji(std::string_view text, const GraphemeSplitter& split) {
  if (text.empty()) return {};
  if (!mayHoldEmoji(text)) return {{std::string(text), false}};
  return emojiRuns(split(text));
}

double emojiFontSize(std::optional<double> styleSize) { return styleSize ? *styleSize : kEmojiDesignSize; }

double emojiPixel(double scaledFontSize) { return scaledFontSize / kEmojiDesignSize; }

std::string emojiKey(std::string_view text, std::string_view family, const std::vector<std::string>& fallbacks,
                     double width, double height, double k) {
  std::string fallback;
  for (std::size_t i = 0; i < fallbacks.size(); ++i) {
    if (i > 0) fallback += ",";
    fallback += fallbacks[i];
  }
  const std::string sep = "\x01";
  return std::string(text) + sep + std::string(family) + sep + fallback + sep +
         brimsel::css_text::shortestDecimal(width / k) + sep + brimsel::css_text::shortestDecimal(height / k);
}

namespace {
int pixels(double v) {
  // NaN (a zero-sized font) and anything below one give one pixel.
  if (!(v > 1)) return 1;
  // The cap is tested before the cast, since turning infinity or a huge double into an int is
  // undefined.
  if (v >= kEmojiImageMost) return kEmojiImageMost;
  return static_cast<int>(std::ceil(v));
}
}  // namespace

EmojiImageSize emojiImageSize(double contentWidth, double height, double pixel) {
  return {pixels(contentWidth / pixel), pixels(height / pixel)};
}

namespace {
// The flag lives outside the holder so that made() can ask without creating it.
bool& madeFlag() {
  static bool made = false;
  return made;
}
}  // namespace

ResourcePacks& ResourcePacks::instance() {
  static ResourcePacks packs;
  madeFlag() = true;
  return packs;
}

bool ResourcePacks::made() { return madeFlag(); }

const ResourcePack* packOf(const brimsel::Tokens& tokens) {
  // Only the value pack reaches instance(), so another setting does not create the holder.
  if (lookIs(tokens, kSpritesToken, "pack")) return ResourcePacks::instance().active();
  return nullptr;
}

}  // namespace orvane_relay
